#include "ports/io_port.h"

#include <algorithm>

#include "platform/system_error.h"
#include "ports/sys_time_span.h"

CIOPort::~CIOPort() {
    CIOPort::Close();
}

void CIOPort::Close() {
    Handle = -1;
}

void CIOPort::FormatError(const char* context) {
    ErrorCode = veltro::platform::GetLastError();
    ErrorText = veltro::platform::FormatErrorText(context, ErrorCode);
}

void CIOPort::FailWith(int32_t code, const char* context) {
    veltro::platform::SetLastError(code);
    FormatError(context);
}

void CIOPort::PrepareCommand() {
    const int32_t lastError = veltro::platform::GetLastError();
    DiscardInput();
    if (outOfStep_) {
        // The rest of a late or cut reply may still be on its way: wait for
        // the line to go quiet, dropping whatever comes meanwhile.
        const veltro::ports::WaitTimer timer;
        for (;;) {
            const uint32_t elapsed = timer.ElapsedMs();
            if (elapsed >= kResyncLimitMs || timer.BackstopPassed(kResyncLimitMs)) {
                outOfStep_ = false;
                break;
            }
            if (!WaitForInput(std::min(kQuietMs, kResyncLimitMs - elapsed))) {
                // Quiet; unless a stop cut the wait short, which leaves the
                // line as unsure as it was.
                outOfStep_ = StopRequested();
                break;
            }
            DiscardInput();
        }
    }
    veltro::platform::SetLastError(lastError);
}
