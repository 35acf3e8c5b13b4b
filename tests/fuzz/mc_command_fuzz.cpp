// CMcCommand against any reply: the input picks a command and its arguments,
// then scripts what the port answers to each read (a reply of any code and
// length, a port failure or a time-out).
//
// Input: operation byte, the operation's arguments, then read steps:
//   kind byte: 0-4 reply of `length byte` bytes; 5 reply of 256 + `byte`
//   bytes (too long for the buffer); 6 failure with a 16-bit number;
//   7 time-out.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/system_error.h"
#include "protocol/mc_command.h"
#include "protocol/records.h"
#include "support/scripted_port.h"

namespace vp = veltro::platform;
using veltro::fuzz::Bytes;
using veltro::fuzz::FuzzInput;
using veltro::fuzz::Hex;
using veltro::testing::ScriptedPort;

namespace {

// The operation chosen by the first input byte, taken modulo kOpCount, so kOpCount itself is never
// chosen and only counts the others.
enum Op : uint8_t {
    kStatus,
    kTestFE,
    kRdADC,
    kCmdI2C,
    kRdTTCRegs,
    kRdTTC,
    kTestDAC,
    kTestFineDly,
    kReset,
    kRdError,
    kRun,
    kJtagExecute,
    kJtagInstr,
    kJtagRdData,
    kRdJtagId,
    kOpCount
};

// Caps the script at 80 port answers however long the input is.
constexpr int kMaxSteps = 80;
// Outputs are filled with this before each call, so a value the command did not write still shows
// the pattern; it also pads over-long replies.
constexpr uint8_t kFill = 0xA5;

// One scripted answer of the port to a read; only a reply carries a payload.
struct Step {
    enum Kind { kReply, kFailure, kTimeout } kind;
    Bytes payload;
};

// Turns the rest of the input into answers, one kind byte each, until the input or the cap runs
// out. A kind 0-4 reply takes its length from the next byte, so it is at most 255 bytes and always
// Fits. Kind 5 is padded with kFill to at least 257 bytes, so it never Fits: with 10 bytes left
// after its length byte, it becomes those 10 plus 247 fill bytes.
std::vector<Step> ScriptFrom(FuzzInput& in) {
    std::vector<Step> steps;
    while (!in.Empty() && steps.size() < kMaxSteps) {
        const uint8_t kind = in.Byte() % 8;
        if (kind <= 4) {
            steps.push_back({Step::kReply, in.Take(in.Byte())});
        } else if (kind == 5) {
            Bytes payload = in.Take(256 + size_t{in.Byte()});
            payload.resize(std::max<size_t>(payload.size(), 257), kFill);
            steps.push_back({Step::kReply, payload});
        } else if (kind == 6) {
            steps.push_back({Step::kFailure, {}});
        } else {
            steps.push_back({Step::kTimeout, {}});
        }
    }
    return steps;
}

// Big-endian reads at `at`; the caller must first make sure the reply is long enough.
uint16_t Be16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t Be32(const Bytes& b, size_t at) {
    return uint32_t{Be16(b, at)} << 16 | Be16(b, at + 2);
}

// What one transaction saw: the steps it consumed and the last one.
struct Seen {
    size_t reads = 0;
    const Step* last = nullptr;
};

// The script is served in order, so the last read was answered by step reads - 1. `last` stays
// null when nothing was read, or when more reads were made than the script holds, since the model
// does not know those answers.
Seen Consumed(const ScriptedPort& port, const std::vector<Step>& steps) {
    Seen seen;
    seen.reads = port.Reads().size();
    if (seen.reads > 0 && seen.reads <= steps.size()) {
        seen.last = &steps[seen.reads - 1];
    }
    return seen;
}

const Step* StepAt(const std::vector<Step>& steps, size_t i) {
    return i < steps.size() ? &steps[i] : nullptr;
}

// A reply the buffer could take: the only kind a command may judge.
bool Fits(const Step* step) {
    return step != nullptr && step->kind == Step::kReply && step->payload.size() <= 256;
}

// Every read asked for the whole buffer with the command's time-out.
void CheckReads(const ScriptedPort& port, int32_t timeoutMs, size_t firstDrainRead) {
    // Reads before index `firstDrainRead` must use the command's own time-out, and reads from that
    // index on must use the drain time-out.
    const auto reads = port.Reads();
    for (size_t i = 0; i < reads.size(); ++i) {
        FUZZ_CHECK(reads[i].maxLength == CMcCommand::kBufferSize, std::to_string(i));
        const int32_t expected = i >= firstDrainRead ? CMcCommand::kDrainTimeoutMs : timeoutMs;
        FUZZ_CHECK(reads[i].timeoutMs == expected,
                   std::to_string(i) + ": " + std::to_string(reads[i].timeoutMs));
    }
}

// Result and error of a single transaction whose check is `valid(reply)`.
void CheckSingle(const ScriptedPort& port, const std::vector<Step>& steps, int32_t result,
                 bool busyReported, const char* invalidText, bool valid) {
    // Nothing read gives 0. A last answer that does not fit gives 0 with a port error. A valid
    // reply gives 1. Any other reply gives invalid data with the command's own text and a result
    // of 0, or -1 when the command reports busy and the reply starts with 0x3F.
    const Seen seen = Consumed(port, steps);
    FUZZ_CHECK(seen.reads <= 1, std::to_string(seen.reads));
    if (seen.reads == 0) {
        FUZZ_CHECK(result == 0, "no read, result " + std::to_string(result));
        return;
    }
    if (!Fits(seen.last)) {
        FUZZ_CHECK(result == 0, "port failure, result " + std::to_string(result));
        // A read past the script has no modelled answer, so its error is not judged.
        FUZZ_CHECK(port.ErrorCode != vp::kErrInvalidData || seen.last == nullptr, port.ErrorText);
        return;
    }
    const Bytes& reply = seen.last->payload;
    if (valid) {
        FUZZ_CHECK(result == 1, Hex(reply) + " result " + std::to_string(result));
        return;
    }
    const bool busy = !reply.empty() && reply[0] == 0x3F;
    FUZZ_CHECK(result == (busyReported && busy ? -1 : 0),
               Hex(reply) + " result " + std::to_string(result));
    FUZZ_CHECK(port.ErrorCode == vp::kErrInvalidData, std::to_string(port.ErrorCode));
    FUZZ_CHECK(port.ErrorText == invalidText, port.ErrorText);
}

// Queues the answers in input order; every failure carries the same I/O error and text.
void Script(ScriptedPort& port, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::kReply:
                port.QueueReply(s.payload);
                break;
            case Step::kFailure:
                port.QueueFailure(vp::kErrIoDevice, "fuzz: port failed");
                break;
            case Step::kTimeout:
                port.QueueTimeout();
                break;
        }
    }
}

