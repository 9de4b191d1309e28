// The rules for small request bodies: one JSON object looked up key by key.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qentutil/src/io.hpp"
#include "vasklib/src/route.hpp"

namespace vasklib::route::bodys {

namespace texts {
inline constexpr std::string_view BODYS_NIL = "bodys nil";
inline constexpr std::string_view PARAM_ERR = "param err";
inline constexpr std::string_view URI_PARAM_ERR = "uri param err";
}  // namespace texts

using Object = std::map<std::string, nlohmann::json>;

// No or empty body: "bodys nil"; not a JSON object: the JSON reader's message.
qentutil::io::Result<Object> object(const Web2Context& ctx);

// An absent key: "param err"; a value of another JSON type: "uri param err".
qentutil::io::Result<std::string> str(const Object& obj, std::string_view key);
qentutil::io::Result<bool> boolean(const Object& obj, std::string_view key);

}  // namespace vasklib::route::bodys
