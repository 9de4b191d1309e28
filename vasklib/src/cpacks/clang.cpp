/*
 * Implements the C interface to byte boxes, buffers, string maps and timers. Callers hold opaque
 * handles: a make function gives one out, the other calls borrow it, and the matching free
 * function ends it. Pointers are checked first and reported as VASKC_ERR_NULL, then work that may
 * throw runs inside guarded, so that no exception crosses into C. Data passed in is copied, while
 * the get functions return views into memory the handle still owns.
 */
#include "vasklib/src/cpacks/clang.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qentutil/src/timer.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/utils/boxptr.hpp"
#include "vasklib/src/utils/utf8.hpp"

namespace vasklib::cpacks::clang {

// For misuse that cannot be reported to the caller. The text is flushed first because abort need
// not flush streams.
void fatal(const char* where, const char* what) noexcept {
    std::fprintf(stderr, "%s: %s\n", where, what);
    std::fflush(stderr);
    std::abort();
}

// Writes to standard error before trying the log, so the message survives a logger that fails. The
// catch-all is needed because an exception leaving a noexcept function would end the process.
void report_failure(const char* where, const char* what) noexcept {
    std::fprintf(stderr, "%s failed: %s\n", where, what);
    std::fflush(stderr);
    try {
        vasklib::logs::target(kLogTarget)->error(fmt::runtime(texts::EXPORT_FAILED), where, what);
    } catch (...) {
        // Standard error has it.
    }
}

namespace {

using qentutil::bytes::Bytes;
using vasklib::utils::BoxOwner;
using vasklib::utils::BufOwner;

// First length that is refused: 0x7fffffff bytes still pass, 0x80000000 do not.
constexpr std::uint32_t kMaxBoxLen = 0x80000000u;

}  // namespace

}  // namespace vasklib::cpacks::clang

using namespace vasklib::cpacks::clang;
namespace vu = vasklib::utils;

