/*
 * Implements the helpers the window tests use. These are an event-processing wait, a timer that
 * hands each newly visible QMessageBox to a callback, a condition-variable gate that can hold the
 * worker thread, and a port that passes each command to a sim::Board and queues what the board
 * says back. It also has a temporary folder with file helpers, and a rig that writes the profile,
 * builds the window and installs a port factory on the window's worker. The factory puts the rig's
 * two gates and the worker's stop check into every port it makes. A test can therefore Arm a gate,
 * click Go, wait with WaitReached and then Open the gate. The gates and the list of opened port
 * kinds are shared between the worker and the test thread under mutexes.
 */
#include "window_harness.h"

#include <unistd.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <filesystem>

#include "platform/system_error.h"

namespace veltro::window::testing {

// qWaitFor keeps processing events while it polls `done`, so signals the worker queues for the
// window are delivered during the wait.
bool WaitUntil(const std::function<bool()>& done, int ms) {
    return QTest::qWaitFor(done, ms);
}

// ---- message boxes ----------------------------------------------------------

BoxWatcher::BoxWatcher(std::function<void(QMessageBox&)> onBox) : onBox_(std::move(onBox)) {
    // A scan every 10 ms answers a newly shown box quickly without spinning.
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        // Each tick looks at the top-level widgets for a visible QMessageBox that has not been
        // handed over yet.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible() ||
                std::find(seen_.begin(), seen_.end(), box) != seen_.end()) {
                continue;
            }
            seen_.emplace_back(box);
            // At most one box is handed over per tick; any other box waits for the next tick.
            onBox_(*box);
            // The call may have closed boxes and so changed the list.
            return;
        }
    });
    // Started in the constructor, so every box shown while the watcher lives is covered;
    // destroying the watcher destroys its timer and with it the scans.
    timer_.start();
}

void ClickIfStillUp(QMessageBox& box, QMessageBox::StandardButton button, int ms,
                    std::function<void()> onLate) {
    // The box is the timer's context: once it is gone, nothing fires.
    QTimer::singleShot(ms, &box, [&box, button, onLate = std::move(onLate)] {
        // A box that was answered but not yet deleted is hidden, so it is left alone and onLate is
        // not called.
        if (!box.isVisible()) {
            return;
        }
        // onLate runs before the click, so the test's flag is already set when the answer reaches
        // the code that showed the box.
        onLate();
        // Requires `box` to carry `button`; QMessageBox::button returns null for a standard button
        // the box does not have.
        box.button(button)->click();
    });
}

// ---- Gate -------------------------------------------------------------------

void Gate::Arm() {
    // reached_ is cleared here so that WaitReached only reports an arrival after this arming, not
    // one left from an earlier Pass.
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    reached_ = false;
}

void Gate::Open() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Open only disarms and leaves reached_ alone. A Pass that comes after it returns at once,
        // because the gate is no longer armed.
        armed_ = false;
    }
    // Notifying after the lock is released does not lose the wakeup: the waiting loop checks
    // armed_ under the lock after every wake, so a worker that had not yet begun waiting sees
    // armed_ false and leaves.
    opened_.notify_all();
}

void Gate::Pass(const std::function<bool()>& stopRequested) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An unarmed gate does not block: the port goes on at once.
    if (!armed_) {
        return;
    }
    // reached_ is set while the lock is held, and the lock is only released inside wait_until. The
    // test can therefore read true only once the worker is actually waiting.
    reached_ = true;
    // One deadline for the whole stay, kWaitMs after arrival, however often the wait wakes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (armed_ && !(stopRequested && stopRequested())) {
        // The wait is cut into slices of at most 5 ms, so the stop check, which nothing notifies,
        // is polled at least that often. The loop breaks only when a slice timed out and the
        // overall deadline has passed. Spurious wakes and slices that merely ended just go round
        // again.
        if (opened_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    // Disarmed on every way out (opened, stopped or timed out), so each Arm holds back at most one
    // Pass.
    armed_ = false;
}

bool Gate::WaitReached(int ms) const {
    // reached_ is read under the gate's mutex while events keep being processed, so the window is
    // served while the test waits for the worker.
    return WaitUntil(
        [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return reached_;
        },
        ms);
}

// ---- BoardLinePort ----------------------------------------------------------

BoardLinePort::BoardLinePort(sim::Board& board, Hooks hooks)
    : board_(board), hooks_(std::move(hooks)) {}

// Sums the sizes of every queued frame and always returns 1. Example: frames of 3 and 5 bytes give
// 8.
int32_t BoardLinePort::GetInQueue(uint32_t* count) {
    uint32_t total = 0;
    for (const auto& frame : frames_) {
        total += static_cast<uint32_t>(frame.size());
    }
    *count = total;
    return 1;
}

// The open gate comes first so that a test can hold the worker inside its connect.
int32_t BoardLinePort::Open() {
    if (hooks_.openGate != nullptr) {
        hooks_.openGate->Pass(hooks_.stopRequested);
    }
    // Checked after the gate, so a stop that ended the wait becomes a failed open with the
    // operation-aborted error, and the board is never connected.
    if (hooks_.stopRequested && hooks_.stopRequested()) {
        FailWith(platform::kErrOperationAborted, "BoardLinePort::Open connect cancelled");
        return 0;
    }
    // Drops frames left from an earlier connection; what the board says on connecting becomes the
    // first frame to read.
    frames_.clear();
    frames_.push_back(board_.Connect());
    return 1;
}

