#include "vasklib/src/mgr/downit.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "buildcfg.hpp"
#include "qentutil/src/asyncs/fs.hpp"
#include "qentutil/src/asyncs/notify.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkos.hpp"
#include "qentutil/src/asyncs/utils.hpp"
#include "qentutil/src/utils.hpp"
#include "vasklib/src/entity/jsonrec.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"
#include "vasklib/src/utils/files.hpp"

namespace vasklib::mgr::downit {

std::string down_sign(const route::bean::DowntaskTns& tns) {
    return qentutil::utils::md5str(tns.tid + tns.sign + tns.tms + buildcfg::LOCAL_SIGN_SALT);
}

DownloadTaskIt DownloadTaskIt::create(std::optional<std::string> uid, route::bean::DowntaskTns tns,
                                      route::bean::DowntaskLoc loc) {
    DownloadTaskIt it;
    it.uid = std::move(uid);
    it.fltms = taskfiles::fltms_now();
    it.sign = down_sign(tns);
    it.tns = std::move(tns);
    it.loc = std::move(loc);
    return it;
}

DownloadTaskIt DownloadTaskIt::from(entity::DownloadTaskItFile file) {
    DownloadTaskIt it;
    const std::int32_t code = file.status < up_down::kFinished ? up_down::kStopped : file.status;
    it.status = up_down::UpDownItStatus::new_stat(code, std::move(file.result), file.databts);
    it.uid = std::move(file.uid);
    it.fltms = std::move(file.fltms);
    it.sign = std::move(file.sign);
    it.tns = std::move(file.tns);
    it.loc = std::move(file.loc);
    return it;
}

boost::asio::awaitable<entity::DownloadTaskItFile> DownloadTaskIt::json_info() const {
    entity::DownloadTaskItFile f;
    f.uid = uid;
    f.fltms = fltms;
    f.sign = sign;
    f.tns = tns;
    f.loc = loc;
    f.status = status.status();
    f.result = status.result();
    f.databts = co_await status.databts();
    co_return f;
}


// ---- the worker ----

namespace fs = std::filesystem;
namespace afs = qentutil::asyncs::fs;
namespace rt = qentutil::asyncs::runtime;
using qentutil::Context;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

struct DownloadTask::Inner {
    Inner(Context c, DownloadTaskIt i, DownEnv e) : ctx(std::move(c)), it(std::move(i)), env(std::move(e)) {}
    Context ctx;
    DownloadTaskIt it;
    DownEnv env;
    std::atomic<std::uint64_t> speed_counter{0};
};

namespace {

using InnerPtr = std::shared_ptr<DownloadTask::Inner>;

std::shared_ptr<spdlog::logger> log() { return logs::target(LOG_TARGET); }
IoError other(std::string_view text) { return IoError::other(std::string(text)); }
IoError ctx_end() { return {ErrorKind::Interrupted, std::string(qentutil::kCtxEnd)}; }

fs::path target_of(const DownloadTaskIt& it) { return fs::path(it.loc.downpath) / it.loc.name; }
fs::path part_of(const DownloadTaskIt& it) {
    return fs::path(fmt::format("{}_{}.downloading", target_of(it).string(), it.tns.tid));
}

boost::asio::awaitable<Result<https::CliResponse>> down_offset(InnerPtr in, std::uint64_t offset) {
    const auto& tns = in->it.tns;
    const https::QueryPairs q = {
        {"tid", tns.tid}, {"tms", tns.tms}, {"sign", tns.sign}, {"offset", std::to_string(offset)}};
    auto url = https::build_url(tns.downhost, DOWNLOAD_PATH, q);
    if (!url) co_return std::move(url).error();
    co_return co_await https::get_stream_url(std::move(*url), std::nullopt, in->env.tuning.request_timeout);
}

// The request, given up within one slice of a stop.
boost::asio::awaitable<Result<https::CliResponse>> request(InnerPtr in, std::uint64_t offset) {
    co_return co_await qentutil::utils::fut_tmout_ctxends(in->ctx, in->env.tuning.slice, down_offset(in, offset));
}

// The partial file's appends and the digest, off the network's path: chunks
// queue here and each of two lanes, one writing and one hashing, takes them in
// order and gathered into batches on the blocking pool, so the next chunk is
// read while earlier ones are written and hashed. A batch goes to its lane
// once it is full or its oldest chunk has waited write_delay. A lane's job
// stays on its pool thread while batches keep coming (up to write_delay
// between them) rather than going back to the strand after each: the
// hand-offs of a job per batch cost more than the digest's own work. The
// rest runs on the worker's strand.
class Sink : public std::enable_shared_from_this<Sink> {
public:
    using Piece = std::shared_ptr<const std::string>;
    using Clock = std::chrono::steady_clock;

