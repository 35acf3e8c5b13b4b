/*
 * Keeps one error number per thread and gives each known number a short text. It maps errno values
 * (device and socket flavours) and getaddrinfo results onto that numbering, and formats the shared
 * error-text form. Socket and device code map a failure, store it with SetLastError, and callers
 * later read it back and pass it to FormatErrorText. That function looks up the text in the table
 * below, or falls back to the one-line form when there is none.
 */
#include "platform/system_error.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>

namespace veltro::platform {

namespace {

// Each thread starts with 0 (success) and sees only its own value.
thread_local int32_t t_lastError = 0;

// One row of the text table: a system number and its text without a trailing line break.
struct ErrorEntry {
    int32_t code;
    const char* text;
};

// Our own short texts. Each ends without a line break: the error-text form
// adds the final "\n" itself.
constexpr ErrorEntry kTexts[] = {
    {kErrSuccess, "The operation completed successfully."},
    {kErrFileNotFound, "The system cannot find the device or file specified."},
    {kErrAccessDenied, "Access is denied."},
    {kErrInvalidHandle, "The handle is invalid."},
    {kErrInvalidData, "The data is invalid."},
    {kErrOutOfMemory, "Not enough memory is available to complete this operation."},
    {kErrCrc, "Data error (cyclic redundancy check)."},
    {kErrGenFailure, "A device attached to the system is not functioning."},
    {kErrSharingViolation, "The device is in use by another process."},
    {kErrNotSupported, "The request is not supported."},
    {kErrInvalidParameter, "The parameter is incorrect."},
    {kErrBrokenPipe, "The connection has been closed by the other end."},
    {kErrInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrBadPathName, "The specified path is invalid."},
    {kErrMoreData, "More data is available."},
    {kErrNoMoreItems, "No more data is available."},
    {kErrOperationAborted, "The I/O operation has been aborted."},
    {kErrIoIncomplete, "Overlapped I/O event is not in a signaled state."},
    {kErrIoPending, "Overlapped I/O operation is in progress."},
    {kErrCanNotComplete, "Cannot complete this function."},
    {kErrIoDevice, "The request could not be performed because of an I/O device error."},
    {kErrDeviceNotConnected, "The device is not connected."},
    {kErrTimeout, "This operation returned because the timeout period expired."},
    {kErrInvalidUserBuffer, "The supplied user buffer is not valid for the requested operation."},
    {kWsaInterrupted, "A blocking operation was interrupted."},
    {kWsaBadFd, "The file handle supplied is not valid."},
    {kWsaAccessDenied,
     "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {kWsaInvalidArgument, "An invalid argument was supplied."},
    {kWsaTooManySockets, "Too many open sockets."},
    {kWsaWouldBlock, "A non-blocking socket operation could not be completed immediately."},
    {kWsaNotSocket, "An operation was attempted on something that is not a socket."},
    {kWsaMessageSize,
     "A message sent on a datagram socket was larger than the internal message buffer."},
    {kWsaAddressFamily, "An address incompatible with the requested protocol was used."},
    {kWsaAddressInUse, "Only one usage of each socket address is normally permitted."},
    {kWsaAddressNotAvailable, "The requested address is not valid in its context."},
    {kWsaNetworkDown, "A socket operation encountered a dead network."},
    {kWsaNetworkUnreachable, "A socket operation was attempted to an unreachable network."},
    {kWsaConnectionAborted,
     "An established connection was aborted by the software in your host machine."},
    {kWsaConnectionReset, "An existing connection was forcibly closed by the remote host."},
    {kWsaNoBuffers, "No buffer space is available for the socket operation."},
    {kWsaIsConnected, "A connect request was made on an already connected socket."},
    {kWsaNotConnected, "The socket is not connected."},
    {kWsaShutdown, "The socket has been shut down."},
    {kWsaTimedOut,
     "The connection attempt failed because the connected party did not respond in time."},
    {kWsaConnectionRefused,
     "No connection could be made because the target machine actively refused it."},
    {kWsaHostDown, "The remote host is down."},
    {kWsaHostUnreachable, "A socket operation was attempted to an unreachable host."},
    {kWsaHostNotFound, "No such host is known."},
    {kWsaTryAgain, "The name could not be resolved now; try again later."},
    {kWsaNoRecovery, "A non-recoverable error occurred during a name lookup."},
    {kWsaNoData, "The requested name is valid, but no data of the requested type was found."},
};

}  // namespace

int32_t GetLastError() {
    return t_lastError;
}

void SetLastError(int32_t code) {
    t_lastError = code;
}

// Linear search through the table, first match wins. A number absent from it, such as 1, gives an
// empty string.
std::string ErrorMessage(int32_t code) {
    for (const auto& e : kTexts) {
        if (e.code == code) {
            return e.text;
        }
    }
    return {};
}

// Device flavour. Both EINTR and ECANCELED become 995, ETIMEDOUT becomes 1460 and EPIPE becomes
// 109. Any errno not listed becomes 31 rather than passing through.
int32_t ErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return kErrSuccess;
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return kErrFileNotFound;
        case EACCES:
        case EPERM:
            return kErrAccessDenied;
        case EBADF:
            return kErrInvalidHandle;
        case ENOMEM:
            return kErrOutOfMemory;
        case EBUSY:
            return kErrSharingViolation;
        case EINVAL:
            return kErrInvalidParameter;
        case ENOTTY:
        case EOPNOTSUPP:
            return kErrNotSupported;
        case ENAMETOOLONG:
        case ENOTDIR:
            return kErrBadPathName;
        case EPIPE:
            return kErrBrokenPipe;
        case EIO:
            return kErrIoDevice;
        case EINTR:
        case ECANCELED:
            return kErrOperationAborted;
        case ETIMEDOUT:
            return kErrTimeout;
        default:
            return kErrGenFailure;
    }
}

