// "Settings" and "Com Setup" on their own: what each shows for a record, what
// OK stores, and the fields they refuse.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/message_box.h"
#include "window/settings.h"

namespace {

namespace platform = veltro::platform;
using veltro::window::kUnsignedFieldMessage;

// Looks a child control up by object name and throws when none exists, so a renamed control fails
// the test with its name in the message rather than through a null dereference.
template <class W>
W& Find(QWidget& dialog, const char* name) {
    W* w = dialog.findChild<W*>(QString::fromLatin1(name));
    if (w == nullptr) {
        throw std::runtime_error(std::string("no control ") + name);
    }
    return *w;
}

// Builds a complete record that several tests reuse; later checks compare stored fields back
// against these values, such as Baud 57600, Port "COM2:" and IDCCB 4464. PortKind kPortSecondary
// makes the TCP fields start disabled, and Parity 'd' shows as "Space" for the non-primary kinds.
PortConfig SerialRecord() {
    PortConfig record;
    record.PortKind = kPortSecondary;
    record.Port = "COM2:";
    record.Baud = 57600;
    record.ByteSize = 7;
    record.Parity = 'd';
    record.StopBit = 1.5f;
    record.RxBufSz = 8192;
    record.TxBufSz = 1024;
    record.RemoteHost = "192.168.0.10";
    record.RemotePort = 18888;
    record.IDCCB = 4464;
    record.TcpTimeout = 5000;
    return record;
}

// ---- Com Setup: what a record shows and what OK stores --------------------------

struct SerialShowCase {
    const char* name;
    uint32_t baud;
    int byteSize;
    float stopBit;
    // Texts the three combo boxes must show once InitDialog has run.
    const char* baudShown;
    const char* bitsShown;  // "" for no choice
    const char* stopShown;
    // Values the record must hold after OK. They differ from the input when the shown entry
    // replaced it: baud 14400 is shown as "9600" and then stored as 9600.
    uint32_t baudStored;
    int byteSizeStored;
    float stopBitStored;
};

// Each SerialShowCase below runs as its own named test through this fixture.
class ComSetupShows : public ::testing::TestWithParam<SerialShowCase> {};

TEST_P(ComSetupShows, TheRecordAndStoresItBack) {
    const SerialShowCase& tc = GetParam();
    CSetup setup;
    // The lister returns no devices, so the port list holds only the dialog's fixed entries and
    // does not depend on the machine's serial ports.
    setup.SetDeviceLister([] { return std::vector<std::string>{}; });
    setup.Record().Baud = tc.baud;
    setup.Record().ByteSize = tc.byteSize;
    setup.Record().StopBit = tc.stopBit;
    setup.Record().Parity = 'd';
    // InitDialog fills the controls from the record, so the record fields are set before it runs.
    setup.InitDialog();

    EXPECT_EQ(Find<QComboBox>(setup, "Baud").currentText(), QString::fromLatin1(tc.baudShown));
    EXPECT_EQ(Find<QComboBox>(setup, "BitNumber").currentText(), QString::fromLatin1(tc.bitsShown));
    EXPECT_EQ(Find<QComboBox>(setup, "StopBit").currentText(), QString::fromLatin1(tc.stopShown));

    platform::MessageBoxRecorder boxes;
    setup.accept();
    EXPECT_EQ(setup.result(), QDialog::Accepted);
    EXPECT_EQ(setup.Record().Baud, tc.baudStored);
    EXPECT_EQ(setup.Record().ByteSize, tc.byteSizeStored);
    EXPECT_FLOAT_EQ(setup.Record().StopBit, tc.stopBitStored);
    EXPECT_TRUE(boxes.Boxes().empty());
}

// Traced cases: 14400 and 0 are not in the baud list, so "9600" shows and is stored. A stop bit of
// 1.2 shows the lower entry "1" and stores 1.0. Byte size 9 with stop bit 2.5, and byte size 3
// with stop bit 0.5, show no entry and OK stores them unchanged.
INSTANTIATE_TEST_SUITE_P(
    Records, ComSetupShows,
    ::testing::Values(
        SerialShowCase{"Listed", 115200, 8, 2.0f, "115200", "8", "2", 115200, 8, 2.0f},
        SerialShowCase{"Baud14400Shows9600", 14400, 5, 1.0f, "9600", "5", "1", 9600, 5, 1.0f},
        SerialShowCase{"BaudZeroShows9600", 0, 4, 1.5f, "9600", "4", "1.5", 9600, 4, 1.5f},
        SerialShowCase{"StopBitBetweenShowsTheLowerOne", 1200, 6, 1.2f, "1200", "6", "1", 1200, 6,
                       1.0f},
        // A value the list cannot show is kept, not replaced by an invented one.
        SerialShowCase{"UnlistedByteSizeAndStopBitAreKept", 38400, 9, 2.5f, "38400", "", "", 38400,
                       9, 2.5f},
        SerialShowCase{"StopBitBelowOneIsKept", 4800, 3, 0.5f, "4800", "", "", 4800, 3, 0.5f}),
    [](const ::testing::TestParamInfo<SerialShowCase>& info) {
        // The case name becomes the test name suffix, for example
        // Records/ComSetupShows.TheRecordAndStoresItBack/Listed.
        return std::string(info.param.name);
    });

TEST(ComSetup, KeepsATypedPortAsTypedAndOffersTheDevicesPresent) {
    CSetup setup;
    setup.SetDeviceLister([] {
        return std::vector<std::string>{"/dev/serial/by-id/usb-FTDI_0001-if00-port0",
                                        "/dev/ttyUSB0", "COM3:"};
    });
    setup.Record().Port = "COM4:";
    setup.InitDialog();
    QComboBox& port = Find<QComboBox>(setup, "Port");
    QStringList items;
    for (int i = 0; i < port.count(); ++i) {
        items << port.itemText(i);
    }
    EXPECT_EQ(items, (QStringList{"COM1:", "COM2:", "COM3:", "COM4:",
                                  "/dev/serial/by-id/usb-FTDI_0001-if00-port0", "/dev/ttyUSB0"}));
    EXPECT_EQ(port.currentText(), QStringLiteral("COM4:"));

    // A typed path with a trailing space must be stored exactly as typed, with no trimming and no
    // need to be one of the listed entries.
    port.setEditText(QStringLiteral("/dev/ttyV9 "));
    setup.accept();
    EXPECT_EQ(setup.Record().Port, "/dev/ttyV9 ");
}

// Cancel must discard edits to both a text field and a combo box. Baud 38400 is the value the
// record holds on construction, because this test sets only RxBufSz.
TEST(ComSetup, CancelLeavesItsRecord) {
    CSetup setup;
    setup.SetDeviceLister([] { return std::vector<std::string>{}; });
    setup.Record().RxBufSz = 4096;
    setup.InitDialog();
    Find<QLineEdit>(setup, "RxBuff").setText(QStringLiteral("100"));
    Find<QComboBox>(setup, "Baud").setCurrentIndex(0);
    QTest::mouseClick(&Find<QPushButton>(setup, "Cancel"), Qt::LeftButton);
    EXPECT_EQ(setup.result(), QDialog::Rejected);
    EXPECT_EQ(setup.Record().RxBufSz, 4096u);
    EXPECT_EQ(setup.Record().Baud, 38400u);
}

// One text to type into the named edit, and whether OK must accept it. ComSetupField and
// SettingsField share this struct.
struct FieldCase {
    const char* field;
    const char* text;
    bool accepted;
};

class ComSetupField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ComSetupField, IsAnUnsignedNumberOrRefusedWithTheMessage) {
    const FieldCase& tc = GetParam();
    CSetup setup;
    setup.SetDeviceLister([] { return std::vector<std::string>{}; });
    setup.InitDialog();
    // The copy taken before editing lets the refused cases check that neither buffer size changed.
    const SerialCfg before = setup.Record();
    Find<QLineEdit>(setup, tc.field).setText(QString::fromLatin1(tc.text));

