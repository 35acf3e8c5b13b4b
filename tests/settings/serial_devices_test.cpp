#include "settings/serial_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

using veltro::test::RunInChild;
using veltro::test::TempDir;
using veltro::test::WriteFile;
namespace va = veltro::settings;
namespace fs = std::filesystem;

namespace {

std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<va::SerialDevice>& list) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const va::SerialDevice& d : list) {
        pairs.emplace_back(d.path, d.target);
    }
    return pairs;
}

// A fake /dev and /sys/class/tty. The device nodes are FIFOs: opening one
// for reading would wait for a writer, so a lister that opens devices hangs
// (and the bounded child below fails) instead of passing.
class FakeRoot {
  public:
    FakeRoot() {
        fs::create_directories(root_ / "dev/serial/by-id");
        fs::create_directories(root_ / "sys/class/tty");
    }
    const std::string& Path() const { return root_.path(); }
    void Node(const std::string& name) const { ::mkfifo((root_ / ("dev/" + name)).c_str(), 0600); }
    void ById(const std::string& name, const std::string& target) const {
        ::symlink(target.c_str(), (root_ / ("dev/serial/by-id/" + name)).c_str());
    }
    // A ttySn in sysfs: with a device behind it or not, a type attribute or
    // none, a driver link or none.
    void Sys(const std::string& name, bool device, const char* type, bool driver) const {
        const std::string sys = root_ / ("sys/class/tty/" + name);
        fs::create_directories(sys);
        if (device) {
            fs::create_directories(sys + "/device");
        }
        if (type != nullptr) {
            WriteFile(sys + "/type", type);
        }
        if (driver) {
            fs::create_directories(root_ / "sys/bus/pnp/drivers/serial");
            ::symlink("../../../../bus/pnp/drivers/serial", (sys + "/device/driver").c_str());
        }
    }

  private:
    TempDir root_;
};

}  // namespace

TEST(ListSerialDevices, ByIdFirstThenThePortsPresentInNaturalOrder) {
    FakeRoot root;
    for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0",
                             "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS5", "ttyS10", "ttyUSB",
                             "ttyUSBx", "ttyUSB0.lock", "tty0", "ttyAMA0", "console"}) {
        root.Node(node);
    }
    root.ById("usb-Prolific_PL2303-if00-port0", "../../ttyUSB1");
    root.ById("usb-FTDI_FT232R_A10K-if00-port0", "../../ttyUSB0");
    root.ById("usb-Arduino_Uno_1234-if00", "/dev/ttyACM0");
    root.Sys("ttyS0", true, "4\n", true);     // a 16550A that answered
    root.Sys("ttyS1", true, "0\n", true);     // an 8250 placeholder
    root.Sys("ttyS2", false, "4\n", false);   // no device behind it
    root.Sys("ttyS3", true, nullptr, true);   // another driver, bound
    root.Sys("ttyS4", true, nullptr, false);  // nothing bound
    root.Sys("ttyS5", true, "x\n", true);     // unreadable type
    root.Sys("ttyS10", true, "14\n", false);  // (ttyS6..9 absent)

    ASSERT_EQ(RunInChild([&] {
                  va::ListSerialDevices(root.Path());
                  return 0;
              }),
              0)
        << "the listing blocked: it opened a device";

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/dev/serial/by-id/usb-Arduino_Uno_1234-if00", "/dev/ttyACM0"},
        {"/dev/serial/by-id/usb-FTDI_FT232R_A10K-if00-port0", "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-Prolific_PL2303-if00-port0", "/dev/ttyUSB1"},
        {"/dev/ttyACM0", ""},
        {"/dev/ttyS0", ""},
        {"/dev/ttyS3", ""},
        {"/dev/ttyS10", ""},
        {"/dev/ttyUSB0", ""},
        {"/dev/ttyUSB1", ""},
        {"/dev/ttyUSB2", ""},
        {"/dev/ttyUSB10", ""},
    };
    EXPECT_EQ(Pairs(va::ListSerialDevices(root.Path())), expected);
}

TEST(ListSerialDevices, EmptyOrMissingFoldersGiveAnEmptyList) {
    TempDir empty;
    EXPECT_TRUE(va::ListSerialDevices(empty.path()).empty());
    EXPECT_TRUE(va::ListSerialDevices(empty / "no-such-root").empty());

    // A ttyS with sysfs missing altogether is left out; a by-id entry that is no link keeps an
    // empty target.
    FakeRoot root;
    root.Node("ttyS0");
    WriteFile(root.Path() + "/dev/serial/by-id/odd-entry", "");
    EXPECT_EQ(
        Pairs(va::ListSerialDevices(root.Path())),
        (std::vector<std::pair<std::string, std::string>>{{"/dev/serial/by-id/odd-entry", ""}}));
}
