// The port configuration record. The serial settings come first so the
// record can be handed to the serial driver as a SerialCfg.
//
// Thread use: plain data; a record a port points to belongs to the port's
// thread (the worker), which may change it (CIOPort_RS232::Open does).
#pragma once

#include <cstdint>
#include <string>

#include "serial/serial_cfg.h"

enum PortKindValue : int {
    kPortPrimary = 0,    // serial line to one board
    kPortSecondary = 1,  // addressed serial line
    kPortTcp = 2,        // plain TCP
    kPortTcpM5 = 3,      // TCP through the gateway
};

// The TCP read time-outs the program accepts, ms, from the profile and the
// command line alike: a longer one lets a silent peer hold one command for
// up to 24.8 days.
constexpr int kMinTcpTimeoutMs = 1;
constexpr int kMaxTcpTimeoutMs = 3600000;

struct PortConfig : SerialCfg {
    int PortKind = kPortSecondary;
    std::string RemoteHost = "192.168.0.10";
    int RemotePort = 18888;
    uint16_t IDCCB = 65535;
    int TcpTimeout = 5000;  // ms
};