void CheckFrame(const ScriptedPort& port, const Bytes& frame) {
    const auto writes = port.Writes();
    FUZZ_CHECK(!writes.empty() && writes[0] == frame,
               writes.empty() ? std::string("nothing written") : Hex(writes[0]));
}

void RunStatus(CMcCommand& cmd, ScriptedPort& port, const std::vector<Step>& steps,
               const vp::MessageBoxRecorder& boxes) {
    // The record and the reply code start as fill and -77, so it can be seen when a call leaves
    // them alone.
    veltro::protocol::StatusRecord record;
    std::memset(&record, kFill, sizeof record);
    int32_t replyCode = -77;
    const int32_t result = cmd.Status(&record, &replyCode);
    CheckFrame(port, {0xEA});
    const auto reads = port.Reads();
    CheckReads(port, CMcCommand::kReplyTimeoutMs, 1);
    FUZZ_CHECK(reads.size() <= 1 + CMcCommand::kMaxDrainReads, std::to_string(reads.size()));
    // Without a usable first reply, the call must fail quietly: result 0, reply code untouched and
    // no message box.
    if (reads.empty() || !Fits(StepAt(steps, 0))) {
        FUZZ_CHECK(result == 0 && replyCode == -77, std::to_string(result));
        FUZZ_CHECK(boxes.Boxes().empty(), "a box after a port failure");
        return;
    }
    const Bytes& reply = steps[0].payload;
    FUZZ_CHECK(replyCode == (reply.empty() ? -1 : reply[0]), std::to_string(replyCode));
    const uint8_t code = reply.empty() ? 0 : reply[0];
    // An empty reply, or any code but 0x13, 0xE9 and 0x3F, must raise exactly one box, return 0
    // and be followed by a drain.
    const bool lostStep = reply.empty() || (code != 0x13 && code != 0xE9 && code != 0x3F);
    FUZZ_CHECK(boxes.Boxes().size() == (lostStep ? 1u : 0u), std::to_string(boxes.Boxes().size()));
    if (lostStep) {
        FUZZ_CHECK(result == 0, std::to_string(result));
        FUZZ_CHECK(boxes.Boxes()[0].text == "Status: Invalid data", boxes.Boxes()[0].text);
        // The drain reads until a read fails, or gives up after its limit.
        const bool drainEnded = reads.size() == 1 + CMcCommand::kMaxDrainReads ||
                                (reads.size() >= 2 && !Fits(StepAt(steps, reads.size() - 1)));
        FUZZ_CHECK(drainEnded, std::to_string(reads.size()));
        return;
    }
    FUZZ_CHECK(reads.size() == 1, std::to_string(reads.size()));
    if (code == 0x3F) {
        FUZZ_CHECK(result == -1, std::to_string(result));
        return;
    }
    // The reply must hold the code byte plus a whole wire record of the board the code names (Ccb
    // for 0x13, Sb for 0xE9). A shorter reply fails with the status invalid-data text on the port.
    const size_t need = 1 + (code == 0x13 ? veltro::protocol::kCcbStatusWireSize
                                          : veltro::protocol::kSbStatusWireSize);
    if (reply.size() < need) {
        FUZZ_CHECK(result == 0 && port.ErrorText == "Status: Invalid data", port.ErrorText);
        return;
    }
    FUZZ_CHECK(result == 1, std::to_string(result));
    // Spot checks of fields at their wire offsets after the code byte, big-endian and cast to the
    // field's type; for 0x13, SeuTSS is bytes 49 to 52 and ExtraByte is byte 161.
    if (code == 0x13) {
        FUZZ_CHECK(record.Ccb.Ccb_ID == static_cast<int16_t>(Be16(reply, 1)), "Ccb_ID");
        FUZZ_CHECK(record.Ccb.SeuTSS == static_cast<int32_t>(Be32(reply, 1 + 48)), "SeuTSS");
        FUZZ_CHECK(record.Ccb.ExtraByte == reply[1 + 160], "ExtraByte");
    } else {
        FUZZ_CHECK(record.Sb.RSR == static_cast<int8_t>(reply[1]), "RSR");
        FUZZ_CHECK(record.Sb.SB_ID == Be16(reply, 2), "SB_ID");
        FUZZ_CHECK(record.Sb.PwrAnalog == static_cast<int16_t>(Be16(reply, 1 + 45)), "PwrAnalog");
    }
    // Any board reading, NaN and infinity included, must print.
    const std::string text = cmd.FormatStatus(code, record);
    FUZZ_CHECK(!text.empty(), "empty status text");
}

