/*
 * Implements per-thread message queues: posts from any thread go into a mutex-guarded deque and
 * wake the owning thread through a condition variable, and that thread takes them with Get or Peek
 * and hands target messages to Dispatch. Timers are kept as due times and turn into kMsgTimer
 * messages only when the owner calls Get, WaitMessage, Peek or DispatchPending. MessageTarget
 * registers in its thread's queue when made and unregisters when destroyed, and MessageThread runs
 * Get and Dispatch in a loop until kMsgQuit. A queue is closed when its thread ends, after which
 * posts fail.
 */
#include "platform/message_thread.h"

#include <algorithm>
#include <atomic>
#include <future>

namespace veltro::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Target ids are unique in the process, so a stale id never reaches a new
// target of another queue.
std::atomic<uint64_t> g_nextTarget{1};

// A range of [0, 0] matches every id; otherwise both ends are inclusive, so [kMsgUser, kMsgUser]
// matches only kMsgUser.
bool InRange(uint32_t id, uint32_t first, uint32_t last) {
    return (first == 0 && last == 0) || (id >= first && id <= last);
}

}  // namespace

// Owns the calling thread's queue and closes it when the thread ends.
struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;
    // Runs when the thread_local holder is destroyed at thread exit; the queue object can outlive
    // it through other shared owners, but once closed it refuses every post.
    ~QueueHolder() {
        if (queue) {
            queue->Close();
        }
    }
};

std::shared_ptr<MessageQueue> MessageQueue::Current() {
    // One holder per thread, and the queue is made lazily on the first call, so later calls on
    // that thread return the same queue.
    thread_local QueueHolder holder;
    if (!holder.queue) {
        holder.queue = std::make_shared<MessageQueue>();
    }
    return holder.queue;
}

bool MessageQueue::Post(const Message& msg) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return false;
        }
        // A target id that is not registered here is refused, while thread messages (target 0) are
        // taken whenever the queue is open.
        if (msg.target != 0 && targets_.count(msg.target) == 0) {
            return false;
        }
        messages_.push_back(msg);
    }
    // Notified after the lock is released so the woken owner does not immediately block on the
    // mutex.
    cv_.notify_all();
    return true;
}

bool MessageQueue::PostThread(uint32_t id, uintptr_t wParam, intptr_t lParam) {
    return Post(Message{id, 0, wParam, lParam});
}

void MessageQueue::PostQuit(int exitCode) {
    PostThread(kMsgQuit, static_cast<uintptr_t>(exitCode));
}

// Caller holds mutex_. Example: period 100 ms, due at 1000, checked at 1350: at most one message
// is queued and the next due time becomes 1450, so the missed periods are dropped rather than
// caught up.
void MessageQueue::QueueDueTimers(SteadyClock::time_point now) {
    for (auto& t : timers_) {
        if (t.due > now) {
            continue;
        }
        // Like a hardware flag: a timer that is late does not pile up
        // messages, one waits until it is taken.
        const bool waiting = std::any_of(messages_.begin(), messages_.end(), [&](const Message& m) {
            return m.id == kMsgTimer && m.target == t.target && m.wParam == t.id;
        });
        if (!waiting) {
            messages_.push_back(Message{kMsgTimer, t.target, t.id, 0});
        }
        t.due = now + t.period;
    }
}

// time_point::max() when there are no timers, which lets WaitLocked wait without a time limit.
SteadyClock::time_point MessageQueue::NextDue() const {
    auto next = SteadyClock::time_point::max();
    for (const auto& t : timers_) {
        next = std::min(next, t.due);
    }
    return next;
}

// Scans in arrival order, so the oldest matching message wins; a null msg only tests or removes
// without copying.
bool MessageQueue::TakeFirst(Message* msg, uint32_t first, uint32_t last, bool remove,
                             uint64_t target) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (!InRange(it->id, first, last) || (target != kAnyTarget && it->target != target)) {
            continue;
        }
        if (msg) {
            *msg = *it;
        }
        if (remove) {
            messages_.erase(it);
        }
        return true;
    }
    return false;
}

