/*
 * Lists serial device paths without opening any device. It first reads the names in
 * /dev/serial/by-id and resolves each link's text to the device it reaches. It then scans /dev for
 * numbered ttyUSB, ttyACM and ttyS names, keeping a ttyS only when sysfs shows a port behind it.
 * Each group is sorted in natural order and the by-id group comes first. Every path looked at
 * carries the root prefix, but the returned paths do not.
 */
#include "settings/serial_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace veltro::settings {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A missing or unreadable folder gives an empty list. Names arrive in readdir's order, which the
// callers sort afterwards.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

// `prefix` followed by one or more digits and nothing else.
bool NumberedName(const std::string& name, const std::string& prefix) {
    // The size check rejects the bare prefix ("ttyS"), and the digit check rejects names such as
    // "ttyS1a".
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(), IsDigit);
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// A link's text; "" when `path` is no link.
std::string LinkText(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // readlink does not add a terminator, so the length comes from n. A result that fills the
    // whole buffer may be cut short and is treated as no link.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
        return "";
    }
    return std::string(buffer, static_cast<size_t>(n));
}

// A small sysfs attribute in one bounded read; false when it is absent.
bool ReadAttribute(const std::string& path, std::string* text) {
    // O_NONBLOCK and O_NOCTTY stop the open from blocking or from making a terminal the process's
    // controlling tty. The regular-file check then turns away device nodes and folders.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    char buffer[64];
    // At most 64 bytes are read and longer text is cut off. An empty file yields "" and true,
    // which HasPortBehind counts as no port.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) {
        return false;
    }
    text->assign(buffer, static_cast<size_t>(n));
    return true;
}

// An 8250-family port has a type attribute, 0 when nothing answered at its
// address; other drivers only show that a device is bound.
bool HasPortBehind(const std::string& root, const std::string& name) {
    const std::string sys = root + "/sys/class/tty/" + name;
    if (!Exists(sys + "/device")) {
        return false;
    }
    std::string type;
    if (ReadAttribute(sys + "/type", &type)) {
        long value = 0;
        bool digits = false;
        // Only the leading digits count, so "4\n" gives 4 and "0\n" gives 0. The cap of 1000000
        // keeps a long run of digits from overflowing.
        for (char c : type) {
            if (!IsDigit(c)) {
                break;
            }
            digits = true;
            value = std::min(value * 10 + (c - '0'), 1000000L);
        }
        return digits && value != 0;
    }
    return Exists(sys + "/device/driver");
}

// Text with its runs of digits compared as numbers.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            size_t ei = i;
            size_t ej = j;
            while (ei < a.size() && IsDigit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && IsDigit(b[ej])) {
                ++ej;
            }
            // Leading zeros aside, the longer run is the larger number.
            size_t si = i;
            size_t sj = j;
            // Leading zeros are skipped, but the last digit of a run is kept, so "000" is compared
            // as "0".
            while (si + 1 < ei && a[si] == '0') {
                ++si;
            }
            while (sj + 1 < ej && b[sj] == '0') {
                ++sj;
            }
            // "ttyUSB2" against "ttyUSB10": the runs "2" and "10" differ in length, so 2 sorts
            // first. Runs of equal length compare as text, which gives numeric order.
            if (ei - si != ej - sj) {
                return ei - si < ej - sj;
            }
            const int order = a.compare(si, ei - si, b, sj, ej - sj);
            if (order != 0) {
                return order < 0;
            }
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) {
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            }
            ++i;
            ++j;
        }
    }
    // When one string is a prefix of the other, the shorter one sorts first.
    if (a.size() - i != b.size() - j) {
        return a.size() - i < b.size() - j;
    }
    // Numerically equal names such as "07" and "7" fall back to plain string order, so the
    // ordering stays strict for std::sort.
    return a < b;
}

void SortNaturally(std::vector<SerialDevice>& devices) {
    std::sort(devices.begin(), devices.end(), [](const SerialDevice& x, const SerialDevice& y) {
        return NaturalLess(x.path, y.path);
    });
}

}  // namespace

std::vector<SerialDevice> ListSerialDevices(const std::string& root) {
    std::vector<SerialDevice> byId;
    const std::string byIdFolder = "/dev/serial/by-id";
    for (const std::string& name : Names(root + byIdFolder)) {
        SerialDevice device;
        device.path = byIdFolder + "/" + name;
        const std::string link = LinkText(root + device.path);
        // An entry that is not a link keeps an empty target.
        if (!link.empty()) {
            // Links are relative to their folder ("../../ttyUSB0"); show the device they reach.
            std::filesystem::path target(link);
            if (target.is_relative()) {
                // "../../ttyUSB0" becomes "/dev/serial/by-id/../../ttyUSB0", which
                // lexically_normal reduces to "/dev/ttyUSB0". The target is never checked on disk.
                target = std::filesystem::path(byIdFolder) / target;
            }
            device.target = target.lexically_normal().string();
        }
        byId.push_back(std::move(device));
    }
    SortNaturally(byId);

    std::vector<SerialDevice> others;
    for (const std::string& name : Names(root + "/dev")) {
        if (NumberedName(name, "ttyUSB") || NumberedName(name, "ttyACM") ||
            (NumberedName(name, "ttyS") && HasPortBehind(root, name))) {
            others.push_back(SerialDevice{"/dev/" + name, ""});
        }
    }
    SortNaturally(others);

    // A device can appear twice, once under its by-id name and once under its /dev name.
    byId.insert(byId.end(), others.begin(), others.end());
    return byId;
}

}  // namespace veltro::settings