// Socket flavour. Here ETIMEDOUT is 10060, not 1460, which is the value Connect checks to stop
// trying addresses, and EPIPE is 10054. Values not listed fall back to the device mapping, so
// ENOENT gives 2 and an unknown errno gives 31.
int32_t SocketErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return kErrSuccess;
        case EINTR:
            return kWsaInterrupted;
        case EBADF:
            return kWsaBadFd;
        case EACCES:
        case EPERM:
            return kWsaAccessDenied;
        case EINVAL:
            return kWsaInvalidArgument;
        case EMFILE:
        case ENFILE:
            return kWsaTooManySockets;
        case EAGAIN:
            return kWsaWouldBlock;
        case ENOTSOCK:
            return kWsaNotSocket;
        case EMSGSIZE:
            return kWsaMessageSize;
        case EAFNOSUPPORT:
            return kWsaAddressFamily;
        case EADDRINUSE:
            return kWsaAddressInUse;
        case EADDRNOTAVAIL:
            return kWsaAddressNotAvailable;
        case ENETDOWN:
            return kWsaNetworkDown;
        case ENETUNREACH:
            return kWsaNetworkUnreachable;
        case ECONNABORTED:
            return kWsaConnectionAborted;
        case ECONNRESET:
        case EPIPE:
            return kWsaConnectionReset;
        case ENOBUFS:
        case ENOMEM:
            return kWsaNoBuffers;
        case EISCONN:
            return kWsaIsConnected;
        case ENOTCONN:
            return kWsaNotConnected;
        case ESHUTDOWN:
            return kWsaShutdown;
        case ETIMEDOUT:
            return kWsaTimedOut;
        case ECONNREFUSED:
            return kWsaConnectionRefused;
        case EHOSTDOWN:
            return kWsaHostDown;
        case EHOSTUNREACH:
            return kWsaHostUnreachable;
        default:
            return ErrorFromErrno(err);
    }
}

// err is used only for EAI_SYSTEM, where the cause lives in errno. Unknown resolver codes become
// 11003.
int32_t ErrorFromResolver(int eai, int err) {
    switch (eai) {
        case 0:
            return kErrSuccess;
        case EAI_NONAME:
#ifdef EAI_NODATA
        // Not every C library defines EAI_NODATA. Where it exists, it means the same as "no such
        // host".
        case EAI_NODATA:
#endif
            return kWsaHostNotFound;
        case EAI_AGAIN:
            return kWsaTryAgain;
        case EAI_FAIL:
            return kWsaNoRecovery;
        case EAI_FAMILY:
            return kWsaAddressFamily;
        case EAI_MEMORY:
            return kWsaNoBuffers;
        case EAI_SYSTEM:
            return SocketErrorFromErrno(err);
        default:
            return kWsaNoRecovery;
    }
}

// Always uses the device flavour. Socket code maps through SocketErrorFromErrno instead.
int32_t SetLastErrorFromErrno(int err) {
    const int32_t code = ErrorFromErrno(err);
    SetLastError(code);
    return code;
}

// Context "open" with code 5 gives "open ->5\nAccess is denied.\n". An untexted code such as 42
// gives "open ->42\n", and a null context prints as an empty string.
std::string FormatErrorText(const char* context, int32_t code) {
    const std::string message = ErrorMessage(code);
    const char* ctx = context ? context : "";
    // The two forms operators and stored transcripts know, printed as such.
    auto print = [&](char* out, size_t size) {
        return message.empty()
                   ? std::snprintf(out, size, "%s ->%d\n", ctx, code)
                   : std::snprintf(out, size, "%s ->%d\n%s\n", ctx, code, message.c_str());
    };
    // The first snprintf, with a null buffer and size 0, only measures the text. The second writes
    // it with size + 1, because the string keeps room for its terminating null past size().
    std::string text(static_cast<size_t>(print(nullptr, 0)), '\0');
    print(text.data(), text.size() + 1);
    return text;
}

}  // namespace veltro::platform
