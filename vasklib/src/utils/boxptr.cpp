/*
 * Makes and releases the byte handles that cross the host boundary and counts the values behind
 * them. Making a handle detaches its reference from the owner with into_raw; boxptr_free, or an
 * owner from boxptr_owner, takes that reference back. The two counters follow constructors and
 * destructors of the values, not references, so a box with several owners counts once.
 */
#include "vasklib/src/utils/boxptr.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vasklib::utils {

namespace {
std::atomic<std::ptrdiff_t> g_live_boxes{0};
std::atomic<std::ptrdiff_t> g_live_bufs{0};

// fetch_sub returns the value before the subtraction: 1 means the last live value went away
// normally, while 0 means nothing was left to release and the process aborts.
void count_down(std::atomic<std::ptrdiff_t>& c, const char* what) noexcept {
    if (c.fetch_sub(1, std::memory_order_acq_rel) <= 0) {
        // More releases than makes: a handle was freed twice.
        std::fprintf(stderr, "%s released more often than made\n", what);
        std::abort();
    }
}
}  // namespace

BoxBytes::BoxBytes(Bytes b) noexcept : bytes(std::move(b)) {
    g_live_boxes.fetch_add(1, std::memory_order_relaxed);
}
BoxBytes::~BoxBytes() { count_down(g_live_boxes, "bytebox"); }

// Not noexcept: the chunk list allocates.
BoxBuf::BoxBuf() { g_live_bufs.fetch_add(1, std::memory_order_relaxed); }
BoxBuf::~BoxBuf() { count_down(g_live_bufs, "bytebuf"); }

// into_raw leaves the temporary owner without its reference, so its destructor doesn't free the
// box the handle points to.
bytebox box2boxptr(Bytes bytes) { return box_handle(std::move(BoxOwner::make(std::move(bytes))).into_raw()); }

bytebox bytes2boxptr(const void* data, std::size_t len) { return box2boxptr(Bytes::copy_from(data, len)); }

std::uint8_t boxptr_free(bytebox box) noexcept {
    if (box == nullptr) return VASKC_ERR_NULL;
    BoxOwner::drop_raw(box_value(box));
    return VASKC_OK;
}

std::uint8_t boxptr_free(bytebuf buf) noexcept {
    if (buf == nullptr) return VASKC_ERR_NULL;
    BufOwner::drop_raw(buf_value(buf));
    return VASKC_OK;
}

qentutil::io::Result<BoxOwner> boxptr_owner(bytebox box) { return BoxOwner::from_raw(box_value(box)); }
qentutil::io::Result<BufOwner> boxptr_owner(bytebuf buf) { return BufOwner::from_raw(buf_value(buf)); }
qentutil::io::Result<BoxOwner> boxptr_from(bytebox box) { return BoxOwner::from_raws(box_value(box)); }
qentutil::io::Result<BufOwner> boxptr_from(bytebuf buf) { return BufOwner::from_raws(buf_value(buf)); }

bytebuf new_boxbufptr() { return buf_handle(std::move(BufOwner::make()).into_raw()); }

std::size_t live_bytebox_count() noexcept {
    auto n = g_live_boxes.load(std::memory_order_acquire);
    // Clamped because a negative count cast to size_t would turn into a huge number.
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}
std::size_t live_bytebuf_count() noexcept {
    auto n = g_live_bufs.load(std::memory_order_acquire);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace vasklib::utils
