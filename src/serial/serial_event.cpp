/*
 * Runs the line's event loop on its own thread and carries what it sees back to the driver's
 * thread. EventProcess empties the fresh line's queues, sets ready, then waits on the line until
 * stop is set, handing each event mask to DispatchEvents. In synchronous mode DispatchEvents sets
 * the matching flags of the shared SerialEventBlock. In asynchronous mode it posts one
 * WM_SERIAL_NOTIFY and folds later masks into pendingNotify while that post waits. On the driver's
 * thread CSerPortWnd routes the messages: notifications reach the owner's receivers and hooks,
 * thread failures are reported after queued notifications are drained, and timers end in the
 * owner's OnTimeOut.
 */
#include "serial/serial_event.h"

#include "platform/system_error.h"
#include "serial/serial_port.h"

namespace vp = veltro::platform;

namespace {

// Pairs a flag index with the line event bit that sets it in synchronous mode.
struct FlagBit {
    int flag;
    uint32_t bit;
};

// One entry per line event the loop can report; kFlagFailed has no bit here and is set only on
// EventProcess's failure path.
constexpr FlagBit kFlagBits[] = {
    {kFlagRxChar, vp::kEvRxChar},     {kFlagRxFlag, vp::kEvRxFlag}, {kFlagTxEmpty, vp::kEvTxEmpty},
    {kFlagCts, vp::kEvCts},           {kFlagDsr, vp::kEvDsr},       {kFlagRlsd, vp::kEvRlsd},
    {kFlagBreak, vp::kEvBreak},       {kFlagErr, vp::kEvErr},       {kFlagRing, vp::kEvRing},
    {kFlagRx80Full, vp::kEvRx80Full},
};

// Example: with nothing waiting, mask 0x1 is posted and pendingNotify becomes kNotifyPosted alone.
// An error event before the sink runs turns it into kNotifyPosted | kEvErr. The sink's
// TakeJoinedEvents then adds kEvErr to the posted 0x1 and clears the word, so the next event posts
// again.
void DispatchEvents(SerialEventBlock& block, uint32_t mask) {
    if (block.SyncMode == 0) {
        // An owner that is busy for a while must not find thousands of
        // notifications queued: a later event rides on the one waiting.
        uint32_t seen = block.pendingNotify.load();
        for (;;) {
            const bool waiting = (seen & SerialEventBlock::kNotifyPosted) != 0;
            // A fresh post stores only the posted bit, because its own mask travels in lParam.
            const uint32_t next = waiting ? seen | mask : SerialEventBlock::kNotifyPosted;
            // On failure compare_exchange_weak reloads seen. If the sink clears the word between
            // the load and the exchange, this pass then posts anew instead of joining a
            // notification already taken.
            if (block.pendingNotify.compare_exchange_weak(seen, next)) {
                if (!waiting) {
                    block.window.Post(WM_SERIAL_NOTIFY, 0, static_cast<intptr_t>(mask));
                }
                return;
            }
        }
    }
    // Synchronous mode: each bit sets its own flag, so Write's wait on kFlagTxEmpty sees a drain
    // that came at any time after it reset that flag.
    for (const auto& fb : kFlagBits) {
        if (mask & fb.bit) {
            block.flags[fb.flag]->Set();
        }
    }
}

}  // namespace

uint32_t EventProcess(SerialEventBlock* block) {
    vp::SerialLine& line = *block->line;
    // Every failure records the code for a waiting Write and reports a string literal to the sink,
    // so the pointer outlives the message. It wakes a synchronous Write through kFlagFailed and
    // sets ready so Create does not wait out its start-up time.
    const auto fail = [block](const char* text) -> uint32_t {
        const int32_t code = vp::GetLastError();
        block->failCode = code;
        block->window.Post(WM_SERIAL_ERROR, reinterpret_cast<uintptr_t>(text),
                           static_cast<intptr_t>(code));
        if (block->SyncMode != 0) {
            block->flags[kFlagFailed]->Set();
        }
        block->ready.Set();
        return 1;
    };

    if (!line.ClearErrors(nullptr, nullptr)) {
        return fail("EventProcess ClearCommError FAIL:");
    }
    if (!line.Purge(true, true)) {
        return fail("EventProcess PurgeComm FAIL:");
    }
    block->ready.Set();

    // The line's wait blocks until an event, a mask change or CancelWait, so
    // there is no separate completion check: the first wait failing is the
    // failure to start waiting, every later one a failure inside the loop.
    bool first = true;
    for (;;) {
        if (block->stop.IsSet()) {
            return 0;
        }
        uint32_t events = 0;
        if (!line.WaitEvent(&events)) {
            // A wait broken by Close's CancelWait fails; with stop set that is a normal end, not
            // an error report.
            if (block->stop.IsSet()) {
                return 0;
            }
            return fail(first ? "EventProcess WaitCommEvent FAIL:" : "EventProcess WaitCommEvent:");
        }
        first = false;
        // An event that completes together with the stop is dropped.
        if (block->stop.IsSet()) {
            return 0;
        }
        DispatchEvents(*block, events);
    }
}

