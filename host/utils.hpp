// Text conversions and splitting used across the host. Wide strings hold
// one code point per wchar_t here; narrow strings are UTF-8.
#pragma once

#include <string>
#include <vector>

namespace cliCore {

class Utils {
public:
    // len 0: up to the NUL. NULL, empty or invalid input gives an empty string.
    static std::wstring utf82WChar(const char* s, unsigned len);
    static std::string wchar2Utf8(const wchar_t* s, unsigned len);
    static std::wstring utf82WChars(const std::string& s);
    static std::string wchar2Utf8s(const std::wstring& s);
    static int win32_create_link(const wchar_t*, const wchar_t*, const wchar_t*) { return 0; }
};

// The non-empty pieces between the separators, in order.
std::vector<std::string> strSplit(const std::string& s, char sep);

}  // namespace cliCore
