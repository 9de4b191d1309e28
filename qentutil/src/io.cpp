/*
 * Turns error kinds and errno values into text, and errno values into kinds. from_errno serves
 * failed system calls: it takes the kind from kind_from_errno and builds the message from the
 * system's text. debug_string and the stream operator both put the name from kind_name beside the
 * message.
 */
#include "qentutil/src/io.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qentutil::io {

std::string_view kind_name(ErrorKind kind) noexcept {
    // The switch has no default, so a compiler that checks enum switches can point out a kind
    // without a name; the return below serves values outside the enumerators.
    switch (kind) {
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::PermissionDenied: return "PermissionDenied";
        case ErrorKind::ConnectionRefused: return "ConnectionRefused";
        case ErrorKind::ConnectionReset: return "ConnectionReset";
        case ErrorKind::ConnectionAborted: return "ConnectionAborted";
        case ErrorKind::NotConnected: return "NotConnected";
        case ErrorKind::AddrInUse: return "AddrInUse";
        case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
        case ErrorKind::BrokenPipe: return "BrokenPipe";
        case ErrorKind::AlreadyExists: return "AlreadyExists";
        case ErrorKind::WouldBlock: return "WouldBlock";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::InvalidData: return "InvalidData";
        case ErrorKind::TimedOut: return "TimedOut";
        case ErrorKind::WriteZero: return "WriteZero";
        case ErrorKind::Interrupted: return "Interrupted";
        case ErrorKind::Unsupported: return "Unsupported";
        case ErrorKind::UnexpectedEof: return "UnexpectedEof";
        case ErrorKind::OutOfMemory: return "OutOfMemory";
        case ErrorKind::Other: return "Other";
    }
    return "Other";
}

std::string IoError::debug_string() const {
    // Doubled braces print as single ones. msg goes in as it is, so quotes inside it are not
    // escaped.
    return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(kind), msg);
}

std::ostream& operator<<(std::ostream& os, const IoError& e) {
    return os << kind_name(e.kind) << ": " << e.msg;
}

ErrorKind kind_from_errno(int err) noexcept {
    switch (err) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case ECONNABORTED: return ErrorKind::ConnectionAborted;
        case ENOTCONN: return ErrorKind::NotConnected;
        case EADDRINUSE: return ErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
        case EPIPE: return ErrorKind::BrokenPipe;
        case EEXIST: return ErrorKind::AlreadyExists;
        // EWOULDBLOCK has the same value on Linux, where a second case label for it would not
        // compile.
        case EAGAIN: return ErrorKind::WouldBlock;
        case EINVAL: return ErrorKind::InvalidInput;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EINTR: return ErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return ErrorKind::Unsupported;
        case ENOMEM: return ErrorKind::OutOfMemory;
        default: return ErrorKind::Other;
    }
}

IoError from_errno(int err, std::string_view context) {
    // Copied at once, as a later strerror call may overwrite the text.
    std::string m = std::strerror(err);
    m += fmt::format(" (os error {})", err);
    // On Linux, ENOENT with the context "a.log" gives "a.log: No such file or directory (os error
    // 2)".
    if (!context.empty()) m = fmt::format("{}: {}", context, m);
    return {kind_from_errno(err), std::move(m)};
}

}  // namespace qentutil::io