    Sink(boost::asio::any_io_executor exec, afs::File file, std::shared_ptr<utils::Sha1> sha, std::uint64_t prefix,
         fs::path part, const DownloadTuning& tu, std::function<void(std::uint64_t)> written)
        : exec_(std::move(exec)),
          file_(std::move(file)),
          sha_(std::move(sha)),
          prefix_(prefix),
          part_(std::move(part)),
          tu_(tu),
          written_(std::move(written)) {}

    // What a resumed run found on disk is read back first, before any chunk
    // is hashed, so the verdict covers those bytes as they are.
    void start() {
        if (prefix_ == 0) return;
        prefixing_ = true;
        boost::asio::co_spawn(exec_, run_prefix(shared_from_this()), boost::asio::detached);
    }

    // Queues a chunk, waiting while the window is full; the first failure of
    // a lane comes back from here.
    boost::asio::awaitable<Result<void>> put(std::string chunk) {
        if (failed_.load()) co_return error();
        flush_ = false;
        const auto now = Clock::now();
        // The last lane done with the bytes hands the string back for the next frames.
        Piece piece(new std::string(std::move(chunk)), [](std::string* p) {
            https::httpcli::framebufs::give(std::move(*p));
            delete p;
        });
        queue(wr_, piece, now);
        queue(hs_, std::move(piece), now);
        co_await wait_until([this] {
            return failed_.load() || (wr_.bytes.load() < tu_.write_window && hs_.bytes.load() < tu_.write_window);
        });
        if (failed_.load()) co_return error();
        co_return qentutil::io::ok();
    }

    // Every queued chunk written and hashed, or the first failure.
    boost::asio::awaitable<Result<void>> drain() {
        flush();
        co_await wait_until(
            [this] { return failed_.load() || (!prefixing_ && wr_.bytes.load() == 0 && hs_.bytes.load() == 0); });
        if (failed_.load()) co_return error();
        co_return qentutil::io::ok();
    }

    // Takes what is queued to the lanes now: no chunk is coming soon.
    void flush() {
        flush_ = true;
        const auto now = Clock::now();
        kick(wr_, now);
        kick(hs_, now);
    }

    // Drops what is queued and waits for the jobs under way, so that nothing
    // touches the file once the run has returned.
    boost::asio::awaitable<void> abandon() {
        gone_.store(true);
        for (Lane* l : {&wr_, &hs_}) {
            l->q.clear();
            l->queued = 0;
            {
                std::lock_guard lk(m_);
                l->inbox.clear();
            }
            l->cv.notify_all();
        }
        co_await wait_until([this] { return !prefixing_ && !wr_.busy.load() && !hs_.busy.load(); });
    }

    // The digest of the bytes written; after drain().
    std::string finish_hex() { return sha_->finish_hex(); }

private:
    struct Lane {
        // On the strand: chunks not yet handed over.
        std::deque<Piece> q;
        std::size_t queued = 0;     // bytes in q
        Clock::time_point since{};  // the oldest chunk in q came
        // Under m_: handed over, in order, for the lane's job to take.
        std::deque<Piece> inbox;
        std::condition_variable cv;  // inbox filled, or the sink gave up
        std::atomic<bool> busy{false};  // its job runs; set under m_
        std::atomic<std::size_t> bytes{0};  // queued or under way
    };