// Each Write is one whole command for the board and always reports success, whatever the board
// made of it. A reply is queued before the announce byte, so Reads see them in that order.
int32_t BoardLinePort::Write(const void* data, int32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const sim::Response response = board_.Handle(bytes, static_cast<size_t>(length));
    if (response.reply) {
        frames_.push_back(*response.reply);
    }
    if (response.announce) {
        frames_.push_back({sim::kAnnounce});
    }
    return 1;
}

int32_t BoardLinePort::Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) {
    // Only a Read with a time-out above zero passes the read gate. Reads with zero time-out go
    // straight through, so an armed gate catches the read of a reply.
    if (timeoutMs > 0 && hooks_.readGate != nullptr) {
        hooks_.readGate->Pass(hooks_.stopRequested);
    }
    // count is zeroed first, so a failing Read never leaves a stale length behind.
    if (count != nullptr) {
        *count = 0;
    }
    // An empty queue fails at once with the time-out error instead of sleeping, so no real time
    // passes.
    if (frames_.empty()) {
        FailWith(platform::kErrTimeout, "BoardLinePort::Read no reply");
        return 0;
    }
    // One call returns at most one frame, and bytes beyond maxLength are lost with that frame
    // rather than kept for the next Read. Example: a 10-byte frame read into 4 bytes gives 4 and
    // drops 6.
    std::vector<uint8_t> frame = std::move(frames_.front());
    frames_.pop_front();
    // A negative maxLength counts as zero, so nothing is copied.
    const size_t n = std::min(frame.size(), static_cast<size_t>(std::max(maxLength, 0)));
    std::memcpy(buffer, frame.data(), n);
    if (count != nullptr) {
        *count = static_cast<int32_t>(n);
    }
    return 1;
}

void BoardLinePort::Close() {
    // Clearing here means a later Open starts with only the connect frame.
    frames_.clear();
}

// ---- files ------------------------------------------------------------------

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the pattern must
    // sit in a writable buffer, which data() of a non-const std::string provides.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "veltro-window-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        // A failure throws with errno, so no rig is ever built without its folder.
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is simply left.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps every \r\n exactly as written, which the profile and report checks compare
    // byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Truncates an existing file. A path that cannot be opened writes nothing and reports no
    // error.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// ---- WindowRig --------------------------------------------------------------

WindowRig::WindowRig(sim::Scenario scenario, const std::string& profileText)
    : profilePath(dir.File("veltro.ini")), board(std::move(scenario)) {
    // dir is declared before profilePath, so the folder already exists when the initializer asks
    // it for a file name. The profile is written before any window is built.
    WriteFile(profilePath, profileText);
}

WindowRig::~WindowRig() {
    // Opening both gates first releases a worker still held in Pass, so destroying the window does
    // not sit behind a gate for up to kWaitMs.
    openGate.Open();
    readGate.Open();
    // The window is reset here, after the gates are open, while the board and gates its worker's
    // ports point to still exist.
    window.reset();
}

CVeltroDlg& WindowRig::Start(bool createWorker) {
    VeltroDlgOptions options;
    options.profilePath = profilePath;
    options.createWorker = createWorker;
    options.listDevices = [] { return std::vector<std::string>{}; };
    // The rig keeps the worker it is handed, for the stop check below, and installs a factory so
    // that every port the worker opens is made here.
    options.prepareWorker = [this](CPgm& worker) {
        worker_ = &worker;
        worker.SetPortFactory([this](int kind, PortConfig*, CSerialPort*) {
            {
                // The factory runs on the worker, so the kinds list is guarded by the rig's mutex.
                // Every request is recorded, even one that gets no port.
                std::lock_guard<std::mutex> lock(mutex_);
                openedKinds_.push_back(kind);
            }
            // Kinds outside kPortPrimary to kPortTcpM5 get a null port.
            if (kind < kPortPrimary || kind > kPortTcpM5) {
                return std::unique_ptr<CIOPort>();
            }
            BoardLinePort::Hooks hooks;
            hooks.openGate = &openGate;
            hooks.readGate = &readGate;
            // The stop check goes through worker_ each time it is called; it lets a held gate give
            // way once the worker is asked to stop.
            hooks.stopRequested = [this] { return worker_->StopRequested(); };
            return std::unique_ptr<CIOPort>(std::make_unique<BoardLinePort>(board, hooks));
        });
    };
    window = std::make_unique<CVeltroDlg>(std::move(options));
    window->show();
    return *window;
}

bool WindowRig::RunAndWait(int ms) {
    auto& go = Child<QPushButton>("Go");
    // A real mouse click, so the press goes through the button's enabled state and its signal just
    // as an operator's would.
    QTest::mouseClick(&go, Qt::LeftButton);
    // True only if the run ended within ms.
    return WaitUntil([this] { return !window->RunInProgress(); }, ms);
}

std::vector<int> WindowRig::OpenedKinds() const {
    // Returns a copy taken under the lock, so the test can look at it while the worker appends.
    std::lock_guard<std::mutex> lock(mutex_);
    return openedKinds_;
}

}  // namespace veltro::window::testing
