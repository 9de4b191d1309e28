// I/O-style error values and the result type used across the core.
#pragma once

#include <cassert>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qentutil::io {

// A new kind also needs its name in kind_name, and a case in kind_from_errno if an errno value
// stands for it.
enum class ErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

// The kind's name as it is printed in diagnostics ("TimedOut", "NotFound", ...).
std::string_view kind_name(ErrorKind kind) noexcept;

struct IoError {
    ErrorKind kind = ErrorKind::Other;
    std::string msg;

    IoError() = default;
    IoError(ErrorKind k, std::string m) : kind(k), msg(std::move(m)) {}

    static IoError other(std::string m) { return {ErrorKind::Other, std::move(m)}; }

    // Display form: the message alone.
    const std::string& to_string() const noexcept { return msg; }
    // Debug form: Custom { kind: TimedOut, error: "msg" }
    std::string debug_string() const;

    // Compares the message as well, so two errors of one kind with different texts are unequal.
    bool operator==(const IoError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const IoError& e);

// Map an errno value onto the nearest kind.
ErrorKind kind_from_errno(int err) noexcept;
IoError from_errno(int err, std::string_view context = {});

// Result<T>: a value or an IoError. Result<void>: success or an IoError.
template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    // These constructors are implicit so that a function can return a plain value or an IoError.
    // The index, not the type, picks the alternative.
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(IoError e) : v_(std::in_place_index<1>, std::move(e)) {}
    // Builds T from another type, such as a string from a literal. The conditions leave T, IoError
    // and Result to their own constructors; without the last one, copying a non-const Result could
    // land here when T can be built from one.
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, IoError> &&
                 !std::is_same_v<std::decay_t<U>, Result<T>>)
    Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Callers test ok() first. With NDEBUG the assert is gone, and std::get throws
    // std::bad_variant_access on an error result.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const IoError& error() const& { assert(!ok()); return std::get<1>(v_); }
    IoError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // Copies the held value, so T must be copyable; the Result keeps its own.
    T value_or(T other) const& { return ok() ? value() : std::move(other); }

private:
    // Index 0 is the value and index 1 the error; ok() relies on this order.
    std::variant<T, IoError> v_;
};

// A variant cannot hold void, so success is stored as the absence of an error, and "return {};"
// means success.
template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    Result() = default;
    Result(IoError e) : e_(std::move(e)) {}

    bool ok() const noexcept { return !e_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { assert(ok()); }
    // Valid only after ok() has returned false: with NDEBUG, reading the empty optional is
    // undefined behaviour.
    const IoError& error() const& { assert(!ok()); return *e_; }
    IoError&& error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<IoError> e_;
};

using VoidResult = Result<void>;

inline Result<void> ok() { return {}; }

}  // namespace qentutil::io