void RunTestFE(CMcCommand& cmd, ScriptedPort& port, const std::vector<Step>& steps) {
    FeTestResult result;
    std::memset(&result, kFill, sizeof result);
    const int32_t r = cmd.TestFE(&result);
    CheckFrame(port, {0x4B});
    CheckReads(port, CMcCommand::kReplyTimeoutMs, 1);
    const Seen seen = Consumed(port, steps);
    // 37 bytes: the code 0x4C, three 16-bit I2C words from byte 1, three 16-bit presence masks
    // from byte 7, then two sets of three 32-bit masks from bytes 13 and 25, ending at byte 36.
    const bool valid =
        Fits(seen.last) && seen.last->payload.size() >= 37 && seen.last->payload[0] == 0x4C;
    CheckSingle(port, steps, r, true, "TestFE: Invalid data", valid);
    // On any result but 1, the whole struct must still hold the fill, byte for byte.
    if (r != 1) {
        FeTestResult untouched;
        std::memset(&untouched, kFill, sizeof untouched);
        FUZZ_CHECK(std::memcmp(&result, &untouched, sizeof result) == 0, "written on failure");
        return;
    }
    const Bytes& reply = seen.last->payload;
    for (size_t i = 0; i < 3; ++i) {
        FUZZ_CHECK(result.FeTestI2C[i] == static_cast<int16_t>(Be16(reply, 1 + 2 * i)), "I2C");
        FUZZ_CHECK(result.SlPresMsk[i] == static_cast<int16_t>(Be16(reply, 7 + 2 * i)), "Pres");
        FUZZ_CHECK(result.SlBrdPresMsk[i] == Be32(reply, 13 + 4 * i), "BrdPres");
        FUZZ_CHECK(result.SlExBrdMsk[i] == Be32(reply, 25 + 4 * i), "ExBrd");
    }
    FUZZ_CHECK(!cmd.FormatStatus(result).empty(), "empty front-end text");
}

