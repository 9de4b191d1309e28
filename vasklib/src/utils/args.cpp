/*
 * Turns a launch's arguments into messages for the web page or a quit request for the main window.
 * send_args_fun expects the layout process_args yields, with the first real argument at index 1.
 * It tries that argument as a URL and posts the query values it knows; when that route reports an
 * error, the whole list goes out as JSON text instead. Page messages pass through post_payload,
 * which wraps them in a byte box.
 */
#include "vasklib/src/utils/args.hpp"

#include <fstream>
#include <iterator>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vasklib/src/logs.hpp"
#include "vasklib/src/utilc.hpp"
#include "vasklib/src/utils/boxptr.hpp"
#include "qentutil/src/utf8.hpp"
#include "vasklib/src/utils/utf8.hpp"

namespace vasklib::utils {

namespace t = args_texts;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

// Builds an object of two text members, so a raw launch becomes {"code":"1","datas":"[...]"}, with
// the argument array as a string inside the string member.
Result<void> post_payload(std::string_view code, std::string_view key, const std::string& value) {
    std::map<std::string, std::string> payload{{std::string(t::KEY_CODE), std::string(code)},
                                               {std::string(key), value}};
    auto box = fmtjson2boxptr(payload);
    if (!box) return std::move(box).error();
    // post_web2msg frees the box itself when the post fails.
    return utilc::post_web2msg(QENT_WEB2MSG_APP_ARGS, *box);
}

// An empty query, or one with neither known key, counts as success with nothing posted, so the raw
// fallback in send_args_fun stays out. With both keys present two messages go out, "datas" first.
Result<void> send_url_args(const std::string& url) {
    auto pairs = send_url_parse(url);
    if (!pairs) return std::move(pairs).error();
    if (pairs->empty()) return {};
    if (auto it = pairs->find(std::string(t::KEY_DATAS)); it != pairs->end()) {
        auto r = post_payload(QENT_ARGS_DATAS, t::KEY_DATAS, it->second);
        if (!r) return r;
    }
    if (auto it = pairs->find(std::string(t::KEY_DOWNURL)); it != pairs->end()) {
        logs::target(t::LOG_TARGET)->debug(fmt::runtime(t::LOG_DOWNURL), it->second);
        // The query key "downurl" reaches the page under the name "url".
        auto r = post_payload(QENT_ARGS_DOWNURL, t::KEY_URL, it->second);
        if (!r) return r;
    }
    return {};
}

}  // namespace

Result<std::unordered_map<std::string, std::string>> send_url_parse(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return IoError::other(std::string(t::URL_PARSE_ERR));
    if (!u->has_query()) return IoError::other(std::string(t::QUERY_NIL));
    std::unordered_map<std::string, std::string> out;
    // Boost.URL 1.81 walks an empty query's parameters on into the fragment
    // ("x?#datas=1"): an empty query has none.
    if (u->encoded_query().empty()) return out;
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    for (auto p : u->params(opt)) {
        if (p.key.empty() && !p.has_value) continue;  // "a&&b": nothing between the separators
        out[qentutil::utf8::lossy(p.key)] = qentutil::utf8::lossy(p.value);
    }
    return out;
}

std::vector<std::string> process_args() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    while (pos < all.size()) {
        auto end = all.find('\0', pos);
        // The last argument may lack its NUL; it then runs to the end of the text. An empty
        // argument between two NULs is kept as an empty string, so later indexes don't shift.
        if (end == std::string::npos) end = all.size();
        args.push_back(qentutil::utf8::lossy(std::string_view(all).substr(pos, end - pos)));
        pos = end + 1;
    }
    return args;
}

Result<void> send_args_fun(const std::vector<std::string>& args) {
    if (args.size() < 2) return {};
    if (args[1] == t::UNINSTALL_WORD) return utilc::wnd_sendmsg_main(1, QENT_WM_APP_QUIT, 0, 0);

    auto sent = send_url_args(args[1]);
    if (sent) return sent;
    // A failed post lands here as well as a failed parse, so the raw message can follow a "datas"
    // message that already went out.
    logs::target(t::LOG_TARGET)->debug(fmt::runtime(t::LOG_URL_PARSE_ERR), sent.error().msg);

    std::string raw;
    try {
        raw = nlohmann::json(args).dump();
    } catch (const nlohmann::json::exception&) {
        return IoError::other(std::string(t::ARGS_JSON_ERR));
    }
    return post_payload(QENT_ARGS_RAW, t::KEY_DATAS, raw);
}

}  // namespace vasklib::utils
