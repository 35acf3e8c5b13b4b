// An in-memory line in front of the simulated board, and the ordered log the
// tests use to see which of several things happened first.
//
// Thread use: a BoardPort is called by the thread that owns it (the worker);
// the BoardWire and the EventLog are read from the test's thread too and
// guard their records with a mutex. The board itself is touched only through
// the port, or by the test while the port is idle.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ports/io_port.h"
#include "sim/board.h"
#include "support/scripted_port.h"

namespace veltro::testing {

// One ordered log shared by the front end, the ports and the box presenter,
// so a test can see which came first.
class EventLog {
  public:
    void Add(std::string entry);
    std::vector<std::string> Entries() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// What crossed the in-memory line to the board; outlives the port objects.
class BoardWire {
  public:
    struct ReadCall {
        int32_t maxLength;
        int32_t timeoutMs;
    };

    std::vector<Bytes> Writes() const;
    std::vector<ReadCall> Reads() const;
    size_t WriteCount() const;
    // The command codes written, in order.
    std::vector<uint8_t> Codes() const;
    // Puts an announce byte on the line, as a board that was just switched on.
    void InjectAnnounce();
    size_t Pending() const;
    // Whether the board announces itself when a port opens.
    void SetAnnounceOnOpen(bool on);

  private:
    friend class BoardPort;
    struct Step {
        bool ok;
        Bytes payload;
        int32_t code;
        std::string text;
    };
    mutable std::mutex mutex_;
    std::vector<Bytes> writes_;
    std::vector<ReadCall> reads_;
    std::deque<Step> pending_;
    bool announceOnOpen_ = true;
};

// A CIOPort whose other end is a sim::Board in this process: Write hands the
// frame to the board, Read returns what it said. No real time passes: a read
// with nothing on the line fails at once with the time-out error. What the
// board does to the line comes through: its announce on open and after a
// reset, a gateway's refusal, a damaged reply (a CRC error) and a hang-up
// (later writes fail as not connected). A reply longer than the read asks
// for fails with ERROR_MORE_DATA rather than being cut.
class BoardPort : public CIOPort {
  public:
    // `wire` records the traffic and holds what waits on the line; give the
    // ports of one test the same wire to see all their traffic in one place.
    explicit BoardPort(veltro::sim::Board& board,
                       std::shared_ptr<BoardWire> wire = std::make_shared<BoardWire>(),
                       EventLog* log = nullptr);
    ~BoardPort() override;

    int32_t GetInQueue(uint32_t* count) override;
    int32_t Open() override;
    int32_t Write(const void* data, int32_t length) override;
    int32_t Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) override;
    void Close() override;

    // The error text of a read that found nothing on the line.
    static std::string NoReplyText();

    // Where a test may hold the worker. Both run on the port's thread,
    // outside the wire's lock, and must be bounded.
    struct Hooks {
        // At the start of Open; false cancels the open, as a cancelled
        // connect does (ERROR_OPERATION_ABORTED).
        std::function<bool()> beforeOpen;
        // At the start of a Read that would wait for a reply (time-out > 0).
        std::function<void()> beforeWaitingRead;
    };
    // Set before the port is handed to the worker.
    void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  private:
    void Fail(int32_t code, const std::string& text);

    veltro::sim::Board& board_;
    std::shared_ptr<BoardWire> wire_;
    EventLog* log_;
    Hooks hooks_;
    bool hungUp_ = false;
};

}  // namespace veltro::testing