    platform::MessageBoxRecorder boxes;
    // The result is set to -1, which is neither Accepted nor Rejected, so a refused OK that leaves
    // the dialog open shows up as the result staying -1.
    setup.setResult(-1);
    setup.accept();
    if (tc.accepted) {
        EXPECT_EQ(setup.result(), QDialog::Accepted);
        EXPECT_TRUE(boxes.Boxes().empty());
        // Reads back the field the case edited; the case table uses only RxBuff and TxBuff.
        const uint32_t stored =
            std::string(tc.field) == "RxBuff" ? setup.Record().RxBufSz : setup.Record().TxBufSz;
        // std::stoul skips leading whitespace and stops at the trailing space, so " 128 " compares
        // as 128.
        EXPECT_EQ(stored, std::stoul(tc.text));
    } else {
        EXPECT_EQ(setup.result(), -1);  // still open
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].text, kUnsignedFieldMessage);
        EXPECT_EQ(setup.Record().RxBufSz, before.RxBufSz);
        EXPECT_EQ(setup.Record().TxBufSz, before.TxBufSz);
    }
}

// Accepted texts include 4294967295, the largest 32-bit unsigned value, and a number padded with
// spaces. Refused texts are 4294967296 (one past that value), empty, negative, a unit suffix and
// hex notation.
INSTANTIATE_TEST_SUITE_P(
    Texts, ComSetupField,
    ::testing::Values(FieldCase{"RxBuff", "65536", true}, FieldCase{"TxBuff", " 128 ", true},
                      FieldCase{"RxBuff", "4294967295", true},
                      FieldCase{"RxBuff", "4294967296", false}, FieldCase{"TxBuff", "", false},
                      FieldCase{"TxBuff", "-1", false}, FieldCase{"RxBuff", "12k", false},
                      FieldCase{"RxBuff", "0x10", false}));

