/*
 * Passes a verb and a target to the host's shell call and turns its result code into a Result.
 */
#include "vasklib/src/utils/shell.hpp"

#include <string>

#include "vaskc.h"

namespace vasklib::utils::shell {

using qentutil::io::IoError;
using qentutil::io::Result;

Result<void> exec_shell(std::string_view verb, std::string_view target) {
    if (verb.find('\0') != std::string_view::npos || target.find('\0') != std::string_view::npos)
        return IoError::other(std::string(texts::NUL_IN_TEXT));
    // A string_view need not end in a NUL, so the host gets terminated copies.
    const std::string v(verb);
    const std::string t(target);
    if (qentcpp_exec_shell_file(v.c_str(), t.c_str(), nullptr, nullptr) < 0)
        return IoError::other(std::string(texts::EXEC_FAILED));
    return {};
}

}  // namespace vasklib::utils::shell
