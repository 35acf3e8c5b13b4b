// The profile reader and LoadConfig against any file.
//
// Checked: a profile that nothing was set in gives back its file byte for
// byte; LoadConfig then SaveConfig reaches a fixed point after one round (the
// second round reads back exactly the record the first wrote, and writes the
// same text); a file with one kind of line end keeps only that kind; and the
// keys of other sections survive the saves.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "platform/profile.h"
#include "settings/config.h"
#include "temp_dir.h"

using veltro::fuzz::Bytes;
using veltro::platform::Profile;

namespace {

std::string Describe(const PortConfig& c) {
    uint32_t stopBits = 0;
    std::memcpy(&stopBits, &c.StopBit, sizeof stopBits);  // NaN compares by its bits
    return std::to_string(c.PktMode) + "|" + c.Port + "|" + std::to_string(c.Baud) + "|" +
           std::to_string(c.ByteSize) + "|" + std::to_string(int{c.Parity}) + "|" +
           std::to_string(stopBits) + "|" + std::to_string(c.SyncMode) + "|" +
           std::to_string(c.RxBufSz) + "|" + std::to_string(c.TxBufSz) + "|" +
           std::to_string(c.PortKind) + "|" + c.RemoteHost + "|" + std::to_string(c.RemotePort) +
           "|" + std::to_string(c.IDCCB) + "|" + std::to_string(c.TcpTimeout);
}

// Loads the record from the text, saves it back; returns the saved text.
std::string Round(const std::string& text, PortConfig& config) {
    const std::string path =
        veltro::fuzz::TempDir::Instance().Write("round.ini", Bytes(text.begin(), text.end()));
    Profile profile(path);
    FUZZ_CHECK(profile.LoadError().empty(), profile.LoadError());
    LoadConfig(profile, config);
    SaveConfig(profile, config);
    return profile.Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string original(reinterpret_cast<const char*>(data), size);
    const std::string path =
        veltro::fuzz::TempDir::Instance().Write("veltro.ini", Bytes(data, data + size));
    {
        Profile untouched(path);
        FUZZ_CHECK(untouched.LoadError().empty(), untouched.LoadError());
        FUZZ_CHECK(untouched.Text() == original, untouched.Text());
        // Reading any key, in any section, from any file is safe.
        untouched.GetString("Config", "CCB_Port", "SECONDARY");
        untouched.GetString("", "", "");
        untouched.GetString("Other", "TCP/IP_Timeout", "x");
    }

    PortConfig first, second, third;
    const std::string once = Round(original, first);
    const std::string twice = Round(once, second);
    const std::string thrice = Round(twice, third);
    FUZZ_CHECK(Describe(second) == Describe(third), Describe(second) + " / " + Describe(third));
    FUZZ_CHECK(twice == thrice, "\n" + twice + "\n---\n" + thrice);

    // The lines a save adds end as the file's own do.
    const bool hasCr = original.find('\r') != std::string::npos;
    const bool hasLf = original.find('\n') != std::string::npos;
    FUZZ_CHECK(!(hasCr && !hasLf) || once.find('\n') == std::string::npos, once);
    FUZZ_CHECK(hasCr || once.find('\r') == std::string::npos, once);

    // A key of another section is never touched by the saves.
    Profile before(path);
    const std::string otherBefore = before.GetString("Other", "Key", "<none>");
    const std::string after =
        veltro::fuzz::TempDir::Instance().Write("after.ini", Bytes(once.begin(), once.end()));
    Profile saved(after);
    FUZZ_CHECK(saved.GetString("Other", "Key", "<none>") == otherBefore, otherBefore);
    return 0;
}
