/*
 * Queues data as shared chunks and hands it back by position, by cutting the front or by copying
 * it out. Chunks enter through push or push_front and leave singly through pull, which keep total_
 * equal to the sum of the chunk sizes; the range checks and the position arithmetic rely on that.
 */
#include "qentutil/src/bytes/bytes.hpp"

#include <cstring>

#include <fmt/format.h>

namespace qentutil::bytes::bytes {

void ByteBoxBuf::push(Bytes chunk) {
    // Dropping empty chunks here and in push_front lets cut_front and read put back a used-up
    // remainder without testing it.
    if (chunk.empty()) return;
    total_ += chunk.size();
    chunks_.push_back(std::move(chunk));
}

void ByteBoxBuf::push_front(Bytes chunk) {
    if (chunk.empty()) return;
    total_ += chunk.size();
    chunks_.push_front(std::move(chunk));
}

void ByteBoxBuf::pushs(std::vector<std::uint8_t> bytes, std::size_t n) {
    if (n != 0 && n <= bytes.size()) bytes.resize(n);
    push(Bytes(std::move(bytes)));
}

void ByteBoxBuf::push_all(const ByteBoxBuf& other) {
    // Copy the list first: other may be this buffer.
    std::deque<Bytes> copy = other.chunks_;
    for (auto& c : copy) push(std::move(c));
}

std::optional<Bytes> ByteBoxBuf::pull() {
    if (chunks_.empty()) return std::nullopt;
    Bytes c = std::move(chunks_.front());
    chunks_.pop_front();
    total_ -= c.size();
    return c;
}

ByteBoxBuf ByteBoxBuf::pull_all() {
    ByteBoxBuf out;
    out.chunks_ = std::move(chunks_);
    out.total_ = total_;
    // A moved-from deque has unspecified contents, so it is cleared explicitly to match the zero
    // total.
    chunks_.clear();
    total_ = 0;
    return out;
}

void ByteBoxBuf::clear() noexcept {
    chunks_.clear();
    total_ = 0;
}

io::Result<std::uint8_t> ByteBoxBuf::get_byte(std::size_t index) const {
    if (index >= total_) return io::IoError::other(errtext::kIdxMoreCount);
    // Each chunk passed over is subtracted: with chunks of 3 and 4 bytes, index 5 becomes offset 2
    // in the second.
    std::size_t at = index;
    for (const auto& c : chunks_) {
        if (at < c.size()) return c[at];
        at -= c.size();
    }
    return io::IoError::other(errtext::kNotFoundIndexByte);
}

io::Result<std::vector<std::uint8_t>> ByteBoxBuf::gets(std::size_t pos, std::size_t n) const {
    if (n == 0) return io::IoError::other(errtext::kLenErr);
    // Comparing n with total_ - pos avoids the overflow that pos + n could have; the first test
    // keeps the subtraction from wrapping.
    if (pos >= total_ || n > total_ - pos) return io::IoError::other(errtext::kPosOutLimit);
    std::vector<std::uint8_t> out;
    out.reserve(n);
    std::size_t skip = pos;
    for (const auto& c : chunks_) {
        if (out.size() == n) break;
        if (skip >= c.size()) {
            skip -= c.size();
            continue;
        }
        // gets(2, 3) on chunks of 3 and 4 bytes takes 1 byte from the first and 2 from the second.
        std::size_t take = std::min(c.size() - skip, n - out.size());
        out.insert(out.end(), c.data() + skip, c.data() + skip + take);
        skip = 0;
    }
    if (out.size() != n) {
        return io::IoError::other(fmt::format(errtext::kGetLenErr, out.size(), n, chunks_.size()));
    }
    return out;
}

Bytes ByteBoxBuf::to_bytes() const {
    if (chunks_.size() == 1) return chunks_.front();
    std::vector<std::uint8_t> all;
    all.reserve(total_);
    for (const auto& c : chunks_) all.insert(all.end(), c.begin(), c.end());
    return Bytes(std::move(all));
}

io::Result<ByteBoxBuf> ByteBoxBuf::cut_front(std::size_t n) {
    // Checked before anything is pulled, so a refused cut leaves the buffer as it was.
    if (n > total_) return io::IoError::other(errtext::kCutFrontPosOutLimit);
    ByteBoxBuf out;
    std::size_t remaining = n;
    while (remaining > 0) {
        auto c = pull();
        if (!c) break;
        Bytes first = c->split_to(remaining);
        remaining -= first.size();
        out.push(std::move(first));
        // Cutting 5 bytes from chunks of 3 and 4 takes the first whole and 2 bytes of the second,
        // whose other 2 bytes return to the front.
        push_front(std::move(*c));
    }
    return out;
}

std::size_t ByteBoxBuf::write(std::span<const std::uint8_t> data) {
    push(Bytes::copy_from(data));
    return data.size();
}

// An empty space also yields 0 while the data stays queued, so 0 alone does not prove that the
// buffer is empty.
std::size_t ByteBoxBuf::read(std::span<std::uint8_t> space) {
    auto c = pull();
    if (!c) return 0;
    Bytes first = c->split_to(space.size());
    if (!first.empty()) std::memcpy(space.data(), first.data(), first.size());
    push_front(std::move(*c));
    return first.size();
}

}  // namespace qentutil::bytes::bytes
