// A serial driver for the fuzz targets, opened once per process on the
// in-memory virtual line. The fuzz bytes are written at the board's end and
// are queued at the driver's end at once.
//
// The driver's line is wrapped so that a read takes only what is already
// queued: a byte that is not there now never comes (the input is all there
// is), so waiting out the read time-outs would only slow the fuzzer down.
// Such a short read is what a time-out gives the driver, and it sees it so.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "platform/serial_line.h"
#include "platform/virtual_line.h"
#include "serial/serial_port.h"

namespace veltro::fuzz {

namespace vp = veltro::platform;

class InstantLine : public vp::SerialLine {
  public:
    explicit InstantLine(std::unique_ptr<vp::SerialLine> inner) : inner_(std::move(inner)) {}

    int Handle() const override { return inner_->Handle(); }
    void Close() override { inner_->Close(); }
    bool SetQueueSizes(uint32_t rx, uint32_t tx) override { return inner_->SetQueueSizes(rx, tx); }
    uint32_t CurrentRxQueueSize() override { return inner_->CurrentRxQueueSize(); }
    bool GetSettings(vp::LineSettings* s) override { return inner_->GetSettings(s); }
    bool SetSettings(const vp::LineSettings& s) override { return inner_->SetSettings(s); }
    bool GetTimeouts(vp::LineTimeouts* t) override { return inner_->GetTimeouts(t); }
    bool SetTimeouts(const vp::LineTimeouts& t) override { return inner_->SetTimeouts(t); }
    bool GetEventMask(uint32_t* m) override { return inner_->GetEventMask(m); }
    bool SetEventMask(uint32_t m) override { return inner_->SetEventMask(m); }
    bool WaitEvent(uint32_t* events) override { return inner_->WaitEvent(events); }
    void CancelWait() override { inner_->CancelWait(); }
    bool Purge(bool tx, bool rx) override { return inner_->Purge(tx, rx); }
    bool ClearErrors(uint32_t* e, uint32_t* q) override { return inner_->ClearErrors(e, q); }
    bool Read(void* b, uint32_t n, uint32_t* got) override {
        uint32_t queued = 0;
        if (!inner_->ClearErrors(nullptr, &queued)) {
            return false;
        }
        return inner_->Read(b, std::min(n, queued), got);
    }
    bool ReadMarked(void* b, uint8_t* marks, uint32_t n, uint32_t* got) override {
        uint32_t queued = 0;
        if (!inner_->ClearErrors(nullptr, &queued)) {
            return false;
        }
        return inner_->ReadMarked(b, marks, std::min(n, queued), got);
    }
    bool Write(const void* d, uint32_t n, uint32_t* written) override {
        return inner_->Write(d, n, written);
    }

  private:
    std::unique_ptr<vp::SerialLine> inner_;
};

// The board's end and a driver of type Port (a CSerialPort) on the other,
// 38400 8 data bits, packet mode, synchronous; the driver's parity letter is
// `Parity` ('d': space, so bytes the board sends with mark parity arrive
// marked, as address frames do).
template <typename Port, char Parity = 'n'>
class SerialFeed {
  public:
    static SerialFeed& Instance() {
        static SerialFeed feed;
        return feed;
    }

    // The parity the board's end sends the next bytes with.
    void SetBoardParity(vp::Parity parity) {
        vp::LineSettings s;
        s.baud = 38400;
        s.parity = parity;
        FUZZ_CHECK(board_->SetSettings(s), "board settings");
    }

    Port& Driver() { return port_; }

    // Empties the driver's input and queues `bytes` there.
    void Feed(const Bytes& bytes) {
        Purge();
        Append(bytes);
        FUZZ_CHECK(Queued() == bytes.size(), std::to_string(Queued()));
    }

    // Queues `bytes` behind what is queued already.
    void Append(const Bytes& bytes) {
        if (!bytes.empty()) {
            uint32_t written = 0;
            FUZZ_CHECK(board_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written) &&
                           written == bytes.size(),
                       "board write");
            // The pair keeps every byte sent for TakeSent; nobody asks here.
            pair_.TakeSent(vp::LineEnd::kB);
        }
    }

    uint32_t Queued() {
        uint32_t queued = 0;
        FUZZ_CHECK(port_.GetInQueue(&queued) == 1, port_.ErrorText);
        return queued;
    }

    void Purge() {
        while (Queued() > 0) {
            uint8_t scratch[512];
            uint32_t remaining = 0;
            const uint32_t n = std::min<uint32_t>(Queued(), sizeof scratch);
            FUZZ_CHECK(port_.Read(scratch, n, &remaining) == 1, port_.ErrorText);
        }
    }

  private:
    SerialFeed() {
        name_ = "fuzz-serial-" + std::to_string(::getpid());
        FUZZ_CHECK(pair_.Register(name_, vp::LineEnd::kA), "register");
        board_ = pair_.Open(vp::LineEnd::kB);
        FUZZ_CHECK(board_ != nullptr, "board end");
        vp::LineSettings s;
        s.baud = 38400;
        FUZZ_CHECK(board_->SetSettings(s), "board settings");
        port_.SetLineOpener([](const std::string& name) -> std::unique_ptr<vp::SerialLine> {
            auto inner = vp::OpenSerialLine(name);
            if (!inner) {
                return nullptr;
            }
            return std::make_unique<InstantLine>(std::move(inner));
        });
        FUZZ_CHECK(port_.Create(1, name_.c_str(), 38400, 8, Parity, 1.0f, 1, 4096, 512) == 1,
                   port_.ErrorText);
    }

    std::string name_;
    vp::VirtualLinePair pair_;
    std::unique_ptr<vp::SerialLine> board_;
    Port port_;
};

}  // namespace veltro::fuzz
