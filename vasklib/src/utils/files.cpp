/*
 * Hashes, reads and writes files in blocks, asking the context between blocks so that a cancelled
 * task stops early. The coroutines hand descriptor work to the file object as jobs, and whatever
 * such a job touches is captured by value or shared pointer so it outlives a dropped coroutine.
 * The readers share one convention: a read of 0 bytes is the end of the data. Two path helpers
 * place a file name beside the executable.
 */
#include "vasklib/src/utils/files.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vasklib/src/entity/jsonrec.hpp"
#include "qentutil/src/utils.hpp"
#include "vasklib/src/logs.hpp"

namespace vasklib::utils {

namespace t = files_texts;
namespace asio = boost::asio;
namespace fs = qentutil::asyncs::fs;
using qentutil::bytes::Bytes;
using qentutil::bytes::bytes::ByteBoxBuf;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("sha1 init failed");
    }
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::update(const std::uint8_t* data, std::size_t len) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

// Ends the digest: SHA-1 fills 20 bytes of d, giving 40 characters. The context takes no further
// update after this, so call it once, last.
std::string Sha1::finish_hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &n);
    return qentutil::utils::sprint_hex({d, n}, "");
}

bool sha1_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Testing only a for hex digits is enough, since b must then match the same character.
        // Lengths are compared with each other, not with 40, so two empty texts are equal.
        if (!std::isxdigit(static_cast<unsigned char>(a[i])) ||
            std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Copies from the front of the view and then shortens it, so the view itself is the read position;
// once it is empty each call returns 0.
Result<std::size_t> SliceReader::read(std::span<std::uint8_t> buf) {
    std::size_t n = std::min(buf.size(), data_.size());
    if (n > 0) std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
}

Result<std::size_t> FdReader::read(std::span<std::uint8_t> buf) {
    return fs::read_fd(fd_, buf.data(), buf.size());
}

asio::awaitable<Result<std::string>> get_reader_sha1_async(qentutil::Context ctx, fs::File& file,
                                                           FileTuning tuning) {
    // Owned by the jobs as well: a dropped task never leaves a job with a dead buffer.
    struct State {
        explicit State(std::size_t n) : buf(n) {}
        std::vector<std::uint8_t> buf;
        Sha1 sha;
    };
    // The block size must be above 0: an empty buffer would make the first read return 0, which
    // the loop takes as the end of the file.
    auto st = std::make_shared<State>(tuning.sha1_async_block);
    for (;;) {
        if (auto e = ctx.done_err(); !e) co_return std::move(e).error();
        auto job = [st](int fd) -> Result<std::size_t> {
            auto n = fs::read_fd(fd, st->buf.data(), st->buf.size());
            // Hashing happens inside the job, next to the read, so the digest work stays off the
            // coroutine's thread. The loop awaits each job before starting the next, so buffer and
            // digest have one user at a time.
            if (n && *n > 0) st->sha.update(st->buf.data(), *n);
            return n;
        };
        auto n = co_await file.with_fd(std::move(job));
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return st->sha.finish_hex();
    }
}

asio::awaitable<Result<std::string>> get_file_sha1_async(qentutil::Context ctx, std::filesystem::path path,
                                                         FileTuning tuning) {
    auto f = co_await fs::File::open(std::move(path), fs::OpenOptions::reading());
    if (!f) co_return std::move(f).error();
    auto r = co_await get_reader_sha1_async(std::move(ctx), *f, tuning);
    // Closed on success and on a hash error alike, before the result is handed back.
    f->close();
    co_return r;
}

asio::awaitable<Result<ByteBoxBuf>> read_allbuf_async(qentutil::Context ctx, fs::File& file, std::size_t n,
                                                      FileTuning tuning) {
    ByteBoxBuf out;
    if (n == 0) co_return out;
    while (out.total() < n) {
        if (auto e = ctx.done_err(); !e) co_return std::move(e).error();
        // The last read is trimmed so the total never passes n: with n = 2500 and chunks of 1024
        // the reads ask for 1024, 1024 and 452 bytes.
        std::size_t want = std::min(n - out.total(), tuning.readbuf_chunk);
        auto chunk = co_await file.read(want);
        if (!chunk) co_return std::move(chunk).error();
        if (chunk->empty()) break;
        // The size is taken before the chunk is moved into the buffer, as a moved-from chunk can't
        // be relied on to report it.
        std::size_t got = chunk->size();
        out.pushs(std::move(*chunk), got);
    }
    co_return out;
}

asio::awaitable<Result<std::size_t>> write_all_async(qentutil::Context ctx, fs::File& file, Bytes data) {
    if (auto e = ctx.done_err(); !e) co_return std::move(e).error();
    // One job writes everything, so the context can't interrupt it halfway. A write may accept
    // only part of the data, hence the offset; a write of 0 bytes becomes an error because the
    // loop would otherwise never end.
    auto job = [data](int fd) -> Result<void> {
        std::size_t done = 0;
        while (done < data.size()) {
            auto n = fs::write_fd(fd, data.data() + done, data.size() - done);
            if (!n) return std::move(n).error();
            if (*n == 0) return IoError{ErrorKind::WriteZero, std::string(t::WRITE_ZERO)};
            done += *n;
        }
        return {};
    };
    auto w = co_await file.with_fd(std::move(job));
    if (!w) co_return std::move(w).error();
    auto fl = co_await file.flush();
    if (!fl) co_return std::move(fl).error();
    co_return data.size();
}

std::filesystem::path path_file_beside(const std::filesystem::path& exe, std::string_view name) {
    std::filesystem::path dir = exe.parent_path();
    if (dir.empty()) dir = ".";
    // "/opt/app/run" with "a.dat" gives "/opt/app/a.dat", and a bare "run" gives "./a.dat". The
    // name must be relative: operator/ drops the folder in front of an absolute path.
    return dir / std::filesystem::path(std::string(name));
}

std::filesystem::path app_current_path_file(std::string_view name) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // "." has no parent folder, so an unreadable link ends in the working directory through the
    // check below.
    if (ec || exe.empty()) exe = ".";
    std::filesystem::path dir = exe.parent_path();
    if (dir.empty()) dir = ".";
    std::filesystem::path out = dir / std::filesystem::path(std::string(name));
    logs::target(t::LOG_TARGET)
        ->debug(fmt::runtime(t::LOG_CURRENT_PATH), entity::jsonrec::debug_quoted(exe.string()),
                entity::jsonrec::debug_quoted(dir.string()), entity::jsonrec::debug_quoted(out.string()));
    return out;
}

}  // namespace vasklib::utils
