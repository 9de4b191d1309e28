// Whole-file operations under a polled context: SHA-1 of a reader or a file,
// reading a file into a chunk buffer, writing all bytes, and files beside the
// executable.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/fs.hpp"
#include "qentutil/src/bytes.hpp"
#include "qentutil/src/bytes/bytes.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"

namespace vasklib::utils {

namespace files_texts {
inline constexpr std::string_view LOG_TARGET = "vasklib::utils";
inline constexpr std::string_view LOG_CURRENT_PATH = "app_current_path_file: currpth={},dir={},rtpth={}";
inline constexpr std::string_view WRITE_ZERO = "failed to write whole buffer";
}  // namespace files_texts

struct FileTuning {
    std::size_t sha1_block = 5120;             // blocking SHA-1 read size
    std::size_t sha1_async_block = 5242880;    // asynchronous SHA-1 read size (one buffer)
    std::size_t readbuf_chunk = 1024;          // most bytes per read of read_allbuf_async
};

// SHA-1 state (OpenSSL EVP); the digest as 40 lowercase hexadecimal characters.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(const std::uint8_t* data, std::size_t len);
    std::string finish_hex();

private:
    void* ctx_;
};

// Equal SHA-1 values: the same hexadecimal digits, letter case ignored.
bool sha1_equal(std::string_view a, std::string_view b) noexcept;

// Something with `Result<size_t> read(std::span<std::uint8_t>)`; 0 is the end.
template <class R>
concept ByteReader = requires(R& r, std::span<std::uint8_t> buf) {
    { r.read(buf) } -> std::same_as<qentutil::io::Result<std::size_t>>;
};

// Reads a byte slice that the caller keeps alive.
class SliceReader {
public:
    explicit SliceReader(std::span<const std::uint8_t> data) : data_(data) {}
    qentutil::io::Result<std::size_t> read(std::span<std::uint8_t> buf);

private:
    std::span<const std::uint8_t> data_;
};

// Blocking reads of a descriptor that the caller owns.
class FdReader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    qentutil::io::Result<std::size_t> read(std::span<std::uint8_t> buf);

private:
    int fd_;
};

// Blocking SHA-1 of everything the reader yields; the context is asked before
// every read, and its error or a read error is returned unchanged.
template <ByteReader R>
qentutil::io::Result<std::string> get_reader_sha1(const qentutil::Context& ctx, R& reader,
                                                   const FileTuning& tuning = {}) {
    Sha1 sha;
    std::vector<std::uint8_t> buf(tuning.sha1_block);
    for (;;) {
        if (auto e = ctx.done_err(); !e) return std::move(e).error();
        auto n = reader.read(std::span<std::uint8_t>(buf));
        if (!n) return std::move(n).error();
        if (*n == 0) return sha.finish_hex();
        sha.update(buf.data(), *n);
    }
}

// SHA-1 of an open file from its current position, read on the blocking pool
// through one reused buffer.
boost::asio::awaitable<qentutil::io::Result<std::string>> get_reader_sha1_async(
    qentutil::Context ctx, qentutil::asyncs::fs::File& file, FileTuning tuning = {});

// Opens the file (an open error is returned unchanged) and hashes it whole.
boost::asio::awaitable<qentutil::io::Result<std::string>> get_file_sha1_async(
    qentutil::Context ctx, std::filesystem::path path, FileTuning tuning = {});

// Up to n bytes of the file, one chunk per read of at most 1,024 bytes; fewer
// when the file ends first. n = 0 gives an empty buffer without reading.
boost::asio::awaitable<qentutil::io::Result<qentutil::bytes::bytes::ByteBoxBuf>> read_allbuf_async(
    qentutil::Context ctx, qentutil::asyncs::fs::File& file, std::size_t n, FileTuning tuning = {});

// Checks the context once, then writes all of data and flushes; the length of data.
boost::asio::awaitable<qentutil::io::Result<std::size_t>> write_all_async(
    qentutil::Context ctx, qentutil::asyncs::fs::File& file, qentutil::bytes::Bytes data);

// The file name in the folder of the running executable.
std::filesystem::path app_current_path_file(std::string_view name);
// The same for a given executable path: its folder, or "." when it has none.
std::filesystem::path path_file_beside(const std::filesystem::path& exe, std::string_view name);

}  // namespace vasklib::utils
