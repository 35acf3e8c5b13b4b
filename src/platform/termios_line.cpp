#include "platform/termios_line.h"

#include "platform/system_error.h"

namespace veltro::platform {

std::unique_ptr<SerialLine> OpenTermiosLine(const std::string&) {
    SetLastError(kErrFileNotFound);
    return nullptr;
}

}  // namespace veltro::platform
