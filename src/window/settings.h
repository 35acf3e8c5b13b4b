// CSettings ("Settings") and CSetup ("Com Setup"): the two modal dialogs
// that edit a copy of the port configuration. CSettings chooses the port
// kind and holds the TCP fields; its "COM Setup" button opens CSetup for the
// serial fields. IDCCB has no control and passes through unchanged.
//
// How a dialog runs modally is a hook (ModalRunner) so that tests can drive
// the controls and press OK or Cancel without a nested event loop.
//
// Thread use: UI thread.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ports/port_config.h"
#include "serial/serial_cfg.h"

namespace veltro::window {

// Runs a dialog modally and returns its result (QDialog::Accepted or
// Rejected). The default is QDialog::exec.
using ModalRunner = std::function<int(QDialog&)>;
ModalRunner DefaultModalRunner();

// The text of an unsigned decimal field, or nothing when it is not one or
// exceeds `max`. Blanks around the digits are allowed.
std::optional<uint32_t> ParseUnsignedField(const QString& text, uint32_t max);

// The message shown when a numeric field does not hold an unsigned number.
extern const char* const kUnsignedFieldMessage;

// The baud list and the parity list, both directions.
extern const std::array<uint32_t, 8> kBaudRates;
int BaudPosition(uint32_t baud);        // none of the list: 3 ("9600")
uint32_t BaudAtPosition(int position);  // no selection: 9600
int ParityPosition(char parity);        // E O A D (any case); else 0 ("None")
char ParityAtPosition(int position);    // N E O A D; no selection: N
int StopBitPosition(float stopBit);     // 0, 1, 2, or -1 for none
// The port names offered: COM1: .. COM4:, then the devices present.
std::vector<std::string> PortChoices(const std::vector<std::string>& devices);

// Lists the serial devices present (paths), each time "Com Setup" opens.
using DeviceLister = std::function<std::vector<std::string>()>;
DeviceLister DefaultDeviceLister();

}  // namespace veltro::window

class CSetup : public QDialog {
    Q_OBJECT

  public:
    explicit CSetup(QWidget* parent = nullptr);

    // Where the devices offered after "COM1:".."COM4:" come from.
    void SetDeviceLister(veltro::window::DeviceLister lister) { listDevices_ = std::move(lister); }

    SerialCfg& Record() { return record_; }
    const SerialCfg& Record() const { return record_; }
    // The record into the controls, as the dialog shows it when it opens.
    void InitDialog();

    // OK: reads every control back into the record; stays open on a field
    // that is not an unsigned number.
    void accept() override;

  private:
    bool ReadControls();

    SerialCfg record_;
    veltro::window::DeviceLister listDevices_;
    std::array<QLabel, 7> labels_;
    QComboBox port_;
    QComboBox baud_;
    QComboBox byteSize_;
    QComboBox parity_;
    QComboBox stopBit_;
    QLineEdit rxBufSz_;
    QLineEdit txBufSz_;
    QPushButton ok_;
    QPushButton cancel_;
};

class CSettings : public QDialog {
    Q_OBJECT

  public:
    explicit CSettings(QWidget* parent = nullptr);

    // The owner puts its record in before each showing: this also shows it
    // in the controls.
    void SetRecord(const PortConfig& record);
    const PortConfig& Record() const { return record_; }

    CSetup& Setup() { return setup_; }
    void SetModalRunner(veltro::window::ModalRunner runner) { runModal_ = std::move(runner); }

    void accept() override;

  private:
    // Controls into the members; false, after the validation message when
    // `complain`, on a numeric field that is not an unsigned number.
    bool ReadControls(bool complain);
    void EnableTcpFields();
    void WidenKindList();
    void OnPortChange();
    void OnComSetup();

    PortConfig record_;
    CSetup setup_;
    bool initializing_ = false;
    int kindIndex_ = 0;
    // Held as the record's int fields, so a negative value read from the
    // profile shows as it is and must be corrected before OK.
    int remotePort_ = 0;
    std::string remoteHost_;
    int timeout_ = 0;
    veltro::window::ModalRunner runModal_;

    std::array<QLabel, 4> labels_;
    QComboBox kind_;
    QLineEdit host_;
    QLineEdit portNum_;
    QLineEdit timeoutEdit_;
    QPushButton comSetup_;
    QPushButton ok_;
    QPushButton cancel_;
};
