/*
 * Finds and creates the data folder and makes the identifiers and tokens that tie an installation
 * to its requests. The folder comes from the environment. A device token is the installation
 * record plus random text and an MD5 digest, written as JSON and then encoded by base64.
 */
#include "vasklib/src/app/utils.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "buildcfg.hpp"
#include "qentutil/src/utils.hpp"

namespace vasklib::app::utils {

namespace fs = std::filesystem;

std::string data_root() {
    std::string appdata = qentutil::utils::envs("APPDATA", "");
    if (!appdata.empty()) return appdata;
    std::string xdg = qentutil::utils::envs("XDG_DATA_HOME", "");
    if (!xdg.empty()) return xdg;
    std::string home = qentutil::utils::envs("HOME", "");
    // With all three variables empty this is the relative path .local/share, resolved against the
    // working directory.
    return (fs::path(home) / ".local" / "share").string();
}

std::string data_path() { return (fs::path(data_root()) / DATA_DIR_NAME).string(); }

bool ensure_data_folder(const std::string& path) {
    std::error_code ec;
    if (fs::exists(path, ec) && !ec) return true;
    ec.clear();
    fs::create_directories(path, ec);
    if (ec) return false;
    // Only the data folder itself is ours to restrict; its parents are the user's.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    return !ec;
}

std::string new_xid() {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
    unsigned char raw[12];
    const auto secs = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The time goes first, high byte first, and the alphabet ascends in ASCII, so identifiers sort
    // by the second they were made in.
    raw[0] = static_cast<unsigned char>(secs >> 24);
    raw[1] = static_cast<unsigned char>(secs >> 16);
    raw[2] = static_cast<unsigned char>(secs >> 8);
    raw[3] = static_cast<unsigned char>(secs);
    if (RAND_bytes(raw + 4, 8) != 1) std::abort();  // no secure randomness: nothing sound to do
    // 96 bits, 5 bits per character, most significant first: 20 characters.
    std::string out;
    out.reserve(20);
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char b : raw) {
        buffer = (buffer << 8) | b;
        bits += 8;
        // Takes the top five waiting bits each time. A first byte of 0x68 (01101000) gives 01101,
        // which is 13 or "d", and leaves three bits for the next round. At most 12 bits wait at
        // once, so older bits shifted out of buffer do not matter.
        while (bits >= 5) {
            out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31u]);
            bits -= 5;
        }
    }
    // Nineteen characters use 95 of the 96 bits. The last bit is moved up by four, so the final
    // character is either "0" or "g".
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31u]);
    return out;
}

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (!bytes.empty()) {
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
    }
    return out;
}

qentutil::io::Result<std::string> dev_tokens(const entity::AppInfo& info) {
    const std::string random = qentutil::utils::random(20);
    // The digest covers id, times, random and salt in exactly this order; another order gives
    // another sign.
    const std::string sign =
        qentutil::utils::md5str(info.id + info.times + random + buildcfg::TOKEN_SIGN_SALT);
    std::string json;
    try {
        nlohmann::json m = {{"id", info.id}, {"times", info.times}, {"random", random}, {"sign", sign}};
        // dump throws when id or times is not valid UTF-8, which becomes the error below.
        json = m.dump();
    } catch (const nlohmann::json::exception&) {
        return qentutil::io::IoError::other(std::string(texts::MAP_JSON_ERR));
    }
    return base64(json);
}

}  // namespace vasklib::app::utils
