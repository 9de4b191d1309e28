// The host's log front end: every line goes to the core's logger
// (levels: info 0, error 1, debug 2, warn 3).
#pragma once

#include <cstdarg>
#include <cstdint>

class Log {
public:
    // The numbers are passed to vaskc_log unchanged, so they must match the core's levels.
    enum Level : std::uint32_t { kInfo = 0, kError = 1, kDebug = 2, kWarn = 3 };

    // The attribute lets the compiler check arguments against the format. The wide versions have
    // no such check, so their callers must match types by hand.
    static void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void infow(const wchar_t* fmt, ...);
    static void errorw(const wchar_t* fmt, ...);
    static void debugw(const wchar_t* fmt, ...);
    static void warnw(const wchar_t* fmt, ...);

    // Takes an explicit length, so the bytes need no terminator; null or a length below 1 is
    // ignored.
    static void pushs(std::uint32_t level, const char* bytes, int len);
    static void pushfmt(std::uint32_t level, const char* fmt, va_list args);
    static void pushfmtw(std::uint32_t level, const wchar_t* fmt, va_list args);
};
