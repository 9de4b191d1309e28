/*
 * Forwards map calls to the core and adds forms that work with text and std::string. sets goes
 * through set, gets through get and jsons through json, and the core's status code is passed back.
 * The string forms copy the bytes out and leave the caller's string untouched on failure.
 */
#include "host/vaskwrap.hpp"

#include <cstring>

std::uint8_t VaskHashMaps::set(const char* key, const std::uint8_t* bytes, std::uint32_t len) {
    return vaskc_hashmaps_set(map_, key, bytes, len);
}

std::uint8_t VaskHashMaps::sets(const char* key, const char* text, std::uint32_t len) {
    if (text == nullptr) return VASKC_ERR_NULL;
    // The NUL is not counted, so it is not stored with the value.
    if (len == 0) len = static_cast<std::uint32_t>(std::strlen(text));
    return set(key, reinterpret_cast<const std::uint8_t*>(text), len);
}

std::uint8_t VaskHashMaps::get(const char* key, VaskBytes* out) { return vaskc_hashmaps_get(map_, key, out); }

std::uint8_t VaskHashMaps::gets(const char* key, std::string& out) {
    VaskBytes v{};
    const std::uint8_t rc = get(key, &v);
    if (rc != VASKC_OK) return rc;
    out.assign(reinterpret_cast<const char*>(v.ptr), v.len);
    return rc;
}

std::uint8_t VaskHashMaps::json(bytebox* out) { return vaskc_hashmaps_jsons(map_, out); }

std::uint8_t VaskHashMaps::jsons(std::string& out) {
    bytebox box = nullptr;
    const std::uint8_t rc = json(&box);
    if (rc != VASKC_OK) return rc;
    VaskBytes v{};
    // The box belongs to this method from here on and is freed on both paths; the bytes are copied
    // before that, since v only points at them.
    if (vaskc_get_bytebox(box, &v) != VASKC_OK) {
        vaskc_free_bytebox(box);
        return VASKC_ERR_JSON;
    }
    out.assign(reinterpret_cast<const char*>(v.ptr), v.len);
    vaskc_free_bytebox(box);
    return VASKC_OK;
}
