/*
 * Simulates the board's answers to one command frame at a time. Handle counts the request and lets
 * MatchFaults decide which scenario faults hit it. It then either takes the board's own reply from
 * Answer or puts a replacing fault's busy byte, canned bytes, refusal or silence in its place.
 * Answer checks each command's exact length and returns nothing for malformed or unknown codes,
 * which Handle counts and logs at a limited rate. Connect restarts the per-client counters but
 * leaves running_, jtagDataBytes_ and the malformed count as they were.
 */
#include "sim/board.h"

#include <algorithm>

namespace veltro::sim {

namespace {

// Leading byte of the replies that acknowledge a command; the command's code follows as the second
// byte.
constexpr uint8_t kAck = 0xFC;

// Big-endian: 0x1234 pushes 0x12, then 0x34.
void Push16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Reads past the end give 0, so an I2C answer shorter than the request pads the reply with zero
// error and data bytes.
uint8_t At(const std::vector<uint8_t>& v, size_t i) {
    return i < v.size() ? v[i] : 0;
}

}  // namespace

// faultSeen_ is declared after scenario_, so scenario_ is already moved in when its fault count
// sizes one counter per fault.
Board::Board(Scenario scenario)
    : scenario_(std::move(scenario)), faultSeen_(scenario_.faults.size(), 0) {}

std::vector<uint8_t> Board::Connect() {
    // Fault windows count per connection: a fault with skip 2 lets the first two matching requests
    // of every client through.
    std::fill(faultSeen_.begin(), faultSeen_.end(), 0);
    stats_.requests = 0;
    adcReadings_ = 0;
    runningStatuses_ = 0;
    return {kAnnounce};
}

const Fault* Board::MatchFaults(const uint8_t* command, size_t length, Response& r) {
    const Fault* replacing = nullptr;
    for (size_t i = 0; i < scenario_.faults.size(); ++i) {
        const Fault& f = scenario_.faults[i];
        // A fault with no command list watches every request, empty ones included. A fault with a
        // list never matches an empty frame, since there is no code byte to look up.
        if (!f.commands.empty() && (length == 0 || std::find(f.commands.begin(), f.commands.end(),
                                                             command[0]) == f.commands.end())) {
            continue;
        }
        // Skipped before counting, so refusal faults do not use up their window while no gateway
        // is in front.
        if (f.kind == Fault::Kind::GatewayRefuse && !behindGateway_) {
            continue;
        }
        // The counter advances before the window test, so every matching request counts, hit or
        // not. For example, with skip 1 and count 2, n = 0 is let through, n = 1 and 2 hit, and
        // from n = 3 on (3 - 1 >= 2) it misses again. n < skip is tested first, so n - skip cannot
        // wrap.
        const uint32_t n = faultSeen_[i]++;
        if (n < f.skip || n - f.skip >= f.count) {
            continue;
        }
        switch (f.kind) {
            case Fault::Kind::CorruptFrame:
                r.damage = Damage::Frame;
                break;
            case Fault::Kind::CorruptCheck:
                // Frame damage overwrites Check, but Check never overwrites Frame, so Frame wins
                // whatever the order of the faults.
                if (r.damage == Damage::None) {
                    r.damage = Damage::Check;
                }
                break;
            case Fault::Kind::Junk:
                r.junk.insert(r.junk.end(), f.bytes.begin(), f.bytes.end());
                break;
            case Fault::Kind::Delay:
                r.delayMs += f.ms;
                break;
            case Fault::Kind::Close:
                r.close = true;
                break;
            case Fault::Kind::Busy:
            case Fault::Kind::NoReply:
            case Fault::Kind::StatusCode:
            case Fault::Kind::Reply:
            case Fault::Kind::GatewayRefuse:
                // Only the first replacing fault in scenario order is returned. Later hits are
                // still counted, and the wire effects of every hitting fault add up.
                if (replacing == nullptr) {
                    replacing = &f;
                }
                break;
        }
    }
    return replacing;
}

Record Board::RunningStatus() const {
    Record record = scenario_.ccbStatus;
    // Changes apply in scenario order, so a later change to the same field wins. A change with
    // from 3 first shows at the third running Status, because Answer counts that Status before
    // calling here.
    for (const StatusChange& change : scenario_.statusChanges) {
        if (runningStatuses_ < change.from) {
            continue;
        }
        for (const StatusChange::Field& f : change.fields) {
            record.Set(f.name, f.index, f.value);  // checked when the scenario was read
        }
    }
    return record;
}

void Board::LogMalformed(const uint8_t* command, size_t length) {
    const SteadyTime now = std::chrono::steady_clock::now();
    // Reports the count held back since the last shown line before deciding whether this one may
    // be shown.
    if (const uint64_t held = logLimit_.HeldBack(now)) {
        Log(std::to_string(held) + " more malformed or unknown commands not shown");
    }
    if (logLimit_.Allow(now)) {
        Log("ignored a malformed or unknown command (" + std::to_string(length) + " bytes" +
            (length > 0 ? ", code " + CommandName(command[0]) : std::string()) + ")");
    }
}

Response Board::Handle(const uint8_t* command, size_t length) {
    ++stats_.requests;
    Response r;
    const Fault* replacing = MatchFaults(command, length, r);
    // A StatusCode fault still lets the board act, so a Reset or Run changes state, and only the
    // reply's first byte is then overwritten.
    if (replacing == nullptr || replacing->kind == Fault::Kind::StatusCode) {
        r.reply = Answer(command, length, r.announce);
        if (!r.reply) {
            ++stats_.malformed;
            LogMalformed(command, length);
        } else if (replacing != nullptr) {
            (*r.reply)[0] = replacing->code;  // the board has acted; only its code is replaced
        }
        // Only Answer sets announce (on a Reset), so a replaced reply never triggers an announce.
        if (r.announce) {
            r.announceDelayMs = scenario_.announceDelayMs;
        }
    } else if (replacing->kind == Fault::Kind::Busy) {
        // Answer is not called, so a busy request leaves the board's state untouched. A NoReply
        // fault takes none of these branches and leaves reply empty.
        r.reply = std::vector<uint8_t>{kBusy};
    } else if (replacing->kind == Fault::Kind::Reply) {
        r.reply = replacing->bytes;
    } else if (replacing->kind == Fault::Kind::GatewayRefuse) {
        r.refusal = GatewayRefusal{replacing->errorNumber, replacing->text};
        // A refused request goes back at once: any delay faults that also hit it are dropped.
        r.delayMs = 0;
    }
    // Junk and damage go with a reply's frame; without a reply none of them is sent.
    if (!r.reply) {
        // delayMs and close still stand, so a NoReply fault together with a Close fault waits and
        // then hangs up without an answer.
        r.junk.clear();
        r.damage = Damage::None;
    }
    return r;
}

// announce is only ever set to true here; the caller's Response starts it false.
std::optional<std::vector<uint8_t>> Board::Answer(const uint8_t* cmd, size_t len, bool& announce) {
    if (len == 0) {
        return std::nullopt;
    }
    const Scenario& s = scenario_;
    const uint8_t code = cmd[0];
    std::vector<uint8_t> out;
    switch (code) {
        case 0xEA: {  // Status
            if (len != 1) {
                return std::nullopt;
            }
            if (running_) {
                // Counted before RunningStatus reads it, so the first running Status sees 1.
                ++runningStatuses_;
            }
            const std::vector<uint8_t> body =
                running_ ? RunningStatus().Encode() : s.sbStatus.Encode();
            // The reply code tells the two records apart: 0x13 with the running status, 0xE9 with
            // the start-up one.
            out.push_back(running_ ? 0x13 : 0xE9);
            out.insert(out.end(), body.begin(), body.end());
            return out;
        }
        case 0xF8:
        case 0xF7:  // Reset: back to the start-up program, announce again
            if (len != 1) {
                return std::nullopt;
            }
            running_ = false;
            announce = true;
            // The reply echoes whichever of the two reset codes came in.
            return std::vector<uint8_t>{kAck, code};
        case 0xF0:  // RdError
            if (len != 1) {
                return std::nullopt;
            }
            out = {0xF0, s.rdErrorCode};
            Push16(out, s.rdErrorWord);
            return out;
        case 0xEE: {  // Run: value (3 bytes), script name, NUL
            // The layout is code, three value bytes, name, NUL, so 5 bytes is an empty name. For
            // "sb" the length is 7, and the name is the 2 bytes from offset 4.
            if (len < 5 || cmd[len - 1] != 0) {
                return std::nullopt;
            }
            const std::string name(reinterpret_cast<const char*>(cmd + 4), len - 5);
            // A NUL inside the name would make the trailing NUL not the end of the string, so the
            // frame is refused.
            if (name.find('\0') != std::string::npos) {
                return std::nullopt;
            }
            const bool known = name == "sb";
            // runStarts and runAccepts are independent: the board can start without accepting in
            // its reply, or accept without starting.
            if (known && s.runStarts) {
                running_ = true;
            }
            return std::vector<uint8_t>{0xEE, static_cast<uint8_t>(known && s.runAccepts ? 1 : 0)};
        }
        case 0x68:  // TestDAC
            if (len != 1) {
                return std::nullopt;
            }
            out = {kAck, 0x68};
            Push16(out, s.dacWord);
            return out;
        case 0x69: {  // RdADC
            if (len != 1) {
                return std::nullopt;
            }
            // Readings alternate: the 1st, 3rd, ... are plain, the 2nd, 4th, ... add each
            // channel's noise.
            const bool high = (adcReadings_++ % 2) == 1;
            out.push_back(0x6A);
            for (size_t c = 0; c < s.adc.size(); ++c) {
                const uint32_t v = s.adc[c] + (high ? s.adcNoise[c] : 0u);
                // Clamped rather than wrapped: 65520 + 32 reads 65535.
                Push16(out, static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)));
            }
            return out;
        }
        case 0xE2:  // RdTTC
            if (len != 2) {
                return std::nullopt;
            }
            // Reply code, then the value and status at the index given by the second command byte.
            return std::vector<uint8_t>{s.ttcReplyCode, s.ttcValue[cmd[1]], s.ttcStatus[cmd[1]]};
        case 0x66:
        case 0x64: {  // CmdI2C: n words in, n (error, data) pairs out
            // After the code come whole 2-byte words, at most 127 of them: length 3 is one word,
            // length 255 is 127, and even lengths are refused.
            if (len % 2 != 1 || (len - 1) / 2 > 127) {
                return std::nullopt;
            }
            // i2c[0] answers 0x66 and i2c[1] answers 0x64. The reply code is the command plus one.
            const I2cAnswer& a = s.i2c[code == 0x66 ? 0 : 1];
            out.push_back(static_cast<uint8_t>(code + 1));
            for (size_t i = 0; i < (len - 1) / 2; ++i) {
                out.push_back(At(a.errors, i));
                out.push_back(At(a.data, i));
            }
            return out;
        }
        case 0x4B: {  // TestFE
            if (len != 1) {
                return std::nullopt;
            }
            out.push_back(0x4C);
            const std::vector<uint8_t> body = s.feTest.Encode();
            out.insert(out.end(), body.begin(), body.end());
            return out;
        }
        case 0x55: {  // JtagInstr: P1-P4, bit count, A[nb], B[nb]
            if (len < 7) {
                return std::nullopt;
            }
            const auto bits = static_cast<int16_t>((cmd[5] << 8) | cmd[6]);
            // This is the bit count rounded up to bytes: 32 bits gives 4, 33 gives 5, and 0 gives
            // 1 because (-1)/8 truncates to 0. Counts of -8 or below give 0 or less and are
            // refused.
            const int nb = (bits - 1) / 8 + 1;
            // A and B each carry nb bytes, so 32 bits needs 7 + 8 = 15 bytes. 992 bits (nb 124) is
            // the widest accepted.
            if (nb < 1 || nb > 124 || len != 7 + 2 * static_cast<size_t>(nb)) {
                return std::nullopt;
            }
            // The data register the next JtagRdData shifts out is this wide.
            jtagDataBytes_ = static_cast<size_t>(nb);
            return std::vector<uint8_t>{kAck, 0x55, s.jtagInstrResult};
        }
        case 0x56:  // JtagExecute
            if (len != 6) {
                return std::nullopt;
            }
            return std::vector<uint8_t>{kAck, 0x56, s.jtagExecuteResult};
        case 0x57:  // JtagRdData: echo P1-P4, then the data register, LSB first
            if (len != 5) {
                return std::nullopt;
            }
            out = {0x58, cmd[1], cmd[2], cmd[3], cmd[4]};
            for (size_t i = 0; i < jtagDataBytes_; ++i) {
                // The id fills at most the first four bytes; wider registers are zero-padded. With
                // the default width of 4, a JtagRdData before any JtagInstr returns the whole
                // 32-bit id.
                out.push_back(i < 4 ? static_cast<uint8_t>(s.jtagId >> (8 * i)) : 0);
            }
            return out;
        case 0x82:  // TestFineDly
            if (len != 1) {
                return std::nullopt;
            }
            return std::vector<uint8_t>{kAck, 0x82, s.fineDelay};
        default:
            return std::nullopt;
    }
}

}  // namespace veltro::sim
