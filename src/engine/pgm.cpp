/*
 * Runs the tester's commands on one worker message thread and reports each outcome to the
 * registered observers. Callers on other threads post Open, Run, Poll and Probe; Open and Run
 * first queue their payload under pendingMutex_, and the handler takes the oldest one, so payloads
 * and messages stay paired in order. The atomic stop_ is shared with the open port and the sockets
 * layer, so a stop can end a connect or read under way. InitInstance opens the initial
 * configuration on the worker, and ExitInstance closes the port before the thread ends.
 */
#include "engine/pgm.h"

#include "engine/run.h"
#include "platform/message_box.h"
#include "platform/socket.h"
#include "platform/system_error.h"
#include "platform/user_exception.h"
#include "ports/rs232_port.h"
#include "ports/tcp_port.h"
#include "ports/tcpm5_port.h"

namespace vp = veltro::platform;
namespace ve = veltro::engine;

namespace {

constexpr const char* kConnectingText = "Connecting";

}  // namespace

CPgm::CPgm(ve::Screen& screen, const PortConfig& config)
    : screen_(screen), factory_(&CPgm::MakePort), initialConfig_(config), portCfg_(config) {}

// The stop request comes before Quit so a read or connect in progress ends and the join below does
// not wait it out.
CPgm::~CPgm() {
    if (thread_) {
        RequestStop();
        thread_->Quit();
        thread_.reset();  // joins
    }
}

void CPgm::SetPortFactory(PortFactory factory) {
    factory_ = std::move(factory);
}

void CPgm::AddObserver(ve::RunObserver& observer) {
    observers_.Add(observer);
}

// Both serial kinds get an RS232 port over the shared serialPort_ driver; an unknown kind yields
// null, which Open reports as no port.
std::unique_ptr<CIOPort> CPgm::MakePort(int kind, PortConfig* config, CSerialPort* driver) {
    switch (kind) {
        case kPortPrimary:
        case kPortSecondary:
            return std::make_unique<CIOPort_RS232>(config, driver);
        case kPortTcp:
            return std::make_unique<CIOPort_TCP>(config);
        case kPortTcpM5:
            return std::make_unique<CIOPort_TCPM5>(config);
        default:
            return nullptr;
    }
}

// A second Start does nothing; the new thread runs InitInstance before handling any message.
void CPgm::Start() {
    if (thread_) {
        return;
    }
    thread_ = std::make_unique<vp::MessageThread>(
        [this](const vp::Message& msg) { OnThreadMessage(msg); }, [this] { InitInstance(); },
        [this] { ExitInstance(); });
}

