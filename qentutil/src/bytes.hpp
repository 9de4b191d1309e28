// Immutable byte slice with shared storage, and the cuts that take bytes off
// its front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qentutil/src/io.hpp"

namespace qentutil::bytes {

// Copying a Bytes shares its storage; splitting one yields two slices over
// the same storage. The bytes themselves are never changed through a Bytes.
class Bytes {
public:
    Bytes() noexcept = default;
    // Takes the vector over without copying its bytes.
    explicit Bytes(std::vector<std::uint8_t> v);

    static Bytes copy_from(const void* data, std::size_t len);
    static Bytes copy_from(std::string_view s) { return copy_from(s.data(), s.size()); }
    static Bytes copy_from(std::span<const std::uint8_t> s) { return copy_from(s.data(), s.size()); }

    const std::uint8_t* data() const noexcept { return ptr_; }
    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    std::uint8_t operator[](std::size_t i) const noexcept { return ptr_[i]; }
    const std::uint8_t* begin() const noexcept { return ptr_; }
    const std::uint8_t* end() const noexcept { return ptr_ + len_; }

    std::span<const std::uint8_t> span() const noexcept { return {ptr_, len_}; }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(ptr_), len_}; }
    std::string to_string() const { return std::string(view()); }
    std::vector<std::uint8_t> to_vec() const { return {ptr_, ptr_ + len_}; }

    // Shared sub-slice [begin, end); both bounds are clamped to the length.
    Bytes slice(std::size_t begin, std::size_t end) const noexcept;
    // Takes the first n bytes (at most the length) off the front and returns them.
    Bytes split_to(std::size_t n) noexcept;
    // Keeps the first n bytes (at most the length) and returns the rest.
    Bytes split_off(std::size_t n) noexcept;
    void clear() noexcept { *this = Bytes(); }

    // True when both slices look into the same storage block.
    bool shares_storage_with(const Bytes& o) const noexcept {
        return store_ != nullptr && store_ == o.store_;
    }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> store_;
    const std::uint8_t* ptr_ = nullptr;
    std::size_t len_ = 0;
};

// The first n bytes, taken off the front; fewer than n bytes → InvalidData
// without a message, the slice unchanged.
io::Result<Bytes> cuts(Bytes& b, std::size_t n);
// The first min(n, length) bytes, taken off the front; never fails.
Bytes split_tos(Bytes& b, std::size_t n) noexcept;

}  // namespace qentutil::bytes
