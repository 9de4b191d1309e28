/*
 * Loads the stored login record and returns it only if its signature matches one computed again
 * from its fields. get_userinfo fetches the text and check_userinfo parses and compares it.
 */
#include "vasklib/src/utils/userinfo.hpp"

#include <fmt/format.h>

#include "buildcfg.hpp"
#include "qentutil/src/utils.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/logs.hpp"

namespace vasklib::utils {

namespace t = userinfo_texts;
using qentutil::io::IoError;

std::string userinfo_sign(const entity::LoginTokenInfo& info) {
    std::string plain;
    plain.reserve(info.uid.size() + info.token.size() + info.times.size() + 32);
    // The fields are joined without separators, so their order is part of the signature: uid "7",
    // token "ab" and times "10" give "7ab10" before the salt. Changing it makes records signed the
    // old way fail.
    plain += info.uid;
    plain += info.token;
    plain += info.times;
    plain += buildcfg::TOKEN_SIGN_SALT;
    return qentutil::utils::md5str(plain);
}

qentutil::io::Result<entity::LoginTokenInfo> check_userinfo(const std::optional<std::string>& stored) {
    if (!stored) return IoError::other(std::string(t::NO_TOKEN));
    auto info = entity::deserialize<entity::LoginTokenInfo>(*stored);
    if (!info) return IoError::other(fmt::format(fmt::runtime(t::TOKEN_ERR), info.error().msg));
    if (userinfo_sign(*info) != info->sign) {
        logs::target(t::LOG_TARGET)->debug(fmt::runtime(t::LOG_SIGN_ERR), t::HIDDEN, info->sign);
        return IoError::other(std::string(t::SIGN_ERR));
    }
    return info;
}

qentutil::io::Result<entity::LoginTokenInfo> get_userinfo(const app::db::StoreAccess& access) {
    if (!access) return IoError::other(std::string(t::NO_STORE));
    std::optional<std::string> stored;
    {
        // The inner block releases the store before parsing and hashing begin; only the copied
        // text leaves it.
        auto store = access();
        if (!store) return std::move(store).error();
        stored = (*store)->gets(app::db::keys::CLOUD_TOKEN);
    }
    return check_userinfo(stored);
}

}  // namespace vasklib::utils
