// Reference-counted shared value whose raw form is the address of the value.
//
// The counts sit in a header directly in front of the value, so the owning
// block can be found again from the value's address alone. That address is
// what crosses the C boundary as an opaque handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "qentutil/src/io.hpp"

namespace qentutil::contianer {

// Error text of the adopting operations given a null address.
inline constexpr const char* kPtrIsNull = "ptr is null";

namespace detail {

struct ArcHeader {
    std::atomic<std::size_t> strong;
    std::atomic<std::size_t> weak;
};

template <class T>
struct ArcLayout {
    static constexpr std::size_t align =
        alignof(T) > alignof(ArcHeader) ? alignof(T) : alignof(ArcHeader);
    // Offset of the value from the block start: header size rounded up to the
    // value's alignment.
    static constexpr std::size_t value_offset =
        (sizeof(ArcHeader) + alignof(T) - 1) / alignof(T) * alignof(T);
    static constexpr std::size_t size = value_offset + sizeof(T);
};

}  // namespace detail

// No locking: a value used by several threads carries its own locks or
// atomics. The counts are atomic, so owners may be taken and dropped anywhere.
template <class T>
class ArcMut {
public:
    // A block with strong count 1 holding a value built from args.
    template <class... Args>
    static ArcMut make(Args&&... args) {
        using L = detail::ArcLayout<T>;
        void* mem = ::operator new(L::size, std::align_val_t(L::align));
        auto* hdr = ::new (mem) detail::ArcHeader{{1}, {1}};
        T* value;
        try {
            value = ::new (static_cast<char*>(mem) + L::value_offset) T(std::forward<Args>(args)...);
        } catch (...) {
            hdr->~ArcHeader();
            ::operator delete(mem, std::align_val_t(L::align));
            throw;
        }
        return ArcMut(value);
    }

    ArcMut(const ArcMut& o) noexcept : p_(o.p_) {
        if (p_ != nullptr) header(p_)->strong.fetch_add(1, std::memory_order_relaxed);
    }
    ArcMut(ArcMut&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ArcMut& operator=(const ArcMut& o) noexcept {
        ArcMut tmp(o);
        std::swap(p_, tmp.p_);
        return *this;
    }
    ArcMut& operator=(ArcMut&& o) noexcept {
        ArcMut tmp(std::move(o));
        std::swap(p_, tmp.p_);
        return *this;
    }
    ~ArcMut() { release(p_); }

    ArcMut clone() const noexcept { return ArcMut(*this); }

    T& operator*() const noexcept { return *p_; }
    T* operator->() const noexcept { return p_; }
    T* get() const noexcept { return p_; }

    // The value's address; the count is not changed.
    T* raw() const noexcept { return p_; }

    // Gives up this owner's reference as a raw address (count unchanged);
    // the matching from_raw adopts it back.
    T* into_raw() && noexcept { return std::exchange(p_, nullptr); }

    // Adopts the reference that the raw address carries.
    static io::Result<ArcMut> from_raw(T* p) {
        if (p == nullptr) return io::IoError::other(kPtrIsNull);
        return ArcMut(p);
    }

    // A new owner of the block behind the address (strong count + 1).
    static io::Result<ArcMut> from_raws(T* p) {
        if (p == nullptr) return io::IoError::other(kPtrIsNull);
        header(p)->strong.fetch_add(1, std::memory_order_relaxed);
        return ArcMut(p);
    }

    // Releases one reference carried by a raw address (no-op for null).
    static void drop_raw(T* p) noexcept { release(p); }

    std::size_t strong_count() const noexcept { return header(p_)->strong.load(std::memory_order_acquire); }

    bool ptr_eq(const ArcMut& o) const noexcept { return p_ == o.p_; }

private:
    explicit ArcMut(T* p) noexcept : p_(p) {}

    static detail::ArcHeader* header(T* p) noexcept {
        return reinterpret_cast<detail::ArcHeader*>(reinterpret_cast<char*>(p) -
                                                    detail::ArcLayout<T>::value_offset);
    }

    static void release(T* p) noexcept {
        if (p == nullptr) return;
        auto* hdr = header(p);
        if (hdr->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        p->~T();
        hdr->~ArcHeader();
        ::operator delete(static_cast<void*>(hdr), std::align_val_t(detail::ArcLayout<T>::align));
    }

    T* p_;
};

}  // namespace qentutil::contianer
