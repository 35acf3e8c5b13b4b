// Serial settings record: the head of the port configuration record, so the
// whole configuration can be handed to the serial driver's Open.
//
// Thread use: plain data; the driver copies what it needs and keeps no
// pointer to the record.
#pragma once

#include <cstdint>
#include <string>

struct SerialCfg {
    int PktMode = 1;  // 1 = packet mode, else raw bytes
    std::string Port = "COM1:";
    uint32_t Baud = 38400;
    int ByteSize = 8;      // only the low byte reaches the line settings
    char Parity = 'd';     // N, O, E, A (mark), D (space); either case; others = none
    float StopBit = 1.0f;  // 1.0, 1.5 or 2.0
    int SyncMode = 0;      // 1 = synchronous, 0 = asynchronous
    uint32_t RxBufSz = 4096;
    uint32_t TxBufSz = 512;
};
