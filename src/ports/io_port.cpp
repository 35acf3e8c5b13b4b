#include "ports/io_port.h"

#include "platform/system_error.h"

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
