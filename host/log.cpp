/*
 * Formats host log lines and hands them to the core as a level, bytes and a length. Narrow text
 * goes straight to pushs, while wide text is first converted to UTF-8. A null format or an empty
 * result logs nothing.
 */
#include "host/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "host/utils.hpp"
#include "vaskc.h"

void Log::pushs(std::uint32_t level, const char* bytes, int len) {
    if (bytes == nullptr || len <= 0) return;
    vaskc_log(level, reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::uint32_t>(len));
}

void Log::pushfmt(std::uint32_t level, const char* fmt, va_list args) {
    if (fmt == nullptr) return;
    char* text = nullptr;
    const int n = vasprintf(&text, fmt, args);
    if (n > 0 && text != nullptr) pushs(level, text, n);
    std::free(text);
}

void Log::pushfmtw(std::uint32_t level, const wchar_t* fmt, va_list args) {
    if (fmt == nullptr) return;
    // vswprintf cannot measure: grow until the text fits.
    std::vector<wchar_t> buf(256);
    for (;;) {
        va_list copy;
        // Each attempt consumes its argument list, so every round formats from a fresh copy.
        va_copy(copy, args);
        const int n = std::vswprintf(buf.data(), buf.size(), fmt, copy);
        va_end(copy);
        if (n >= 0) {
            if (n < 1) return;
            const std::string utf8 = cliCore::Utils::wchar2Utf8(buf.data(), static_cast<unsigned>(n));
            if (!utf8.empty()) pushs(level, utf8.data(), static_cast<int>(utf8.size()));
            return;
        }
        // The buffer grows 256, 1024, 4096 and so on up to 1048576 characters. A line that still
        // fails at that size is dropped, which also stops the loop for text that can never be
        // converted.
        if (buf.size() >= (1u << 20)) return;
        buf.resize(buf.size() * 4);
    }
}

// Generates a narrow and a wide member per level. va_start has to run inside the variadic function
// itself, so each member repeats it.
#define VASK_LOG_MEMBER(name, wide, level)          \
    void Log::name(const char* fmt, ...) {          \
        va_list ap;                                 \
        va_start(ap, fmt);                          \
        pushfmt(level, fmt, ap);                    \
        va_end(ap);                                 \
    }                                               \
    void Log::wide(const wchar_t* fmt, ...) {       \
        va_list ap;                                 \
        va_start(ap, fmt);                          \
        pushfmtw(level, fmt, ap);                   \
        va_end(ap);                                 \
    }

VASK_LOG_MEMBER(info, infow, kInfo)
VASK_LOG_MEMBER(error, errorw, kError)
VASK_LOG_MEMBER(debug, debugw, kDebug)
VASK_LOG_MEMBER(warn, warnw, kWarn)
