/*
 * Builds the board protocol's command frames in one shared buffer, sends each through whatever
 * port the owner's pointer holds at that moment, and checks and decodes the reply, which lands in
 * that same buffer. Every command takes one path: CurrentPort, fill buffer_, Exchange
 * (PrepareCommand, Write, then ReadReply into buffer_ and count_), then a check of the reply's
 * length and leading bytes. Bad arguments are refused before anything is sent and leave the port
 * in step. A wrong reply goes through Invalid, which marks the port out of step unless the board
 * answered busy, and an unreadable Status reply goes through LoseStep, which drains the line.
 * Results are 1 for success and 0 for failure, with -1 for busy where the caller allows it and for
 * Status's 0x3F.
 */
#include "protocol/mc_command.h"

#include <cstring>

#include "platform/message_box.h"
#include "platform/system_error.h"
#include "ports/sys_time_span.h"

namespace vp = veltro::platform;

namespace {

// First byte of the replies that confirm a command by echoing its code in the second byte.
constexpr uint8_t kAck = 0xFC;
constexpr char kStatusInvalid[] = "Status: Invalid data";
constexpr int32_t kMaxScriptName = CMcCommand::kBufferSize - 5;  // code, 3 value bytes, NUL
// A request and its reply carry a code byte and two bytes per word, so this many words fit the
// buffer both ways.
constexpr int32_t kMaxI2cWords = (CMcCommand::kBufferSize - 1) / 2;
// A JTAG instruction frame is seven header bytes plus equal A and B blocks, so each block gets
// half of what is left, counted here in bits.
constexpr int32_t kMaxJtagBits = (CMcCommand::kBufferSize - 7) / 2 * 8;
// The read reply is a code byte, four echo bytes and the data.
constexpr int32_t kMaxJtagData = CMcCommand::kBufferSize - 5;

}  // namespace

// Keeps the address of the owner's port pointer rather than the port, so each command uses
// whichever port is set when it runs.
CMcCommand::CMcCommand(CIOPort** port) : port_(port) {}

CMcCommand::~CMcCommand() = default;

CIOPort* CMcCommand::CurrentPort() const {
    // A null holder and a null port both give null, with the platform's last error set; commands
    // then return 0 without touching any port's error fields.
    CIOPort* port = port_ != nullptr ? *port_ : nullptr;
    if (port == nullptr) {
        vp::SetLastError(vp::kErrInvalidHandle);
    }
    return port;
}

bool CMcCommand::Exchange(CIOPort& port, int32_t length, int32_t timeoutMs) {
    // Cleared first so that a failed write or read leaves no earlier reply's length behind.
    count_ = 0;
    port.PrepareCommand();
    if (!port.Write(buffer_, length)) {
        return false;
    }
    if (!ReadReply(port, timeoutMs)) {
        // The reply may still come, or its rest: it must not answer the
        // next command.
        port.MarkOutOfStep();
        return false;
    }
    return true;
}

bool CMcCommand::ReadReply(CIOPort& port, int32_t timeoutMs) {
    int32_t count = 0;
    // The reply lands on top of the request in buffer_, so nothing the request held can be read
    // back after this.
    const bool ok = port.Read(buffer_, kBufferSize, &count, timeoutMs) != 0;
    // A count the buffer cannot hold would point past it: read it as an
    // empty reply, which every check rejects.
    count_ = (ok && count >= 0 && count <= kBufferSize) ? count : 0;
    return ok;
}

int32_t CMcCommand::Invalid(CIOPort& port, const char* text, bool busyReported) const {
    port.ErrorCode = vp::kErrInvalidData;
    port.ErrorText = text;
    // Busy is this command's own answer; any other wrong reply may be an
    // earlier command's, with this one's still to come.
    if (!IsBusy()) {
        port.MarkOutOfStep();
    }
    // Returns -1 only when the caller lets busy be reported and the reply was busy; every other
    // case gives 0.
    return busyReported && IsBusy() ? -1 : 0;
}

// For arguments rejected before anything is sent: no exchange took place, so the port is not
// marked out of step.
int32_t CMcCommand::Refuse(CIOPort& port, const char* text) {
    port.ErrorCode = vp::kErrInvalidParameter;
    port.ErrorText = text;
    return 0;
}

