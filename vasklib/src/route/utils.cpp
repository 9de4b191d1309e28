/*
 * Answers with the host clipboard's text as a 200 string; a null or non-UTF-8 clipboard comes back
 * as an error, with no response written here.
 */
#include "vasklib/src/route/utils.hpp"

#include "vasklib/src/utilc.hpp"

namespace vasklib::route::utils {

qentutil::io::Result<void> handle_get_clipboard_txt(Web2Context ctx) {
    auto text = vasklib::utilc::get_clipboard_str();
    if (!text) return std::move(text).error();
    ctx.res_string(200, *text);
    return {};
}

const std::vector<table::RouteRow>& rows() {
    static const std::vector<table::RouteRow> r = {{texts::KEY_CLIPBOARD_TXT, &handle_get_clipboard_txt}};
    return r;
}

}  // namespace vasklib::route::utils
