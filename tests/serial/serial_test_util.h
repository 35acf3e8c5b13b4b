// Helpers for the serial driver's tests: a driver that records its hooks, a
// virtual line pair with a unique name, frame builders, and a line wrapper
// that fails chosen operations or gets stuck in its event wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crc16.h"
#include "platform/event.h"
#include "platform/serial_line.h"
#include "platform/system_error.h"
#include "platform/virtual_line.h"
#include "serial/serial_port.h"

namespace serial_test {

using Bytes = std::vector<uint8_t>;
namespace vp = veltro::platform;

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An error text as the driver records it.
inline std::string Text(const char* context, int32_t code) {
    return vp::FormatErrorText(context, code);
}

inline Bytes Frame(const Bytes& payload) {
    // Sized up front: GCC 12 at -O3 misreads an insert into a two-byte vector
    // as an overrun (-Warray-bounds).
    Bytes f(payload.size() + 2);
    f[0] = 0x55;
    f[1] = static_cast<uint8_t>(payload.size() + 2);
    std::copy(payload.begin(), payload.end(), f.begin() + 2);
    const uint16_t crc = vp::Crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    return f;
}

inline Bytes AddressFrame(uint16_t address) {
    Bytes f{0x55, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF)};
    const uint16_t crc = vp::Crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    return f;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Values(const std::vector<vp::WireByte>& wire) {
    Bytes out;
    for (const auto& w : wire) {
        out.push_back(w.value);
    }
    return out;
}

// A virtual pair whose end A is registered under a name unique to the test;
// the test plays the board on end B.
struct LinePair {
    LinePair() {
        static std::atomic<int> counter{0};
        name = "vser-test-" + std::to_string(counter++);
        pair.Register(name, vp::LineEnd::kA);
        board = pair.Open(vp::LineEnd::kB);
        vp::LineSettings s;
        s.baud = 38400;
        board->SetSettings(s);
    }
    void Send(const Bytes& bytes) {
        uint32_t written = 0;
        board->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    }
    // Bytes the driver sent, waiting up to timeoutMs for `count` of them.
    std::vector<vp::WireByte> Sent(size_t count = 0, int timeoutMs = 1000) {
        std::vector<vp::WireByte> all = pair.TakeSent(vp::LineEnd::kA);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            auto more = pair.TakeSent(vp::LineEnd::kA);
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }
    std::string name;
    vp::VirtualLinePair pair;
    std::unique_ptr<vp::SerialLine> board;
};

// A driver that records what its hooks were told, as short strings in order.
class RecordingPort : public CSerialPort {
  public:
    std::vector<std::string> calls;
    std::vector<Bytes> packets;
    std::vector<Bytes> dumps;
    std::vector<uint32_t> commErrors;
    std::vector<std::pair<std::string, int32_t>> errors;
    std::vector<uint32_t> timeOuts;
    std::vector<uint32_t> rxChars;

    void OnTimeOut(uint32_t id) override {
        calls.push_back("TimeOut");
        timeOuts.push_back(id);
    }
    void OnError(const char* text, int32_t code) override {
        calls.push_back("Error");
        errors.emplace_back(text ? text : "", code);
    }
    void OnTxEmpty() override { calls.push_back("TxEmpty"); }
    void OnRxFlag() override { calls.push_back("RxFlag"); }
    void OnRlsd() override { calls.push_back("Rlsd"); }
    void OnRing() override { calls.push_back("Ring"); }
    void OnDsr() override { calls.push_back("Dsr"); }
    void OnCts() override { calls.push_back("Cts"); }
    void OnBreak() override { calls.push_back("Break"); }
    void OnCommError(uint32_t e) override {
        calls.push_back("CommError");
        commErrors.push_back(e);
    }
    void OnRxChar(uint32_t count) override {
        calls.push_back("RxChar");
        rxChars.push_back(count);
    }
    void OnDump(const uint8_t* data, uint32_t len) override {
        calls.push_back("Dump");
        dumps.emplace_back(data, data + len);
    }
    void OnPacket(const uint8_t* data, uint32_t len) override {
        calls.push_back("Packet");
        packets.emplace_back(data, data + len);
    }
    void OnRx80Full() override { calls.push_back("Rx80Full"); }
};

// What a FakeLine's test controls; shared so the test keeps control after
// the driver owns the line.
struct FakeControl {
    std::mutex mutex;
    std::map<std::string, int32_t> failing;  // operation name -> error number
    std::atomic<bool> stuckWait{false};      // WaitEvent ignores CancelWait
    std::atomic<bool> dropTxEmpty{false};    // the line never reports its output empty
    vp::Event release;                       // ends a stuck wait
    vp::Event gone;                          // set when the line is destroyed
    std::atomic<int> waits{0};
    std::vector<uint32_t> writePieces;
    vp::LineTimeouts lastTimeouts;

    void Fail(const std::string& op, int32_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        failing[op] = code;
    }
    void ClearFailures() {
        std::lock_guard<std::mutex> lock(mutex);
        failing.clear();
    }
    bool Fails(const std::string& op) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = failing.find(op);
        if (it == failing.end()) {
            return false;
        }
        vp::SetLastError(it->second);
        return true;
    }
};

