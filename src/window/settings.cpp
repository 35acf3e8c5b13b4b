/*
 * Lays out two dialogs in dialog units and moves a port record between their controls and the
 * record. CSetup edits serial settings; CSettings edits the port kind and TCP fields and opens
 * CSetup for the serial part. Free helpers map stored values to list positions and back (baud,
 * parity, stop bits), parse unsigned fields and build the port choices. Each dialog fills its
 * controls from its record (InitDialog, SetRecord) and reads them back in ReadControls. The record
 * is written only on accept, and only when every numeric field parses; a refused field shows a
 * warning and takes the focus. CSettings copies the serial part into CSetup and back, and sets its
 * parity from the port kind.
 */
#include "window/settings.h"

#include <QSignalBlocker>
#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/message_box.h"
#include "settings/serial_devices.h"
#include "window/dialog_units.h"

namespace veltro::window {

const char* const kUnsignedFieldMessage = "Please enter an unsigned integer.";

// The order is the order of baud_'s items, so a position here is a list index.
const std::array<uint32_t, 8> kBaudRates = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

namespace {

// Position 3 is used for a baud the list lacks and for any position out of range.
constexpr int kBaudFallback = 3;  // "9600"
// The same order as parity_'s items (None, Even, Odd, Mark, Space); ParityPosition is the inverse
// for either letter case.
constexpr std::array<char, 5> kParityLetters = {'N', 'E', 'O', 'A', 'D'};

}  // namespace

// Helpers of the two dialogs below.
static void SetGeometry(QWidget& widget, const DialogUnits& du, int x, int y, int w, int h) {
    widget.setGeometry(du.Rect(x, y, w, h));
}

// A control of the template: its parent, the name tests find it by, its place.
static void PlaceControl(QWidget& widget, QWidget* parent, const char* name, const DialogUnits& du,
                         int x, int y, int w, int h) {
    widget.setParent(parent);
    widget.setObjectName(QString::fromLatin1(name));
    SetGeometry(widget, du, x, y, w, h);
}

static void PlaceButton(QPushButton& button, QWidget* parent, const char* name, const char* text,
                        const DialogUnits& du, int x, int y, int w, int h) {
    PlaceControl(button, parent, name, du, x, y, w, h);
    button.setText(QString::fromLatin1(text));
}

// A field that is not an unsigned number: the message, then the field to
// correct.
static void RefuseField(QLineEdit& field) {
    // The box blocks until answered; the field then takes focus with its text selected so the
    // operator can type over it.
    platform::ShowMessageBox(kUnsignedFieldMessage, platform::kMbOk | platform::kMbIconWarning);
    field.setFocus();
    field.selectAll();
}

ModalRunner DefaultModalRunner() {
    // CSettings keeps this as runModal_, so how CSetup is run modally can be swapped.
    return [](QDialog& dialog) { return dialog.exec(); };
}

DeviceLister DefaultDeviceLister() {
    return [] {
        std::vector<std::string> paths;
        // Only each device's path is kept, in the lister's order.
        for (const auto& device : veltro::settings::ListSerialDevices()) {
            paths.push_back(device.path);
        }
        return paths;
    };
}

std::optional<uint32_t> ParseUnsignedField(const QString& text, uint32_t max) {
    // Surrounding whitespace is dropped; empty text is refused rather than read as zero.
    const QString digits = text.trimmed();
    if (digits.isEmpty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const QChar c : digits) {
        // Only ASCII digits pass; a sign, or a space inside the number, is refused.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c.unicode() - '0');
        // Checked after each digit and held in 64 bits, so the next multiply cannot overflow even
        // with max UINT32_MAX; "4294967296" is refused at its last digit.
        if (value > max) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

int BaudPosition(uint32_t baud) {
    for (size_t i = 0; i < kBaudRates.size(); ++i) {
        if (kBaudRates[i] == baud) {
            return static_cast<int>(i);
        }
    }
    // A baud not in the list, 14400 say, shows as 9600, and ReadControls then stores 9600.
    return kBaudFallback;
}

uint32_t BaudAtPosition(int position) {
    if (position < 0 || position >= static_cast<int>(kBaudRates.size())) {
        return kBaudRates[kBaudFallback];
    }
    return kBaudRates[static_cast<size_t>(position)];
}

int ParityPosition(char parity) {
    switch (parity) {
        case 'E':
        case 'e':
            return 1;
        case 'O':
        case 'o':
            return 2;
        case 'A':
        case 'a':
            return 3;
        case 'D':
        case 'd':
            return 4;
        // Any other letter, 'N' included, gives None.
        default:
            return 0;
    }
}

char ParityAtPosition(int position) {
    if (position < 0 || position >= static_cast<int>(kParityLetters.size())) {
        // Out of range, including -1 for an empty list, gives 'N'; the letters returned are always
        // upper case.
        return 'N';
    }
    return kParityLetters[static_cast<size_t>(position)];
}

int StopBitPosition(float stopBit) {
    // 1.0, 1.5, 2.0 give 0, 1, 2; a value between two of them gives the
    // lower one; below 1 or from 2.5 up there is none.
    const double position = -2.0 - std::trunc(static_cast<double>(stopBit) * -2.0);
    // Written as a negated range test so that NaN also gives -1, which leaves stopBit_ with no
    // choice.
    if (!(position >= 0.0 && position <= 2.0)) {
        return -1;
    }
    return static_cast<int>(position);
}

std::vector<std::string> PortChoices(const std::vector<std::string>& devices) {
    // The four COM names always come first, in this order. A device path already in the list,
    // fixed or added before it, is skipped.
    std::vector<std::string> choices = {"COM1:", "COM2:", "COM3:", "COM4:"};
    for (const auto& device : devices) {
        bool known = false;
        for (const auto& choice : choices) {
            known = known || choice == device;
        }
        if (!known) {
            choices.push_back(device);
        }
    }
    return choices;
}

}  // namespace veltro::window

using veltro::window::DialogUnits;
using veltro::window::PlaceButton;
using veltro::window::PlaceControl;
using veltro::window::RefuseField;
using veltro::window::SetGeometry;

// ---- CSetup ---------------------------------------------------------------

CSetup::CSetup(QWidget* parent)
    : QDialog(parent), listDevices_(veltro::window::DefaultDeviceLister()) {
    setWindowTitle(QStringLiteral("Com Setup"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const DialogUnits du(font());
    setFixedSize(du.Size(179, 155));

    const char* const labels[] = {"Port",     "Baud",    "Bit Number", "Parity",
                                  "Stop Bit", "Rx Buff", "Tx Buff"};
    for (size_t i = 0; i < labels_.size(); ++i) {
        labels_[i].setParent(this);
        labels_[i].setText(QString::fromLatin1(labels[i]));
        // Each label is 8 units tall and starts 2 units below its 12-unit list, which centres it
        // beside the list.
        SetGeometry(labels_[i], du, 35, 10 + 15 * static_cast<int>(i) + 2, 38, 8);
    }
    // A font wider than the template's moves the whole column of labels to
    // the left, so they keep one left edge and never reach the lists.
    int widest = 0;
    for (const QLabel& label : labels_) {
        widest = std::max(widest, label.sizeHint().width());
    }
    for (QLabel& label : labels_) {
        QRect r = label.geometry();
        if (widest > r.width()) {
            // The right edge stays and the left edge moves out to the widest label's width
            // (QRect's right is inclusive, hence the +1), never past 2 units from the dialog's
            // edge. Right edge 130 and widest 80 give left 51.
            r.setLeft(std::max(du.X(2), r.right() + 1 - widest));
            label.setGeometry(r);
        }
    }

    QComboBox* const lists[] = {&port_, &baud_, &byteSize_, &parity_, &stopBit_};
    const char* const names[] = {"Port", "Baud", "BitNumber", "Parity", "StopBit"};
    // The lists sit at the same rows as the first five labels, 15 units apart.
    for (size_t i = 0; i < 5; ++i) {
        PlaceControl(*lists[i], this, names[i], du, 75, 10 + 15 * static_cast<int>(i), 59, 12);
    }
    port_.setEditable(true);
    // NoInsert keeps typed text as the edit text without adding it to the list; ReadControls reads
    // it from currentText.
    port_.setInsertPolicy(QComboBox::NoInsert);
    for (uint32_t baud : veltro::window::kBaudRates) {
        baud_.addItem(QString::number(baud));
    }
    for (const char* bits : {"4", "5", "6", "7", "8"}) {
        byteSize_.addItem(QString::fromLatin1(bits));
    }
    for (const char* parity : {"None", "Even", "Odd", "Mark", "Space"}) {
        parity_.addItem(QString::fromLatin1(parity));
    }
    // Set by the port kind in "Settings"; never chosen here.
    parity_.setEnabled(false);
    for (const char* stop : {"1", "1.5", "2"}) {
        stopBit_.addItem(QString::fromLatin1(stop));
    }

    PlaceControl(rxBufSz_, this, "RxBuff", du, 75, 85, 35, 12);
    PlaceControl(txBufSz_, this, "TxBuff", du, 75, 100, 35, 12);

    PlaceButton(ok_, this, "OK", "OK", du, 25, 130, 50, 14);
    ok_.setDefault(true);
    PlaceButton(cancel_, this, "Cancel", "Cancel", du, 105, 130, 50, 14);
    // Bounds are the dialog's rectangle, already fixed above, so a grown button never leaves the
    // dialog.
    veltro::window::GrowToFit(ok_, Qt::AlignHCenter, rect());
    veltro::window::GrowToFit(cancel_, Qt::AlignHCenter, rect());
    connect(&ok_, &QPushButton::clicked, this, &CSetup::accept);
    connect(&cancel_, &QPushButton::clicked, this, &CSetup::reject);
}

void CSetup::InitDialog() {
    // The port list is rebuilt from the lister each time the dialog is set up. The record's port
    // is then put in as edit text, even when it is not among the choices.
    port_.clear();
    const std::vector<std::string> devices =
        listDevices_ ? listDevices_() : std::vector<std::string>();
    for (const auto& choice : veltro::window::PortChoices(devices)) {
        port_.addItem(QString::fromStdString(choice));
    }
    port_.setEditText(QString::fromStdString(record_.Port));

    baud_.setCurrentIndex(veltro::window::BaudPosition(record_.Baud));
    // A ByteSize of 4 to 8 selects items 0 to 4; 9 gives 5, out of range, so no item is selected.
    const int bits = record_.ByteSize - 4;
    byteSize_.setCurrentIndex(bits >= 0 && bits < byteSize_.count() ? bits : -1);
    parity_.setCurrentIndex(veltro::window::ParityPosition(record_.Parity));
    stopBit_.setCurrentIndex(veltro::window::StopBitPosition(record_.StopBit));
    rxBufSz_.setText(QString::number(record_.RxBufSz));
    txBufSz_.setText(QString::number(record_.TxBufSz));
}

bool CSetup::ReadControls() {
    // Both buffer fields are checked before the record is touched, the Rx field first; a refusal
    // leaves the whole record unchanged.
    const auto rx = veltro::window::ParseUnsignedField(rxBufSz_.text(), UINT32_MAX);
    if (!rx) {
        RefuseField(rxBufSz_);
        return false;
    }
    const auto tx = veltro::window::ParseUnsignedField(txBufSz_.text(), UINT32_MAX);
    if (!tx) {
        RefuseField(txBufSz_);
        return false;
    }
    record_.Port = port_.currentText().toStdString();
    record_.Baud = veltro::window::BaudAtPosition(baud_.currentIndex());
    // A list left without a choice (a stored value it cannot show) keeps
    // the stored value rather than inventing one.
    if (byteSize_.currentIndex() >= 0) {
        record_.ByteSize = byteSize_.currentIndex() + 4;
    }
    // The disabled parity list is still read; with no choice it yields 'N'.
    record_.Parity = veltro::window::ParityAtPosition(parity_.currentIndex());
    if (stopBit_.currentIndex() >= 0) {
        // Items 0, 1 and 2 give (2, 3, 4) × 0.5, that is 1.0, 1.5 and 2.0.
        record_.StopBit = static_cast<float>((stopBit_.currentIndex() + 2) * 0.5);
    }
    record_.RxBufSz = *rx;
    record_.TxBufSz = *tx;
    return true;
}

void CSetup::accept() {
    if (ReadControls()) {
        // A refused field keeps the dialog open.
        QDialog::accept();
    }
}

// ---- CSettings ------------------------------------------------------------

CSettings::CSettings(QWidget* parent)
    : QDialog(parent), setup_(this), runModal_(veltro::window::DefaultModalRunner()) {
    setWindowTitle(QStringLiteral("Settings"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const DialogUnits du(font());
    setFixedSize(du.Size(208, 118));

    struct LabelPlace {
        const char* text;
        int x, y, w, h;
        Qt::Alignment align;
    };
    const LabelPlace labels[] = {
        {"ZAR Port", 7, 7, 78, 8, Qt::AlignHCenter},
        {"Remote Host", 89, 7, 74, 8, Qt::AlignHCenter},
        {"PortNum", 168, 7, 33, 8, Qt::AlignHCenter},
        {"Timeout (ms)", 119, 37, 44, 8, Qt::AlignRight},
    };
    for (size_t i = 0; i < labels_.size(); ++i) {
        labels_[i].setParent(this);
        labels_[i].setText(QString::fromLatin1(labels[i].text));
        labels_[i].setAlignment(labels[i].align | Qt::AlignVCenter);
        SetGeometry(labels_[i], du, labels[i].x, labels[i].y, labels[i].w, labels[i].h);
        // The label is grown after its alignment is set, so the right-aligned "Timeout (ms)"
        // widens toward the dialog's left edge.
        veltro::window::GrowToFit(labels_[i], labels[i].align, rect());
    }

    PlaceControl(kind_, this, "ZarPort", du, 7, 19, 78, 12);
    for (const char* item :
         {"Primary Port", "Secondary Port", "TCP-IP Port", "TCP-IP Port Rodazov5"}) {
        kind_.addItem(QString::fromLatin1(item));
    }
    PlaceControl(host_, this, "RemoteHost", du, 90, 19, 74, 12);
    PlaceControl(portNum_, this, "PortNum", du, 168, 19, 33, 12);
    PlaceControl(timeoutEdit_, this, "Timeout", du, 167, 36, 34, 11);

    PlaceButton(comSetup_, this, "ComSetup", "COM Setup", du, 81, 60, 45, 14);
    // With auto-default off, focusing this button does not let it take Enter; Enter stays with OK.
    comSetup_.setAutoDefault(false);
    PlaceButton(ok_, this, "OK", "OK", du, 7, 97, 50, 14);
    ok_.setDefault(true);
    PlaceButton(cancel_, this, "Cancel", "Cancel", du, 151, 97, 50, 14);
    cancel_.setAutoDefault(false);
    for (QPushButton* button : {&comSetup_, &ok_, &cancel_}) {
        veltro::window::GrowToFit(*button, Qt::AlignHCenter, rect());
    }
    // Runs after every control is placed and the buttons grown, because it moves controls by their
    // measured geometry.
    WidenKindList();

    connect(&kind_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) {
        // initializing_ keeps SetRecord's change of index from running OnPortChange, which would
        // read and complain about fields not yet filled.
        if (!initializing_) {
            OnPortChange();
        }
    });
    connect(&comSetup_, &QPushButton::clicked, this, &CSettings::OnComSetup);
    connect(&ok_, &QPushButton::clicked, this, &CSettings::accept);
    connect(&cancel_, &QPushButton::clicked, this, &CSettings::reject);
}

void CSettings::WidenKindList() {
    // As wide as its longest kind ("TCP-IP Port Rodazov5"), which the
    // template's width clips with most fonts: what stands right of the list
    // moves over by as much, and the dialog widens with it.
    const int missing = kind_.sizeHint().width() - kind_.width();
    if (missing <= 0) {
        return;
    }
    const int edge = kind_.geometry().right();
    for (QObject* child : children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        // Only controls right of the list's right edge shift. The isWindow test leaves out setup_,
        // a child dialog that is its own window.
        if (widget != nullptr && !widget->isWindow() && widget->x() > edge) {
            widget->move(widget->x() + missing, widget->y());
        }
    }
    // "COM Setup" stays in the middle, "ZAR Port" centred over its list.
    comSetup_.move(comSetup_.x() + missing / 2, comSetup_.y());
    kind_.resize(kind_.width() + missing, kind_.height());
    QLabel& title = labels_[0];
    // The "ZAR Port" label spans the list, so widening it keeps its centred text over the list.
    title.resize(title.width() + missing, title.height());
    // The size was fixed in the constructor, so widening must fix it again.
    setFixedSize(width() + missing, height());
}

void CSettings::SetRecord(const PortConfig& record) {
    record_ = record;
    // EnableTcpFields reads kindIndex_, so the fields are enabled for the stored kind before the
    // list is set.
    kindIndex_ = record_.PortKind;
    // Copies only the serial base part of the record into CSetup's record.
    setup_.Record() = static_cast<const SerialCfg&>(record_);
    remoteHost_ = record_.RemoteHost;
    timeout_ = record_.TcpTimeout;
    remotePort_ = record_.RemotePort;
    EnableTcpFields();

    initializing_ = true;
    // A stored kind out of range leaves the list with no choice, and ReadControls then reads -1.
    kind_.setCurrentIndex(kindIndex_ >= 0 && kindIndex_ < kind_.count() ? kindIndex_ : -1);
    initializing_ = false;
    portNum_.setText(QString::number(remotePort_));
    host_.setText(QString::fromStdString(remoteHost_));
    timeoutEdit_.setText(QString::number(timeout_));
}

bool CSettings::ReadControls(bool complain) {
    // The kind and host are taken before any numeric check, so OnPortChange can enable fields for
    // the new kind even when a number is refused.
    kindIndex_ = kind_.currentIndex();
    remoteHost_ = host_.text().toStdString();
    // INT_MAX bounds both numbers because they are stored as int.
    const auto port = veltro::window::ParseUnsignedField(portNum_.text(), INT_MAX);
    if (!port) {
        if (complain) {
            RefuseField(portNum_);
        }
        return false;
    }
    remotePort_ = static_cast<int>(*port);
    // The timeout is checked only once the port number passes, so a bad port hides a bad timeout
    // until it is corrected.
    const auto timeout = veltro::window::ParseUnsignedField(timeoutEdit_.text(), INT_MAX);
    if (!timeout) {
        if (complain) {
            RefuseField(timeoutEdit_);
        }
        return false;
    }
    timeout_ = static_cast<int>(*timeout);
    return true;
}

void CSettings::EnableTcpFields() {
    // The host, port number and timeout fields are enabled only for the two TCP kinds.
    const bool tcp = kindIndex_ == kPortTcp || kindIndex_ == kPortTcpM5;
    host_.setEnabled(tcp);
    portNum_.setEnabled(tcp);
    timeoutEdit_.setEnabled(tcp);
}

void CSettings::OnPortChange() {
    // The result is ignored: a refused field shows its box, but the fields still follow the new
    // kind.
    ReadControls(true);
    EnableTcpFields();
}

void CSettings::OnComSetup() {
    // A field to correct does not keep the serial settings from opening.
    ReadControls(true);
    // Parity follows the kind: the primary port gets 'n' and any other kind 'd', which
    // ParityPosition shows as None and Space.
    setup_.Record().Parity = kindIndex_ == kPortPrimary ? 'n' : 'd';
    // CSetup writes its record only when its own OK succeeds, so a Cancel there leaves the serial
    // settings as they were.
    setup_.InitDialog();
    runModal_(setup_);
}

void CSettings::accept() {
    if (!ReadControls(true)) {
        return;
    }
    // Set again because the kind may have changed since COM Setup was last opened.
    setup_.Record().Parity = kindIndex_ == kPortPrimary ? 'n' : 'd';
    record_.PortKind = kindIndex_;
    // record_ takes the serial part only here, so cancelling this dialog leaves record_ as
    // SetRecord gave it.
    static_cast<SerialCfg&>(record_) = setup_.Record();
    record_.RemoteHost = remoteHost_;
    record_.RemotePort = remotePort_;
    record_.TcpTimeout = timeout_;
    QDialog::accept();
}