int32_t CMcCommand::LoseStep(CIOPort& port) {
    Invalid(port, kStatusInvalid, false);
    vp::ShowMessageBox(kStatusInvalid, vp::kMbOk | vp::kMbIconStop);
    // Whatever the board still sends belongs to the lost exchange; the read
    // that finally fails (normally a time-out) leaves its own error.
    const int64_t boundMs = 2 * (int64_t{port.PortTimeoutMs()} + kDrainTimeoutMs);
    // The drain stops at the first failed read, after kMaxDrainReads reads, or once twice the sum
    // of the port and drain time-outs has passed; if both were 1000 ms, it would stop at 4000 ms.
    CSysTimeSpan start;
    start.SetNow();
    for (int i = 0; i < kMaxDrainReads; ++i) {
        if (!ReadReply(port, kDrainTimeoutMs)) {
            return 0;
        }
        CSysTimeSpan now;
        now.SetNow();
        const int32_t elapsed = now.MsSince(start);
        // A clock set back gives a negative span: that ends the drain too.
        if (elapsed < 0 || elapsed >= boundMs) {
            break;
        }
    }
    // Drops the last drained reply so that it is not counted as this command's.
    count_ = 0;
    // Sets the invalid-data error and the out-of-step mark again; busy is not reported here, so
    // the result is 0.
    return Invalid(port, kStatusInvalid, false);
}

int32_t CMcCommand::Status(veltro::protocol::StatusRecord* record, int32_t* replyCode) {
    namespace proto = veltro::protocol;
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    // The board answers 0x13 with a CCB record and 0xE9 with an SB record, each after the code
    // byte; an empty or unknown reply loses step.
    buffer_[0] = 0xEA;
    if (!Exchange(*port, 1, kReplyTimeoutMs)) {
        return 0;
    }
    if (count_ < 1) {
        // With no code byte to report, the caller sees -1.
        if (replyCode != nullptr) {
            *replyCode = -1;
        }
        return LoseStep(*port);
    }
    if (replyCode != nullptr) {
        *replyCode = buffer_[0];
    }
    // Bytes after the code; count_ is at least 1 here, so this cannot wrap.
    const auto block = static_cast<size_t>(count_ - 1);
    switch (buffer_[0]) {
        case 0x13:
            // Never decode what an earlier, longer reply left in the buffer.
            if (block < proto::kCcbStatusWireSize) {
                return Invalid(*port, kStatusInvalid, false);
            }
            if (record != nullptr) {
                DecodeStruct(record->Ccb, buffer_ + 1, block, proto::kCcbStatusDescription);
            }
            return 1;
        case 0xE9:
            if (block < proto::kSbStatusWireSize) {
                return Invalid(*port, kStatusInvalid, false);
            }
            if (record != nullptr) {
                DecodeStruct(record->Sb, buffer_ + 1, block, proto::kSbStatusDescription);
            }
            return 1;
        case 0x3F:
            // Returns -1 without going through Invalid, so the port stays in step and its error
            // fields are left as they are.
            return -1;
        default:
            return LoseStep(*port);
    }
}

int32_t CMcCommand::Reset(int32_t kind) {
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    // Kind 0 resets with 0xF8 and any other value with 0xF7; the code is kept here because the
    // reply overwrites buffer_[0].
    const uint8_t code = kind == 0 ? 0xF8 : 0xF7;
    buffer_[0] = code;
    if (!Exchange(*port, 1, kReplyTimeoutMs)) {
        return 0;
    }
    // The reply must be the acknowledge byte followed by the same reset code.
    if (count_ < 2 || buffer_[0] != kAck || buffer_[1] != code) {
        return Invalid(*port, "Reset: Invalid data", true);
    }
    return 1;
}

int32_t CMcCommand::RdError(int16_t* code, int16_t* word) {
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    buffer_[0] = 0xF0;
    if (!Exchange(*port, 1, kReplyTimeoutMs)) {
        return 0;
    }
    if (count_ < 4 || buffer_[0] != 0xF0) {
        return Invalid(*port, "RdError: Invalid data", true);
    }
    if (code != nullptr) {
        *code = buffer_[1];
    }
    // Bytes 2 and 3 are the high and low bytes: 0x12 0x34 gives 0x1234, and a high byte of 0x80 or
    // more gives a negative word.
    if (word != nullptr) {
        *word = static_cast<int16_t>((buffer_[2] << 8) | buffer_[3]);
    }
    return 1;
}

