// zar-sim's transports: a TCP listener speaking the plain 12-byte framing or
// the gateway protocol, or a pseudo-terminal speaking the serial framing.
// One client at a time. On TCP a new client takes the board over and the
// old connection is closed, so a client that holds on and says nothing
// never keeps the next one out. A client is gone only when it has closed;
// one that stops reading is waited for. A TCP listener serves one board; an
// addressed line may carry several, one for each address.
//
// Thread use: construct on any thread, then Run() on one thread; the
// accessors may be read, and SetBoard() called, from any thread while Run() works.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    // Pty: several boards on one addressed line, one for each address, in
    // the order of the server's boards (`address` is then unused).
    std::vector<uint16_t> addresses;
    // Put in front of every line the server logs ("board 2: "), so that the
    // lines of several boards can be told apart.
    std::string logPrefix;
    // Pty: the board announces itself this long after the client opened the
    // terminal or last purged its input, whichever is later.
    uint32_t settleMs = 100;
    // Called with the new endpoint line when a pseudo-terminal is replaced
    // (after the board hung up on its client).
    std::function<void(const std::string&)> onEndpoint;
};

// "[HOST:]PORT" with an optional [IPv6] host. Empty string on success, else why not.
std::string ParseHostPort(const std::string& text, std::string& host, uint16_t& port);

// One line for each fault of the scenario that the transport cannot apply.
std::vector<std::string> FaultWarnings(const Scenario& scenario, TransportKind kind);

class Server {
  public:
    // Binds or creates the terminal now; throws std::runtime_error with the
    // reason. Logs the scenario's faults that this transport cannot apply.
    Server(Board& board, ServerOptions options, const StopSource& stop);
    // One board on TCP and the gateway, one for each of options.addresses on
    // a line. A null board is a seat with no board in.
    Server(std::vector<std::shared_ptr<Board>> boards, ServerOptions options,
           const StopSource& stop);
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

    // Takes the board of a seat out (nullptr) or puts `board` in; the serving
    // thread acts on it at its next step. On TCP and the gateway the client
    // is closed, and while no board is in, every new client is closed at
    // once. On a line the seat's address answers nothing while it is out,
    // and a board put in while a client holds the line announces itself.
    void SetBoard(size_t seat, std::shared_ptr<Board> board);
    size_t seats() const { return seats_; }

    uint64_t badFrames() const { return codec_->badFrames(); }
    uint64_t clientsServed() const { return clients_.load(); }
    // Clients whose session has ended and been cleaned up after.
    uint64_t clientsGone() const { return gone_.load(); }

  private:
    enum class End { ClientGone, Stopped, HungUp, FramingLost, TakenOver, BoardOut };
    // What a wait ended with.
    enum class Wake { Ready, TimedOut, Stopped, Newcomer, Changed };

    void Start();
    void Say(const std::string& line) const { Log(options_.logPrefix + line); }
    // Brings the serving thread's boards in line with SetBoard's; the seats
    // that changed.
    std::vector<size_t> TakeChanges();
    // On TCP and the gateway: the board was taken out (or swapped) since the
    // client came.
    bool BoardWentOut();
    void Listen();
    bool Accept();
    void RunListener();
    void RunPty();
    void OpenPty();
    void CleanUpAfterClient();
    // Waits up to timeoutMs for `events` on fd (no fd when it is negative),
    // the stop source, or a new client at the listener.
    Wake Wait(int fd, short events, int timeoutMs, short& revents);
    // False, with the reason in `end`, when the session must end first.
    bool Pause(uint32_t ms, End& end);
    bool Send(int fd, const std::vector<uint8_t>& bytes, End& end);
    End Serve(int fd);

    ServerOptions options_;
    size_t seats_ = 1;
    std::mutex boardsMutex_;
    std::vector<std::shared_ptr<Board>> wanted_;  // by SetBoard, under boardsMutex_
    std::vector<std::shared_ptr<Board>> boards_;  // the serving thread's
    UniqueFd wakeRead_;                           // readable after a SetBoard
    UniqueFd wakeWrite_;
    const StopSource& stop_;
    std::unique_ptr<Codec> codec_;
    UniqueFd listener_;
    UniqueFd master_;
    std::string boundHost_;
    uint16_t port_ = 0;
    mutable std::mutex ptyMutex_;
    std::string ptyPath_;
    bool rawFailed_ = false;
    UniqueFd newcomer_;  // accepted, to be served next
    std::string newcomerName_;
    std::atomic<uint64_t> clients_{0};
    std::atomic<uint64_t> gone_{0};
};

}  // namespace veltro::sim
