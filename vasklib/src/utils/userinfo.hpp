// The signed-in user's record, trusted only after its signature is checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qentutil/src/io.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/entity.hpp"

namespace vasklib::utils {

namespace userinfo_texts {
inline constexpr std::string_view LOG_TARGET = "vasklib::utils";
inline constexpr std::string_view NO_TOKEN = "no token";
inline constexpr std::string_view NO_STORE = "no store";
inline constexpr std::string_view TOKEN_ERR = "token err:{}";
inline constexpr std::string_view SIGN_ERR = "签名错误";
// Debug line of a mismatch: the expected value is never shown, only the stored one.
inline constexpr std::string_view LOG_SIGN_ERR = "get_userinfo 签名错误:{}!={}";
inline constexpr std::string_view HIDDEN = "***";
}  // namespace userinfo_texts

// md5str of uid + token + times + TOKEN_SIGN_SALT.
std::string userinfo_sign(const entity::LoginTokenInfo& info);

// The checks on a stored "cloud-token" value: absent -> Other "no token";
// unreadable -> Other "token err:{}"; wrong sign -> Other "签名错误".
qentutil::io::Result<entity::LoginTokenInfo> check_userinfo(const std::optional<std::string>& stored);

// The stored "cloud-token" record of the store, checked. The store lock is
// held for the read only; a store that cannot be had is the store's error.
// Changes nothing.
qentutil::io::Result<entity::LoginTokenInfo> get_userinfo(const app::db::StoreAccess& store);

}  // namespace vasklib::utils
