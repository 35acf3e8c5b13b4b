// The board's side of the three wire framings: plain TCP (12-byte header),
// the gateway protocol (request, status record, length-prefixed reply) and
// the serial line (CRC data frames, address frames on an addressed line).
// Each codec collects the client's bytes, hands out the command frames meant
// for this board, and frames the board's replies.
//
// Bad frames are counted and logged, a few lines a second at most; a codec
// never trusts a length field for more than its own limits.
//
// Thread use: one thread at a time (the transport's); badFrames() may be read
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/log.h"

namespace veltro::sim {

// Longest command the TCP transports take; longer length fields are bad frames.
constexpr size_t kMaxCommand = 4096;

class Codec {
  public:
    virtual ~Codec() = default;
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    // A new client: forget anything half-received.
    virtual void Reset();
    void Feed(const uint8_t* data, size_t length, SteadyTime now);
    // The next complete command frame addressed to this board.
    virtual std::optional<std::vector<uint8_t>> Next() = 0;
    // Bytes to send as soon as a request has been taken (the gateway's
    // status record); empty for the other framings.
    virtual std::vector<uint8_t> Acknowledge(const Response& response);
    // The reply on the wire; empty when the payload cannot be framed (logged).
    virtual std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload,
                                       Damage damage) const = 0;
    // Lets a codec give up on a frame that stopped arriving, and report the
    // bad frames it did not log.
    virtual void Tick(SteadyTime now);
    // Which of the line's boards the frame Next() returned last is for.
    virtual size_t seat() const { return 0; }
    // Framing is lost for good; the connection must be closed.
    virtual bool lost() const { return false; }

    uint64_t badFrames() const { return badFrames_.load(); }
    size_t buffered() const { return buffer_.size() - head_; }
    void SetLog(LogSink sink) { log_ = std::move(sink); }

  protected:
    explicit Codec(std::string name) : name_(std::move(name)) {}
    void Bad(const std::string& why);
    void Say(const std::string& text) const { log_(text); }

    // The bytes received and not yet taken.
    const uint8_t* data() const { return buffer_.data() + head_; }
    size_t size() const { return buffered(); }
    void Consume(size_t n);
    void Clear();

    SteadyTime lastFeed_{};

  private:
    void ReportHeldBack(SteadyTime now);

    std::string name_;
    // Taken bytes stay in front of head_ until the next Feed, so that taking
    // bytes one at a time costs no copying.
    std::vector<uint8_t> buffer_;
    size_t head_ = 0;
    SteadyTime now_{};
    LogSink log_ = Log;
    LogLimit limit_{10, std::chrono::seconds(1)};
    std::atomic<uint64_t> badFrames_{0};
};

class TcpCodec final : public Codec {
  public:
    TcpCodec() : Codec("tcp") {}
    std::optional<std::vector<uint8_t>> Next() override;
    std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload, Damage damage) const override;
};

class GatewayCodec final : public Codec {
  public:
    GatewayCodec() : Codec("gateway") {}
    void Reset() override;
    std::optional<std::vector<uint8_t>> Next() override;
    std::vector<uint8_t> Acknowledge(const Response& response) override;
    std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload, Damage damage) const override;
    bool lost() const override { return lost_; }
    // The time-out the client announced with its last request.
    uint32_t lastTimeoutMs() const { return lastTimeoutMs_; }

  private:
    bool lost_ = false;
    uint32_t lastTimeoutMs_ = 0;
};

class SerialCodec final : public Codec {
  public:
    // With an address, only a data frame that follows an address frame
    // carrying that address is taken; a pseudo-terminal carries no parity, so
    // the two kinds of frame are told apart by their order.
    //
    // Where the order leaves the two kinds ambiguous, the reading that keeps
    // the line in step wins: an address frame where a data frame was due is
    // taken as the next address frame when it cannot be that data frame, or
    // when it names this board while another board is selected. A pause of
    // frameTimeout forgets a half-received frame and the selection alike.
    explicit SerialCodec(std::optional<uint16_t> address = std::nullopt,
                         std::chrono::milliseconds frameTimeout = std::chrono::milliseconds(500));
    // Several boards on one line: a data frame is taken when its address
    // frame names any of them, and seat() says which (its place in the list).
    explicit SerialCodec(std::vector<uint16_t> addresses,
                         std::chrono::milliseconds frameTimeout = std::chrono::milliseconds(500));
    void Reset() override;
    std::optional<std::vector<uint8_t>> Next() override;
    std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload, Damage damage) const override;
    void Tick(SteadyTime now) override;
    size_t seat() const override { return seat_; }
    uint64_t framesForOthers() const { return framesForOthers_; }

  private:
    // The 5 bytes in front are a whole address frame with a good CRC.
    bool AddressFrameAhead() const;
    void TakeAddressFrame();
    // The place of `address` among this line's boards, if it is one of them.
    std::optional<size_t> SeatOf(uint16_t address) const;

    std::vector<uint16_t> addresses_;  // empty: a point-to-point line
    std::chrono::milliseconds frameTimeout_;
    bool expectAddress_ = true;
    std::optional<size_t> selected_;  // the board the last address frame named
    size_t seat_ = 0;
    uint64_t framesForOthers_ = 0;
};

// Serial data frame: 55, length + 2, payload, CRC high, CRC low.
std::vector<uint8_t> SerialDataFrame(const std::vector<uint8_t>& payload);
// Address frame: 55, address high, address low, CRC high, CRC low.
std::vector<uint8_t> SerialAddressFrame(uint16_t address);

}  // namespace veltro::sim
