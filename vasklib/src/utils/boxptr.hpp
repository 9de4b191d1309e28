// Byte handles of the host boundary: the byte box (an immutable slice) and
// the byte buffer (a chunk buffer), each the address of a value inside an
// ArcMut block.
//
// Ownership: every handle that crosses the boundary carries one reference and
// its receiver gives it up exactly once. A box the core posts to the host is
// freed by the host; when the post fails, the sender still owns it and frees
// it with boxptr_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "qentutil/src/bytes.hpp"
#include "qentutil/src/bytes/bytes.hpp"
#include "qentutil/src/contianer.hpp"
#include "qentutil/src/io.hpp"
#include "vaskc.h"

namespace vasklib::utils {

using qentutil::bytes::Bytes;
using qentutil::bytes::bytes::ByteBoxBuf;

// The value behind a bytebox handle. Its life is counted so tests can see
// leaked and doubly freed boxes.
class BoxBytes {
public:
    explicit BoxBytes(Bytes b) noexcept;
    ~BoxBytes();
    BoxBytes(const BoxBytes&) = delete;
    BoxBytes& operator=(const BoxBytes&) = delete;

    Bytes bytes;
};

// The value behind a bytebuf handle, counted like a box.
class BoxBuf {
public:
    BoxBuf();
    ~BoxBuf();
    BoxBuf(const BoxBuf&) = delete;
    BoxBuf& operator=(const BoxBuf&) = delete;

    ByteBoxBuf buf;
};

using BoxOwner = qentutil::contianer::ArcMut<BoxBytes>;
using BufOwner = qentutil::contianer::ArcMut<BoxBuf>;

inline BoxBytes* box_value(bytebox b) noexcept { return reinterpret_cast<BoxBytes*>(b); }
inline bytebox box_handle(BoxBytes* v) noexcept { return reinterpret_cast<bytebox>(v); }
inline BoxBuf* buf_value(bytebuf b) noexcept { return reinterpret_cast<BoxBuf*>(b); }
inline bytebuf buf_handle(BoxBuf* v) noexcept { return reinterpret_cast<bytebuf>(v); }

// A new box over the slice; the handle carries the single reference. Never NULL.
bytebox box2boxptr(Bytes bytes);
// box2boxptr of a copy; a length of 0 gives a valid handle of an empty box.
bytebox bytes2boxptr(const void* data, std::size_t len);

// NULL → 255; otherwise releases one reference and returns 0.
std::uint8_t boxptr_free(bytebox box) noexcept;
std::uint8_t boxptr_free(bytebuf buf) noexcept;

// Adopts the handle's reference (count unchanged); NULL → Other "ptr is null".
qentutil::io::Result<BoxOwner> boxptr_owner(bytebox box);
qentutil::io::Result<BufOwner> boxptr_owner(bytebuf buf);
// A new owner (count + 1); NULL → Other "ptr is null".
qentutil::io::Result<BoxOwner> boxptr_from(bytebox box);
qentutil::io::Result<BufOwner> boxptr_from(bytebuf buf);

// A new empty buffer whose handle carries the single reference. Never NULL.
bytebuf new_boxbufptr();

// Compact JSON text of a serialisable value in a new box. A value that cannot
// be written (text that is not UTF-8) gives Other with the writer's message.
template <class T>
qentutil::io::Result<bytebox> fmtjson2boxptr(const T& value) {
    std::string text;
    try {
        text = nlohmann::json(value).dump();
    } catch (const nlohmann::json::exception& e) {
        return qentutil::io::IoError::other(e.what());
    }
    return bytes2boxptr(text.data(), text.size());
}

// Boxes and buffers alive right now.
std::size_t live_bytebox_count() noexcept;
std::size_t live_bytebuf_count() noexcept;

}  // namespace vasklib::utils
