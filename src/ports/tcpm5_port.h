// CIOPort_TCPM5: the port for a board behind the M5 gateway.
//
// A command goes to the gateway as a request (all big-endian):
//   time-out (4) | payload length + 2 (4) | EC 00 | payload
// The gateway answers at once with a status record:
//   status (1, 0 = accepted) | error number (4) | text length L (4, <= 2047) | text (L)
// and the board's reply follows later as one length byte and the payload.
//
// Connection handling and the timed read are those of the plain TCP port
// (veltro::ports::TcpPortCore). Every successful Write leaves the gateway's
// number and text in ErrorCode and ErrorText; every failed Read discards a
// late or broken reply with DrainInput.
//
// Thread use: a port belongs to the worker thread, one call at a time; no
// locks.
#pragma once

#include <array>
#include <cstdint>

#include "ports/tcp_port.h"

class CIOPort_TCPM5 : public veltro::ports::TcpPortCore {
  public:
    // Longest gateway text; one byte more holds the terminating NUL.
    static constexpr uint32_t kMaxGatewayText = 2047;
    // Longest payload whose length the request can carry.
    static constexpr int32_t kMaxPayload = 65535;

    // `config` is not owned; null makes Open fail with 13.
    explicit CIOPort_TCPM5(PortConfig* config);
    ~CIOPort_TCPM5() override;

    // Sends the request, then reads the gateway's status record. A failed or
    // short send fails at once with "Send Fail:".
    int32_t Write(const void* data, int32_t length) override;
    // The length byte may take TimeoutMs + timeoutMs, the payload TimeoutMs.
    int32_t Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) override;

    // Reads one status record: 1 when the gateway accepted the request, 0
    // when it refused (its number and text stand) or the record was bad.
    int32_t ReadGatewayAck();
    // Looks for input every 100 ms, the first time 100 ms after the call, for
    // up to TimeoutMs (less when a stop is asked for), and discards at most
    // one chunk of 256 bytes: all that came by the look that found some.
    // Reports nothing.
    void DrainInput();

    // The text of the gateway's last status record.
    const char* GatewayText() const { return gatewayText_.data(); }

  private:
    std::array<char, kMaxGatewayText + 1> gatewayText_{};
};
