/*
 * Represents a slice as a pointer and length into a shared constant vector, so slicing and
 * splitting copy no bytes. Even a tiny slice keeps the whole block alive.
 */
#include "qentutil/src/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace qentutil::bytes {

Bytes::Bytes(std::vector<std::uint8_t> v) {
    // An empty vector gets no storage block, so the slice keeps its null pointer and shares
    // storage with nothing.
    if (v.empty()) return;
    auto store = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
    ptr_ = store->data();
    len_ = store->size();
    store_ = std::move(store);
}

Bytes Bytes::copy_from(const void* data, std::size_t len) {
    if (len == 0) return {};
    const auto* p = static_cast<const std::uint8_t*>(data);
    return Bytes(std::vector<std::uint8_t>(p, p + len));
}

Bytes Bytes::slice(std::size_t begin, std::size_t end) const noexcept {
    // The end is clamped first, then begin to it, so a reversed range such as slice(5, 3) comes
    // out empty.
    end = std::min(end, len_);
    begin = std::min(begin, end);
    Bytes out;
    if (begin == end) return out;
    out.store_ = store_;
    out.ptr_ = ptr_ + begin;
    out.len_ = end - begin;
    return out;
}

Bytes Bytes::split_to(std::size_t n) noexcept {
    n = std::min(n, len_);
    // The head must be taken before *this is overwritten with the rest.
    Bytes head = slice(0, n);
    *this = slice(n, len_);
    return head;
}

Bytes Bytes::split_off(std::size_t n) noexcept {
    n = std::min(n, len_);
    Bytes tail = slice(n, len_);
    *this = slice(0, n);
    return tail;
}

io::Result<Bytes> cuts(Bytes& b, std::size_t n) {
    if (b.size() < n) return io::IoError(io::ErrorKind::InvalidData, "");
    return b.split_to(n);
}

Bytes split_tos(Bytes& b, std::size_t n) noexcept { return b.split_to(n); }

}  // namespace qentutil::bytes
