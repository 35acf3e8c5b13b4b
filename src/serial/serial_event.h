// The serial event thread and the driver's notification sink.
//
// EventProcess runs on its own thread while a line is open. It waits for
// line events and, in synchronous mode, sets one event flag per kind of
// event (Write waits for the transmit-empty flag); in asynchronous mode it
// posts the event mask to the notification sink. When it fails it tells the
// sink why, and in synchronous mode sets the failure flag.
//
// CSerPortWnd is the notification sink: a message target that belongs to the
// thread that opened the driver (the worker). Its handlers, and the driver
// receivers and hooks they call, run there, between the driver's own calls.
//
// Thread use: SerialEventBlock is shared by the driver's thread and the event
// thread; the event thread only sets its events and reads SyncMode.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/event.h"
#include "platform/message_thread.h"
#include "platform/serial_line.h"

class CSerialPort;

// Messages to the notification sink.
constexpr uint32_t WM_SERIAL_NOTIFY = 1034;  // wParam 0, lParam = line event mask
constexpr uint32_t WM_SERIAL_ERROR = 1035;   // wParam = const char* text, lParam = error number

// Indexes of the event flags.
enum SerialEventFlag : int {
    kFlagRxChar = 0,
    kFlagRxFlag = 1,
    kFlagTxEmpty = 2,
    kFlagCts = 3,
    kFlagDsr = 4,
    kFlagRlsd = 5,
    kFlagBreak = 6,
    kFlagErr = 7,
    kFlagRing = 8,
    kFlagRx80Full = 9,
    kFlagFailed = 10,  // the event thread stopped on a failure
    kSerialEventFlagCount = 11,
};

struct SerialEventBlock {
    // Builds the stop event and the flags (all not set).
    SerialEventBlock();

    // The driver's line; the thread holds the block, so the line lives as
    // long as either of them needs it.
    std::shared_ptr<veltro::platform::SerialLine> line;
    veltro::platform::TargetRef window;
    veltro::platform::Event stop;
    std::atomic<int> SyncMode{0};
    std::array<std::unique_ptr<veltro::platform::Event>, kSerialEventFlagCount> flags;

    // Not in the flag set: the driver's own hand-over points with the thread.
    veltro::platform::Event ready;   // the fresh line's queues are emptied (or the thread failed)
    veltro::platform::Event exited;  // EventProcess has returned
    // Why the thread failed, for a Write that was waiting on it.
    std::atomic<int32_t> failCode{0};
    // At most one notification waits in the sink's queue: events that come
    // while it waits join here, and the sink takes them with it. Only the
    // event thread sets kNotifyPosted, when it posts; the sink clears it.
    static constexpr uint32_t kNotifyPosted = 0x80000000u;
    std::atomic<uint32_t> pendingNotify{0};
};

// The thread function: 0 when stopped, 1 when stopped by a failure.
uint32_t EventProcess(SerialEventBlock* block);

class CSerPortWnd : public veltro::platform::MessageTarget {
  public:
    explicit CSerPortWnd(CSerialPort* owner) : owner_(owner) {}

    int32_t OnSerialNotify(uintptr_t wParam, intptr_t mask);
    int32_t OnSerialError(uintptr_t text, intptr_t code);
    void OnTimer(uint32_t timerId);

    void OnMessage(const veltro::platform::Message& msg) override;

    // Line events that came while a notification was waiting and joined it
    // (they reach the hooks with that notification).
    uint32_t JoinedEvents() const;

  private:
    // The events that joined the waiting notification; the next event
    // posts a notification of its own again.
    uint32_t TakeJoinedEvents();

    CSerialPort* const owner_;
};
