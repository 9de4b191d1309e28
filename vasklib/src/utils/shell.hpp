// The one way the core asks the host to open a file or an address with the
// user's default handler.
#pragma once

#include <string_view>

#include "qentutil/src/io.hpp"

namespace vasklib::utils::shell {

namespace texts {
inline constexpr std::string_view VERB_OPEN = "open";
inline constexpr std::string_view EXEC_FAILED = "执行失败";
inline constexpr std::string_view NUL_IN_TEXT = "nul byte found in provided data";
}  // namespace texts

// Calls qentcpp_exec_shell_file with no parameters and no folder. A verb or
// target holding a NUL is refused before the host sees it (it would cut the
// text short); a negative host result is Other "执行失败".
qentutil::io::Result<void> exec_shell(std::string_view verb, std::string_view target);

}  // namespace vasklib::utils::shell