extern "C" {

// ---- byte boxes and buffers -------------------------------------------------

bytebox vaskc_make_bytebox(uint32_t len) noexcept {
    // Zero gives a null handle, whereas a length out of range ends the process.
    if (len == 0) return nullptr;
    if (len >= kMaxBoxLen) fatal("vaskc_make_bytebox", "length out of range");
    return guarded("vaskc_make_bytebox", bytebox{},
                   [&] { return vu::box2boxptr(Bytes(std::vector<std::uint8_t>(len, 0))); });
}

bytebox vaskc_make_byteboxs(const uint8_t* ptr, uint32_t len) noexcept {
    if (ptr == nullptr || len == 0) return nullptr;
    return guarded("vaskc_make_byteboxs", bytebox{}, [&] { return vu::bytes2boxptr(ptr, len); });
}

// The pointer in out is good only while the box lives, so the caller must finish with it before
// vaskc_free_bytebox.
uint8_t vaskc_get_bytebox(bytebox box, VaskBytes* out) noexcept {
    if (!given(box, out)) return VASKC_ERR_NULL;
    // The view borrows from the box; no reference is taken beyond the call.
    const Bytes& b = vu::box_value(box)->bytes;
    out->ptr = b.data();
    out->len = static_cast<uint32_t>(b.size());
    return VASKC_OK;
}

uint8_t vaskc_free_bytebox(bytebox box) noexcept { return vu::boxptr_free(box); }

bytebuf vaskc_make_bytebuf(void) noexcept {
    return guarded("vaskc_make_bytebuf", bytebuf{}, [] { return vu::new_boxbufptr(); });
}

uint8_t vaskc_free_bytebuf(bytebuf buf) noexcept { return vu::boxptr_free(buf); }

uint8_t vaskc_push_bytebuf(bytebuf buf, bytebox box, uint32_t n) noexcept {
    if (!given(buf, box)) return VASKC_ERR_NULL;
    return guarded("vaskc_push_bytebuf", std::uint8_t{VASKC_ERR_FAIL}, [&]() -> uint8_t {
        auto b = vu::boxptr_from(box);
        auto bf = vu::boxptr_from(buf);
        // n is cut to the size of the box: 64 asked from a box of 10 bytes pushes 10. If nothing
        // remains, the buffer is left alone and VASKC_ERR_EMPTY comes back.
        std::size_t k = std::min<std::size_t>(n, (*b)->bytes.size());
        if (k == 0) return VASKC_ERR_EMPTY;
        (*bf)->buf.push(Bytes::copy_from((*b)->bytes.data(), k));
        return VASKC_OK;
    });
}

// ptr must have len readable bytes. They are copied, so the caller may reuse its memory right
// after the call. Unlike vaskc_push_bytebuf, a length of 0 is not refused.
uint8_t vaskc_pushs_bytebuf(bytebuf buf, const uint8_t* ptr, uint32_t len) noexcept {
    if (!given(buf, ptr)) return VASKC_ERR_NULL;
    return guarded("vaskc_pushs_bytebuf", std::uint8_t{VASKC_ERR_FAIL}, [&]() -> uint8_t {
        auto bf = vu::boxptr_from(buf);
        (*bf)->buf.push(Bytes::copy_from(ptr, len));
        return VASKC_OK;
    });
}

// ---- string-to-bytes maps -----------------------------------------------------

hashmaps vaskc_make_hashmaps(void) noexcept {
    return guarded("vaskc_make_hashmaps", hashmaps{},
                   [] { return maps_handle(std::move(HashMapsOwner::make()).into_raw()); });
}

// Drops the reference that into_raw handed to the caller, so it must be called once per handle and
// the handle not used again.
uint8_t vaskc_free_hashmaps(hashmaps map) noexcept {
    if (map == nullptr) return VASKC_ERR_NULL;
    HashMapsOwner::drop_raw(maps_value(map));
    return VASKC_OK;
}

uint8_t vaskc_hashmaps_set(hashmaps map, const char* key, const uint8_t* ptr, uint32_t len) noexcept {
    if (!given(map, key)) return VASKC_ERR_NULL;
    // The key must end in a zero byte, since its length is found by scanning for one.
    std::string_view k(key);
    if (!vu::is_utf8(k)) return VASKC_ERR_UTF8;
    return guarded("vaskc_hashmaps_set", std::uint8_t{VASKC_ERR_FAIL}, [&]() -> uint8_t {
        auto m = HashMapsOwner::from_raws(maps_value(map));
        // Null or empty data removes the key, so an empty value cannot be stored this way.
        if (ptr == nullptr || len == 0) {
            (*m)->remove(std::string(k));
        } else {
            (*m)->set(std::string(k), Bytes::copy_from(ptr, len));
        }
        return VASKC_OK;
    });
}

uint8_t vaskc_hashmaps_get(hashmaps map, const char* key, VaskBytes* out) noexcept {
    if (!given(map, key, out)) return VASKC_ERR_NULL;
    std::string_view k(key);
    if (!vu::is_utf8(k)) return VASKC_ERR_UTF8;
    return guarded("vaskc_hashmaps_get", std::uint8_t{VASKC_ERR_FAIL}, [&]() -> uint8_t {
        auto m = HashMapsOwner::from_raws(maps_value(map));
        const Bytes* v = (*m)->get(std::string(k));
        // An absent key answers 1 and leaves out untouched. A found value is lent, not copied: the
        // view must not be used after that key is set again or removed, or the map is freed.
        if (v == nullptr) return 1;
        out->ptr = v->data();
        out->len = static_cast<uint32_t>(v->size());
        return VASKC_OK;
    });
}

uint8_t vaskc_hashmaps_jsons(hashmaps map, bytebox* out) noexcept {
    if (!given(map, out)) return VASKC_ERR_NULL;
    return guarded("vaskc_hashmaps_jsons", std::uint8_t{VASKC_ERR_FAIL}, [&]() -> uint8_t {
        auto m = HashMapsOwner::from_raws(maps_value(map));
        nlohmann::json obj = nlohmann::json::object();
        for (const auto& [k, v] : (*m)->entries()) {
            // Values that are not UTF-8 are left out, because dump would throw on them and lose
            // the whole text. The JSON can therefore have fewer keys than the map; an empty map
            // gives "{}".
            if (vu::is_utf8(v.view())) obj[k] = v.to_string();
        }
        std::string text;
        try {
            text = obj.dump();
        } catch (const nlohmann::json::exception&) {
            // out is written only after dump succeeds, so it keeps its former value here. On
            // success the new box belongs to the caller.
            return VASKC_ERR_UTF8;
        }
        *out = vu::bytes2boxptr(text.data(), text.size());
        return VASKC_OK;
    });
}

// ---- timers ---------------------------------------------------------------------

vasktimer vaskc_make_timer(uint64_t ms) noexcept {
    if (ms == 0) return nullptr;
    return guarded("vaskc_make_timer", vasktimer{}, [&] {
        // Split into whole seconds and a rest: 1500 ms become 1 s plus 500000000 ns.
        auto period = std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000);
        qentutil::timer::Timer t(std::chrono::duration_cast<qentutil::timer::Duration>(period));
        // The local timer drops its own reference on return. The clone's reference goes out as the
        // handle and lasts until vaskc_free_timer.
        return timer_handle(t.arc().clone().into_raw());
    });
}

uint8_t vaskc_free_timer(vasktimer timer) noexcept {
    if (timer == nullptr) return VASKC_ERR_NULL;
    TimerArc::drop_raw(timer_value(timer));
    return VASKC_OK;
}

uint8_t vaskc_timer_reinit(vasktimer timer) noexcept {
    if (timer == nullptr) return VASKC_ERR_NULL;
    timer_of(timer).reinit();
    return VASKC_OK;
}

uint8_t vaskc_timer_reset(vasktimer timer) noexcept {
    if (timer == nullptr) return VASKC_ERR_NULL;
    timer_of(timer).reset();
    return VASKC_OK;
}

uint8_t vaskc_timer_tick(vasktimer timer) noexcept {
    if (timer == nullptr) return VASKC_ERR_NULL;
    return timer_of(timer).tick() ? 1 : 0;
}

// Gives 1 or 0 for a real timer; a null handle gets VASKC_ERR_NULL in the same byte, so callers
// should rule out null beforehand.
uint8_t vaskc_timer_tmout(vasktimer timer) noexcept {
    if (timer == nullptr) return VASKC_ERR_NULL;
    return timer_of(timer).tmout() ? 1 : 0;
}

void vask_test(void) noexcept {
    guarded("vask_test", [] {
        std::fputs(kVaskTestText, stdout);
        // Flushed at once, so the text does not wait in a buffer when standard output is a pipe or
        // a file.
        std::fflush(stdout);
    });
}

}  // extern "C"
