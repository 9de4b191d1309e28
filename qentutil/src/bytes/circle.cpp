/*
 * Keeps a byte ring in which start_ is the next byte to read and end_ the next to write; equal
 * indexes mean an empty ring. Data moves in two steps: a borrow hands out one unbroken region
 * without moving an index, and the matching ok call commits the bytes used. write and read are
 * built on these pairs and may move fewer bytes than asked.
 */
#include "qentutil/src/bytes/circle.hpp"

#include <algorithm>
#include <string>

namespace qentutil::bytes::circle {
namespace {

using io::ErrorKind;
using io::IoError;

IoError err(ErrorKind k, std::string_view m) { return IoError{k, std::string(m)}; }
IoError ctx_err() { return err(ErrorKind::Other, texts::ctx_end); }

}  // namespace

CircleBuf::CircleBuf(const Context& parent, std::size_t size)
    : ctx_(Context::background(parent)), data_(size, 0), size_(size) {}

void CircleBuf::close() { ctx_.stop(); }

bool CircleBuf::closed() const { return ctx_.done(); }

std::size_t CircleBuf::len() const noexcept {
    // With size 8, start_ 6 and end_ 2 the data wraps: 8 - 6 + 2 = 4 bytes.
    return end_ >= start_ ? end_ - start_ : size_ - start_ + end_;
}

std::size_t CircleBuf::free_count() const noexcept {
    // Without the test for 0, size_ - 1 would wrap around to a huge count.
    return size_ == 0 ? 0 : size_ - 1 - len();
}

io::Result<void> CircleBuf::put_byte(std::uint8_t b) {
    if (ctx_.done()) return ctx_err();
    std::size_t next = end_ + 1;
    if (next >= size_) next = 0;
    // A ring of size 0 has no storage to write into.
    if (size_ == 0 || next == start_) return err(ErrorKind::OutOfMemory, texts::no_buf);
    data_[end_] = b;
    end_ = next;
    return {};
}

io::Result<std::uint8_t> CircleBuf::pop_byte() {
    if (ctx_.done()) return ctx_err();
    if (start_ == end_) return err(ErrorKind::InvalidData, texts::no_buf);
    std::uint8_t b = data_[start_];
    start_ = start_ + 1 == size_ ? 0 : start_ + 1;
    return b;
}

io::Result<std::uint8_t> CircleBuf::get_byte(std::size_t index) const {
    // This test also keeps a ring of size 0 away from the modulo below, since its len() is 0.
    if (index >= len()) return err(ErrorKind::Other, texts::out_of_data);
    return data_[(start_ + index) % size_];
}

io::Result<std::span<std::uint8_t>> CircleBuf::borrow_write_buf(std::size_t n) {
    if (ctx_.done()) return ctx_err();
    // len() stays below size_ in a ring with storage, so this stops just the ring of size 0.
    if (len() == size_) return err(ErrorKind::InvalidData, texts::no_buf1);
    std::span<std::uint8_t> all(data_);
    if (end_ < start_) {
        // end_ must not catch up with start_, or the full ring would look empty: with start_ 5 and
        // end_ 2, n = 2 fits and n = 3 is refused.
        if (end_ + n >= start_) return err(ErrorKind::InvalidData, texts::no_buf2);
        return all.subspan(end_, n);
    }
    if (end_ + n < size_) return all.subspan(end_, n);
    // Filling the tail would bring end_ back to 0, where it must not meet start_.
    if (start_ == 0) return err(ErrorKind::InvalidData, texts::no_buf3);
    // The tail may be shorter than n: with size 8, start_ 3, end_ 6 and n = 4 it has 2 bytes, and
    // the rest needs another call.
    return all.subspan(end_);
}

io::Result<void> CircleBuf::borrow_write_ok(std::size_t n) {
    if (n == 0) return {};
    if (ctx_.done()) return ctx_err();
    if (free_count() < n) return err(ErrorKind::Other, texts::out_of_data);
    if (end_ + n > size_) return err(ErrorKind::Other, texts::out_of_buf);
    end_ = end_ + n == size_ ? 0 : end_ + n;
    return {};
}

io::Result<std::span<const std::uint8_t>> CircleBuf::borrow_read_buf(std::size_t n) const {
    if (ctx_.done()) return ctx_err();
    if (start_ == end_) return err(ErrorKind::InvalidData, texts::no_buf);
    std::size_t limit = start_ < end_ ? end_ : size_;
    std::size_t stop = std::min(start_ + n, limit);
    return std::span<const std::uint8_t>(data_).subspan(start_, stop - start_);
}

io::Result<void> CircleBuf::borrow_read_ok(std::size_t n) {
    if (n == 0) return {};
    if (ctx_.done()) return ctx_err();
    if (start_ == end_ || len() < n) return err(ErrorKind::Other, texts::out_of_data);
    if (start_ + n > size_) return err(ErrorKind::Other, texts::out_of_buf);
    start_ = start_ + n == size_ ? 0 : start_ + n;
    return {};
}

io::Result<std::size_t> CircleBuf::write(std::span<const std::uint8_t> data) {
    auto region = borrow_write_buf(data.size());
    if (!region) return std::move(region).error();
    std::size_t n = std::min(region->size(), data.size());
    std::copy_n(data.begin(), n, region->begin());
    if (auto r = borrow_write_ok(n); !r) return std::move(r).error();
    return n;
}

io::Result<std::size_t> CircleBuf::read(std::span<std::uint8_t> space) {
    auto region = borrow_read_buf(space.size());
    if (!region) return std::move(region).error();
    std::size_t n = region->size();
    std::copy_n(region->begin(), n, space.begin());
    if (auto r = borrow_read_ok(n); !r) return std::move(r).error();
    return n;
}

}  // namespace qentutil::bytes::circle