// The loop queues due timers again after every wake-up, which also covers spurious wake-ups and
// timers set while waiting; cv_ releases mutex_ during each wait.
bool MessageQueue::WaitLocked(std::unique_lock<std::mutex>& lock,
                              SteadyClock::time_point deadline) {
    for (;;) {
        const auto now = SteadyClock::now();
        QueueDueTimers(now);
        if (!messages_.empty()) {
            return true;
        }
        if (now >= deadline) {
            return false;
        }
        const auto until = std::min(deadline, NextDue());
        if (until == SteadyClock::time_point::max()) {
            cv_.wait(lock);
        } else {
            // Wakes at the earlier of the caller's deadline and the next timer, so a due timer is
            // queued on time.
            cv_.wait_until(lock, until);
        }
    }
}

bool MessageQueue::Get(Message* msg) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With no deadline WaitLocked only returns once a message is there, so front() is never taken
    // from an empty deque.
    WaitLocked(lock, SteadyClock::time_point::max());
    *msg = messages_.front();
    messages_.pop_front();
    // The quit message is removed and copied out like any other, letting the caller read the exit
    // code from wParam.
    return msg->id != kMsgQuit;
}

bool MessageQueue::WaitMessage(uint32_t timeoutMs) {
    const auto deadline = timeoutMs == kWaitForever
                              ? SteadyClock::time_point::max()
                              : SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    // Only waits and queues due timers; nothing is removed.
    return WaitLocked(lock, deadline);
}

bool MessageQueue::Peek(Message* msg, uint32_t first, uint32_t last, bool remove, uint64_t target) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Does not block, but still turns due timers into messages so a polling loop sees them.
    QueueDueTimers(SteadyClock::now());
    return TakeFirst(msg, first, last, remove, target);
}

bool MessageQueue::Dispatch(const Message& msg) {
    // The target pointer is taken under the lock and the handler called without it, so a handler
    // may post, set timers or destroy targets, all of which lock mutex_.
    if (msg.target == 0) {
        return false;
    }
    MessageTarget* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = targets_.find(msg.target);
        if (it == targets_.end()) {
            return false;
        }
        target = it->second;
    }
    // Targets are destroyed on this same thread, so it stays alive here.
    target->OnMessage(msg);
    return true;
}

size_t MessageQueue::DispatchPending() {
    // The budget is the count of target messages waiting now. Example: three waiting and the first
    // handler posts two more; the loop runs three times, takes the two older ones next because new
    // posts go to the back, and leaves the two new ones queued.
    size_t budget = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        QueueDueTimers(SteadyClock::now());
        budget = static_cast<size_t>(std::count_if(messages_.begin(), messages_.end(),
                                                   [](const Message& m) { return m.target != 0; }));
    }
    size_t handled = 0;
    for (; budget > 0; --budget) {
        Message msg;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = std::find_if(messages_.begin(), messages_.end(),
                                         [](const Message& m) { return m.target != 0; });
            if (it == messages_.end()) {
                // Fewer remain than counted, for example after a handler destroyed a target and
                // its messages were dropped.
                break;
            }
            msg = *it;
            messages_.erase(it);
        }
        if (Dispatch(msg)) {
            ++handled;
        }
    }
    return handled;
}

size_t MessageQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

uint64_t MessageQueue::Register(MessageTarget* target) {
    // Ids come from the process-wide counter, so they are unique across all queues and never
    // reused.
    const uint64_t id = g_nextTarget.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.emplace(id, target);
    return id;
}

void MessageQueue::Unregister(uint64_t target) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.erase(target);
    // Dropping its messages and timers here means no message or timer of this target remains in
    // the queue to reach Dispatch later.
    messages_.erase(std::remove_if(messages_.begin(), messages_.end(),
                                   [&](const Message& m) { return m.target == target; }),
                    messages_.end());
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [&](const Timer& t) { return t.target == target; }),
                  timers_.end());
}

bool MessageQueue::SetTimer(uint64_t target, uint32_t timerId, uint32_t ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || targets_.count(target) == 0) {
            return false;
        }
        // A period of 0 would flood the queue; one millisecond is the floor.
        const std::chrono::milliseconds period(std::max<uint32_t>(ms, 1));
        const auto due = SteadyClock::now() + period;
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) {
            return t.target == target && t.id == timerId;
        });
        // The same (target, timerId) restarts with the new period instead of adding a second
        // timer.
        if (it != timers_.end()) {
            it->period = period;
            it->due = due;
        } else {
            timers_.push_back(Timer{target, timerId, period, due});
        }
    }
    // A waiting Get must learn of the new deadline.
    cv_.notify_all();
    return true;
}

