// LoadConfig and SaveConfig: the port configuration record and the profile
// section "Config", twelve keys, all values as text.
//
// Numbers are read and written in the C locale whatever the process locale
// is, so a file written under one language setting reads the same under any
// other ("1.5" never becomes "1,5").
//
// Thread use: plain functions; the caller owns the profile and the record.
#pragma once

#include "platform/profile.h"
#include "ports/port_config.h"

// Fills every field of `out`: missing keys take their defaults, text that is
// no number gives 0, and no range is enforced.
void LoadConfig(const veltro::platform::Profile& profile, PortConfig& out);

// Sets the twelve keys in order; the caller saves the file.
void SaveConfig(veltro::platform::Profile& profile, const PortConfig& in);

// The "CCB_Port" word of a port kind: "PRIMARY", "SECONDARY", "TCP_IP",
// "TCP_IPM5"; any other value "PRIMARY".
const char* PortKindWord(int kind);
