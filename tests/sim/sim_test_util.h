// Helpers shared by the simulator's tests: a reference decoder for the board
// float, frame builders written from the wire formats (not from the sim's
// codecs), and a small blocking client with time limits.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crc16.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "sim/server.h"
#include "sim/stop.h"

namespace veltro::sim::test {

inline double DecodeBoardFloat(const uint8_t* p) {
    const uint16_t mantissa = static_cast<uint16_t>((p[0] << 8) | p[1]);
    const uint16_t exponent = static_cast<uint16_t>((p[2] << 8) | p[3]);
    int magnitude = mantissa & 0x7FFF;
    if ((mantissa & 0x8000) != 0) {
        magnitude = -magnitude;
    }
    const auto e = static_cast<int16_t>(static_cast<uint16_t>(exponent - 15));
    return std::ldexp(static_cast<double>(magnitude), e);
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char text[4];
    for (uint8_t b : bytes) {
        std::snprintf(text, sizeof text, "%02X ", b);
        out += text;
    }
    return out;
}

inline Scenario FromJson(const char* text) {
    return ParseScenario(nlohmann::json::parse(text));
}

// The board's reply to one command; a missing reply fails the test.
inline std::vector<uint8_t> ReplyOf(Board& board, const std::vector<uint8_t>& command) {
    const Response r = board.Handle(command);
    EXPECT_TRUE(r.reply.has_value()) << "no reply to " << Hex(command);
    return r.reply.value_or(std::vector<uint8_t>{});
}

inline uint16_t Be16(const std::vector<uint8_t>& v, size_t at) {
    return static_cast<uint16_t>((v.at(at) << 8) | v.at(at + 1));
}

inline uint32_t Be32(const std::vector<uint8_t>& v, size_t at) {
    return (uint32_t{v.at(at)} << 24) | (uint32_t{v.at(at + 1)} << 16) |
           (uint32_t{v.at(at + 2)} << 8) | v.at(at + 3);
}

// Byte by byte: GCC 12 at -O3 misjudges vector::insert into a vector made
// from a braced list, and -Werror turns that into a build failure.
inline void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        out.push_back(b);
    }
}

inline void AppendBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

inline std::vector<uint8_t> TcpFrame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    Append(out, {0x55, 0x55, 0xFF, 0xFF});
    AppendBe32(out, static_cast<uint32_t>(payload.size() + 12));
    Append(out, {0x00, 0x00, 0x07, 0xD0});
    Append(out, payload);
    return out;
}

inline std::vector<uint8_t> GatewayRequest(const std::vector<uint8_t>& payload,
                                           uint32_t timeoutMs = 5000) {
    std::vector<uint8_t> out;
    AppendBe32(out, timeoutMs);
    AppendBe32(out, static_cast<uint32_t>(payload.size() + 2));
    Append(out, {0xEC, 0x00});
    Append(out, payload);
    return out;
}

inline std::vector<uint8_t> WithCrc(std::vector<uint8_t> bytes) {
    const uint16_t crc = platform::Crc16(bytes.data(), bytes.size());
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    bytes.push_back(static_cast<uint8_t>(crc));
    return bytes;
}

inline std::vector<uint8_t> SerialFrame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> head;
    head.push_back(0x55);
    head.push_back(static_cast<uint8_t>(payload.size() + 2));
    Append(head, payload);
    return WithCrc(head);
}

inline std::vector<uint8_t> AddressFrame(uint16_t address) {
    return WithCrc({0x55, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    Append(a, b);
    return a;
}

// Up to n bytes, stopping early when nothing more comes within timeoutMs in all.
inline std::vector<uint8_t> ReadN(int fd, size_t n, int timeoutMs = 3000) {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        uint8_t chunk[512];
        const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, n - out.size()));
        if (got <= 0) {
            break;
        }
        out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

// True when nothing arrives within ms (end of stream counts as something).
inline bool Quiet(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

// True when the peer has closed: a read sees the end or an error within ms.
inline bool ClosedWithin(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            uint8_t scratch[256];
            if (::read(fd, scratch, sizeof scratch) <= 0) {
                return true;
            }
        }
    }
    return false;
}

inline void WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        ASSERT_GT(n, 0) << "write failed";
        sent += static_cast<size_t>(n);
    }
}

inline UniqueFd ConnectTcp(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
        fd.Reset();
    }
    return fd;
}

// A server on its own thread, stopped and joined when the test ends.
class ServerThread {
  public:
    ServerThread(Scenario scenario, ServerOptions options) : board_(std::move(scenario)) {
        server_ = std::make_unique<Server>(board_, std::move(options), stop_);
        thread_ = std::thread([this] { server_->Run(); });
    }
    ~ServerThread() {
        stop_.Stop();
        thread_.join();
    }
    Server& server() { return *server_; }
    Board& board() { return board_; }

  private:
    Board board_;
    StopSource stop_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

}  // namespace veltro::sim::test