    IoError error() {
        std::lock_guard lk(m_);
        return err_ ? *err_ : other(qentutil::kCtxEnd);
    }

    void queue(Lane& l, Piece p, Clock::time_point now) {
        if (l.q.empty()) l.since = now;
        l.queued += p->size();
        l.bytes.fetch_add(p->size());
        l.q.push_back(std::move(p));
        kick(l, now);
    }

    bool ready(const Lane& l, Clock::time_point now) const {
        if (&l == &hs_ && prefixing_) return false;
        if (l.q.empty()) return false;
        return flush_ || l.queued >= std::min(tu_.write_batch, tu_.write_window) || now - l.since >= tu_.write_delay;
    }

    // Hands the queued batch to the lane's job, starting one when none runs.
    void kick(Lane& l, Clock::time_point now) {
        if (failed_.load()) {
            l.q.clear();
            l.queued = 0;
            return;
        }
        if (!ready(l, now)) return;
        bool start = false;
        {
            std::lock_guard lk(m_);
            for (auto& p : l.q) l.inbox.push_back(std::move(p));
            if (!l.busy.load()) {
                l.busy.store(true);
                start = true;
            }
        }
        l.q.clear();
        l.queued = 0;
        if (start) {
            boost::asio::co_spawn(exec_, run_lane(shared_from_this(), &l == &hs_), boost::asio::detached);
        } else {
            l.cv.notify_one();
        }
    }

    // From any thread.
    void fail(IoError e) {
        {
            std::lock_guard lk(m_);
            if (!err_) err_ = std::move(e);
            failed_.store(true);
            wr_.inbox.clear();
            hs_.inbox.clear();
        }
        wr_.cv.notify_all();
        hs_.cv.notify_all();
    }

    static boost::asio::awaitable<void> run_lane(std::shared_ptr<Sink> self, bool hash) {
        if (hash) {
            auto job = [self] { self->lane_loop(self->hs_, true, -1); };
            co_await rt::spawn_blocking(std::move(job));
        } else {
            auto job = [self](int fd) { self->lane_loop(self->wr_, false, fd); };
            co_await self->file_.with_fd(std::move(job));
        }
        self->changed_.notify_waiters();
    }

    // The lane's job on its pool thread: every batch handed over until none
    // comes within write_delay. It leaves the lane idle however it ends: the
    // worker waits for that. It goes idle under the same lock that found the
    // inbox empty, so a batch handed over meanwhile starts a new job rather
    // than waiting for this one.
    void lane_loop(Lane& l, bool hash, int fd) {
        try {
            for (;;) {
                std::vector<Piece> batch;
                {
                    std::unique_lock lk(m_);
                    l.cv.wait_for(lk, tu_.write_delay,
                                  [&] { return !l.inbox.empty() || failed_.load() || gone_.load(); });
                    if (l.inbox.empty() || failed_.load() || gone_.load()) {
                        l.busy.store(false);
                        return;
                    }
                    batch.assign(std::make_move_iterator(l.inbox.begin()), std::make_move_iterator(l.inbox.end()));
                    l.inbox.clear();
                }
                std::size_t n = 0;
                for (const auto& p : batch) n += p->size();
                if (hash) {
                    for (const auto& p : batch) {
                        sha_->update(reinterpret_cast<const std::uint8_t*>(p->data()), p->size());
                    }
                } else if (auto r = write_all(fd, batch, tu_.write_step); !r) {
                    fail(std::move(r).error());
                } else {
                    written_(n);
                }
                batch.clear();
                l.bytes.fetch_sub(n);
                changed_.notify_waiters();
            }
        } catch (const std::exception& e) {
            fail(IoError::other(e.what()));
        }
        std::lock_guard lk(m_);
        l.busy.store(false);
        // The last notify comes from run_lane, once the job is over.
    }

