// zar-sim's transports: a TCP listener speaking the plain 12-byte framing or
// the gateway protocol, or a pseudo-terminal speaking the serial framing.
// One client at a time; the next one is served after the first has gone.
//
// Thread use: construct on any thread, then Run() on one thread; the
// accessors may be read from any thread while Run() works.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sim/board.h"
#include "sim/framing.h"
#include "sim/stop.h"

namespace veltro::sim {

enum class TransportKind { Tcp, Gateway, Pty };

struct ServerOptions {
    TransportKind kind = TransportKind::Tcp;
    std::string host = "127.0.0.1";   // Tcp, Gateway
    uint16_t port = 0;                // Tcp, Gateway; 0 picks a free port
    std::string ptyLink;              // Pty: a symbolic link to the terminal, if not empty
    std::optional<uint16_t> address;  // Pty: answer only frames addressed to this board
    // Pty: the client's time to set up its line before the board announces itself.
    uint32_t settleMs = 100;
    // Called with the new endpoint line when a pseudo-terminal is replaced
    // (after the board hung up on its client).
    std::function<void(const std::string&)> onEndpoint;
};

// "[HOST:]PORT" with an optional [IPv6] host. Empty string on success, else why not.
std::string ParseHostPort(const std::string& text, std::string& host, uint16_t& port);

class Server {
  public:
    // Binds or creates the terminal now; throws std::runtime_error with the reason.
    Server(Board& board, ServerOptions options, const StopSource& stop);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The machine-readable line scripts wait for: "listening tcp 127.0.0.1:PORT",
    // "listening gateway 127.0.0.1:PORT" or "pty /dev/pts/N".
    std::string endpoint() const;
    uint16_t port() const { return port_; }
    std::string ptyPath() const;

    // Serves clients until the stop source fires.
    void Run();

    uint64_t badFrames() const { return codec_->badFrames(); }
    uint64_t clientsServed() const { return clients_.load(); }

  private:
    enum class End { ClientGone, Stopped, HungUp, FramingLost };

    void Listen();
    void RunListener();
    void RunPty();
    void OpenPty();
    End Serve(int fd);
    bool Send(int fd, const std::vector<uint8_t>& bytes);

    Board& board_;
    ServerOptions options_;
    const StopSource& stop_;
    std::unique_ptr<Codec> codec_;
    UniqueFd listener_;
    UniqueFd master_;
    std::string boundHost_;
    uint16_t port_ = 0;
    mutable std::mutex ptyMutex_;
    std::string ptyPath_;
    std::atomic<uint64_t> clients_{0};
};

}  // namespace veltro::sim
