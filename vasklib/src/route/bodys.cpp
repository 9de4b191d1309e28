/*
 * Reads a request body as one JSON object and fetches typed values from it, turning a missing key
 * and a wrong type into two different error texts.
 */
#include "vasklib/src/route/bodys.hpp"

namespace vasklib::route::bodys {

using qentutil::io::IoError;
using qentutil::io::Result;

Result<Object> object(const Web2Context& ctx) { return ctx.req_json<Object>(); }

namespace {

Result<const nlohmann::json*> find(const Object& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return IoError::other(std::string(texts::PARAM_ERR));
    // Points into obj, so it holds only while that map entry lives; callers copy the value out. A
    // key holding JSON null counts as present and then fails the type check.
    return &it->second;
}

}  // namespace

Result<std::string> str(const Object& obj, std::string_view key) {
    auto v = find(obj, key);
    if (!v) return std::move(v).error();
    if (!(*v)->is_string()) return IoError::other(std::string(texts::URI_PARAM_ERR));
    return (*v)->get<std::string>();
}

Result<bool> boolean(const Object& obj, std::string_view key) {
    auto v = find(obj, key);
    if (!v) return std::move(v).error();
    if (!(*v)->is_boolean()) return IoError::other(std::string(texts::URI_PARAM_ERR));
    return (*v)->get<bool>();
}

}  // namespace vasklib::route::bodys