bool MessageQueue::KillTimer(uint64_t target, uint32_t timerId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) {
        return t.target == target && t.id == timerId;
    });
    if (it == timers_.end()) {
        return false;
    }
    timers_.erase(it);
    // Also removes a waiting kMsgTimer of this timer, so none arrives after KillTimer returned
    // true.
    messages_.erase(std::remove_if(messages_.begin(), messages_.end(),
                                   [&](const Message& m) {
                                       return m.id == kMsgTimer && m.target == target &&
                                              m.wParam == timerId;
                                   }),
                    messages_.end());
    return true;
}

void MessageQueue::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Registered targets stay in targets_; Post and SetTimer fail on closed_ regardless.
    messages_.clear();
    timers_.clear();
}

bool TargetRef::Post(uint32_t id, uintptr_t wParam, intptr_t lParam) const {
    const auto queue = queue_.lock();
    // Fails once the queue object is gone, and for a default TargetRef, whose target 0 would
    // otherwise post a thread message.
    if (!queue || target_ == 0) {
        return false;
    }
    return queue->Post(Message{id, target_, wParam, lParam});
}

// queue_ is declared before id_, so it is set before Register uses it; the target belongs to the
// queue of the thread constructing it.
MessageTarget::MessageTarget() : queue_(MessageQueue::Current()), id_(queue_->Register(this)) {}

MessageTarget::~MessageTarget() {
    // Registration happens in the constructor, so every constructed target is in its queue until
    // this runs.
    queue_->Unregister(id_);
}

bool MessageTarget::SetTimer(uint32_t timerId, uint32_t ms) {
    return queue_->SetTimer(id_, timerId, ms);
}

bool MessageTarget::KillTimer(uint32_t timerId) {
    return queue_->KillTimer(id_, timerId);
}

// A promise hands the new thread's queue back; the constructor blocks at get() until the thread
// has made its queue, so posts made right after construction are accepted.
MessageThread::MessageThread(Handler onThreadMessage, std::function<void()> onStart,
                             std::function<void()> onEnd) {
    std::promise<std::shared_ptr<MessageQueue>> ready;
    auto queueFuture = ready.get_future();
    thread_ = std::thread([this, &ready, onThreadMessage = std::move(onThreadMessage),
                           onStart = std::move(onStart), onEnd = std::move(onEnd)]() {
        const auto queue = MessageQueue::Current();
        ready.set_value(queue);
        if (onStart) {
            onStart();
        }
        Message msg;
        // Thread messages go to the handler (dropped without one); target messages go to their
        // registered target.
        while (queue->Get(&msg)) {
            if (msg.target == 0) {
                if (onThreadMessage) {
                    onThreadMessage(msg);
                }
            } else {
                queue->Dispatch(msg);
            }
        }
        // After the loop msg holds the quit message; Quit(-1) stores static_cast<uintptr_t>(-1)
        // and this cast gives -1 back.
        exitCode_ = static_cast<int>(msg.wParam);
        if (onEnd) {
            onEnd();
        }
        // Set only after onEnd has run, so a successful Join means onEnd has finished.
        ended_.Set();
    });
    queue_ = queueFuture.get();
}

MessageThread::~MessageThread() {
    // The quit goes behind messages already waiting, so those are handled before the thread ends.
    Quit(0);
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool MessageThread::Post(uint32_t id, uintptr_t wParam, intptr_t lParam) {
    return queue_->PostThread(id, wParam, lParam);
}

void MessageThread::Quit(int exitCode) {
    queue_->PostQuit(exitCode);
}

bool MessageThread::Join(uint32_t timeoutMs) {
    if (!thread_.joinable()) {
        return true;
    }
    // A time-out leaves the thread joinable, so the destructor still joins it later.
    if (!ended_.Wait(timeoutMs)) {
        return false;
    }
    thread_.join();
    return true;
}

}  // namespace veltro::platform