void RunRdADC(CMcCommand& cmd, ScriptedPort& port, const std::vector<Step>& steps) {
    std::vector<uint16_t> values(32, 0xA5A5);
    const int32_t r = cmd.RdADC(values.data());
    CheckFrame(port, {0x69});
    CheckReads(port, CMcCommand::kReplyTimeoutMs, 1);
    const Seen seen = Consumed(port, steps);
    // 65 bytes is the code 0x6A plus 32 big-endian 16-bit values.
    const bool valid =
        Fits(seen.last) && seen.last->payload.size() >= 65 && seen.last->payload[0] == 0x6A;
    CheckSingle(port, steps, r, true, "RdADC: Invalid data", valid);
    // Every value stays 0xA5A5 unless the call returned 1, and that includes a busy reply.
    for (size_t i = 0; i < 32; ++i) {
        const uint16_t expected = r == 1 ? Be16(seen.last->payload, 1 + 2 * i) : 0xA5A5;
        FUZZ_CHECK(values[i] == expected, std::to_string(i));
    }
}

void RunCmdI2C(CMcCommand& cmd, ScriptedPort& port, const std::vector<Step>& steps, int32_t mode,
               int32_t n, const std::vector<uint16_t>& words) {
    // Outputs exactly n long, so a write past them is caught.
    std::vector<uint8_t> data(static_cast<size_t>(n), kFill);
    std::vector<uint8_t> errors(static_cast<size_t>(n), kFill);
    const int32_t r = cmd.CmdI2C(mode, n, words.data(), data.data(), errors.data());
    // Mode 0 sends 0x66, mode 1 sends 0x64 and mode 2 sends 0x00. The frame is that code, then
    // each word high byte first, and the reply must start with the code plus one.
    const uint8_t code = mode == 0 ? 0x66 : mode == 1 ? 0x64 : 0x00;
    Bytes frame{code};
    for (uint16_t w : words) {
        frame.push_back(static_cast<uint8_t>(w >> 8));
        frame.push_back(static_cast<uint8_t>(w));
    }
    CheckFrame(port, frame);
    CheckReads(port, CMcCommand::kI2cTimeoutMs, 1);
    const Seen seen = Consumed(port, steps);
    // After the code there is an error byte and a data byte per word: for n = 2, bytes 1 and 3 are
    // errors and bytes 2 and 4 are data, five bytes in all. The largest n, 127, needs 255 bytes,
    // the longest a kind 0-4 reply can be.
    const bool valid = Fits(seen.last) && seen.last->payload.size() >= size_t(1 + 2 * n) &&
                       seen.last->payload[0] == static_cast<uint8_t>(code + 1);
    CheckSingle(port, steps, r, true, "CmdI2C: Invalid data", valid);
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        FUZZ_CHECK(errors[i] == (r == 1 ? seen.last->payload[1 + 2 * i] : kFill), "errors");
        FUZZ_CHECK(data[i] == (r == 1 ? seen.last->payload[2 + 2 * i] : kFill), "data");
    }
}

