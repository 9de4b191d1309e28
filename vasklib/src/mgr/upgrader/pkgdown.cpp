/*
 * Fetches one package file to disk and accepts it only after hashing the whole file.
 * download_dev_file takes its resume offset from the length of the local file, requests the rest,
 * checks the answer's headers and appends the body chunk by chunk. Because the file is opened for
 * appending, the offset must always equal its length: a restart from 0 therefore removes the file
 * first. Stat, remove and folder creation go to the blocking pool, and progress is shared with its
 * reader through an async mutex.
 */
#include "vasklib/src/mgr/upgrader/pkgdown.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "qentutil/src/asyncs/fs.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/utils.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/utils/files.hpp"

namespace vasklib::mgr::upgrader {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
namespace rt = qentutil::asyncs::runtime;
namespace afs = qentutil::asyncs::fs;
namespace T = pkgdown_texts;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

// Gives code and reason together, so 206 reads "206 Partial Content" in the status error.
std::string status_text(unsigned status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// For log lines only: an absent header becomes an empty text here, while validate_upgrade_response
// treats the headers it needs as mandatory.
std::string header_or_empty(const https::CliResponse& res, std::string_view name) {
    return https::header_string(res.headers, name).value_or(std::string());
}

// The file's length, or none when its metadata cannot be read.
asio::awaitable<std::optional<std::uint64_t>> file_len(fsys::path path) {
    // The job holds its own copy of the path, as it runs on a pool thread. A file that does not
    // exist also ends in none, which download_dev_file reads as offset 0.
    auto job = [path]() -> std::optional<std::uint64_t> {
        std::error_code ec;
        auto n = fsys::file_size(path, ec);
        if (ec) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    };
    co_return co_await rt::spawn_blocking(job);
}

asio::awaitable<Result<void>> remove_file(fsys::path path) {
    auto job = [path]() -> Result<void> {
        std::error_code ec;
        // remove returns false without an error code when there was nothing to remove, so an
        // absent file counts as success and only a real failure is reported.
        if (!fsys::remove(path, ec) && ec) return IoError(qentutil::io::kind_from_errno(ec.value()), ec.message());
        return {};
    };
    co_return co_await rt::spawn_blocking(job);
}

// Without a size the earlier one stays, so the body loop can report just the new length. The run
// flag is not touched here.
asio::awaitable<void> set_progress(DownProgress* progress, std::optional<std::uint64_t> size, std::uint64_t len) {
    if (progress == nullptr) co_return;
    auto g = co_await progress->lock();
    if (size) g->size = static_cast<std::int64_t>(*size);
    g->len = static_cast<std::int64_t>(len);
}

}  // namespace

std::string loggable_url(std::string_view url) {
    // With neither mark present cut is npos and substr keeps the whole text; "/p.zip?x=1" becomes
    // "/p.zip".
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

asio::awaitable<Result<https::CliResponse>> request_upgrade_file(const AppVersionCheckFileInfo& info,
                                                                 std::uint64_t offset, PkgDownTuning tuning) {
    auto log = logs::target(LOG_TARGET);
    log->info(fmt::runtime(T::LOG_REQUEST), info.sha1s, offset, loggable_url(info.download_url));
    std::optional<std::uint64_t> from;
    // Offset 0 sends no range at all, so the expected answer is a plain 200 and not a 206,
    // matching what validate_upgrade_response demands.
    if (offset != 0) from = offset;
    auto res = co_await https::get_stream_url(info.download_url, from, tuning.request_timeout);
    if (!res) co_return std::move(res).error();
    // The status is logged but not judged: a 416 has to reach download_dev_file as an ordinary
    // response, because it is handled there.
    log->info(fmt::runtime(T::LOG_RESPONSE), info.sha1s, offset, res->status, header_or_empty(*res, "x-request-id"),
              header_or_empty(*res, "content-length"), header_or_empty(*res, "content-range"));
    co_return std::move(*res);
}

// Works on the headers alone, so a wrong answer is refused before a byte of it is appended.
// Example for offset 100 of a 250-byte file: status 206, range 100-249 with total 250, and
// Content-Length 150.
Result<std::uint64_t> validate_upgrade_response(const https::CliResponse& res, std::uint64_t offset,
                                                std::uint64_t expected_size, std::string_view sha1s) {
    // A 200 to a range request would carry the file from its start; appending that to the partial
    // file would corrupt it.
    const unsigned want = offset != 0 ? 206 : 200;
    if (res.status != want) {
        return IoError::other(fmt::format(fmt::runtime(T::STATUS_ERR), status_text(want), status_text(res.status)));
    }
    auto sha = https::header_string(res.headers, "x-file-sha1");
    if (!sha) return IoError::other(std::string(T::SHA1_HEADER_MISSING));
    if (!utils::sha1_equal(*sha, sha1s)) return IoError::other(std::string(T::SHA1_HEADER_MISMATCH));
    auto len = https::header_u64(res.headers, "content-length");
    if (!len) return IoError::other(std::string(T::LENGTH_MISSING));
    std::uint64_t total = *len;
    if (offset != 0) {
        auto cr = https::parse_content_range(res.headers);
        const auto* r = cr ? std::get_if<https::ContentRange::Range>(&cr->v) : nullptr;
        // The end is inclusive, hence the + 1. Testing end against offset first keeps the unsigned
        // subtraction from wrapping.
        if (r == nullptr || r->start != offset || r->end < offset || r->end - offset + 1 != *len) {
            return IoError::other(std::string(T::RANGE_MISMATCH));
        }
        // In a partial answer Content-Length covers only the part sent; the size of the whole file
        // comes from the range header.
        total = r->total;
    }
    if (expected_size != 0 && total != expected_size) {
        return IoError::other(fmt::format(fmt::runtime(T::SIZE_HEADER_MISMATCH), expected_size, total));
    }
    // The part sent must reach the end of the file. A range that stops short, such as 100-199 of
    // 250, has length 100 against a rest of 150 and is refused.
    const std::uint64_t rest = offset > total ? 0 : total - offset;
    if (*len != rest) return IoError::other(std::string(T::LENGTH_MISMATCH));
    return total;
}

asio::awaitable<Result<void>> download_dev_file(qentutil::Context ctx, AppVersionCheckFileInfo info, fsys::path path,
                                                DownProgress* progress, PkgDownTuning tuning) {
    auto log = logs::target(LOG_TARGET);
    const std::string pth = path.string();
    const std::uint64_t expected = info.size;

    std::uint64_t offset = (co_await file_len(path)).value_or(0);
    // A file longer than the announced size cannot be a prefix of the package, so it is dropped.
    // With size 0 (not known) this shortcut and the next are both skipped.
    if (expected != 0 && offset > expected) {
        log->warn(fmt::runtime(T::LOG_LOCAL_LARGER), info.sha1s, offset, expected, pth);
        if (auto r = co_await remove_file(path); !r) co_return std::move(r).error();
        offset = 0;
    }
    // The length alone proves nothing, so the hash decides: a match finishes without any request,
    // a mismatch starts over from 0.
    if (expected != 0 && offset == expected) {
        auto sha = co_await utils::get_file_sha1_async(ctx, path);
        if (!sha) co_return std::move(sha).error();
        if (utils::sha1_equal(*sha, info.sha1s)) {
            log->info(fmt::runtime(T::LOG_ALREADY_COMPLETE), info.sha1s, expected, pth);
            co_return Result<void>{};
        }
        log->warn(fmt::runtime(T::LOG_COMPLETE_MISMATCH), info.sha1s, *sha, pth);
        if (auto r = co_await remove_file(path); !r) co_return std::move(r).error();
        offset = 0;
    }

    auto res = co_await request_upgrade_file(info, offset, tuning);
    if (!res) co_return std::move(res).error();

    std::optional<std::uint64_t> known_total;
    // The server has nothing from this offset on: the local file is either complete already or
    // does not belong to this package. The total in the 416's Content-Range tells which case to
    // look at.
    if (res->status == 416) {
        auto cr = https::parse_content_range(res->headers);
        std::optional<std::uint64_t> server_size;
        if (cr) {
            if (const auto* u = std::get_if<https::ContentRange::Unsatisfied>(&cr->v)) server_size = u->total;
        }
        log->warn(fmt::runtime(T::LOG_416), info.sha1s, offset,
                  server_size ? fmt::format("Some({})", *server_size) : std::string("None"),
                  header_or_empty(*res, "x-request-id"));
        // Without the server's size the two cases cannot be told apart, so the call fails and
        // leaves the local file as it is.
        if (!server_size) co_return IoError::other(std::string(T::MISSING_RANGE_416));
        // Local length and server size differ, so the local bytes cannot be the whole file; remove
        // them and ask again from 0. This answer is validated further down like a first one.
        if (*server_size != offset) {
            log->warn(fmt::runtime(T::LOG_416_BEYOND), info.sha1s, offset, *server_size);
            if (auto r = co_await remove_file(path); !r) co_return std::move(r).error();
            offset = 0;
            res = co_await request_upgrade_file(info, 0, tuning);
            if (!res) co_return std::move(res).error();
        } else {
            // The whole file may be here already: learn the total from a plain
            // request and compare the local SHA-1 before reading any body.
            res = co_await request_upgrade_file(info, 0, tuning);
            if (!res) co_return std::move(res).error();
            auto total = validate_upgrade_response(*res, 0, expected, info.sha1s);
            if (!total) co_return std::move(total).error();
            auto sha = co_await utils::get_file_sha1_async(ctx, path);
            if (!sha) co_return std::move(sha).error();
            // On a match the open response is dropped with its body unread. On a mismatch the same
            // response, which starts at byte 0, supplies the body for the fresh file.
            if (utils::sha1_equal(*sha, info.sha1s) && *total == offset) {
                log->info(fmt::runtime(T::LOG_416_COMPLETE), info.sha1s, offset, pth);
                co_return Result<void>{};
            }
            log->warn(fmt::runtime(T::LOG_416_MISMATCH), info.sha1s, *sha, info.sha1s, pth);
            if (auto r = co_await remove_file(path); !r) co_return std::move(r).error();
            offset = 0;
            known_total = *total;  // this answer from 0 is the one to read
        }
    }

    std::uint64_t total = 0;
    if (known_total) {
        total = *known_total;
    } else {
        // Here offset is the one the current response was requested with, either the resumed
        // length or 0 after a restart.
        auto t = validate_upgrade_response(*res, offset, expected, info.sha1s);
        if (!t) co_return std::move(t).error();
        total = *t;
    }
    // Starting the length at offset makes a resumed download show the bytes already on disk.
    co_await set_progress(progress, total, offset);

    {
        // The caller's folder may not exist yet (a fresh data folder).
        auto mk = [dir = path.parent_path()] {
            std::error_code ec;
            if (!dir.empty()) fsys::create_directories(dir, ec);
        };
        // The error code is dropped in the job; a folder that could not be made shows up as the
        // failure of the open below.
        co_await rt::spawn_blocking(mk);
    }
    afs::OpenOptions opts = afs::OpenOptions::appending();
    opts.mode = 0600;
    auto file = co_await afs::File::open(path, opts);
    if (!file) co_return std::move(file).error();

    // The body gets a deadline of its own, counted from here and shared by all its chunks, not
    // renewed for each.
    const auto deadline = std::chrono::steady_clock::now() + tuning.request_timeout;
    std::uint64_t received = offset;
    for (;;) {
        if (auto e = ctx.done_err(); !e) co_return std::move(e).error();
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        // A spent deadline is passed on as 1 ns, so the read never gets a zero or negative limit.
        if (left.count() <= 0) left = std::chrono::nanoseconds(1);
        auto next = https::next_body_chunk(res->body, left);
        auto chunk = co_await qentutil::utils::fut_tmout_ctxends(ctx, tuning.slice, std::move(next));
        if (!chunk) co_return std::move(chunk).error();
        // An absent chunk marks the end of the body; an empty one is merely skipped further down.
        if (!*chunk) break;
        const std::string& data = **chunk;
        // Bytes still allowed. With total 250 and 240 received the room is 10, so a chunk of 20 is
        // refused whole and none of it is written.
        const std::uint64_t room = received > total ? 0 : total - received;
        if (data.size() > room) {
            log->error(fmt::runtime(T::LOG_BODY_EXCEEDS), info.sha1s, offset, received, data.size(), total, pth);
            (void)co_await file->flush();
            co_return IoError::other(std::string(T::BODY_EXCEEDS));
        }
        if (data.empty()) continue;
        auto w = co_await utils::write_all_async(ctx, *file, qentutil::bytes::Bytes::copy_from(data));
        if (!w) co_return std::move(w).error();
        // Counted only after the write succeeded, so received and the reported progress do not run
        // ahead of what was written.
        received += data.size();
        co_await set_progress(progress, std::nullopt, received);
    }
    // The body stopped short. What was written stays on disk, and its length becomes the offset of
    // the next call.
    if (received < total) {
        log->warn(fmt::runtime(T::LOG_EARLY_EOF), info.sha1s, offset, received, total, pth);
        (void)co_await file->flush();
        co_return IoError(ErrorKind::UnexpectedEof, std::string(T::EARLY_EOF));
    }
    (void)co_await file->flush();
    // Closed before the file is read again by its path for the hash.
    file->close();
    if (received != total) {
        log->warn(fmt::runtime(T::LOG_SIZE_MISMATCH), info.sha1s, offset, received, total, pth);
        co_return IoError(ErrorKind::UnexpectedEof, std::string(T::SIZE_MISMATCH));
    }
    // Hashes the file from its first byte, including parts fetched by earlier calls, since the
    // headers vouch only for the current answer.
    auto sha = co_await utils::get_file_sha1_async(ctx, path);
    if (!sha) co_return std::move(sha).error();
    if (utils::sha1_equal(*sha, info.sha1s)) co_return Result<void>{};
    (void)co_await remove_file(path);
    // The removal result is ignored so that the caller gets the mismatch, with both hashes, as the
    // error.
    co_return IoError::other(fmt::format(fmt::runtime(T::SHA1_MATCH_ERR), *sha, info.sha1s));
}

}  // namespace vasklib::mgr::upgrader