int32_t CMcCommand::Run(uint32_t value, const char* scriptName) {
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    if (scriptName == nullptr) {
        return Refuse(*port, "Run: Invalid parameter (no script name)");
    }
    int32_t nameLength = 0;
    // Counts at most one character past the limit, so a name that is too long is found without
    // scanning to its end.
    while (nameLength <= kMaxScriptName && scriptName[nameLength] != '\0') {
        ++nameLength;
    }
    if (nameLength > kMaxScriptName) {
        return Refuse(*port, "Run: Invalid parameter (script name longer than 251 bytes)");
    }
    if (value > 0xFFFFFF) {
        return Refuse(*port, "Run: Invalid parameter (value wider than 24 bits)");
    }
    buffer_[0] = 0xEE;
    // The value goes out high byte first, so 0x012345 is sent as 01 23 45. The name and its NUL
    // follow, which is why the length is nameLength + 5.
    buffer_[1] = static_cast<uint8_t>(value >> 16);
    buffer_[2] = static_cast<uint8_t>(value >> 8);
    buffer_[3] = static_cast<uint8_t>(value);
    std::memcpy(buffer_ + 4, scriptName, static_cast<size_t>(nameLength));
    buffer_[4 + nameLength] = 0;
    if (!Exchange(*port, nameLength + 5, kReplyTimeoutMs)) {
        return 0;
    }
    if (count_ < 2 || buffer_[0] != 0xEE) {
        return Invalid(*port, "Run: Invalid data", true);
    }
    if (buffer_[1] == 0) {
        // Run's own answer: refused, but in step.
        port->ErrorCode = vp::kErrInvalidData;
        port->ErrorText = "Status: Invalid script";
        return 0;
    }
    return 1;
}

int32_t CMcCommand::TestDAC(int16_t* value) {
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    buffer_[0] = 0x68;
    if (!Exchange(*port, 1, kReplyTimeoutMs)) {
        return 0;
    }
    // The reply is the acknowledge byte, an echo of 0x68, then a signed 16-bit value high byte
    // first.
    if (count_ < 4 || buffer_[0] != kAck || buffer_[1] != 0x68) {
        return Invalid(*port, "TestDAC: Invalid data", true);
    }
    if (value != nullptr) {
        *value = static_cast<int16_t>((buffer_[2] << 8) | buffer_[3]);
    }
    return 1;
}

int32_t CMcCommand::RdADC(uint16_t* values) {
    constexpr int kChannels = 32;
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    buffer_[0] = 0x69;
    if (!Exchange(*port, 1, kReplyTimeoutMs)) {
        return 0;
    }
    // The reply code is 0x6A rather than an echo, followed by 32 big-endian words; `values` must
    // hold 32 entries.
    if (count_ < 1 + 2 * kChannels || buffer_[0] != 0x6A) {
        return Invalid(*port, "RdADC: Invalid data", true);
    }
    if (values != nullptr) {
        for (int i = 0; i < kChannels; ++i) {
            values[i] = static_cast<uint16_t>((buffer_[1 + 2 * i] << 8) | buffer_[2 + 2 * i]);
        }
    }
    return 1;
}

int32_t CMcCommand::RdTTC(uint8_t reg, uint8_t* value, uint8_t* status) {
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    buffer_[0] = 0xE2;
    buffer_[1] = reg;
    if (!Exchange(*port, 2, kReplyTimeoutMs)) {
        return 0;
    }
    // Either 0xE1 or 0x29 is accepted as the first byte; the register value and a status byte
    // follow.
    if (count_ < 3 || (buffer_[0] != 0xE1 && buffer_[0] != 0x29)) {
        return Invalid(*port, "RdTTC: Invalid data", true);
    }
    if (value != nullptr) {
        *value = buffer_[1];
    }
    if (status != nullptr) {
        *status = buffer_[2];
    }
    return 1;
}

