// Message queues, message targets, timers and message threads.
//
// Every thread can have one queue (made when it first asks for it). Anyone
// may post to a queue; only its thread takes messages out. A message either
// goes to the thread itself (target 0: the thread's loop handles it) or to a
// message target, an object that belongs to one thread and handles its
// messages there. Timers belong to a target and deliver kMsgTimer to it on
// its thread. A MessageThread is a thread that runs such a loop until told
// to quit.
//
// Thread use: MessageQueue::Post, TargetRef::Post and PostQuit may be called
// from any thread. Get, Peek, WaitMessage, Dispatch and DispatchPending only
// from the queue's own thread. A MessageTarget is made, used (timers) and
// destroyed on its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/event.h"

namespace veltro::platform {

// Message numbers of the platform itself; the system's own start at kMsgUser.
enum : uint32_t {
    kMsgQuit = 0x0012,
    kMsgTimer = 0x0113,  // wParam = timer id
    kMsgUser = 0x0400,
};

struct Message {
    uint32_t id = 0;
    uint64_t target = 0;  // 0: for the thread itself
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// Peek's target filter: any target, thread messages included.
constexpr uint64_t kAnyTarget = ~uint64_t{0};

class MessageTarget;

class MessageQueue {
  public:
    // The calling thread's queue. It stops taking posts when the thread ends.
    static std::shared_ptr<MessageQueue> Current();

    MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // False when the queue no longer takes posts or the target is gone.
    bool Post(const Message& msg);
    bool PostThread(uint32_t id, uintptr_t wParam = 0, intptr_t lParam = 0);
    // Queues the quit message (after what is already waiting).
    void PostQuit(int exitCode);

    // Blocks until a message is there; false when it is the quit message
    // (its wParam holds the exit code).
    bool Get(Message* msg);
    // True when a message waits (or a timer is due) within timeoutMs.
    bool WaitMessage(uint32_t timeoutMs);
    // The first waiting message whose number is within [first, last] ([0, 0]:
    // any) and whose target matches; removed when `remove`. Does not wait.
    bool Peek(Message* msg, uint32_t first = 0, uint32_t last = 0, bool remove = true,
              uint64_t target = kAnyTarget);
    // Runs the message's target handler; false for thread messages and
    // messages of targets that are gone.
    bool Dispatch(const Message& msg);
    // Dispatches the target messages waiting now (and timers due now);
    // messages posted meanwhile wait for the next call. Thread messages stay
    // queued. Returns how many were handled.
    size_t DispatchPending();

    // Messages waiting, for tests and diagnostics.
    size_t Size() const;

  private:
    friend class MessageTarget;
    friend struct QueueHolder;

    struct Timer {
        uint64_t target;
        uint32_t id;
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
    };

    uint64_t Register(MessageTarget* target);
    void Unregister(uint64_t target);
    bool SetTimer(uint64_t target, uint32_t timerId, uint32_t ms);
    bool KillTimer(uint64_t target, uint32_t timerId);
    void Close();

    // With mutex_ held.
    // Queues due timers and waits until a message is there (true) or
    // `deadline` has passed (false).
    bool WaitLocked(std::unique_lock<std::mutex>& lock,
                    std::chrono::steady_clock::time_point deadline);
    void QueueDueTimers(std::chrono::steady_clock::time_point now);
    bool TakeFirst(Message* msg, uint32_t first, uint32_t last, bool remove, uint64_t target);
    std::chrono::steady_clock::time_point NextDue() const;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> messages_;
    std::unordered_map<uint64_t, MessageTarget*> targets_;
    std::vector<Timer> timers_;
    bool closed_ = false;
};

// Where to post to a target; safe to copy to and use from any thread, also
// after the target or its thread are gone (posts then fail).
class TargetRef {
  public:
    TargetRef() = default;
    bool Post(uint32_t id, uintptr_t wParam = 0, intptr_t lParam = 0) const;

  private:
    friend class MessageTarget;
    TargetRef(std::weak_ptr<MessageQueue> queue, uint64_t target)
        : queue_(std::move(queue)), target_(target) {}
    std::weak_ptr<MessageQueue> queue_;
    uint64_t target_ = 0;
};

// Receives the messages posted to it on the thread that made it. Destroying
// a target drops its waiting messages and its timers.
class MessageTarget {
  public:
    MessageTarget();
    virtual ~MessageTarget();
    MessageTarget(const MessageTarget&) = delete;
    MessageTarget& operator=(const MessageTarget&) = delete;

    TargetRef Ref() const { return TargetRef(queue_, id_); }
    uint64_t Id() const { return id_; }
    MessageQueue& Queue() const { return *queue_; }

    // A periodic timer: kMsgTimer with wParam = timerId every ms until
    // killed. Setting an existing id restarts it with the new period.
    bool SetTimer(uint32_t timerId, uint32_t ms);
    // Also drops its timer message if one is waiting.
    bool KillTimer(uint32_t timerId);

    // Called on the target's thread for each of its messages.
    virtual void OnMessage(const Message& msg) = 0;

  private:
    std::shared_ptr<MessageQueue> queue_;
    uint64_t id_ = 0;
};

// A thread running a message loop: thread messages go to the handler, target
// messages to their targets, until the quit message.
class MessageThread {
  public:
    using Handler = std::function<void(const Message&)>;
    // onStart runs first on the new thread, onEnd last; the thread's queue
    // exists (and takes posts) when the constructor returns.
    explicit MessageThread(Handler onThreadMessage, std::function<void()> onStart = {},
                           std::function<void()> onEnd = {});
    // Quits and waits for the thread (which ends once its current handler
    // returns).
    ~MessageThread();
    MessageThread(const MessageThread&) = delete;
    MessageThread& operator=(const MessageThread&) = delete;

    bool Post(uint32_t id, uintptr_t wParam = 0, intptr_t lParam = 0);
    void Quit(int exitCode = 0);
    // True when the thread has ended within timeoutMs (it is then joined).
    bool Join(uint32_t timeoutMs);
    std::thread::id ThreadId() const { return thread_.get_id(); }
    std::shared_ptr<MessageQueue> Queue() const { return queue_; }
    int ExitCode() const { return exitCode_; }

  private:
    std::shared_ptr<MessageQueue> queue_;
    Event ended_;
    int exitCode_ = 0;
    std::thread thread_;
};

}  // namespace veltro::platform
