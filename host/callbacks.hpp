// The host side of the C boundary: the qentcpp_* callbacks (defined in
// callbacks.cpp with C linkage) and what the rest of the host needs of them.
#pragma once

#include <cstdint>
#include <string>

#include "host/plat/plat.hpp"

namespace host::callbacks {

inline constexpr const char* kShareMemName = "vorlixApplication";
inline constexpr std::size_t kShareMemSize = 2048;
inline constexpr std::uint32_t kBodyPiece = 5120;

struct Tuning {
    std::string shm_name = kShareMemName;  // tests use a name of their own
};
Tuning& tuning();

// A window given to the core (with a request) travels as its id, so a late
// call from the core never reaches a freed window object.
inline void* window_token(plat::HWND hwnd) noexcept { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(hwnd)); }
inline plat::HWND window_of(void* token) noexcept { return static_cast<plat::HWND>(reinterpret_cast<std::uintptr_t>(token)); }

// What a web window answers to a local-service call.
class LocalServ {
public:
    virtual std::int32_t HandleLocalServ(std::uint32_t code, std::int64_t wparam, const void* param) = 0;

protected:
    ~LocalServ() = default;
};

// The drop hook of the window layer: frees the byte box of a posted message
// that no window will handle.
void drop_posted(const plat::Msg& msg);

// Whether a posted message of this number carries a byte box in lParam.
bool carries_box(std::uint32_t msg) noexcept;

}  // namespace host::callbacks