void CSerPortWnd::OnMessage(const vp::Message& msg) {
    switch (msg.id) {
        case WM_SERIAL_NOTIFY:
            OnSerialNotify(msg.wParam, msg.lParam);
            break;
        case WM_SERIAL_ERROR:
            OnSerialError(msg.wParam, msg.lParam);
            break;
        case vp::kMsgTimer:
            OnTimer(static_cast<uint32_t>(msg.wParam));
            break;
        default:
            break;
    }
}

int32_t CSerPortWnd::OnSerialNotify(uintptr_t wParam, intptr_t lParam) {
    // Only the event thread's posts, which always carry wParam 0, are handled.
    if (wParam != 0) {
        return 0;
    }
    CSerialPort& port = *owner_;
    // Taking the joined events also clears kNotifyPosted, so an event after this point posts a
    // fresh notification.
    const uint32_t mask = static_cast<uint32_t>(lParam) | TakeJoinedEvents();
    uint32_t flags = 0;
    uint32_t count = 0;
    // On failure flags and count are zeroed, so no receiver runs and only the hooks named by the
    // mask are called.
    if (!port.LineOpen() || !port.line_->ClearErrors(&flags, &count)) {
        port.OnError("CSerPortWnd::OnSerialNotify ClearCommError:", vp::GetLastError());
        flags = 0;
        count = 0;
    }
    // A parity error alone is how an address frame shows itself on a line
    // set to space parity; it is not reported unless the line flagged an error.
    const bool report = (mask & vp::kEvErr) ? flags != 0 : (flags != 0 && flags != vp::kCeRxParity);
    if (report) {
        // What the receiver had gathered as junk is handed on before the error is reported.
        if (port.RxState == DUMP && port.RxPos != 0) {
            port.OnDump(port.RxBuf.get(), port.RxPos);
            port.RxPos = 0;
        }
        port.OnCommError(flags);
    }
    if ((mask & vp::kEvRxChar) && count != 0) {
        if (port.PktMode == 1) {
            // Example: flags equal to the parity bit alone send the whole count to RxAddr; any
            // other value, including 0, goes to RxPkt.
            if (flags == vp::kCeRxParity) {
                port.RxAddr(count);
            } else {
                port.RxPkt(count);
            }
        } else {
            port.OnRxChar(count);
        }
    }
    if (mask & vp::kEvBreak)
        port.OnBreak();
    if (mask & vp::kEvCts)
        port.OnCts();
    if (mask & vp::kEvDsr)
        port.OnDsr();
    if (mask & vp::kEvRing)
        port.OnRing();
    if (mask & vp::kEvRlsd)
        port.OnRlsd();
    if (mask & vp::kEvRxFlag)
        port.OnRxFlag();
    if (mask & vp::kEvTxEmpty)
        port.OnTxEmpty();
    if (mask & vp::kEvRx80Full)
        port.OnRx80Full();
    return 0;
}

int32_t CSerPortWnd::OnSerialError(uintptr_t text, intptr_t code) {
    CSerialPort& port = *owner_;
    vp::Message pending;
    // Only this sink's notifications: another driver on the same thread keeps its own.
    while (Queue().Peek(&pending, WM_SERIAL_NOTIFY, WM_SERIAL_NOTIFY, true, Id())) {
        const uint32_t mask = static_cast<uint32_t>(pending.lParam) | TakeJoinedEvents();
        if (port.SyncMode == 0 && (mask & vp::kEvErr)) {
            uint32_t flags = 0;
            if (port.line_ && port.line_->ClearErrors(&flags, nullptr)) {
                port.OnCommError(flags);
            }
        }
    }
    port.OnError(reinterpret_cast<const char*>(text), static_cast<int32_t>(code));
    return 0;
}

// Reads without clearing; kNotifyPosted is masked off and the bits stay for TakeJoinedEvents.
uint32_t CSerPortWnd::JoinedEvents() const {
    const std::shared_ptr<SerialEventBlock>& block = owner_->EventBlock;
    return block ? block->pendingNotify.load() & ~SerialEventBlock::kNotifyPosted : 0;
}

uint32_t CSerPortWnd::TakeJoinedEvents() {
    const std::shared_ptr<SerialEventBlock>& block = owner_->EventBlock;
    if (!block) {
        return 0;
    }
    return block->pendingNotify.exchange(0) & ~SerialEventBlock::kNotifyPosted;
}

void CSerPortWnd::OnTimer(uint32_t timerId) {
    // Killed before the owner's hook, so each timer started by SetTimeOut fires once and the hook
    // may start the next one.
    KillTimer(timerId);
    owner_->OnTimeOut(timerId);
}
