// What the window tests drive the window with: an in-memory port in front of
// the simulated board (optionally held at a gate so a test can act while the
// worker is inside a command or a connect), a temporary folder with the
// window's own profile, and a rig that builds the window on a virtual clock
// with every message box recorded.
//
// Thread use: the port runs on the worker; the gate and the counters are
// shared with the test thread under a mutex or atomics.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/message_box.h"
#include "ports/io_port.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "window/veltro_dlg.h"

namespace veltro::window::testing {

// Real-time bound of every wait in these tests.
constexpr int kWaitMs = 20000;

// Processes events until `done` or the bound; false when time ran out.
bool WaitUntil(const std::function<bool()>& done, int ms = kWaitMs);

// Hands every message box that shows up to `onBox`, once. A box runs a
// nested event loop, so the watcher looks from a timer that runs inside it.
class BoxWatcher {
  public:
    explicit BoxWatcher(std::function<void(QMessageBox&)> onBox);

  private:
    std::function<void(QMessageBox&)> onBox_;
    std::vector<QPointer<QMessageBox>> seen_;
    QTimer timer_;
};

// Bounds a wait on `box`: still up after `ms`, it is answered with `button`
// and `onLate` is called, so a box that should have gone fails a test
// instead of hanging it.
void ClickIfStillUp(QMessageBox& box, QMessageBox::StandardButton button, int ms,
                    std::function<void()> onLate);

// A gate the worker stops at until the test opens it (or the worker is asked
// to stop). Every wait is bounded.
class Gate {
  public:
    // Arms the gate: the next Pass() blocks.
    void Arm();
    void Open();
    // Called by the worker; returns once the gate is open, the stop check
    // says so, or kWaitMs has passed.
    void Pass(const std::function<bool()>& stopRequested);
    // The test waits (processing events) until the worker stands at the gate.
    bool WaitReached(int ms = kWaitMs) const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool armed_ = false;
    bool reached_ = false;
};

// A CIOPort whose far end is a sim::Board in this process. Write hands the
// command to the board; Read returns the next frame it said (replies and
// announce bytes, in order). Nothing on the line fails at once with the
// time-out error, so no real time passes.
class BoardLinePort : public CIOPort {
  public:
    struct Hooks {
        Gate* openGate = nullptr;  // Open waits here
        Gate* readGate = nullptr;  // a Read that waits for a reply (time-out > 0) waits here
        std::function<bool()> stopRequested;
    };
    BoardLinePort(sim::Board& board, Hooks hooks);

    int32_t GetInQueue(uint32_t* count) override;
    int32_t Open() override;
    int32_t Write(const void* data, int32_t length) override;
    int32_t Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) override;
    void Close() override;

  private:
    sim::Board& board_;
    Hooks hooks_;
    std::deque<std::vector<uint8_t>> frames_;
};

// A temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets an environment variable for the life of a scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// The window over the in-process board, on a virtual clock.
class WindowRig {
  public:
    // `profileText`: the window's profile before it starts.
    explicit WindowRig(sim::Scenario scenario = sim::Scenario(),
                       const std::string& profileText = "[Config]\r\nCCB_Port=PRIMARY\r\n");
    ~WindowRig();
    WindowRig(const WindowRig&) = delete;
    WindowRig& operator=(const WindowRig&) = delete;

    // Builds the window (and starts its worker). `createWorker` false: none.
    CVeltroDlg& Start(bool createWorker = true);
    CVeltroDlg& Window() { return *window; }

    // Presses "Go" and waits for the refresh that ends the run.
    bool RunAndWait(int ms = kWaitMs);
    // Kinds the worker asked ports for, in order (one per open).
    std::vector<int> OpenedKinds() const;

    template <class W>
    W& Child(const char* name) {
        W* w = window->findChild<W*>(QString::fromLatin1(name));
        if (w == nullptr) {
            throw std::runtime_error(std::string("no child ") + name);
        }
        return *w;
    }

    TempDir dir;
    std::string profilePath;
    platform::VirtualClock clock;
    platform::ScopedClock clockScope{clock};
    platform::MessageBoxRecorder boxes;
    sim::Board board;
    // Armed by a test: the worker's next Open, or its next read of a reply,
    // stops there.
    Gate openGate;
    Gate readGate;
    std::unique_ptr<CVeltroDlg> window;

  private:
    mutable std::mutex mutex_;
    std::vector<int> openedKinds_;
    CPgm* worker_ = nullptr;
};

}  // namespace veltro::window::testing
