/*
 * Carries one upload from local file to confirmed copy with coroutines that share
 * UploadTask::Inner through a shared_ptr. run_body drives the run: after the local checks, the
 * digest and the pre-check, it loops over do_get_tmpinfo and one_pass, and the offset reported by
 * the service decides where the next pass starts. In a pass, read_to_channel puts pieces of the
 * file into a bounded channel that do_upload drains, and an EndSignal tells which of the two
 * ended. The reader also feeds speed_counter, which the sampler turns into a speed. run_worker
 * wraps run_body so that the sampler is stopped and joined however the run ends.
 */
#include "vasklib/src/mgr/uploadtask.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qentutil/src/asyncs/fs.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/utils.hpp"
#include "qentutil/src/utils.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/utils/files.hpp"

namespace vasklib::mgr::uploadit {

namespace fs = std::filesystem;
namespace afs = qentutil::asyncs::fs;
namespace rt = qentutil::asyncs::runtime;
namespace asio = boost::asio;
namespace hc = https::httpcli;
using qentutil::Context;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

struct UploadTask::Inner {
    Inner(Context c, UploadTaskIt i, UploadEnv e) : ctx(std::move(c)), it(std::move(i)), env(std::move(e)) {}
    Context ctx;
    UploadTaskIt it;
    UploadEnv env;
    // Raised by the reader for bytes the body channel has accepted and consumed by
    // up_down::sample_speed; atomic because the two are separate tasks.
    std::atomic<std::uint64_t> speed_counter{0};
};

namespace {

using InnerPtr = std::shared_ptr<UploadTask::Inner>;

std::shared_ptr<spdlog::logger> log() { return logs::target(LOG_TARGET); }
IoError other(std::string_view text) { return IoError::other(std::string(text)); }

// fmt::runtime skips the compile-time check of the format, so the number of {} in a text must fit
// the arguments passed here; too few arguments throw at run time.
template <class... A>
std::string fmtx(std::string_view f, A&&... a) {
    return fmt::format(fmt::runtime(f), std::forward<A>(a)...);
}

// What the status shows of an offset: never more than the file.
std::uint64_t shown(std::uint64_t offset, std::uint64_t size) { return std::min(offset, size); }

// ---- the reader ----

asio::awaitable<Result<void>> send_piece(hc::ReqBodySender& tx, std::string bytes) {
    hc::ReqChunk piece(std::move(bytes));
    const bool sent = co_await tx.send(std::move(piece));
    // A refused piece becomes BrokenPipe, the kind read_to_channel takes as a quiet end rather
    // than a failure.
    if (!sent) co_return IoError(ErrorKind::BrokenPipe, std::string(texts::RECEIVER_CLOSED));
    co_return qentutil::io::ok();
}

// Sends the bytes from start up to size. It also returns ok when the loop stops early, because the
// context ended or the receiver has gone, so ok does not prove that everything was sent. Open and
// read errors go both into the body and to the caller.
asio::awaitable<Result<void>> read_to_channel(InnerPtr in, Context rctx, fs::path path, std::uint64_t start,
                                              std::uint64_t size, hc::ReqBodySender tx) {
    const auto& tu = in->env.tuning;
    // The request body fails with a copy of the error when there is room for it.
    auto fail = [&tx](IoError e) {
        (void)tx.try_send(hc::ReqChunk(IoError(e.kind, e.msg)));
        return e;
    };
    auto open_op = afs::File::open(path, afs::OpenOptions::reading());
    auto opened = co_await qentutil::utils::fut_tmout_ctxends(rctx, tu.slice, std::move(open_op));
    if (!opened) co_return fail(IoError(opened.error().kind, fmtx(texts::OPEN_ERR, opened.error().msg)));
    afs::File file = std::move(*opened);

    std::uint64_t position = start;
    // One read fills several pieces: each read is a trip to the blocking pool.
    // The buffer is reused; a read still running after a stop keeps it alive.
    const std::size_t block_size = std::max(tu.read_block, tu.piece_size);
    // With the default tuning a block is 262144 bytes, which makes eight pieces of 32768. The job
    // captures the shared_ptr by value, and that copy is what keeps the buffer alive.
    auto buf = std::make_shared<std::string>(block_size, '\0');
    // The bytes from used to filled are read but not yet sent, and position is the file offset of
    // the byte at used. When both are equal the block is spent and the next one is read.
    std::size_t filled = 0;
    std::size_t used = 0;
    while (position < size) {
        if (rctx.done()) break;
        if (used == filled) {
            // The last read is cut at size, so bytes appended to the file later are not sent. For
            // size 300000 from 0, full reads bring 262144 and then 37856 bytes, the latter sent as
            // 32768 and 5088.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, size - position));
            // Positioned reads: the descriptor has no offset of its own to keep.
            auto job = [buf, want, position](int fd) -> Result<std::size_t> {
                ssize_t n = 0;
                do {
                    // A signal may interrupt the call before it has read anything; that is
                    // repeated and not reported as a read error.
                    n = ::pread(fd, buf->data(), want, static_cast<off_t>(position));
                } while (n < 0 && errno == EINTR);
                if (n < 0) return qentutil::io::from_errno(errno);
                return static_cast<std::size_t>(n);
            };
            auto read_op = file.with_fd(job);
            auto got = co_await qentutil::utils::fut_tmout_ctxends(rctx, tu.slice, std::move(read_op));
            if (!got) co_return fail(IoError(got.error().kind, fmtx(texts::READ_ERR, got.error().msg)));
            // Zero bytes before size means the file became shorter during the run. Without this
            // exit filled would stay equal to used and the loop would read the same position for
            // ever.
            if (*got == 0) co_return fail(IoError(ErrorKind::UnexpectedEof, std::string(texts::EARLY_END)));
            // A short read is fine: only filled shrinks, and the next read starts at the advanced
            // position.
            filled = *got;
            used = 0;
        }
        const std::size_t n = std::min(tu.piece_size, filled - used);

        // Room at once: no wait to bound.
        if (!tx.try_send(hc::ReqChunk(buf->substr(used, n)))) {
            // The uploader has finished or given up, so its result, not an error from here, should
            // decide the pass.
            if (tx.receiver_gone()) break;
            // The whole wait for room is limited by piece_timeout, while piece_slice sets how
            // often the wait looks for a stop.
            const Context piece_ctx = Context::with_timeout(rctx, tu.piece_timeout);
            auto send_op = send_piece(tx, buf->substr(used, n));
            auto sent = co_await qentutil::utils::fut_tmout_ctxends(piece_ctx, tu.piece_slice, std::move(send_op));
            if (!sent) {
                if (sent.error().kind == ErrorKind::BrokenPipe || rctx.done()) break;
                // The channel is still full at this point, so the error travels only as the return
                // value; one_pass then aborts the uploader and run_body tries again.
                co_return IoError(ErrorKind::TimedOut, fmtx(texts::SEND_TIMEOUT, sent.error().msg));
            }
        }
        used += n;
        position += n;
        // This counts bytes handed to the channel, which can be ahead of what the service has
        // stored; run_body sets it back to the confirmed offset after the pass.
        in->it.status.set_size(position);
        in->speed_counter.fetch_add(n);
    }
    co_return qentutil::io::ok();
}

// ---- one pass: the reader and the uploader side by side ----

// Which sub-task ended; each sends its index once.
using EndSignal = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Runs one side of a pass and keeps its result in slot. An exception from op is turned into an
// error there, so it does not escape the task and the other side still learns of the end.
template <class T>
asio::awaitable<void> sub_task(asio::awaitable<Result<T>> op, std::shared_ptr<std::optional<Result<T>>> slot,
                               std::shared_ptr<EndSignal> sig, int idx, std::string_view join_err) {
    try {
        slot->emplace(co_await std::move(op));
    } catch (const std::exception& e) {
        slot->emplace(IoError::other(fmtx(join_err, e.what())));
    }
    // The slot is filled before the signal goes out, which is why one_pass may dereference a slot
    // once its index has arrived.
    sig->try_send(boost::system::error_code{}, idx);
}

// Each thread has its own generator, so no lock is needed.
bool coin() {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return (gen() & 1) != 0;
}

// run_body looks at reader_err first: a real read error ends the run, while a timeout, a closed
// pipe or an interruption leaves the decision to upload.
struct PassResult {
    std::optional<IoError> reader_err;
    Result<UploadChunkOutcome> upload = IoError::other("no upload");
};

// These values travel through EndSignal and also index ended[] in one_pass, so they have to stay 0
// and 1.
constexpr int kReader = 0;
constexpr int kUploader = 1;

// Starts both sides and acts on the one that ends first. If the uploader does, the reader is
// stopped and awaited. If the reader does without error, the service's reply is still to come and
// is awaited. If the reader fails, the uploader is aborted and the reader's error becomes the
// outcome.
asio::awaitable<PassResult> one_pass(InnerPtr in, std::optional<std::string> slv, std::uint64_t offset) {
    const auto& tu = in->env.tuning;
    const auto& info = in->it.info;
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = hc::make_channel<hc::ReqChunk>(ex, tu.channel_room);
    // Room for two signals, one for each side, so neither try_send finds the channel full.
    auto sig = std::make_shared<EndSignal>(ex, 2);

    // The reader has a context of its own, so it can be stopped below while the task goes on to
    // further passes.
    const Context rctx = Context::background(in->ctx);
    auto rslot = std::make_shared<std::optional<Result<void>>>();
    auto read_op = read_to_channel(in, rctx, fs::path(info.path), offset, info.size, std::move(tx));
    auto reader = rt::spawn_local(sub_task<void>(std::move(read_op), rslot, sig, kReader, texts::READER_JOIN_ERR));

    // Limits the pass as a whole; the slices in fut_tmout_ctxends let a stop be noticed long
    // before that limit.
    const Context pctx = Context::with_timeout(in->ctx, tu.pass_timeout);
    auto uslot = std::make_shared<std::optional<Result<UploadChunkOutcome>>>();
    auto up_op = do_upload(info, std::move(slv), std::move(rx), offset, tu.requests);
    auto sliced = qentutil::utils::fut_tmout_ctxends(pctx, tu.slice, std::move(up_op));
    auto uploader = rt::spawn_local(
        sub_task<UploadChunkOutcome>(std::move(sliced), uslot, sig, kUploader, texts::UPLOAD_JOIN_ERR));

    // Marks the ends already received. Each side signals once, so waiting again for a side that is
    // marked would never return.
    bool ended[2] = {false, false};
    auto next_end = [&]() -> asio::awaitable<int> {
        auto [ec, idx] = co_await sig->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ended[kReader] ? kUploader : kReader;
        ended[idx] = true;
        co_return idx;
    };
    int first = co_await next_end();
    // Both ready at once: neither is favoured.
    int more = -1;
    auto take = [&more](boost::system::error_code ec, int idx) { more = ec ? -1 : idx; };
    if (sig->try_receive(take) && more >= 0) {
        // The second end is already in, so the waits further down must be skipped.
        ended[more] = true;
        if (coin()) first = more;
    }

    PassResult out;
    if (first == kUploader) {
        rctx.stop();
        out.upload = std::move(**uslot);
        if (!ended[kReader]) (void)co_await next_end();
        // The reader may be the cause even when the uploader ended first, since a failed read also
        // breaks the request body; its error is therefore kept next to the upload result.
        if (!**rslot) out.reader_err = std::move(**rslot).error();
        co_return out;
    }
    if (**rslot) {
        if (!ended[kUploader]) (void)co_await next_end();
        out.upload = std::move(**uslot);
        co_return out;
    }
    IoError rerr = std::move(**rslot).error();
    if (!ended[kUploader]) {
        uploader.abort();
        (void)co_await next_end();
    }
    // What the uploader itself returned is dropped, because it was cut off on account of the
    // reader.
    out.upload = IoError(rerr.kind, fmtx(texts::BODY_READER_ERR, rerr.msg));
    out.reader_err = std::move(rerr);
    co_return out;
}

// ---- the run ----

asio::awaitable<void> sampler(InnerPtr in, Context sctx) {
    // The pointer held in this coroutine's frame keeps the status and the counter alive for as
    // long as sampling uses them.
    co_await up_down::sample_speed(in->it.status, in->speed_counter, sctx, in->env.tuning.speed_period);
}

asio::awaitable<void> store_ids(const UploadTaskIt& it, const UploadCheckResInfo& ids) {
    std::string id_key(UPLOAD_ID), id = std::to_string(ids.id), xid_key(UPLOAD_XID);
    co_await it.status.set_data(std::move(id_key), std::move(id));
    co_await it.status.set_data(std::move(xid_key), ids.xid);
}

enum class Local { Ok, Gone, Unreadable, Changed };

// Does the steps in order and returns at the first one that settles the run. The sampler handle
// goes out through smp, so run_worker can end the sampler whichever return is taken.
asio::awaitable<Result<void>> run_body(InnerPtr in, Context sctx, std::optional<rt::JoinHandle<void>>& smp) {
    const auto& info = in->it.info;
    const auto& st = in->it.status;
    const auto& tu = in->env.tuning;
    const Context& ctx = in->ctx;

    // 1. The file is still there, with the size the task was made with.
    struct Look {
        Local what = Local::Ok;
        int err = 0;
    };
    auto look_job = [path = fs::path(info.path), size = info.size]() -> Look {
        std::error_code ec;
        // The error_code overloads keep the job from throwing; a path that cannot be examined
        // counts as gone.
        if (!fs::exists(path, ec) || ec) return {Local::Gone, 0};
        const auto n = fs::file_size(path, ec);
        if (ec) return {Local::Unreadable, ec.value()};
        return {n == size ? Local::Ok : Local::Changed, 0};
    };
    // File system calls can block, so they run on the blocking pool instead of the coroutine's
    // thread.
    const Look look = co_await rt::spawn_blocking(look_job);
    if (look.what == Local::Gone) co_return other(texts::FILE_GONE);
    if (look.what == Local::Unreadable) co_return qentutil::io::from_errno(look.err);
    if (look.what == Local::Changed) co_return other(texts::FILE_CHANGED);
    if (auto e = ctx.done_err(); !e) co_return e;

    // 2. The digest of the whole file.
    const fs::path path(info.path);
    // The digest serves twice: for the pre-check here and for the final check after the last byte.
    auto sha = co_await utils::get_file_sha1_async(ctx, path);
    if (!sha) co_return std::move(sha).error();
    if (auto e = ctx.done_err(); !e) co_return e;

    // 3. Held already: an instant upload.
    auto pre = co_await do_up_pre_check(info, *sha, tu.requests);
    if (pre) {
        co_await store_ids(in->it, *pre);
        co_return qentutil::io::ok();
    }
    // NotFound is the normal answer for a file the service lacks. Other errors are only logged,
    // since a full upload does not depend on this check.
    if (pre.error().kind != ErrorKind::NotFound) log()->error(fmt::runtime(texts::LOG_PRE_CHECK_ERR), pre.error().msg);

    // 4. Preparation.
    if (auto e = ctx.done_err(); !e) co_return e;
    std::optional<std::string> slv = co_await in->it.slv_name();
    st.set_size(0);
    // Started only after the pre-check, so an instant upload returns with smp empty.
    smp = rt::spawn(sampler(in, sctx));
    std::uint16_t retry_count = 0;
    std::uint64_t server_offset = 0;
    // A file the service holds whole still needs a slot for its check (an
    // empty file has nothing to send): one tmp-info is asked for.
    bool tmpinfo_asked = false;

    // 5. Passes until the service holds every byte.
    for (;;) {
        // An empty file without a slot shows the need for the second half: 0 >= 0 holds at once,
        // yet the loop goes on to ask for tmp-info and leaves at the later break.
        if (server_offset >= info.size && (slv || tmpinfo_asked)) break;
        if (auto e = ctx.done_err(); !e) co_return e;
        ++retry_count;
        // Counts passes since the last progress. With the defaults, the first starts at once, the
        // 2nd to 60th each wait 10 seconds before starting, and the 61st ends the run.
        if (retry_count > tu.max_passes) co_return other(texts::TOO_MANY_TRIES);
        if (retry_count > 1) {
            co_await qentutil::asyncs::utils::waitctxs(ctx, tu.retry_wait);
            if (auto e = ctx.done_err(); !e) co_return e;
            st.set_result(fmtx(texts::RETRYING, retry_count));
        }
        tmpinfo_asked = true;
        auto tmp = co_await do_get_tmpinfo(info, slv, tu.requests);
        if (!tmp) {
            log()->error(fmt::runtime(texts::LOG_TMPINFO_ERR), slv.value_or("<none>"), info.tid, info.size,
                         tmp.error().msg, info.uid, info.path, info.times);
            continue;
        }
        if (tmp->size > server_offset) retry_count = 0;
        st.clean_result();
        slv = tmp->slv_name;
        co_await in->it.set_slv_name(tmp->slv_name);
        // The service's figure replaces the local one even when it is lower, so bytes it no longer
        // holds are sent again.
        server_offset = tmp->size;
        st.set_size(shown(server_offset, info.size));
        if (server_offset >= info.size) break;

        // 6. One pass from server_offset.
        PassResult pass = co_await one_pass(in, slv, server_offset);

        // 7. Its outcome.
        if (pass.reader_err) {
            const ErrorKind k = pass.reader_err->kind;
            // These kinds come from the connection or from a stop, so another pass may help. Any
            // other kind concerns the local file and ends the run.
            if (k == ErrorKind::BrokenPipe || k == ErrorKind::TimedOut || k == ErrorKind::Interrupted) {
                log()->debug(fmt::runtime(texts::LOG_READER_STOPPED), pass.reader_err->msg);
            } else {
                log()->error(fmt::runtime(texts::LOG_READ_ERR), pass.reader_err->msg);
                co_return std::move(*pass.reader_err);
            }
        }
        if (!pass.upload) {
            log()->error(fmt::runtime(texts::LOG_STREAM_ERR), pass.upload.error().msg);
            // Takes back the progress the reader showed for bytes the service has not confirmed.
            st.set_size(shown(server_offset, info.size));
            st.set_result(texts::NET_ENDED);
            continue;
        }
        if (auto* done = std::get_if<UploadChunkOutcome::Done>(&pass.upload->v)) {
            // Only bytes the service took count as progress: a reply that
            // takes none cannot keep the passes going for ever.
            if (done->info.offset > server_offset) retry_count = 0;
            if (!done->info.slv_name.empty()) {
                slv = done->info.slv_name;
                co_await in->it.set_slv_name(done->info.slv_name);
            }
            server_offset = done->info.offset;
        } else {
            // A conflict corrects the offset but does not reset retry_count, so by itself it does
            // not count as progress.
            server_offset = std::get<UploadChunkOutcome::Conflict>(pass.upload->v).info.current_offset;
        }
        st.set_size(shown(server_offset, info.size));
    }

    // 8. The service's check of the stored file.
    st.set_speedln(0);
    st.set_result(texts::WAIT_CHECK);
    co_await qentutil::asyncs::utils::waitctxs(ctx, tu.check_pause);
    log()->debug(fmt::runtime(texts::LOG_CHECK_START), info.tid, *sha);
    if (!slv) co_return other(texts::NO_SLOT);
    auto chk = co_await do_up_check(info, *sha, slv, tu.requests);
    if (!chk) {
        log()->error(fmt::runtime(texts::LOG_CHECK_ERR), chk.error().msg);
        // The caller gets a general text, while the cause is written to the log above.
        co_return other(texts::CHECK_FAILED);
    }
    log()->debug(fmt::runtime(texts::LOG_CHECK_OK), chk->id, chk->xid);
    co_await store_ids(in->it, *chk);
    st.clean_result();
    co_return qentutil::io::ok();
}

asio::awaitable<Result<void>> run_worker(InnerPtr in) {
    // Separate from the task's context, so the sampler can be ended after a run that was not
    // stopped.
    const Context sctx = Context::background(in->ctx);
    std::optional<rt::JoinHandle<void>> smp;
    auto r = co_await run_body(in, sctx, smp);
    // The sampler ends with the run, and no speed outlives it.
    sctx.stop();
    // Empty when the run ended before the upload loop was prepared.
    if (smp) co_await up_down::end_sampler(*smp, in->it.status);
    co_return r;
}

asio::awaitable<void> save_worker(InnerPtr in) { co_await taskfiles::save(in->env.datapath, in->it, in->env.files); }

}  // namespace

// The task gets its own context made from the pool's, so stop() ends this task and not the pool.
UploadTask::UploadTask(const Context& pool_ctx, UploadTaskIt it, UploadEnv env)
    : inner_(std::make_shared<Inner>(Context::background(pool_ctx), std::move(it), std::move(env))) {}

// The coroutines hold the shared state, not the handle they came from.
asio::awaitable<Result<void>> UploadTask::run() const { return run_worker(inner_); }

// Nothing is awaited: the worker notices the stop at its next context check, so run() may still be
// busy when this returns.
void UploadTask::stop() const {
    inner_->ctx.stop();
    inner_->it.status.set_status(up_down::kStopped);
    inner_->it.status.willsave();
}

asio::awaitable<void> UploadTask::savefun() const { return save_worker(inner_); }

// Works on this task's shared state, so it moves the shown size and the speed counter just as a
// pass does.
asio::awaitable<Result<void>> UploadTask::read_file_to_channel(Context rctx, fs::path path, std::uint64_t start,
                                                               std::uint64_t size, hc::ReqBodySender tx) const {
    return read_to_channel(inner_, std::move(rctx), std::move(path), start, size, std::move(tx));
}

const Context& UploadTask::ctx() const { return inner_->ctx; }
const UploadTaskIt& UploadTask::item() const { return inner_->it; }

}  // namespace vasklib::mgr::uploadit