// ---- Settings -------------------------------------------------------------------

TEST(Settings, EnablesTheTcpFieldsByKindAndKeepsTheirValues) {
    CSettings settings;
    platform::MessageBoxRecorder boxes;
    PortConfig record = SerialRecord();
    settings.SetRecord(record);
    // The "ZarPort" index is compared directly with the kind constants, so each kind is the index
    // of its entry in this combo.
    QComboBox& kind = Find<QComboBox>(settings, "ZarPort");
    const char* fields[] = {"RemoteHost", "PortNum", "Timeout"};
    const struct {
        int kind;
        bool enabled;
    } steps[] = {
        {kPortSecondary, false}, {kPortTcp, true}, {kPortPrimary, false}, {kPortTcpM5, true}};
    // The steps go serial, TCP, primary, TCP M5. Host, port and timeout are enabled only for the
    // two TCP kinds, and their texts survive every switch.
    for (const auto& step : steps) {
        if (kind.currentIndex() != step.kind) {
            kind.setCurrentIndex(step.kind);
        }
        for (const char* field : fields) {
            EXPECT_EQ(Find<QLineEdit>(settings, field).isEnabled(), step.enabled)
                << field << " kind " << step.kind;
        }
        EXPECT_EQ(Find<QLineEdit>(settings, "RemoteHost").text(), QStringLiteral("192.168.0.10"));
        EXPECT_EQ(Find<QLineEdit>(settings, "PortNum").text(), QStringLiteral("18888"));
        // The Com Setup button stays enabled whatever the kind.
        EXPECT_EQ(Find<QPushButton>(settings, "ComSetup").isEnabled(), true);
    }
    EXPECT_TRUE(boxes.Boxes().empty());
}

struct KindCase {
    int kind;
    const char* parityShown;
    char parityStored;
};

// Runs once per port kind through KindCase.
class SettingsParity : public ::testing::TestWithParam<KindCase> {};

TEST_P(SettingsParity, FollowsTheKindWhateverWasStored) {
    const KindCase& tc = GetParam();
    CSettings settings;
    PortConfig record = SerialRecord();
    record.PortKind = tc.kind;
    // 'E' is a parity value the kind overrides, both in the Com Setup dialog and in what OK
    // stores.
    record.Parity = 'E';  // as a hand-edited profile may hold
    settings.SetRecord(record);

    QString shown;
    bool parityEnabled = true;
    // The runner takes the place of the modal run of Com Setup: it reads the Parity combo,
    // accepts, and returns the dialog's result as a modal run would.
    settings.SetModalRunner([&](QDialog& dialog) {
        auto& parity = Find<QComboBox>(dialog, "Parity");
        shown = parity.currentText();
        parityEnabled = parity.isEnabled();
        dialog.accept();
        return dialog.result();
    });
    QTest::mouseClick(&Find<QPushButton>(settings, "ComSetup"), Qt::LeftButton);
    EXPECT_EQ(shown, QString::fromLatin1(tc.parityShown));
    // Parity is disabled for every kind, because the kind alone decides it.
    EXPECT_FALSE(parityEnabled);

    settings.accept();
    ASSERT_EQ(settings.result(), QDialog::Accepted);
    // The primary kind stores 'n' and every other kind stores 'd', whatever was loaded. IDCCB
    // passes through Settings unchanged.
    EXPECT_EQ(settings.Record().Parity, tc.parityStored);
    EXPECT_EQ(settings.Record().PortKind, tc.kind);
    EXPECT_EQ(settings.Record().IDCCB, 4464);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SettingsParity,
                         ::testing::Values(KindCase{kPortPrimary, "None", 'n'},
                                           KindCase{kPortSecondary, "Space", 'd'},
                                           KindCase{kPortTcp, "Space", 'd'},
                                           KindCase{kPortTcpM5, "Space", 'd'}));

