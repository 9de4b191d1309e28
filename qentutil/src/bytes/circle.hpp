// Fixed-size byte ring with zero-copy access to its free and filled regions.
// One owner at a time; closing it (or ending the parent context) ends every
// operation that moves data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"

namespace qentutil::bytes::circle {

namespace texts {
inline constexpr std::string_view ctx_end = "ctx is end";
inline constexpr std::string_view no_buf = "not has available buf";
inline constexpr std::string_view no_buf1 = "not has available buf1";
inline constexpr std::string_view no_buf2 = "not has available buf2";
inline constexpr std::string_view no_buf3 = "not has available buf3";
inline constexpr std::string_view out_of_data = "out of data buf";
inline constexpr std::string_view out_of_buf = "out of buf,please check";
}  // namespace texts

class CircleBuf {
public:
    CircleBuf(const Context& parent, std::size_t size);

    void close();
    bool closed() const;

    io::Result<void> put_byte(std::uint8_t b);
    io::Result<std::uint8_t> pop_byte();
    // The byte `index` places after the read position; works on a closed ring too.
    io::Result<std::uint8_t> get_byte(std::size_t index) const;

    // Regions never wrap; a caller that needs more calls the pair again.
    io::Result<std::span<std::uint8_t>> borrow_write_buf(std::size_t n);
    io::Result<void> borrow_write_ok(std::size_t n);
    io::Result<std::span<const std::uint8_t>> borrow_read_buf(std::size_t n) const;
    io::Result<void> borrow_read_ok(std::size_t n);

    // Byte sink / source over the borrow pairs.
    io::Result<std::size_t> write(std::span<const std::uint8_t> data);
    io::Result<std::size_t> read(std::span<std::uint8_t> space);

    std::size_t len() const noexcept;  // filled count
    std::size_t size() const noexcept { return size_; }

private:
    // Room a commit may take: one position always stays free, so a full ring
    // never looks empty.
    std::size_t free_count() const noexcept;

    Context ctx_;
    std::vector<std::uint8_t> data_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t size_;
};

}  // namespace qentutil::bytes::circle
