#include "vasklib/src/utils/userinfo.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "buildcfg.hpp"
#include "vasklib/src/logs.hpp"

namespace vasklib::utils {

namespace t = userinfo_texts;
using qentutil::io::IoError;

namespace {

std::string md5_hex(std::string_view s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static constexpr char hx[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(hx[d[i] >> 4]);
        out.push_back(hx[d[i] & 15]);
    }
    return out;
}

}  // namespace

std::string userinfo_sign(const entity::LoginTokenInfo& info) {
    std::string plain;
    plain.reserve(info.uid.size() + info.token.size() + info.times.size() + 32);
    plain += info.uid;
    plain += info.token;
    plain += info.times;
    plain += buildcfg::TOKEN_SIGN_SALT;
    return md5_hex(plain);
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

}  // namespace vasklib::utils
