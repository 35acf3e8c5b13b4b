// System error numbers and their texts.
//
// The board program and its operators know failures by the Windows system
// error numbers (13, 234, 1460, 10057, ...), which appear in every error text
// shown or stored. We keep that numbering on Linux: a per-thread "last error"
// holds it, errno and resolver failures are mapped onto it in one place, and
// each number has a short text of our own.
//
// Thread use: every function may be called from any thread; the last error is
// per thread.
#pragma once

#include <cstdint>
#include <string>

namespace veltro::platform {

// The numbers the system uses. Names follow what each number means.
enum : int32_t {
    kErrSuccess = 0,
    kErrFileNotFound = 2,
    kErrAccessDenied = 5,
    kErrInvalidHandle = 6,
    kErrInvalidData = 13,
    kErrOutOfMemory = 14,
    kErrCrc = 23,
    kErrGenFailure = 31,
    kErrSharingViolation = 32,
    kErrInvalidParameter = 87,
    kErrBrokenPipe = 109,
    kErrInsufficientBuffer = 122,
    kErrBadPathName = 161,
    kErrMoreData = 234,
    kErrNoMoreItems = 259,
    kErrOperationAborted = 995,
    kErrIoIncomplete = 996,
    kErrIoPending = 997,
    kErrCanNotComplete = 1003,
    kErrIoDevice = 1117,
    kErrDeviceNotConnected = 1167,
    kErrNotSupported = 50,
    kErrTimeout = 1460,
    kErrInvalidUserBuffer = 1784,
    kWsaInterrupted = 10004,
    kWsaBadFd = 10009,
    kWsaAccessDenied = 10013,
    kWsaInvalidArgument = 10022,
    kWsaTooManySockets = 10024,
    kWsaWouldBlock = 10035,
    kWsaNotSocket = 10038,
    kWsaMessageSize = 10040,
    kWsaAddressFamily = 10047,
    kWsaAddressInUse = 10048,
    kWsaAddressNotAvailable = 10049,
    kWsaNetworkDown = 10050,
    kWsaNetworkUnreachable = 10051,
    kWsaConnectionAborted = 10053,
    kWsaConnectionReset = 10054,
    kWsaNoBuffers = 10055,
    kWsaIsConnected = 10056,
    kWsaNotConnected = 10057,
    kWsaShutdown = 10058,
    kWsaTimedOut = 10060,
    kWsaConnectionRefused = 10061,
    kWsaHostDown = 10064,
    kWsaHostUnreachable = 10065,
    kWsaHostNotFound = 11001,
    kWsaTryAgain = 11002,
    kWsaNoRecovery = 11003,
    kWsaNoData = 11004,
};

// The calling thread's last error number.
int32_t GetLastError();
void SetLastError(int32_t code);

// Our text for a number; empty when we have none (the caller then uses the
// one-line form of an error text).
std::string ErrorMessage(int32_t code);

// errno of a file, device or line operation -> system number.
int32_t ErrorFromErrno(int err);
// errno of a socket operation -> system number (the 100xx family).
int32_t SocketErrorFromErrno(int err);
// getaddrinfo() result (EAI_*) -> system number (the 110xx family).
int32_t ErrorFromResolver(int eai, int err);

// Sets the last error from errno (device flavour) and returns the number.
int32_t SetLastErrorFromErrno(int err);

// The one error-text form of the whole system: "%s ->%d\n%s\n" with the
// context, the number and the number's text, or "%s ->%d\n" when the number
// has no text.
std::string FormatErrorText(const char* context, int32_t code);

}  // namespace veltro::platform