TEST(Settings, ComSetupChangesReachTheRecordOnlyThroughOk) {
    CSettings settings;
    // Each time Com Setup opens, this runner picks baud index 7, sets TxBuff to 2048 and accepts.
    settings.SetModalRunner([](QDialog& dialog) {
        Find<QComboBox>(dialog, "Baud").setCurrentIndex(7);  // 115200
        Find<QLineEdit>(dialog, "TxBuff").setText(QStringLiteral("2048"));
        dialog.accept();
        return dialog.result();
    });
    const PortConfig record = SerialRecord();

    // Cancelled "Settings": the serial changes are dropped.
    settings.SetRecord(record);
    QTest::mouseClick(&Find<QPushButton>(settings, "ComSetup"), Qt::LeftButton);
    // Com Setup was accepted but Settings was rejected, so the record keeps its loaded Baud and
    // TxBufSz.
    settings.reject();
    EXPECT_EQ(settings.Record().Baud, record.Baud);
    EXPECT_EQ(settings.Record().TxBufSz, record.TxBufSz);

    // The next showing starts again from the record it is given.
    settings.SetRecord(record);
    // OK without opening Com Setup keeps the loaded Baud, so nothing from the cancelled round
    // lingers in the inner dialog.
    settings.accept();
    EXPECT_EQ(settings.Record().Baud, record.Baud);

    settings.SetRecord(record);
    QTest::mouseClick(&Find<QPushButton>(settings, "ComSetup"), Qt::LeftButton);
    // Only with Settings OK do both Com Setup changes reach the record, while the fields Com Setup
    // left alone keep their values.
    settings.accept();
    EXPECT_EQ(settings.result(), QDialog::Accepted);
    EXPECT_EQ(settings.Record().Baud, 115200u);
    EXPECT_EQ(settings.Record().TxBufSz, 2048u);
    EXPECT_EQ(settings.Record().Port, record.Port);
    EXPECT_FLOAT_EQ(settings.Record().StopBit, record.StopBit);
    EXPECT_EQ(settings.Record().IDCCB, record.IDCCB);
}

class SettingsField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(SettingsField, IsAnUnsignedNumberOrRefusedWithTheMessage) {
    const FieldCase& tc = GetParam();
    CSettings settings;
    PortConfig record = SerialRecord();
    // kPortTcp enables PortNum and Timeout, so the text typed into them is the text OK reads.
    record.PortKind = kPortTcp;
    settings.SetRecord(record);
    Find<QLineEdit>(settings, tc.field).setText(QString::fromLatin1(tc.text));

    platform::MessageBoxRecorder boxes;
    settings.setResult(-1);
    settings.accept();
    if (tc.accepted) {
        EXPECT_EQ(settings.result(), QDialog::Accepted);
        EXPECT_TRUE(boxes.Boxes().empty());
        const int stored = std::string(tc.field) == "PortNum" ? settings.Record().RemotePort
                                                              : settings.Record().TcpTimeout;
        // std::stoi yields the int that RemotePort or TcpTimeout must equal.
        EXPECT_EQ(stored, std::stoi(tc.text));
    } else {
        EXPECT_EQ(settings.result(), -1);
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].text, kUnsignedFieldMessage);
        // A refusal uses an OK button with a warning icon.
        EXPECT_EQ(boxes.Boxes()[0].flags, platform::kMbOk | platform::kMbIconWarning);
        EXPECT_EQ(settings.Record().RemotePort, record.RemotePort);
        EXPECT_EQ(settings.Record().TcpTimeout, record.TcpTimeout);
    }
}

// Timeout accepts values up to 2147483647 (INT32_MAX) and refuses 2147483648. A trailing letter, a
// decimal point, a minus sign and empty text are all refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsField,
    ::testing::Values(FieldCase{"PortNum", "4001", true}, FieldCase{"Timeout", "0", true},
                      FieldCase{"Timeout", "2147483647", true},
                      FieldCase{"Timeout", "2147483648", false}, FieldCase{"PortNum", "", false},
                      FieldCase{"PortNum", "-5", false}, FieldCase{"PortNum", "18888x", false},
                      FieldCase{"Timeout", "1.5", false}));

