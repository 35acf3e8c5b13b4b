// CMcCommand: the board's command protocol, one transaction per operation.
//
// Each operation builds a frame (a command code, then big-endian arguments)
// in one 256-byte buffer, writes it through the current port, reads one reply
// into the same buffer and checks it. Results: 1 valid reply, outputs filled;
// 0 failure, the reason in the port's ErrorCode/ErrorText; -1 the board is
// busy (reply 0x3F). A transaction allocates nothing on its valid path.
//
// The command object never owns the port: it holds the address of the
// worker's port pointer and reads it afresh on every transaction, so the
// worker may replace the port between commands. Outputs are written only on
// result 1 and may be null (the reply is still checked). Arguments that do not
// fit a frame are refused without sending: result 0, ErrorCode 87 and a text
// naming the command.
//
// Before each frame goes out the port drops what waits on the line
// (CIOPort::PrepareCommand); a read that fails, or a reply other than the
// command's own or busy, marks the port out of step, so the next command
// first waits for the line to go quiet.
//
// Thread use: the worker thread alone, one transaction at a time. Status may
// block the worker in a message box; DecodeStruct's UserException passes
// through to the caller.
#pragma once

#include <cstdint>
#include <string>

#include "ports/io_port.h"
#include "protocol/records.h"

class CMcCommand {
  public:
    static constexpr int32_t kBufferSize = 256;
    static constexpr int32_t kReplyTimeoutMs = 1000;
    static constexpr int32_t kI2cTimeoutMs = 2000;
    static constexpr int32_t kDrainTimeoutMs = 500;
    // A peer that keeps streaming must not hold the worker for ever: the
    // drain after a lost step gives up after this many replies, or once it
    // has taken as long as two of its reads may (twice the port's time-out
    // plus the drain's own 500 ms), whichever comes first.
    static constexpr int kMaxDrainReads = 64;

    explicit CMcCommand(CIOPort** port);
    virtual ~CMcCommand();
    CMcCommand(const CMcCommand&) = delete;
    CMcCommand& operator=(const CMcCommand&) = delete;

    // 0xEA. Reply 0x13 fills record->Ccb, 0xE9 record->Sb (result 1); the
    // reply code goes to replyCode whenever a reply was read (-1 for an empty
    // one). Busy gives -1 and leaves the port's error alone. A shorter reply
    // than its record gives 0 with "Status: Invalid data". Any other code means
    // the board and we are out of step: a stop box, then the line is drained.
    int32_t Status(veltro::protocol::StatusRecord* record, int32_t* replyCode);
    // 0xF8 for kind 0, else 0xF7; expects FC and the command echoed.
    int32_t Reset(int32_t kind);
    // 0xF0; code = reply byte 1, word = bytes 2-3.
    int32_t RdError(int16_t* code, int16_t* word);
    // 0xEE, 24-bit value, NUL-terminated script name (at most 251 bytes).
    int32_t Run(uint32_t value, const char* scriptName);

    // 0x68; value = bytes 2-3 of FC 68 hi lo.
    int32_t TestDAC(int16_t* value);
    // 0x69; 32 big-endian values after 6A.
    int32_t RdADC(uint16_t* values);
    // 0xE2 reg; reply E1 or 29, value, status.
    int32_t RdTTC(uint8_t reg, uint8_t* value, uint8_t* status);
    // 0x66 (mode 0), 0x64 (mode 1) or 0x00, then n words (0 <= n <= 127);
    // one error byte and one data byte per word come back.
    int32_t CmdI2C(int32_t mode, int32_t n, const uint16_t* words, uint8_t* data, uint8_t* errors);
    // 0x4B; 36 bytes after 4C decoded as an FeTestResult.
    int32_t TestFE(FeTestResult* result);
    // 0x56 and five bytes; exactly FC 56 r back. Busy is an invalid reply (0).
    int32_t JtagExecute(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5,
                        int32_t* result);
    // 0x55, four bytes, bit count (0 to 992), then A and B of
    // (bitCount - 1) / 8 + 1 bytes each (0 bits: one byte); exactly FC 55 r back.
    int32_t JtagInstr(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, int16_t bitCount,
                      const uint8_t* a, const uint8_t* b, int32_t* result);
    // 0x57 and the low bytes of P1-P4; exactly 58, the four echoes and n data
    // bytes (0 <= n <= 251) back.
    int32_t JtagRdData(int32_t p1, int32_t p2, int32_t p3, int32_t p4, int16_t n,
                       uint8_t* destination);
    // 0x82; valid when byte 0 is FC or byte 1 is 82; value = byte 2.
    int32_t TestFineDly(uint8_t* value);

    // The TTCrx chip's JTAG identifier (instruction, execute, read four
    // bytes, first byte least significant). 1 or 0; id is 0 unless all passed.
    int32_t RdJtagId(uint32_t* id);
    // TTCrx registers 0, 1, 2, 4, 16-21 into values[0..9]. 1 or 0; stops at the
    // first failed read or non-zero status, keeping the values read so far.
    int32_t RdTTCRegs(uint8_t* values);

    // The record as name=value lines (CR LF): kind 19 CcbStatus, 76
    // FeTestResult, 233 SbStatus; any other kind gives an empty text. Does not
    // touch the port.
    std::string FormatStatus(int32_t kind, const veltro::protocol::StatusRecord& record) const;
    std::string FormatStatus(const CcbStatus& status) const;
    std::string FormatStatus(const SbStatus& status) const;
    std::string FormatStatus(const FeTestResult& result) const;

  private:
    // The current port, or null (last error 6) when the worker has none.
    CIOPort* CurrentPort() const;
    // Writes `length` frame bytes from the buffer and reads one reply into
    // it; false when the port failed (its error stands).
    bool Exchange(CIOPort& port, int32_t length, int32_t timeoutMs);
    bool ReadReply(CIOPort& port, int32_t timeoutMs);
    bool IsBusy() const { return count_ >= 1 && buffer_[0] == 0x3F; }
    // ErrorCode 13 and `text`; -1 for a busy reply where busy is reported.
    // Any reply but busy marks the port out of step.
    int32_t Invalid(CIOPort& port, const char* text, bool busyReported) const;
    // An argument that cannot be framed: nothing is sent.
    static int32_t Refuse(CIOPort& port, const char* text);
    int32_t LoseStep(CIOPort& port);

    CIOPort** port_;
    uint8_t buffer_[kBufferSize] = {};
    int32_t count_ = 0;  // payload bytes of the last reply in buffer_
};

// "%02X " for each byte, into an emptied text.
void BytesToHex(const uint8_t* data, uint32_t length, std::string& text);
