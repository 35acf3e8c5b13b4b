// Elapsed milliseconds between two readings of the UTC clock, as the timed
// reads of the TCP ports measure them.
//
// Thread use: a plain value; each reading belongs to the thread that took it.
#pragma once

#include <cstdint>

// Eight 16-bit fields in calendar order.
struct MYSYSTEMTIME {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

class CSysTimeSpan : public MYSYSTEMTIME {
  public:
    CSysTimeSpan() = default;
    CSysTimeSpan(const CSysTimeSpan&) = default;
    CSysTimeSpan& operator=(const CSysTimeSpan&) = default;
    virtual ~CSysTimeSpan() = default;

    // Reads the current UTC time from the platform clock.
    void SetNow();
    // Milliseconds from `start` to this reading. Whole days are dropped: exact
    // for readings less than a day apart, negative when this one is earlier.
    int32_t MsSince(CSysTimeSpan start) const;
};