    static boost::asio::awaitable<void> run_prefix(std::shared_ptr<Sink> self) {
        Result<void> r = qentutil::io::ok();
        try {
            r = co_await self->hash_prefix();
        } catch (const std::exception& e) {
            r = IoError::other(e.what());
        }
        self->prefix_ = 0;
        self->prefixing_ = false;
        if (!r) self->fail(std::move(r).error());
        self->kick(self->hs_, Clock::now());
        self->changed_.notify_waiters();
    }

    boost::asio::awaitable<Result<void>> hash_prefix() {
        auto f = co_await afs::File::open(part_, afs::OpenOptions::reading());
        if (!f) co_return std::move(f).error();
        auto buf = std::make_shared<std::vector<std::uint8_t>>(utils::FileTuning{}.sha1_async_block);
        std::uint64_t left = prefix_;
        while (left > 0) {
            if (gone_.load()) co_return qentutil::io::ok();
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf->size()));
            auto job = [buf, sha = sha_, want](int fd) -> Result<std::size_t> {
                auto n = afs::read_fd(fd, buf->data(), want);
                if (n && *n > 0) sha->update(buf->data(), *n);
                return n;
            };
            auto n = co_await f->with_fd(std::move(job));
            if (!n) co_return std::move(n).error();
            if (*n == 0) co_return other(texts::SIZE_ERR);
            left -= *n;
        }
        co_return qentutil::io::ok();
    }

    // Appends the batch in writes of at most `step` bytes: the page cache
    // takes pages in the size of a write, and large ones cost more to get.
    // A write gathers consecutive chunks: an HTTP/2 chunk is a frame of
    // 16 KiB, and a write per frame cost more in calls than the copy.
    static Result<void> write_all(int fd, const std::vector<Piece>& batch, std::size_t step) {
        step = std::max<std::size_t>(step, 1);
        constexpr int kMaxIov = 64;
        std::size_t i = 0;    // the first piece not yet written whole
        std::size_t off = 0;  // bytes of it written
        for (;;) {
            // Steps over what went out, across pieces.
            while (i < batch.size() && off >= batch[i]->size()) off -= batch[i++]->size();
            if (i == batch.size()) return qentutil::io::ok();
            iovec iov[kMaxIov];
            int cnt = 0;
            std::size_t total = 0;
            for (std::size_t j = i, o = off; j < batch.size() && cnt < kMaxIov && total < step; ++j, o = 0) {
                const std::size_t len = std::min(batch[j]->size() - o, step - total);
                iov[cnt].iov_base = const_cast<char*>(batch[j]->data() + o);
                iov[cnt].iov_len = len;
                ++cnt;
                total += len;
            }
            auto n = afs::writev_fd(fd, iov, cnt);
            if (!n) return std::move(n).error();
            if (*n == 0) return IoError(ErrorKind::WriteZero, std::string(utils::files_texts::WRITE_ZERO));
            off += *n;
        }
    }

