// Comm: find the board, reset it, judge its start-up status, start its
// program and read the running status once.

#include "engine/run.h"
#include "platform/message_box.h"

namespace veltro::engine {

using veltro::protocol::StatusRecord;
namespace vp = veltro::platform;

namespace {

constexpr int32_t kSbReply = 0xE9;
constexpr int kAttempts = 10;
constexpr int kCommWaits = 50;
constexpr uint32_t kCommWaitMs = 300;
constexpr uint32_t kRetryPauseMs = 1000;
constexpr int32_t kResetSettleMs = 5000;
constexpr int32_t kDrainReadMs = 100;
// A peer that never stops sending must not keep Comm in its drain for ever.
constexpr int kMaxDrainReads = 1000;
constexpr const char* kBusyBoxText = "ZAR Busy\r\nPlease wait 2 minute and after press OK";

}  // namespace

void TestRun::Comm() {
    // Bytes left on the line are cleared first so they are not taken for a status reply; an
    // announce byte among them marks the board detected.
    Drain();

    StatusRecord record{};
    int32_t replyCode = 0;
    bool found = false;
    // Up to 10 attempts, each adding 5 to progress; a failed FindBoard already paused 1 s, so a
    // board that never answers costs at least 10 s.
    for (int attempt = 0; attempt < kAttempts && !found; ++attempt) {
        AddProgress(kComm, 5);
        found = FindBoard(record, replyCode);
    }
    if (!found) {
        ErrorLine();
        // Progress is pinned at 50, the same point a successful search reaches.
        SetProgress(kComm, 50);
        Verdict(kComm, false);
        return;
    }

    state_.Detected = 1;
    Output(command_.FormatStatus(kKindSb, record));
    SetProgress(kComm, 50);

    // Only a true start-up record is judged; any other reply says nothing.
    const bool started =
        replyCode == kSbReply && CheckSbStatus(record.Sb, state_.InfoText, Context(kComm));

    StopPoint();
    // A failed Run is only written out; the waits and the running-status read still follow.
    if (command_.Run(0x080200, "sb") != 1) {
        StopPoint();
        Output("Run:" + port_->ErrorText + "\r\n");
    }

    // 50 waits of 300 ms, about 15 s, each adding 1, so progress goes from 50 to 100.
    for (int i = 0; i < kCommWaits; ++i) {
        AddProgress(kComm, 1);
        Pause(kCommWaitMs);
    }

    StopPoint();
    // Result 0 is a failure and -1 a busy board; the running record is printed but not judged
    // here, and the verdict is the start-up judgement.
    const int32_t result = command_.Status(&record, &replyCode);
    if (result == 0) {
        ErrorLine();
        Verdict(kComm, false);
    } else if (result == -1) {
        Output("Status: Unexpected ZAR BUSY\r\n");
        Verdict(kComm, false);
    } else {
        Output("-----------------\r\n");
        Output(command_.FormatStatus(kKindCcb, record));
        Verdict(kComm, started);
    }
}

void TestRun::Drain() {
    uint32_t waiting = 0;
    // A failed queue query or an empty queue returns without reading.
    if (port_->GetInQueue(&waiting) == 0 || waiting == 0) {
        return;
    }
    uint8_t scratch[256];
    // Capped at 1000 reads of up to 100 ms each; a read returning 0 ends the drain early.
    for (int reads = 0; reads < kMaxDrainReads; ++reads) {
        StopPoint();
        int32_t count = 0;
        if (port_->Read(scratch, sizeof scratch, &count, kDrainReadMs) == 0) {
            return;
        }
        // Only the first byte of each read is checked for the announcement.
        if (count >= 1 && scratch[0] == kAnnounceByte) {
            state_.Detected = 1;
            Refresh();
        }
    }
}

bool TestRun::FindBoard(StatusRecord& record, int32_t& replyCode) {
    const int32_t first = StatusThrice(record, replyCode);
    // -1 means the board is busy: the box is shown and the attempt fails after a 1 s pause.
    if (first == -1) {
        vp::ShowMessageBox(kBusyBoxText, vp::kMbOk);
        Pause(kRetryPauseMs);
        return false;
    }
    // 0 means no valid reply; the attempt fails after the same pause.
    if (first == 0) {
        Pause(kRetryPauseMs);
        return false;
    }
    StopPoint();
    command_.Reset(0);
    // The board restarts and announces itself; whatever it says is dropped.
    StopPoint();
    uint8_t scratch[256];
    int32_t count = 0;
    // Up to 5 s for the restart; the result and bytes are ignored on purpose.
    port_->Read(scratch, sizeof scratch, &count, kResetSettleMs);
    StopPoint();
    command_.RdError(nullptr, nullptr);
    // The attempt succeeds only when the last of three status reads after reset returns 1.
    return StatusThrice(record, replyCode) == 1;
}

int32_t TestRun::StatusThrice(StatusRecord& record, int32_t& replyCode) {
    int32_t result = 0;
    // Three reads in a row; only the last result is returned, and record and replyCode hold
    // whatever the last call left.
    for (int i = 0; i < 3; ++i) {
        StopPoint();
        result = command_.Status(&record, &replyCode);
    }
    return result;
}

}  // namespace veltro::engine