int32_t CMcCommand::CmdI2C(int32_t mode, int32_t n, const uint16_t* words, uint8_t* data,
                           uint8_t* errors) {
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    if (n < 0 || n > kMaxI2cWords) {
        return Refuse(*port, "CmdI2C: Invalid parameter (word count must be 0 to 127)");
    }
    if (n > 0 && words == nullptr) {
        return Refuse(*port, "CmdI2C: Invalid parameter (no words)");
    }
    // Mode 0 sends 0x66 and mode 1 sends 0x64, each answered by its code plus one (0x67, 0x65);
    // any other mode sends 0x00 and expects 0x01.
    const uint8_t code = mode == 0 ? 0x66 : mode == 1 ? 0x64 : 0x00;
    const auto expected = static_cast<uint8_t>(code + 1);
    buffer_[0] = code;
    // Each word goes out high byte first.
    for (int32_t i = 0; i < n; ++i) {
        buffer_[1 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
        buffer_[2 + 2 * i] = static_cast<uint8_t>(words[i]);
    }
    if (!Exchange(*port, 1 + 2 * n, kI2cTimeoutMs)) {
        return 0;
    }
    if (count_ < 1 + 2 * n || buffer_[0] != expected) {
        return Invalid(*port, "CmdI2C: Invalid data", true);
    }
    // Each word comes back as an error byte followed by a data byte; `errors` and `data` each need
    // n entries.
    for (int32_t i = 0; i < n; ++i) {
        if (errors != nullptr) {
            errors[i] = buffer_[1 + 2 * i];
        }
        if (data != nullptr) {
            data[i] = buffer_[2 + 2 * i];
        }
    }
    return 1;
}

int32_t CMcCommand::TestFE(FeTestResult* result) {
    namespace proto = veltro::protocol;
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    buffer_[0] = 0x4B;
    if (!Exchange(*port, 1, kReplyTimeoutMs)) {
        return 0;
    }
    const int32_t needed = 1 + static_cast<int32_t>(proto::kFeTestResultWireSize);
    if (count_ < needed || buffer_[0] != 0x4C) {
        return Invalid(*port, "TestFE: Invalid data", true);
    }
    if (result != nullptr) {
        // Every byte after the code is handed to the decoder, not only kFeTestResultWireSize of
        // them.
        DecodeStruct(*result, buffer_ + 1, static_cast<size_t>(count_ - 1),
                     proto::kFeTestResultDescription);
    }
    return 1;
}

int32_t CMcCommand::JtagExecute(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5,
                                int32_t* result) {
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    const uint8_t frame[] = {0x56, p1, p2, p3, p4, p5};
    std::memcpy(buffer_, frame, sizeof frame);
    if (!Exchange(*port, sizeof frame, kReplyTimeoutMs)) {
        return 0;
    }
    if (count_ != 3 || buffer_[0] != kAck || buffer_[1] != 0x56) {
        // The reply must be exactly three bytes; busy is not reported, so a wrong reply gives 0,
        // never -1.
        return Invalid(*port, "JtagExecute: Invalid data", false);
    }
    if (result != nullptr) {
        *result = buffer_[2];
    }
    return 1;
}

int32_t CMcCommand::JtagInstr(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, int16_t bitCount,
                              const uint8_t* a, const uint8_t* b, int32_t* result) {
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    // A negative count is no count, and most of them leave no frame at all.
    if (bitCount < 0 || bitCount > kMaxJtagBits) {
        return Refuse(*port, "JtagInstr: Invalid parameter (bit count must be 0 to 992)");
    }
    if (a == nullptr || b == nullptr) {
        return Refuse(*port, "JtagInstr: Invalid parameter (no data)");
    }
    // Rounds toward zero: 0 bits still send one byte of A and one of B.
    const int32_t nb = (bitCount - 1) / 8 + 1;
    // Bytes per block, rounded up: 32 bits give 4 and 9 bits give 2. The bit count follows the
    // four parameters, high byte first, and `a` and `b` must each hold that many bytes.
    const uint8_t head[] = {0x55,
                            p1,
                            p2,
                            p3,
                            p4,
                            static_cast<uint8_t>(static_cast<uint16_t>(bitCount) >> 8),
                            static_cast<uint8_t>(bitCount)};
    std::memcpy(buffer_, head, sizeof head);
    std::memcpy(buffer_ + sizeof head, a, static_cast<size_t>(nb));
    std::memcpy(buffer_ + sizeof head + nb, b, static_cast<size_t>(nb));
    // The frame is the seven header bytes, then block A, then block B.
    if (!Exchange(*port, static_cast<int32_t>(sizeof head) + 2 * nb, kReplyTimeoutMs)) {
        return 0;
    }
    if (count_ != 3 || buffer_[0] != kAck || buffer_[1] != 0x55) {
        return Invalid(*port, "JtagInstr: Invalid data", false);
    }
    if (result != nullptr) {
        *result = buffer_[2];
    }
    return 1;
}

int32_t CMcCommand::JtagRdData(int32_t p1, int32_t p2, int32_t p3, int32_t p4, int16_t n,
                               uint8_t* destination) {
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    if (n < 0 || n > kMaxJtagData) {
        return Refuse(*port, "JtagRdData: Invalid parameter (byte count must be 0 to 251)");
    }
    const int32_t params[] = {p1, p2, p3, p4};
    buffer_[0] = 0x57;
    for (int k = 0; k < 4; ++k) {
        // Only the low byte of each parameter is sent.
        buffer_[1 + k] = static_cast<uint8_t>(params[k]);
    }
    if (!Exchange(*port, 5, kReplyTimeoutMs)) {
        return 0;
    }
    // The reply must be exactly n + 5 bytes: 0x58, the four echoed parameters, then the data.
    bool valid = count_ == n + 5 && buffer_[0] == 0x58;
    // The echo is compared with 16 bits of the parameter, so one above 255
    // (sent as its low byte) never matches.
    for (int k = 0; valid && k < 4; ++k) {
        valid =
            static_cast<uint32_t>(buffer_[1 + k]) == (static_cast<uint32_t>(params[k]) & 0xFFFF);
    }
    if (!valid) {
        return Invalid(*port, "JtagRdData: Invalid data", false);
    }
    if (destination != nullptr && n > 0) {
        std::memcpy(destination, buffer_ + 5, static_cast<size_t>(n));
    }
    return 1;
}

int32_t CMcCommand::TestFineDly(uint8_t* value) {
    CIOPort* port = CurrentPort();
    if (port == nullptr) {
        return 0;
    }
    buffer_[0] = 0x82;
    if (!Exchange(*port, 1, kReplyTimeoutMs)) {
        return 0;
    }
    // Either mark is enough: the board has answered this one both ways.
    if (count_ < 3 || (buffer_[0] != kAck && buffer_[1] != 0x82)) {
        return Invalid(*port, "TestFineDly: Invalid data", true);
    }
    if (value != nullptr) {
        *value = buffer_[2];
    }
    return 1;
}

int32_t CMcCommand::RdJtagId(uint32_t* id) {
    uint32_t scratch = 0;
    // A null `id` still runs the sequence, writing into a local; the result is zeroed first so
    // that any failure leaves 0.
    uint32_t& out = id != nullptr ? *id : scratch;
    out = 0;
    const uint8_t zeros[4] = {};
    int32_t ignored = 0;
    // Loads the instruction with 32 zero bits, runs it, then reads back four bytes; the first step
    // that does not return 1 ends the sequence.
    if (JtagInstr(3, 0, 1, 0, 32, zeros, zeros, &ignored) != 1) {
        return 0;
    }
    if (JtagExecute(3, 0, 1, 1, 0, &ignored) != 1) {
        return 0;
    }
    uint8_t bytes[4] = {};
    if (JtagRdData(3, 0, 1, 0, 4, bytes) != 1) {
        return 0;
    }
    // The bytes come back least significant first, so 78 56 34 12 gives 0x12345678.
    out = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
          (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return 1;
}

int32_t CMcCommand::RdTTCRegs(uint8_t* values) {
    // `values[k]` holds the k-th register of this list, not the register numbered k; `values`
    // needs 10 entries.
    static constexpr uint8_t kRegisters[10] = {0, 1, 2, 4, 16, 17, 18, 19, 20, 21};
    for (int k = 0; k < 10; ++k) {
        uint8_t value = 0;
        uint8_t status = 0;
        if (RdTTC(kRegisters[k], &value, &status) != 1) {
            return 0;
        }
        if (values != nullptr) {
            values[k] = value;
        }
        // A non-zero status ends the scan with 0, after that register's value has been stored.
        if (status != 0) {
            return 0;
        }
    }
    return 1;
}