TEST(Settings, AFieldToCorrectIsNamedWhenTheKindChangesYetComSetupStillOpens) {
    CSettings settings;
    settings.SetRecord(SerialRecord());
    // "abc" goes into PortNum while the kind is serial and the field is still disabled, so no
    // check runs yet.
    Find<QLineEdit>(settings, "PortNum").setText(QStringLiteral("abc"));
    platform::MessageBoxRecorder boxes;

    // Switching to TCP warns once about the bad field but still enables the TCP fields.
    Find<QComboBox>(settings, "ZarPort").setCurrentIndex(kPortTcp);
    EXPECT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_TRUE(Find<QLineEdit>(settings, "RemoteHost").isEnabled());

    int opened = 0;
    // This runner counts how many times Com Setup opens and rejects each time.
    settings.SetModalRunner([&](QDialog& dialog) {
        ++opened;
        dialog.reject();
        return dialog.result();
    });
    // The click warns again about the same field, making two boxes, yet Com Setup still opens
    // exactly once.
    QTest::mouseClick(&Find<QPushButton>(settings, "ComSetup"), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(boxes.Boxes().size(), 2u);
    EXPECT_EQ(boxes.Boxes()[1].text, kUnsignedFieldMessage);
}

// A negative stored timeout appears as its own text, even though a negative text is refused on OK,
// as the PortNum "-5" case shows.
TEST(Settings, ANegativeNumberFromTheProfileShowsAsItIs) {
    CSettings settings;
    PortConfig record = SerialRecord();
    record.TcpTimeout = -5;
    settings.SetRecord(record);
    EXPECT_EQ(Find<QLineEdit>(settings, "Timeout").text(), QStringLiteral("-5"));
}

// No two controls of a dialog overlap, and every one lies inside it, at the
// font's size; the pictures are kept beside the test program.
TEST(SettingsLayout, ControlsNeitherOverlapNorLeaveTheDialog) {
    CSettings settings;
    settings.SetRecord(SerialRecord());
    // Setup() returns the Com Setup dialog that Settings owns. It is initialised directly so both
    // dialogs can be measured without a modal run.
    CSetup& setup = settings.Setup();
    setup.SetDeviceLister([] { return std::vector<std::string>{}; });
    setup.InitDialog();
    const std::pair<QDialog*, const char*> dialogs[] = {{&settings, "settings.png"},
                                                        {&setup, "com-setup.png"}};
    for (const auto& [dialog, picture] : dialogs) {
        SCOPED_TRACE(picture);
        // Names a control in failure messages: a label by its text, any other control by its
        // object name.
        const auto describe = [](const QWidget* w) {
            const auto* label = qobject_cast<const QLabel*>(w);
            return (label != nullptr ? label->text() : w->objectName()).toStdString();
        };
        std::vector<QWidget*> controls;
        // Only direct children that are not separate windows count as controls.
        for (QObject* child : dialog->children()) {
            auto* w = qobject_cast<QWidget*>(child);
            if (w != nullptr && !w->isWindow()) {
                controls.push_back(w);
            }
        }
        // Requires at least eight controls, so a dialog that was never built cannot pass with
        // nothing to compare.
        ASSERT_GE(controls.size(), 8u);
        for (size_t i = 0; i < controls.size(); ++i) {
            EXPECT_TRUE(dialog->rect().contains(controls[i]->geometry())) << describe(controls[i]);
            // Lists too: "TCP-IP Port Rodazov5" must not read "TCP-IP Port Rod".
            if (qobject_cast<QLabel*>(controls[i]) || qobject_cast<QPushButton*>(controls[i]) ||
                qobject_cast<QComboBox*>(controls[i])) {
                // A label, button or combo narrower than its size hint would cut its text off.
                EXPECT_GE(controls[i]->width(), controls[i]->sizeHint().width())
                    << describe(controls[i]);
            }
            // Starting j at i + 1 checks each pair of controls exactly once.
            for (size_t j = i + 1; j < controls.size(); ++j) {
                EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
                    << describe(controls[i]) << " / " << describe(controls[j]);
            }
        }
        // Saves a picture of the dialog to the directory named by VELTRO_WINDOW_SHOTS_DIR.
        dialog->grab().save(QString::fromLatin1(VELTRO_WINDOW_SHOTS_DIR) + QStringLiteral("/") +
                            QString::fromLatin1(picture));
    }
}

}  // namespace
