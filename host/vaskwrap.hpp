// Owners of core handles: a rate gate (timer) and a text-to-bytes map.
#pragma once

#include <cstdint>
#include <string>

#include "vaskc.h"

// Owns one core timer from construction to destruction.
class VaskTimer {
public:
    explicit VaskTimer(std::uint64_t period_ms) : timer_(vaskc_make_timer(period_ms)) {}
    ~VaskTimer() { vaskc_free_timer(timer_); }
    // A copy would hold the same handle and free it a second time.
    VaskTimer(const VaskTimer&) = delete;
    VaskTimer& operator=(const VaskTimer&) = delete;

    std::uint8_t reinit() { return vaskc_timer_reinit(timer_); }
    std::uint8_t reset() { return vaskc_timer_reset(timer_); }
    // Only the code 1 counts as true, so an error code from the core reads as "not yet".
    bool tick() { return vaskc_timer_tick(timer_) == 1; }
    bool tmout() { return vaskc_timer_tmout(timer_) == 1; }

private:
    vasktimer timer_;
};

// Owns one core map and frees it on destruction; copying is barred for the same reason as with
// VaskTimer.
class VaskHashMaps {
public:
    VaskHashMaps() : map_(vaskc_make_hashmaps()) {}
    // Takes over a handle made elsewhere: the caller must not free it afterwards.
    explicit VaskHashMaps(hashmaps adopt) : map_(adopt) {}
    ~VaskHashMaps() { vaskc_free_hashmaps(map_); }
    VaskHashMaps(const VaskHashMaps&) = delete;
    VaskHashMaps& operator=(const VaskHashMaps&) = delete;

    std::uint8_t set(const char* key, const std::uint8_t* bytes, std::uint32_t len);
    // len 0: the text up to its NUL.
    std::uint8_t sets(const char* key, const char* text, std::uint32_t len);
    std::uint8_t get(const char* key, VaskBytes* out);
    std::uint8_t gets(const char* key, std::string& out);
    std::uint8_t json(bytebox* out);
    std::uint8_t jsons(std::string& out);

private:
    hashmaps map_;
};