// Wraps a real line; operations named in the control fail with its number.
class FakeLine : public vp::SerialLine {
  public:
    FakeLine(std::unique_ptr<vp::SerialLine> inner, std::shared_ptr<FakeControl> control)
        : inner_(std::move(inner)), control_(std::move(control)) {}
    ~FakeLine() override { control_->gone.Set(); }

    int Handle() const override { return inner_->Handle(); }
    void Close() override { inner_->Close(); }
    bool SetQueueSizes(uint32_t rx, uint32_t tx) override {
        return !control_->Fails("SetQueueSizes") && inner_->SetQueueSizes(rx, tx);
    }
    uint32_t CurrentRxQueueSize() override { return inner_->CurrentRxQueueSize(); }
    bool GetSettings(vp::LineSettings* s) override {
        return !control_->Fails("GetSettings") && inner_->GetSettings(s);
    }
    bool SetSettings(const vp::LineSettings& s) override {
        return !control_->Fails("SetSettings") && inner_->SetSettings(s);
    }
    bool GetTimeouts(vp::LineTimeouts* t) override {
        return !control_->Fails("GetTimeouts") && inner_->GetTimeouts(t);
    }
    bool SetTimeouts(const vp::LineTimeouts& t) override {
        if (control_->Fails("SetTimeouts") || !inner_->SetTimeouts(t)) {
            return false;
        }
        std::lock_guard<std::mutex> lock(control_->mutex);
        control_->lastTimeouts = t;
        return true;
    }
    bool GetEventMask(uint32_t* m) override {
        return !control_->Fails("GetEventMask") && inner_->GetEventMask(m);
    }
    bool SetEventMask(uint32_t m) override {
        return !control_->Fails("SetEventMask") && inner_->SetEventMask(m);
    }
    bool WaitEvent(uint32_t* events) override {
        if (control_->stuckWait) {
            ++control_->waits;
            control_->release.Wait(vp::kWaitForever);
            vp::SetLastError(vp::kErrOperationAborted);
            return false;
        }
        if (control_->Fails("WaitEvent")) {
            return false;
        }
        // Counted once past the failure check: a test that sees the count
        // knows the wait is under way.
        ++control_->waits;
        for (;;) {
            if (!inner_->WaitEvent(events)) {
                return false;
            }
            if (control_->dropTxEmpty && (*events & vp::kEvTxEmpty)) {
                *events &= ~vp::kEvTxEmpty;
                if (*events == 0) {
                    continue;
                }
            }
            return true;
        }
    }
    void CancelWait() override { inner_->CancelWait(); }
    bool Purge(bool tx, bool rx) override {
        return !control_->Fails("Purge") && inner_->Purge(tx, rx);
    }
    bool ClearErrors(uint32_t* e, uint32_t* q) override {
        return !control_->Fails("ClearErrors") && inner_->ClearErrors(e, q);
    }
    bool Read(void* b, uint32_t n, uint32_t* got) override {
        return !control_->Fails("Read") && inner_->Read(b, n, got);
    }
    bool ReadMarked(void* b, uint8_t* marks, uint32_t n, uint32_t* got) override {
        return !control_->Fails("Read") && inner_->ReadMarked(b, marks, n, got);
    }
    bool Write(const void* d, uint32_t n, uint32_t* written) override {
        {
            std::lock_guard<std::mutex> lock(control_->mutex);
            control_->writePieces.push_back(n);
        }
        return !control_->Fails("Write") && inner_->Write(d, n, written);
    }

  private:
    std::unique_ptr<vp::SerialLine> inner_;
    std::shared_ptr<FakeControl> control_;
};

// Waits until the event thread has made `count` waits on a FakeLine.
inline bool WaitForWaits(const FakeControl& control, int count) {
    for (int i = 0; i < 400 && control.waits < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return control.waits >= count;
}

// Makes `port` open its lines through a FakeLine around the named line.
inline std::shared_ptr<FakeControl> UseFakeLine(CSerialPort& port) {
    auto control = std::make_shared<FakeControl>();
    port.SetLineOpener([control](const std::string& name) -> std::unique_ptr<vp::SerialLine> {
        auto inner = vp::OpenSerialLine(name);
        if (!inner) {
            return nullptr;
        }
        return std::make_unique<FakeLine>(std::move(inner), control);
    });
    return control;
}

// Opens `port` on the pair's line: 38400 8 'n' 1 unless told otherwise.
inline int OpenOn(CSerialPort& port, const LinePair& line, int syncMode, int pktMode = 1,
                  char parity = 'n', uint32_t baud = 38400, uint32_t txBufSz = 512) {
    return port.Create(pktMode, line.name.c_str(), baud, 8, parity, 1.0f, syncMode, 4096, txBufSz);
}

// Dispatches the calling thread's messages until `done` or timeoutMs.
template <typename Pred>
bool PumpUntil(Pred done, int timeoutMs = 2000) {
    auto queue = vp::MessageQueue::Current();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (queue->WaitMessage(10)) {
            queue->DispatchPending();
        }
    }
    return true;
}

}  // namespace serial_test