    template <class Ready>
    boost::asio::awaitable<void> wait_until(Ready ready) {
        auto ex = co_await boost::asio::this_coro::executor;
        while (!ready()) {
            auto [ec] = co_await changed_.async_wait(ex, ready, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;  // cancelled
        }
    }

    boost::asio::any_io_executor exec_;  // the worker's strand
    afs::File file_;
    std::shared_ptr<utils::Sha1> sha_;
    std::uint64_t prefix_;  // bytes on disk still to hash
    fs::path part_;
    DownloadTuning tu_;
    std::function<void(std::uint64_t)> written_;  // called on the writing lane's thread
    std::mutex m_;
    Lane wr_, hs_;
    bool flush_ = false;      // since the last put: take partial batches too
    bool prefixing_ = false;  // the bytes on disk are being hashed
    std::atomic<bool> failed_{false};
    std::optional<IoError> err_;  // under m_
    std::atomic<bool> gone_{false};  // abandoned: lanes and the prefix stop
    qentutil::asyncs::Notify changed_;
};

boost::asio::awaitable<void> sampler(InnerPtr in, Context sctx) {
    co_await up_down::sample_speed(in->it.status, in->speed_counter, sctx, in->env.tuning.speed_period);
}

boost::asio::awaitable<Result<void>> promote(InnerPtr in) {
    const fs::path target = target_of(in->it);
    const fs::path part = part_of(in->it);
    const std::string name = in->it.loc.name;
    // One rename replaces a file in place; a folder of that name is never removed.
    auto job = [target, part, name]() -> Result<void> {
        std::error_code ec;
        const bool exists = fs::exists(fs::symlink_status(target, ec));
        if (exists) log()->debug(fmt::runtime(texts::LOG_REPLACE), entity::jsonrec::debug_quoted(target.string()));
        if (::rename(part.c_str(), target.c_str()) == 0) return qentutil::io::ok();
        const int err = errno;
        if (exists) return IoError::other(fmt::format(fmt::runtime(texts::TARGET_BUSY), name));
        return qentutil::io::from_errno(err);
    };
    co_return co_await rt::spawn_blocking(job);
}

boost::asio::awaitable<Result<void>> remove_file(fs::path p) {
    auto job = [p]() -> Result<void> {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return qentutil::io::from_errno(errno);
        return qentutil::io::ok();
    };
    co_return co_await rt::spawn_blocking(job);
}

// One reply's body on its way into the sink.
struct Reading {
    InnerPtr in;
    https::httpcli::CliResBody* body;
    Sink* sink;
    std::uint64_t got;   // bytes handed to the sink
    std::uint64_t size;  // the whole file
    bool show_times;
    bool progressed = false;  // a chunk went to the sink
    bool waiting = false;     // for the network, since wait_start
    std::chrono::steady_clock::time_point wait_start{};
};

struct Streamed {
    enum Kind { Complete, Ended, Broken, Fatal } kind;
    IoError err{};  // Broken: what the read met; Fatal: what ends the run
};

std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

boost::asio::awaitable<Streamed> read_chunks(Reading& rd) {
    const auto& tns = rd.in->it.tns;
    const Context& ctx = rd.in->ctx;
    for (;;) {
        // Chunks already queued are taken at once; nobody races this read
        // but the watch, which ends the reply anyway.
        rd.wait_start = std::chrono::steady_clock::now();
        std::optional<std::string> ready = rd.body->ready_data();
        if (!ready) {
            rd.waiting = true;
            co_await rd.body->wait_ready();
            ready = rd.body->ready_data();
            if (!ready) {
                auto f = co_await rd.body->poll_frame();
                if (!f) co_return Streamed{Streamed::Broken, std::move(f).error()};
                if (!f->has_value()) co_return Streamed{Streamed::Ended};
                if ((*f)->is_data()) ready = std::move((*f)->data_ref());
            }
            rd.waiting = false;
            if (!ready) continue;  // trailers
        }
        std::string chunk = std::move(*ready);
        const std::uint64_t n = chunk.size();
        if (n == 0) continue;
        if (rd.got + n > rd.size) {
            log()->error(fmt::runtime(texts::LOG_OVERRUN), tns.tid, rd.got, n, rd.size);
            co_return Streamed{Streamed::Fatal, other(texts::SIZE_ERR)};
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (auto e = ctx.done_err(); !e) co_return Streamed{Streamed::Fatal, std::move(e).error()};
        // Counted first: the chunk is queued before put() can be cancelled.
        rd.got += n;
        auto w = co_await rd.sink->put(std::move(chunk));
        if (!w) co_return Streamed{Streamed::Fatal, std::move(w).error()};
        // A wait for room ended by the watch: stop here, not in the next read.
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) co_return Streamed{Streamed::Broken, ctx_end()};
        if (!rd.progressed) rd.in->it.status.clean_result();
        rd.progressed = true;
        if (rd.show_times && log()->should_log(spdlog::level::debug)) {
            log()->debug(fmt::runtime(texts::LOG_TIMES), n, ms_since(rd.wait_start), ms_since(t1));
        }
        if (rd.got >= rd.size) co_return Streamed{Streamed::Complete};
    }
}

// Every slice: the stop, and a chunk awaited longer than the idle limit.
boost::asio::awaitable<void> watch_reading(const Reading& rd) {
    const auto& tu = rd.in->env.tuning;
    for (;;) {
        co_await qentutil::asyncs::tkos::sleep(std::max<std::chrono::nanoseconds>(tu.slice, qentutil::utils::kMinSlice));
        if (rd.in->ctx.done()) co_return;
        if (!rd.waiting) continue;
        // A network that pauses leaves no chunk waiting for a batch to fill.
        rd.sink->flush();
        if (std::chrono::steady_clock::now() - rd.wait_start >= tu.chunk_idle) co_return;
    }
}

// Streams one reply until it ends, fails, stalls or the worker stops. One
// watch per reply rather than a raced wait per chunk: a chunk of HTTP/2 is
// 16 KiB, and the race cost more than the bytes.
boost::asio::awaitable<Streamed> stream_reply(Reading& rd) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto res = co_await asio::experimental::make_parallel_group(
                   asio::co_spawn(ex, read_chunks(rd), asio::deferred),
                   asio::co_spawn(ex, watch_reading(rd), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(res)[0] == 0) {
        if (std::get<1>(res)) std::rethrow_exception(std::get<1>(res));
        co_return std::move(std::get<2>(res));
    }
    if (std::get<3>(res)) std::rethrow_exception(std::get<3>(res));
    co_return Streamed{Streamed::Broken, ctx_end()};
}

std::string opt_debug(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Everything of run() but the sampler's end.
boost::asio::awaitable<Result<void>> run_body(InnerPtr in, Context sctx, std::optional<rt::JoinHandle<void>>& smp,
                                              std::shared_ptr<Sink>& sink) {
    const auto& tns = in->it.tns;
    const auto& st = in->it.status;
    const auto& tu = in->env.tuning;
    const Context& ctx = in->ctx;
    const fs::path part = part_of(in->it);

    auto size_job = [part]() -> std::uint64_t {
        std::error_code ec;
        auto n = fs::file_size(part, ec);
        return ec ? 0 : n;
    };
    std::uint64_t off = co_await rt::spawn_blocking(size_job);
    if (tns.flsz != 0 && off > tns.flsz) {
        auto rm = co_await remove_file(part);
        if (!rm) co_return rm;
        off = 0;
    }
    const std::optional<std::uint64_t> es = tns.flsz != 0 ? std::optional<std::uint64_t>(tns.flsz) : std::nullopt;

    auto first = co_await request(in, off);
    if (!first) co_return IoError::other(fmt::format(fmt::runtime(texts::REQUEST_FAILED), first.error().msg));
    https::CliResponse res = std::move(*first);
    DownResponseInfo info;
    if (res.status == 416) {
        std::optional<std::uint64_t> server_size;
        if (auto cr = https::parse_content_range(res.headers)) {
            if (auto* u = std::get_if<https::ContentRange::Unsatisfied>(&cr->v)) server_size = u->total;
        }
        log()->warn(fmt::runtime(texts::LOG_416), tns.tid, off, opt_debug(server_size));
        if (server_size && *server_size == off) {
            auto r0 = co_await request(in, 0);
            if (!r0) co_return std::move(r0).error();
            auto i0 = DownloadTask::validate_down_response(*r0, 0, es, std::nullopt);
            if (!i0) co_return std::move(i0).error();
            auto sha = co_await utils::get_file_sha1_async(ctx, part);
            if (!sha) co_return std::move(sha).error();
            if (utils::sha1_equal(*sha, i0->cid)) {
                r0 = IoError::other("dropped");  // the body is not read
                auto p = co_await promote(in);
                if (!p) co_return p;
                st.clean_result();
                log()->info(fmt::runtime(texts::LOG_416_DONE), tns.tid, off, i0->cid);
                co_return qentutil::io::ok();
            }
        }
        auto rm = co_await remove_file(part);
        if (!rm) co_return rm;
        off = 0;
        auto r1 = co_await request(in, 0);
        if (!r1) co_return std::move(r1).error();
        auto i1 = DownloadTask::validate_down_response(*r1, 0, es, std::nullopt);
        if (!i1) co_return std::move(i1).error();
        res = std::move(*r1);
        info = std::move(*i1);
    } else {
        auto i = DownloadTask::validate_down_response(res, off, es, std::nullopt);
        if (!i) co_return std::move(i).error();
        info = std::move(*i);
    }

    log()->debug(fmt::runtime(texts::LOG_OPEN), part.string());
    auto opened = co_await afs::File::open(part, afs::OpenOptions::appending());
    if (!opened) co_return other(texts::CANNOT_CREATE);
    afs::File file = std::move(*opened);
    log()->debug(fmt::runtime(texts::LOG_OPEN_OK), part.string());

    st.set_size(off);
    smp = rt::spawn(sampler(in, sctx));
    // The digest follows the appends; bytes found on disk are read back first.
    auto written = [in](std::uint64_t n) {
        in->it.status.add_size(n);
        in->speed_counter.fetch_add(n);
    };
    sink = std::make_shared<Sink>(co_await boost::asio::this_coro::executor, std::move(file),
                                  std::make_shared<utils::Sha1>(), off, part, tu, written);
    sink->start();
    // Bytes handed to the sink; the status counts those on disk.
    std::uint64_t got_bytes = off;
    bool connected = true;
    std::uint16_t retry_count = 0;
    const bool show_times = !qentutil::utils::envs(SHOW_IOTMS_ENV, "").empty();

    while (got_bytes < info.size) {
        if (ctx.done()) co_return ctx_end();
        if (connected) {
            Reading rd{in, &res.body, sink.get(), got_bytes, info.size, show_times};
            const Streamed out = co_await stream_reply(rd);
            got_bytes = rd.got;
            // Only bytes that go to the file count as progress.
            if (rd.progressed) retry_count = 0;
            switch (out.kind) {
            case Streamed::Complete:
                continue;
            case Streamed::Fatal:
                co_return out.err;
            case Streamed::Broken:
                log()->error(fmt::runtime(texts::LOG_READ_ERR), out.err.msg);
                st.set_result(texts::NET_BROKEN);
                connected = false;
                continue;
            case Streamed::Ended:
                if (got_bytes < info.size) {
                    st.set_result(texts::NET_ENDED);
                    connected = false;
                    continue;
                }
                log()->debug(texts::LOG_END);
                break;
            }
            break;
        }
        ++retry_count;
        if (retry_count > tu.max_attempts) co_return other(texts::TOO_MANY_TRIES);
        co_await qentutil::asyncs::utils::waitctxs(ctx, tu.reconnect_wait);
        if (ctx.done()) co_return ctx_end();
        st.set_result(fmt::format(fmt::runtime(texts::RETRYING), retry_count));
        // The file holds every byte received before it is asked to go on.
        if (auto d = co_await sink->drain(); !d) co_return d;
        const std::uint64_t at = st.size();
        got_bytes = at;
        auto r2 = co_await request(in, at);
        if (!r2) {
            log()->error(fmt::runtime(texts::LOG_RECONNECT_ERR), r2.error().msg);
            continue;
        }
        auto i2 = DownloadTask::validate_down_response(*r2, at, info.size, info.cid);
        if (!i2) co_return std::move(i2).error();
        if (i2->offset != at) co_return other(texts::RESUME_OFFSET);
        res = std::move(*r2);
        connected = true;
    }

    if (auto d = co_await sink->drain(); !d) co_return d;
    const std::string digest = sink->finish_hex();
    co_await sink->abandon();
    sink.reset();
    st.set_speedln(0);
    st.set_result(texts::VERIFYING);
    co_await qentutil::asyncs::utils::waitctxs(ctx, tu.verify_pause);

    if (st.size() != info.size) {
        log()->error(fmt::runtime(texts::LOG_SIZE_ERR), tns.tid, st.size(), tns.flsz, info.size);
        (void)co_await remove_file(part);
        co_return other(texts::SIZE_ERR);
    }
    if (ctx.done()) co_return ctx_end();
    if (!utils::sha1_equal(digest, info.cid)) co_return other(texts::SHA1_ERR);
    auto p = co_await promote(in);
    if (!p) co_return p;
    st.clean_result();
    log()->debug(fmt::runtime(texts::LOG_OK), target_of(in->it).string());
    co_return qentutil::io::ok();
}

}  // namespace

DownloadTask::DownloadTask(const Context& pool_ctx, DownloadTaskIt it, DownEnv env)
    : inner_(std::make_shared<Inner>(Context::background(pool_ctx), std::move(it), std::move(env))) {}

namespace {

boost::asio::awaitable<Result<void>> run_worker(InnerPtr in) {
    const Context sctx = Context::background(in->ctx);
    std::optional<rt::JoinHandle<void>> smp;
    std::shared_ptr<Sink> sink;
    auto r = co_await run_body(in, sctx, smp, sink);
    if (sink) co_await sink->abandon();
    // The sampler ends with the run, and no speed outlives it.
    sctx.stop();
    if (smp) co_await up_down::end_sampler(*smp, in->it.status);
    co_return r;
}

boost::asio::awaitable<void> save_worker(InnerPtr in) {
    co_await taskfiles::save(in->env.datapath, in->it, in->env.files);
}

}  // namespace

// The coroutines hold the shared state, not the handle they came from.
boost::asio::awaitable<Result<void>> DownloadTask::run() const { return run_worker(inner_); }

void DownloadTask::stop() const {
    inner_->ctx.stop();
    inner_->it.status.set_status(up_down::kStopped);
}

boost::asio::awaitable<void> DownloadTask::savefun() const { return save_worker(inner_); }

boost::asio::awaitable<Result<https::CliResponse>> DownloadTask::do_down_offset(std::uint64_t offset) const {
    return down_offset(inner_, offset);
}

Result<DownResponseInfo> DownloadTask::validate_down_response(const https::CliResponse& r, std::uint64_t offset,
                                                              std::optional<std::uint64_t> size,
                                                              std::optional<std::string> cid) {
    const unsigned want = offset != 0 ? 206 : 200;
    if (r.status != want) return IoError::other(fmt::format(fmt::runtime(texts::BAD_STATUS), r.status));
    const auto x_offset = https::header_u64(r.headers, "x-offset");
    if (!x_offset) return other(texts::NO_OFFSET);
    const auto x_size = https::header_u64(r.headers, "x-file-size");
    if (!x_size) return other(texts::NO_FILE_SIZE);
    const auto length = https::header_u64(r.headers, "content-length");
    if (!length) return other(texts::NO_CONTENT_LENGTH);
    const auto x_cid = https::header_string(r.headers, "x-file-cid");
    if (!x_cid) return other(texts::NO_CID);
    const auto first = x_cid->find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return other(texts::EMPTY_CID);
    const std::uint64_t rest = *x_size > offset ? *x_size - offset : 0;
    if (*x_offset != offset || *length != rest) return other(texts::BAD_OFFSET);
    if (offset != 0) {
        auto cr = https::parse_content_range(r.headers);
        const auto* range = cr ? std::get_if<https::ContentRange::Range>(&cr->v) : nullptr;
        if (!range || range->start != offset || range->end + 1 != *x_size || range->total != *x_size) {
            return other(texts::BAD_RANGE);
        }
    }
    if (size && *size != *x_size) return other(texts::SIZE_CHANGED);
    if (cid && !utils::sha1_equal(*cid, *x_cid) && *cid != *x_cid) return other(texts::CID_CHANGED);
    return DownResponseInfo{*x_size, offset, *x_cid};
}

boost::asio::awaitable<Result<void>> DownloadTask::promote_download_file() const { return promote(inner_); }

fs::path DownloadTask::target_path() const { return target_of(inner_->it); }
fs::path DownloadTask::part_path() const { return part_of(inner_->it); }
const Context& DownloadTask::ctx() const { return inner_->ctx; }
const DownloadTaskIt& DownloadTask::item() const { return inner_->it; }

}  // namespace vasklib::mgr::downit
