// Routes over host utilities: the clipboard text.
#pragma once

#include <string_view>
#include <vector>

#include "qentutil/src/io.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/route/table.hpp"

namespace vasklib::route::utils {

namespace texts {
inline constexpr std::string_view KEY_CLIPBOARD_TXT = "GET-/utils/clipboard-txt";
}  // namespace texts

qentutil::io::Result<void> handle_get_clipboard_txt(Web2Context ctx);

const std::vector<table::RouteRow>& rows();

}  // namespace vasklib::route::utils
