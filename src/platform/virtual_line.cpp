#include "platform/virtual_line.h"

#include "platform/system_error.h"

namespace veltro::platform {

// First cut: the API compiles and every open fails as not supported; the
// line itself follows.
class VirtualLinePair::Core {};

VirtualLinePair::VirtualLinePair() : core_(std::make_shared<Core>()) {}
VirtualLinePair::~VirtualLinePair() = default;

std::unique_ptr<SerialLine> VirtualLinePair::Open(LineEnd) {
    SetLastError(kErrNotSupported);
    return nullptr;
}
bool VirtualLinePair::IsOpen(LineEnd) const {
    return false;
}
bool VirtualLinePair::Register(const std::string&, LineEnd) {
    SetLastError(kErrNotSupported);
    return false;
}
void VirtualLinePair::Unregister(const std::string&) {}
void VirtualLinePair::SetPacing(LineEnd, std::chrono::microseconds) {}
void VirtualLinePair::InjectErrors(LineEnd, uint32_t) {}
std::vector<WireByte> VirtualLinePair::TakeSent(LineEnd) {
    return {};
}
void VirtualLinePair::Vanish(LineEnd) {}
void VirtualLinePair::Restore(LineEnd) {}

std::unique_ptr<SerialLine> OpenRegisteredVirtualLine(const std::string&, bool* registered) {
    if (registered) {
        *registered = false;
    }
    SetLastError(kErrFileNotFound);
    return nullptr;
}

bool IsVirtualLineName(const std::string&) {
    return false;
}

}  // namespace veltro::platform
