/*
 * Adapts a CSerialPort driver to CIOPort. Open forces SyncMode and PktMode on the shared config
 * before opening the driver. When the config's parity is 'D' (either case), Write first sends an
 * address frame with parity 'A', then switches back before sending the payload. Read hands the
 * port's stop flag and time-out to the driver, and marks the port out of step when that flag
 * aborted the read. After each call the driver's ErrorCode and ErrorText are copied into the port,
 * and DiscardInput and WaitForInput give PrepareCommand its purge and quiet wait.
 */
#include "ports/rs232_port.h"

#include <cctype>

#include "platform/clock.h"
#include "platform/crc16.h"
#include "platform/system_error.h"

namespace vp = veltro::platform;

CIOPort_RS232::CIOPort_RS232(PortConfig* config, CSerialPort* driver)
    : driver_(driver), config_(config) {}

CIOPort_RS232::~CIOPort_RS232() {
    CIOPort_RS232::Close();
}

void CIOPort_RS232::CopyDriverError() {
    ErrorCode = driver_->ErrorCode;
    ErrorText = driver_->ErrorText;
}

int32_t CIOPort_RS232::GetInQueue(uint32_t* count) {
    return driver_->GetInQueue(count);
}

int32_t CIOPort_RS232::Open() {
    if (!config_) {
        ErrorCode = vp::kErrInvalidData;
        ErrorText = "Invalid port configuration";
        return 0;
    }
    config_->SyncMode = 1;
    config_->PktMode = 1;
    const int result = driver_->Open(config_);
    Handle = driver_->LineHandle();
    CopyDriverError();
    return result;
}

int32_t CIOPort_RS232::SendAddress(uint16_t address) {
    SerialCfg cfg;
    driver_->GetCfg(&cfg);
    cfg.Parity = 'A';
    driver_->SetCfg(&cfg);

    // Frame layout: 0x55, address high byte, address low byte, then Crc16 of those three bytes,
    // high byte first; address 0x0102 gives 55 01 02 crc_hi crc_lo.
    uint8_t frame[5] = {0x55, static_cast<uint8_t>(address >> 8),
                        static_cast<uint8_t>(address & 0xFF), 0, 0};
    const uint16_t crc = vp::Crc16(frame, 3);
    frame[3] = static_cast<uint8_t>(crc >> 8);
    frame[4] = static_cast<uint8_t>(crc & 0xFF);
    const int result = driver_->Write(frame, sizeof frame);
    // On a dead line the switch back fails too; the caller must hear of the
    // address frame's failure, not of that.
    if (!result) {
        CopyDriverError();
    }

    // Let the last character of the address frame leave before the parity
    // changes under it.
    vp::Sleep(1);
    // The wait is 1 ms plus the driver's character time, so the last byte has left before the
    // parity changes.
    vp::Sleep(static_cast<uint32_t>(driver_->GetCharTime()));

    cfg.Parity = 'D';
    driver_->SetCfg(&cfg);
    // On success, the port takes the driver's error as it stands after the switch back to 'D'.
    if (result) {
        CopyDriverError();
    }
    return result;
}

int32_t CIOPort_RS232::Write(const void* data, int32_t length) {
    if (config_ && std::toupper(static_cast<unsigned char>(config_->Parity)) == 'D') {
        // SendAddress leaves the driver's error in the port itself.
        if (!SendAddress(config_->IDCCB)) {
            return 0;
        }
    }
    const int result = driver_->Send(data, static_cast<uint32_t>(length));
    CopyDriverError();
    return result;
}

int32_t CIOPort_RS232::Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) {
    driver_->SetStopFlag(StopFlag());
    driver_->SetTimeOut(timeoutMs < 0 ? 0u : static_cast<uint32_t>(timeoutMs), 0);
    uint32_t len = 0;
    // A negative size from a caller must not become a huge one.
    const uint32_t max = maxLength < 0 ? 0 : static_cast<uint32_t>(maxLength);
    const int result = driver_->Receive(static_cast<uint8_t*>(buffer), max, &len, nullptr);
    if (count) {
        *count = static_cast<int32_t>(len);
    }
    CopyDriverError();
    // Only an abort caused by this port's own stop flag marks the port out of step here.
    if (!result && ErrorCode == vp::kErrOperationAborted && StopRequested()) {
        MarkOutOfStep();
    }
    return result;
}

void CIOPort_RS232::DiscardInput() {
    driver_->PurgeInput();
}

bool CIOPort_RS232::WaitForInput(uint32_t ms) {
    driver_->SetStopFlag(StopFlag());
    return driver_->WaitForInput(ms);
}

void CIOPort_RS232::Close() {
    driver_->Close();
    Handle = -1;
}
