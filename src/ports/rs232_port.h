// CIOPort_RS232: the port for a serial line. It has no I/O of its own: every
// operation goes to the worker's CSerialPort, always opened in synchronous
// packet mode, so one Write is one data frame and one Read returns the
// payload of one data frame. With parity 'D' (an addressed line) each write
// is preceded by an address frame carrying IDCCB, sent with mark parity.
//
// Thread use: belongs to the worker thread, like the driver it borrows.
#pragma once

#include <cstdint>

#include "ports/io_port.h"
#include "ports/port_config.h"
#include "serial/serial_port.h"

class CIOPort_RS232 : public CIOPort {
  public:
    // Neither pointer is owned; the driver outlives the port. A null
    // configuration makes Open fail.
    CIOPort_RS232(PortConfig* config, CSerialPort* driver);
    ~CIOPort_RS232() override;

    int32_t GetInQueue(uint32_t* count) override;
    int32_t Open() override;
    int32_t Write(const void* data, int32_t length) override;
    int32_t Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) override;
    void Close() override;

  protected:
    // The driver's purge, and a wait for a byte on the line.
    void DiscardInput() override;
    bool WaitForInput(uint32_t ms) override;

  private:
    int32_t SendAddress(uint16_t address);
    void CopyDriverError();

    CSerialPort* driver_;
    PortConfig* config_;
};
