// Byte buffer held as a list of shared chunks with a running total, so data
// that arrives in pieces is appended without copying whole buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "qentutil/src/bytes.hpp"
#include "qentutil/src/io.hpp"

namespace qentutil::bytes::bytes {

// Error texts of the buffer's reads and cuts.
namespace errtext {
inline constexpr const char* kIdxMoreCount = "idx err:more count";
inline constexpr const char* kNotFoundIndexByte = "not found index byte";
inline constexpr const char* kLenErr = "len err";
inline constexpr const char* kPosOutLimit = "pos out limit";
inline constexpr const char* kGetLenErr = "get len err:{}/{},list:{}";
inline constexpr const char* kCutFrontPosOutLimit = "cut_front pos out limit";
}  // namespace errtext

// No lock: one party changes a buffer at a time. No chunk is ever empty.
class ByteBoxBuf {
public:
    ByteBoxBuf() = default;

    std::size_t total() const noexcept { return total_; }
    std::size_t chunk_count() const noexcept { return chunks_.size(); }
    const std::deque<Bytes>& chunks() const noexcept { return chunks_; }
    bool empty() const noexcept { return total_ == 0; }

    void push(Bytes chunk);
    void push_front(Bytes chunk);
    // n in 1..=len cuts the vector to its first n bytes; 0 or beyond keeps it whole.
    void pushs(std::vector<std::uint8_t> bytes, std::size_t n);
    // Shared copies of all of other's chunks, in order; other is unchanged.
    void push_all(const ByteBoxBuf& other);

    std::optional<Bytes> pull();
    ByteBoxBuf pull_all();
    void clear() noexcept;

    io::Result<std::uint8_t> get_byte(std::size_t index) const;
    io::Result<std::vector<std::uint8_t>> gets(std::size_t pos, std::size_t n) const;
    // All bytes contiguous; a single chunk is returned shared, not copied.
    Bytes to_bytes() const;
    io::Result<ByteBoxBuf> cut_front(std::size_t n);

    // Byte sink: appends a copy of data as one chunk; reports all of it written.
    std::size_t write(std::span<const std::uint8_t> data);
    // Byte source: copies from the front chunk only; 0 when there are no chunks.
    std::size_t read(std::span<std::uint8_t> space);

private:
    std::size_t total_ = 0;
    std::deque<Bytes> chunks_;
};

}  // namespace qentutil::bytes::bytes