void RunRdTTCRegs(CMcCommand& cmd, ScriptedPort& port, const std::vector<Step>& steps) {
    // The ten registers read in turn, with one write and one read for each.
    static const uint8_t kRegisters[10] = {0, 1, 2, 4, 16, 17, 18, 19, 20, 21};
    std::vector<uint8_t> values(10, kFill);
    const int32_t r = cmd.RdTTCRegs(values.data());
    FUZZ_CHECK(r == 0 || r == 1, std::to_string(r));
    const auto writes = port.Writes();
    const auto reads = port.Reads();
    FUZZ_CHECK(writes.size() <= 10 && reads.size() <= writes.size(), "too many exchanges");
    // Passing 10 puts any drain read past the tenth exchange, so every read here must use the
    // reply time-out.
    CheckReads(port, CMcCommand::kReplyTimeoutMs, 10);
    size_t good = 0;
    for (size_t k = 0; k < writes.size(); ++k) {
        FUZZ_CHECK(writes[k] == (Bytes{0xE2, kRegisters[k]}), Hex(writes[k]));
        const Step* s = StepAt(steps, k);
        // A good reply has at least three bytes, starts with 0xE1 or 0x29, carries the value in
        // byte 1 and a zero status in byte 2. Step k answers read k because each exchange reads
        // once.
        const bool ok = k < reads.size() && Fits(s) && s->payload.size() >= 3 &&
                        (s->payload[0] == 0xE1 || s->payload[0] == 0x29) && s->payload[2] == 0;
        if (!ok) {
            break;
        }
        FUZZ_CHECK(values[k] == s->payload[1], std::to_string(k));
        ++good;
    }
    // It stops at the first read that is not good, and only then.
    FUZZ_CHECK(r == (good == 10 ? 1 : 0), std::to_string(good));
    // After two good registers there must be three writes, and with all ten good there must be
    // exactly ten.
    FUZZ_CHECK(writes.size() == std::min<size_t>(good + 1, 10), std::to_string(writes.size()));
    // The register whose reply failed, at index `good`, is not checked; only the registers after
    // it must keep the fill.
    for (size_t k = good + 1; k < 10; ++k) {
        FUZZ_CHECK(values[k] == kFill, "value after the stop written");
    }
}

