/*
 * Converts between UTF-8 and wide text one code point at a time, and splits strings on a
 * separator. The std::string and std::wstring forms forward to the pointer forms with an explicit
 * length. One invalid unit discards the whole result, so callers cannot tell bad input from empty
 * input.
 */
#include "host/utils.hpp"

#include <cstring>
#include <cwchar>
#include <string_view>

#include "qentutil/src/utf8.hpp"

namespace cliCore {

std::wstring Utils::utf82WChar(const char* s, unsigned len) {
    if (s == nullptr) return {};
    const std::string_view in(s, len == 0 ? std::strlen(s) : len);
    std::wstring out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp = 0;
        const std::size_t n = qentutil::utf8::decode(in, i, &cp);
        // A decoded length of 0 marks a malformed sequence; going on would also never advance i.
        if (n == 0) return {};
        out.push_back(static_cast<wchar_t>(cp));
        i += n;
    }
    return out;
}

std::string Utils::wchar2Utf8(const wchar_t* s, unsigned len) {
    if (s == nullptr) return {};
    const std::size_t n = len == 0 ? std::wcslen(s) : len;
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto cp = static_cast<std::uint32_t>(s[i]);
        // Surrogates and values above 0x10FFFF have no UTF-8 form. A negative wchar_t turns into a
        // huge unsigned value here and is refused too.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // For U+20AC: 0xE0 | 2 gives E2, 0x80 | 2 gives 82, and 0x80 | 0x2C gives AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::wstring Utils::utf82WChars(const std::string& s) {
    // The explicit size keeps embedded NULs; a size of 0 would be read as "up to the NUL", so
    // empty text is answered here.
    return s.empty() ? std::wstring() : utf82WChar(s.data(), static_cast<unsigned>(s.size()));
}

std::string Utils::wchar2Utf8s(const std::wstring& s) {
    return s.empty() ? std::string() : wchar2Utf8(s.data(), static_cast<unsigned>(s.size()));
}

std::vector<std::string> strSplit(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(sep, start);
        if (end == std::string::npos) end = s.size();
        if (end > start) out.emplace_back(s.substr(start, end - start));
        // At the end of the text start becomes size + 1, which ends the loop. "a,,b," gives "a"
        // and "b".
        start = end + 1;
    }
    return out;
}

}  // namespace cliCore