bool CPgm::PostOpen(const PortConfig& config) {
    if (!thread_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // The payload is queued before the post so the handler always finds it; the lock is still held
    // on failure, so pop_back removes this call's entry only.
    pendingConfigs_.push_back(config);
    if (!thread_->Post(WM_PGM_OPEN)) {
        pendingConfigs_.pop_back();
        return false;
    }
    return true;
}

bool CPgm::PostRun(const Selection& enabled) {
    if (!thread_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pendingSelections_.push_back(enabled);
    if (!thread_->Post(WM_PGM_RUN)) {
        pendingSelections_.pop_back();
        return false;
    }
    return true;
}

bool CPgm::PostPoll() {
    return thread_ && thread_->Post(WM_PGM_POLL);
}

bool CPgm::PostProbe() {
    return thread_ && thread_->Post(WM_PGM_PROBE);
}

void CPgm::RequestStop() {
    stop_.store(true);
}

void CPgm::Quit() {
    if (thread_) {
        thread_->Quit();
    }
}

// True at once when no thread was started.
bool CPgm::Join(uint32_t timeoutMs) {
    return !thread_ || thread_->Join(timeoutMs);
}

void CPgm::InitInstance() {
    // The sockets layer needs no start-up here. A connect under way looks at
    // the stop flag, so closing the program never waits out a 20 s connect.
    vp::SetConnectCancelFlag(&stop_);
    Open(initialConfig_);
}

void CPgm::ExitInstance() {
    ClosePort();
    vp::SetConnectCancelFlag(nullptr);
}

// Only UserException is caught here; any other exception leaves this handler.
void CPgm::OnThreadMessage(const vp::Message& msg) {
    try {
        switch (msg.id) {
            case WM_PGM_OPEN:
                OnOpen();
                break;
            case WM_PGM_RUN:
                OnRun();
                break;
            case WM_PGM_POLL:
                OnPoll();
                break;
            case WM_PGM_PROBE:
                OnProbe();
                break;
            default:
                break;
        }
    } catch (const vp::UserException&) {
        // The box has been shown; the command is abandoned and the worker
        // goes on with its next message.
    }
}

void CPgm::OnOpen() {
    PortConfig config;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // A message with nothing queued is ignored.
        if (pendingConfigs_.empty()) {
            return;
        }
        config = std::move(pendingConfigs_.front());
        pendingConfigs_.pop_front();
    }
    Open(config);
}

void CPgm::ClosePort() {
    if (ioPort_) {
        ioPort_->Close();
        ioPortRaw_ = nullptr;
        ioPort_.reset();
    }
}

void CPgm::Open(const PortConfig& config) {
    // Any open port is closed first, so a failed open leaves no port at all.
    ClosePort();
    portCfg_ = config;
    if (stop_.load()) {
        observers_.OnOpenResult(false, ve::kOpenStoppedText);
        return;
    }
    const int kind = portCfg_.PortKind;
    // The range test relies on kPortPrimary..kPortTcpM5 being the enum's valid kinds; anything
    // else reports kNoPortText without calling the factory.
    if (kind < kPortPrimary || kind > kPortTcpM5) {
        observers_.OnOpenResult(false, ve::kNoPortText);
        return;
    }
    const bool tcp = kind == kPortTcp || kind == kPortTcpM5;
    if (tcp) {
        // Shown only for TCP kinds and closed below on every path that showed it.
        screen_.ShowConnecting(kConnectingText);
    }
    ioPort_ = factory_(kind, &portCfg_, &serialPort_);
    ioPortRaw_ = ioPort_.get();
    bool ok = false;
    std::string error;
    if (ioPort_) {
        // A stop ends the read under way, not only the run between commands.
        ioPort_->SetStopFlag(&stop_);
        ok = ioPort_->Open() != 0;
        if (!ok) {
            error = ioPort_->ErrorText;
            // A connect abandoned because the operator is leaving needs no box.
            if (!stop_.load()) {
                vp::ShowMessageBox(error, vp::kMbOk | vp::kMbIconStop);
            }
        }
    } else {
        error = ve::kNoPortText;
    }
    if (tcp) {
        screen_.CloseConnecting();
    }
    // Every path through Open reports exactly one OnOpenResult.
    observers_.OnOpenResult(ok, error);
}

void CPgm::OnPoll() {
    // No port, an already detected board or a pending stop ends the poll without reading,
    // reporting the current Detected.
    if (ioPortRaw_ == nullptr || state_.Detected == 1 || stop_.load()) {
        observers_.OnPolled(state_.Detected == 1);
        return;
    }
    uint32_t waiting = 0;
    if (ioPortRaw_->GetInQueue(&waiting) == 0 || waiting == 0) {
        observers_.OnPolled(false);
        return;
    }
    uint8_t buffer[256];
    int32_t count = 0;
    // A zero timeout takes only what is already queued; the board counts as detected only when the
    // first byte is kAnnounceByte.
    if (ioPortRaw_->Read(buffer, sizeof buffer, &count, 0) == 0 || count < 1 ||
        buffer[0] != ve::kAnnounceByte) {
        observers_.OnPolled(false);
        return;
    }
    command_.RdError(nullptr, nullptr);
    state_.Detected = 1;
    // Detection resets the test slots and refreshes the screen before observers hear of it.
    ve::ResetTestSlots(state_);
    screen_.Refresh(state_);
    observers_.OnPolled(true);
}

void CPgm::OnProbe() {
    if (ioPortRaw_ == nullptr || stop_.load()) {
        observers_.OnProbed(ve::ProbeResult::kFailed,
                            ioPortRaw_ == nullptr ? ve::kNoPortText : ve::kOpenStoppedText);
        return;
    }
    // A nonzero RdError means the board replied properly; otherwise the port's ErrorCode decides
    // below.
    if (command_.RdError(nullptr, nullptr) != 0) {
        observers_.OnProbed(ve::ProbeResult::kAnswered, {});
        return;
    }
    // A busy or malformed reply still shows someone is there; only a read
    // that timed out means nothing answered.
    switch (ioPortRaw_->ErrorCode) {
        case vp::kErrTimeout:
            observers_.OnProbed(ve::ProbeResult::kSilent, ioPortRaw_->ErrorText);
            break;
        case vp::kErrInvalidData:
        case vp::kErrMoreData:
            observers_.OnProbed(ve::ProbeResult::kAnswered, {});
            break;
        default:
            observers_.OnProbed(ve::ProbeResult::kFailed, ioPortRaw_->ErrorText);
            break;
    }
}

void CPgm::OnRun() {
    Selection selection{};
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        if (pendingSelections_.empty()) {
            return;
        }
        selection = pendingSelections_.front();
        pendingSelections_.pop_front();
    }
    for (int i = 0; i < ve::kTestCount; ++i) {
        // Only an exact 1 enables a test; any other value counts as off.
        state_.TestEnabled[i] = selection[i] == 1 ? 1 : 0;
    }
    // CcbId and RunDone are reset before each run so nothing carries over from the last one.
    state_.CcbId = -1;
    state_.RunDone = 0;
    // A TestRun is built for each run over the same command, port, record and stop flag.
    ve::TestRun run(command_, ioPortRaw_, state_, screen_, observers_, stop_);
    run.Execute();
}