void RunRdJtagId(CMcCommand& cmd, ScriptedPort& port, const std::vector<Step>& steps) {
    uint32_t id = 0xA5A5A5A5;
    const int32_t r = cmd.RdJtagId(&id);
    const auto reads = port.Reads();
    FUZZ_CHECK(reads.size() <= 3, std::to_string(reads.size()));
    CheckReads(port, CMcCommand::kReplyTimeoutMs, 3);
    if (r != 1) {
        FUZZ_CHECK(r == 0, std::to_string(r));
        return;
    }
    FUZZ_CHECK(reads.size() == 3, "id without three exchanges");
    // On success the third reply is nine bytes, and bytes 5 to 8 hold the id least significant
    // first: 01 02 03 04 gives 0x04030201.
    const Bytes& data = steps[2].payload;
    FUZZ_CHECK(data.size() == 9, Hex(data));
    const uint32_t expected = uint32_t{data[5]} | uint32_t{data[6]} << 8 | uint32_t{data[7]} << 16 |
                              uint32_t{data[8]} << 24;
    FUZZ_CHECK(id == expected, std::to_string(id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both are static, so they are built on the first input and last for the whole process.
    static vp::VirtualClock clock;
    static vp::ScopedClock useClock(clock);
    FuzzInput in(data, size);
    // There are fifteen operations, so a first byte of 16 chooses kTestFE.
    const auto op = static_cast<Op>(in.Byte() % kOpCount);

    // Arguments first, so the replies are the tail of the input.
    const int32_t mode = in.Byte() % 3;
    // At most 127 words, so an I2C frame is at most 255 bytes.
    const int32_t n = in.Byte() % 128;
    std::vector<uint16_t> words;
    for (int32_t i = 0; op == kCmdI2C && i < n; ++i) {
        words.push_back(in.Word());
    }
    const uint8_t reg = in.Byte();
    // Braced initialization is evaluated left to right, so p[0] is the first of the five bytes.
    const uint8_t p[5] = {in.Byte(), in.Byte(), in.Byte(), in.Byte(), in.Byte()};
    const auto bitCount = static_cast<int16_t>(in.Word() % 993);
    // At most 251, so a full JtagRdData reply of rdCount plus five header bytes is at most 256
    // bytes, the most that Fits accepts.
    const auto rdCount = static_cast<int16_t>(in.Byte() % 252);

    // The script is queued before the command is made, and each input gets a fresh port, command
    // and box recorder.
    const std::vector<Step> steps = ScriptFrom(in);
    ScriptedPort port;
    Script(port, steps);
    CIOPort* current = &port;
    CMcCommand cmd(&current);
    vp::MessageBoxRecorder boxes;

    switch (op) {
        case kStatus:
            RunStatus(cmd, port, steps, boxes);
            break;
        case kTestFE:
            RunTestFE(cmd, port, steps);
            break;
        case kRdADC:
            RunRdADC(cmd, port, steps);
            break;
        case kCmdI2C:
            RunCmdI2C(cmd, port, steps, mode, n, words);
            break;
        case kRdTTCRegs:
            RunRdTTCRegs(cmd, port, steps);
            break;
        case kRdJtagId:
            RunRdJtagId(cmd, port, steps);
            break;
        case kRdTTC: {
            uint8_t value = kFill, status = kFill;
            const int32_t r = cmd.RdTTC(reg, &value, &status);
            CheckFrame(port, {0xE2, reg});
            const Seen s = Consumed(port, steps);
            // Unlike RdTTCRegs, this validity check does not ask for a zero status byte.
            const bool valid = Fits(s.last) && s.last->payload.size() >= 3 &&
                               (s.last->payload[0] == 0xE1 || s.last->payload[0] == 0x29);
            CheckSingle(port, steps, r, true, "RdTTC: Invalid data", valid);
            FUZZ_CHECK(r == 1 || (value == kFill && status == kFill), "written on failure");
            break;
        }
        case kTestDAC: {
            int16_t value = 0x5A5A;
            const int32_t r = cmd.TestDAC(&value);
            const Seen s = Consumed(port, steps);
            const bool valid = Fits(s.last) && s.last->payload.size() >= 4 &&
                               s.last->payload[0] == 0xFC && s.last->payload[1] == 0x68;
            CheckSingle(port, steps, r, true, "TestDAC: Invalid data", valid);
            FUZZ_CHECK(r == 1 || value == 0x5A5A, "written on failure");
            break;
        }
        case kTestFineDly: {
            uint8_t value = kFill;
            const int32_t r = cmd.TestFineDly(&value);
            const Seen s = Consumed(port, steps);
            const bool valid = Fits(s.last) && s.last->payload.size() >= 3 &&
                               (s.last->payload[0] == 0xFC || s.last->payload[1] == 0x82);
            CheckSingle(port, steps, r, true, "TestFineDly: Invalid data", valid);
            FUZZ_CHECK(r != 1 || value == s.last->payload[2], "value");
            break;
        }
        case kReset: {
            const int32_t r = cmd.Reset(mode);
            // Modes 1 and 2 both send 0xF7; the reply must echo the code after 0xFC.
            const uint8_t code = mode == 0 ? 0xF8 : 0xF7;
            CheckFrame(port, {code});
            const Seen s = Consumed(port, steps);
            const bool valid = Fits(s.last) && s.last->payload.size() >= 2 &&
                               s.last->payload[0] == 0xFC && s.last->payload[1] == code;
            CheckSingle(port, steps, r, true, "Reset: Invalid data", valid);
            break;
        }
        case kRdError: {
            const int32_t r = cmd.RdError(nullptr, nullptr);
            const Seen s = Consumed(port, steps);
            const bool valid =
                Fits(s.last) && s.last->payload.size() >= 4 && s.last->payload[0] == 0xF0;
            CheckSingle(port, steps, r, true, "RdError: Invalid data", valid);
            break;
        }
        case kRun: {
            // The frame is 0xEE, then the address 0x080200 as three bytes high first, then "sb" as
            // 0x73 0x62 with its terminating zero.
            const int32_t r = cmd.Run(0x080200, "sb");
            CheckFrame(port, {0xEE, 0x08, 0x02, 0x00, 0x73, 0x62, 0x00});
            const Seen s = Consumed(port, steps);
            // A reply of 0xEE followed by 0 is a rejected script, which is checked apart from the
            // invalid-data path.
            if (Fits(s.last) && s.last->payload.size() >= 2 && s.last->payload[0] == 0xEE &&
                s.last->payload[1] == 0) {
                FUZZ_CHECK(r == 0 && port.ErrorText == "Status: Invalid script", port.ErrorText);
            } else {
                const bool valid =
                    Fits(s.last) && s.last->payload.size() >= 2 && s.last->payload[0] == 0xEE;
                CheckSingle(port, steps, r, true, "Run: Invalid data", valid);
            }
            break;
        }
        case kJtagExecute: {
            int32_t result = -5;
            const int32_t r = cmd.JtagExecute(p[0], p[1], p[2], p[3], p[4], &result);
            CheckFrame(port, {0x56, p[0], p[1], p[2], p[3], p[4]});
            const Seen s = Consumed(port, steps);
            const bool valid = Fits(s.last) && s.last->payload.size() == 3 &&
                               s.last->payload[0] == 0xFC && s.last->payload[1] == 0x56;
            // With busy not reported, a reply starting with 0x3F gives 0 here, not -1.
            CheckSingle(port, steps, r, false, "JtagExecute: Invalid data", valid);
            FUZZ_CHECK(r == 1 ? result == s.last->payload[2] : result == -5, "result");
            break;
        }
        case kJtagInstr: {
            // Bytes per mask, rounded up: 9 bits give 2 and 8 give 1. 0 also gives 1, because
            // integer division of -1 by 8 is 0. The frame is then 7 bytes plus both masks.
            const int32_t nb = (bitCount - 1) / 8 + 1;
            const Bytes a = Bytes(static_cast<size_t>(nb), p[0]);
            const Bytes b = Bytes(static_cast<size_t>(nb), p[1]);
            int32_t result = -5;
            const int32_t r =
                cmd.JtagInstr(p[0], p[1], p[2], p[3], bitCount, a.data(), b.data(), &result);
            const auto writes = port.Writes();
            FUZZ_CHECK(writes.size() == 1 && writes[0].size() == size_t(7 + 2 * nb),
                       std::to_string(bitCount));
            const Seen s = Consumed(port, steps);
            const bool valid = Fits(s.last) && s.last->payload.size() == 3 &&
                               s.last->payload[0] == 0xFC && s.last->payload[1] == 0x55;
            CheckSingle(port, steps, r, false, "JtagInstr: Invalid data", valid);
            break;
        }
        case kJtagRdData: {
            std::vector<uint8_t> dest(static_cast<size_t>(rdCount), kFill);
            const int32_t r = cmd.JtagRdData(p[0], p[1], p[2], p[3], rdCount, dest.data());
            CheckFrame(port, {0x57, p[0], p[1], p[2], p[3]});
            const Seen s = Consumed(port, steps);
            // Exactly rdCount + 5 bytes: 0x58, the four parameters echoed back, then the data that
            // must appear in dest.
            const bool valid = Fits(s.last) && s.last->payload.size() == size_t(rdCount) + 5 &&
                               s.last->payload[0] == 0x58 && s.last->payload[1] == p[0] &&
                               s.last->payload[2] == p[1] && s.last->payload[3] == p[2] &&
                               s.last->payload[4] == p[3];
            CheckSingle(port, steps, r, false, "JtagRdData: Invalid data", valid);
            if (r == 1) {
                FUZZ_CHECK(std::equal(dest.begin(), dest.end(), s.last->payload.begin() + 5),
                           "data");
            }
            break;
        }
        case kOpCount:
            break;
    }
    return 0;
}
