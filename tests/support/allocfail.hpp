// Makes one chosen allocation of the calling thread throw std::bad_alloc, to
// walk the failure paths of code that allocates. It replaces the global
// operator new and delete: include it in exactly one source file of a test
// program, and only there. Allocations inside the fake host's callbacks never
// fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace fakehost {
bool in_callback() noexcept;
}

namespace allocfail {

inline thread_local long countdown = 0;  // 0: off; n: the n-th allocation from now fails
inline thread_local bool fired = false;

// The n-th allocation of this thread from now on fails (n >= 1).
inline void arm(long n) noexcept {
    countdown = n;
    fired = false;
}
// Off again; true when the armed allocation did fail.
inline bool disarm() noexcept {
    countdown = 0;
    return fired;
}

inline void* take(std::size_t n) {
    // The host's own allocations are not the core's to survive.
    if (countdown > 0 && !fakehost::in_callback() && --countdown == 0) {
        fired = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

inline void* take_aligned(std::size_t n, std::align_val_t a) {
    if (countdown > 0 && !fakehost::in_callback() && --countdown == 0) {
        fired = true;
        throw std::bad_alloc();
    }
    const std::size_t align = std::max(static_cast<std::size_t>(a), sizeof(void*));
    void* p = nullptr;
    if (::posix_memalign(&p, align, n == 0 ? 1 : n) == 0) return p;
    throw std::bad_alloc();
}

}  // namespace allocfail

void* operator new(std::size_t n) { return allocfail::take(n); }
void* operator new[](std::size_t n) { return allocfail::take(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocfail::take(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocfail::take(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new(std::size_t n, std::align_val_t a) { return allocfail::take_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocfail::take_aligned(n, a); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
