// The library's small message error: a text with an I/O error kind.
#pragma once

#include <string>
#include <string_view>

#include "qentutil/src/io.hpp"

namespace qentutil::errs {

struct Error {
    std::string msg;
    io::ErrorKind kind = io::ErrorKind::Other;

    Error(std::string_view m, io::ErrorKind k) : msg(m), kind(k) {}

    // Same kind, the message as its text.
    io::IoError to_io() const { return io::IoError{kind, msg}; }
    operator io::IoError() const { return to_io(); }

    bool operator==(const Error&) const = default;
};

}  // namespace qentutil::errs
