/*
 * Runs the client side of an HTTP/2 connection with nghttp2 on asio coroutines. handshake() builds
 * the session, writes the opening frames and starts run_io, where a reader, a writer and a
 * keep-alive ticker race until one of them ends the connection. Requests are submitted into the
 * session by try_send_request, and the response body is pulled through H2Body. All of them share
 * the session and the per-stream state under Shared::mu, and wait on Signals that the nghttp2
 * callbacks raise. Submitting a frame only queues it, so whoever does so must see that write_sig
 * is notified afterwards, or the writer may sleep on it.
 */
#include "vasklib/src/https/h2conn/h2conn.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vasklib::https::h2conn {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using qentutil::asyncs::tko_net::AnyStream;
namespace http = boost::beast::http;

constexpr std::size_t kReadBuf = 64 * 1024;
// The writer tests this after appending a frame, so a batch can pass the limit by part of its last
// frame.
constexpr std::size_t kWriteBatch = 256 * 1024;
// An HTTP/2 frame starts with three length bytes, then the type byte, which is why the writer
// looks at data[3] once this many bytes are there.
constexpr std::size_t kFrameHeader = 9;
constexpr std::size_t kFrameBlock = 16384;  // the data frame payload nghttp2 asks for at most
constexpr std::size_t kMaxChunk = 256 * 1024;  // largest data frame handed to the reader
// Capacity asked for when a new chunk is started; four full 16 KiB frames fit before the string
// has to grow.
constexpr std::size_t kChunkStart = 64 * 1024;
// At most this many doublings of the bytes between two window samples.
constexpr unsigned kBdpBackoffMax = 6;
// A PING carries exactly eight opaque bytes and its ACK echoes them. on_ping_ack tells the two
// kinds of ping apart by this payload alone, so the two arrays must stay different.
constexpr std::array<std::uint8_t, 8> kPingKeepAlive{'t', 'v', 'r', '-', 'k', 'a', 'l', 'v'};
constexpr std::array<std::uint8_t, 8> kPingBdp{'t', 'v', 'r', '-', 'b', 'd', 'p', '0'};

std::string conn_err(std::string_view why) { return fmt::format(fmt::runtime(texts::kConnErr), why); }

// A one-slot wake-up: notify() never blocks and is kept until the waiter
// takes it, so a notify between a check and the wait is not lost.
class Signal {
public:
    // Capacity one merges wake-ups: however many notifies come before the wait, the waiter sees
    // one.
    explicit Signal(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
    // The result is ignored on purpose, since a full slot means that a wake-up is already pending.
    void notify() { ch_.try_send(error_code{}); }
    // A wake-up only says that something may have changed, and it can be left over from an earlier
    // change. Callers therefore loop and check their condition again under the mutex. A failed
    // receive, cancellation included, becomes an exception that unwinds the waiting coroutine.
    asio::awaitable<void> wait() {
        auto [ec] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    }

private:
    asio::experimental::concurrent_channel<void(error_code)> ch_;
};

}  // namespace

// State of one request and its response, guarded by Shared::mu once the stream is submitted.
// nghttp2 holds raw pointers to it, as stream user data and as body source, so the entry in
// Shared::streams keeps it alive until the stream closes or the connection finishes.
struct StreamState {
    StreamState(std::atomic<int>& stored_count, asio::any_io_executor ex) : stored(stored_count), sig(std::move(ex)) {
        ++stored;
    }
    ~StreamState() { --stored; }
    // Refers to Shared::stored, so the Shared must outlive this object. Holders of both declare
    // the Shared pointer first, so that it is released last.
    std::atomic<int>& stored;
    std::int32_t id = 0;
    // Serves both directions: try_send_request waits on it until the response is handed over, and
    // H2Body from then on.
    Signal sig;
    // request side
    bool headers_sent = false;
    bool has_body = false;  // the sender waits for the head to go out
    // Set before the first poll of the body. From then on a refused request is not handed back,
    // because part of its body may already be taken.
    bool body_polled = false;
    // Request body chunks not yet framed, taken over whole from the body (no
    // copy, nothing moved when the front goes out); the front is framed from
    // send_off on.
    std::deque<std::string> send_q;
    // Offset into send_q.front() alone; it returns to 0 when that chunk is popped.
    std::size_t send_off = 0;
    std::size_t send_bytes = 0;  // bytes of send_q not yet framed
    // Total body bytes framed so far; its remainder by kFrameBlock tells how much of the current
    // block is still open.
    std::size_t body_framed = 0;
    bool body_eof = false;
    // True after read_body had nothing to give. nghttp2 then does not ask again until
    // nghttp2_session_resume_data, so whoever queues bytes or sets body_eof must clear this and
    // resume the stream.
    bool deferred = false;
    std::optional<http::fields> trailers_out;
    // response side
    bool head_done = false;
    // Stays 0 until a :status field arrives, and goes back to 0 after an informational head.
    unsigned status = 0;
    http::fields headers;
    bool in_trailers = false;
    std::optional<http::fields> trailers_in;
    bool trailers_delivered = false;
    // Size of the header block now being received; it restarts with each block, so head and
    // trailers are each measured against the limit alone.
    std::size_t header_bytes = 0;
    bool header_overflow = false;
    std::deque<std::string> data;
    std::size_t data_bytes = 0;
    // The peer finished its side normally. closed is different: the stream is gone from the
    // session, perhaps through a reset, and may be set without this.
    bool remote_end = false;
    bool closed = false;
    std::uint32_t close_code = 0;
    // Set by Shared::finish for streams still open when the connection ended; stream_error prefers
    // it to the close code.
    std::optional<IoError> conn_error;
    // Nobody will read this stream any more, so on_data_chunk gives later bytes straight back to
    // the window.
    bool reader_gone = false;

    std::size_t send_pending() const { return send_bytes; }
    bool wake_queued = false;  // in Shared::woken
};

// The connection state, owned jointly by the I/O task, the request handles, the Connection and the
// response bodies. The session lives as long as this object, but after closed is set nothing more
// may be submitted to it, as no writer is left.
class Shared : public std::enable_shared_from_this<Shared> {
public:
    // ex is declared before stream, so the executor is read from s before s is moved away.
    // Swapping those two members would read a null pointer.
    Shared(std::unique_ptr<AnyStream> s, Settings st)
        : settings(st), ex(s->get_executor()), stream(std::move(s)), write_sig(ex), window(st.initial_stream_window) {}
    ~Shared() {
        // The session is null when its creation failed in handshake().
        if (session) nghttp2_session_del(session);
    }

    Settings settings;
    asio::any_io_executor ex;
    std::unique_ptr<AnyStream> stream;  // used by the I/O task only; reset at its end under mu
    Signal write_sig;
    // Number of StreamState objects alive, including those already gone from streams but still
    // held by a sender or a body.
    std::atomic<int> stored{0};
    // Number of SendRequest handles; the one that brings it to 0 starts the shutdown.
    std::atomic<int> senders{0};

    // Not recursive and not held across a co_await. StreamGuard and H2Body lock it in their
    // destructors, so neither may be destroyed while it is held.
    std::mutex mu;  // guards the session and everything below
    nghttp2_session* session = nullptr;
    bool closed = false;
    // Stays empty when the connection ended cleanly; closed_error() then supplies a general error
    // for the streams.
    std::optional<IoError> end_error;
    // The peer takes no new streams: new requests are turned away while open streams run on.
    bool goaway_recv = false;
    bool closing = false;
    std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams;
    // Body bytes received but not yet taken by readers, over all streams. It moves together with
    // each stream's data_bytes, and both must change under the same lock.
    std::size_t recv_in_flight = 0;
    // Resets submitted by drop_stream that the writer has not framed yet.
    std::uint32_t local_reset_pending = 0;
    std::uint32_t local_error_reset = 0;
    bool writing = false;
    bool writing_data = false;
    // Raised by on_frame_send while a batch is gathered, then moved into writing_data for as long
    // as that batch is being written.
    bool batch_has_data = false;
    Clock::time_point last_read = Clock::now();
    // Holds the send time while a keep-alive ping is unanswered; only its ACK clears it, other
    // incoming data does not.
    std::optional<Clock::time_point> ka_sent;
    bool bdp_pending = false;
    // Body bytes counted towards the next sample, or, while bdp_pending is set, those that arrived
    // since the ping was queued.
    std::size_t bdp_bytes = 0;
    // Samples that left the window as it was space the next ones out: a
    // link whose product the window already covers needs no ping every
    // quarter window (a ping and its answer cost both sides a write).
    unsigned bdp_backoff = 0;
    // The receive window aimed at for each stream; it starts at the initial stream window and can
    // only grow.
    std::uint32_t window;
    // One Signal for each pending Connection::wait, because a shared Signal would wake just one of
    // several waiters.
    std::vector<std::shared_ptr<Signal>> end_waiters;
    std::size_t send_buf_peak = 0;  // most request-body bytes a stream held at once
    // Streams that got frames during the current mem_recv: each is woken once
    // after it, not once a frame (a reader woken for every 16 KiB frame on
    // another thread cost a wake-up per frame).
    std::vector<std::shared_ptr<StreamState>> woken;

    // Under mu, inside mem_recv.
    void wake_later(std::int32_t id) {
        auto it = streams.find(id);
        if (it == streams.end() || it->second->wake_queued) return;
        it->second->wake_queued = true;
        // The shared pointer keeps the state alive even if on_stream_close erases the stream later
        // in the same mem_recv.
        woken.push_back(it->second);
    }
    // Under mu, after mem_recv.
    void wake_now() {
        for (auto& st : woken) {
            st->wake_queued = false;
            st->sig.notify();
        }
        woken.clear();
    }

    // Gives null when the session no longer knows the stream, so each callback has to test the
    // result.
    StreamState* state_of(std::int32_t id) {
        return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session, id));
    }

    // Under mu: raises the receive windows (connection and every stream).
    void grow_window(std::size_t target) {
        target = std::min<std::size_t>(target, settings.max_window);
        // Windows are raised and not lowered, so a target at or below the current one sends
        // nothing.
        if (target <= window) return;
        window = static_cast<std::uint32_t>(target);
        // Stream id 0 means the connection window. It needs its own update because the SETTINGS
        // value below governs stream windows only, and a peer applies that value to streams
        // already open as well. Both frames wait in the session until the writer runs.
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(window));
        nghttp2_settings_entry iv{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &iv, 1);
    }

    IoError closed_error() const { return end_error ? *end_error : IoError(ErrorKind::ConnectionAborted, std::string(texts::kConnClosed)); }

    // Under mu: a stream the caller gave up on. Its buffered bytes are
    // released so the connection window does not shrink for good.
    void drop_stream(StreamState& st) {
        st.reader_gone = true;
        if (!closed) {
            // A stream that is already closed needs no reset, but its unread bytes still count
            // against the connection window and are given back below.
            if (!st.closed) {
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
                ++local_reset_pending;
            }
            // With automatic window updates switched off, received bytes return to the peer only
            // through consume, and this works for the connection even when the stream itself is
            // gone.
            if (st.data_bytes) nghttp2_session_consume(session, st.id, st.data_bytes);
        }
        recv_in_flight -= st.data_bytes;
        st.data.clear();
        st.data_bytes = 0;
    }

    // Last step of the I/O task. Every open stream gets the error and a wake-up, so that no sender
    // or body waits for frames that cannot come. Chunks already queued stay readable, since H2Body
    // looks at the data before the error.
    void finish(Result<void> r) {
        std::vector<std::shared_ptr<Signal>> waiters;
        {
            std::lock_guard lk(mu);
            closed = true;
            // Stored before closed_error() is asked, so that the streams receive the real cause
            // and not the general one.
            if (!r) end_error = std::move(r).error();
            auto err = closed_error();
            for (auto& [id, st] : streams) {
                st->closed = true;
                st->conn_error = err;
                st->sig.notify();
            }
            streams.clear();
            woken.clear();
            waiters.swap(end_waiters);
            // Done under mu because Connection::abort tests and uses the pointer from other
            // threads.
            stream.reset();
        }
        for (auto& w : waiters) w->notify();
    }
};

namespace {

// Picks the most telling cause first. Overflow comes before the close code because nghttp2 resets
// such a stream itself, and the bare code would hide the reason. A close without any error code
// means that the stream ended too early for its reader.
IoError stream_error(const StreamState& st) {
    if (st.conn_error) return *st.conn_error;
    if (st.header_overflow) return {ErrorKind::InvalidData, std::string(texts::kHeaderListTooLarge)};
    if (st.close_code != NGHTTP2_NO_ERROR)
        return IoError::other(fmt::format(fmt::runtime(texts::kStreamReset), nghttp2_http2_strerror(st.close_code)));
    return {ErrorKind::UnexpectedEof, std::string(texts::kStreamClosed)};
}

// ---------------------------------------------------------------------------
// nghttp2 callbacks; they run inside mem_recv/mem_send, with Shared::mu held.

Shared& shared_of(void* ud) { return *static_cast<Shared*>(ud); }

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = shared_of(ud).state_of(frame->hd.stream_id);
    if (!st) return 0;
    st->header_bytes = 0;
    // A header block after the final head can only be trailers. Informational heads leave
    // head_done false, so the block that follows them is still read as a head.
    if (st->head_done) {
        st->in_trailers = true;
        st->trailers_in.emplace();
    }
    return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    auto& s = shared_of(ud);
    auto* st = s.state_of(frame->hd.stream_id);
    if (!st) return 0;
    // HTTP/2 counts 32 extra bytes per field towards the list size: "content-length" with value
    // "42" adds 14 + 2 + 32 = 48.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > s.settings.max_header_list_size) {
        st->header_overflow = true;
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the library resets the stream
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (st->in_trailers) {
        if (!n.empty() && n[0] != ':') st->trailers_in->insert(n, v);
    } else if (n == ":status") {
        unsigned code = 0;
        // Builds the number digit by digit: "204" gives 2, 20, 204.
        for (char c : v) code = code * 10 + static_cast<unsigned>(c - '0');
        st->status = code;
    } else if (!n.empty() && n[0] != ':') {
        // insert keeps repeated fields as separate entries, which set-cookie depends on; set would
        // leave just the last one.
        st->headers.insert(n, v);
    }
    return 0;
}

void on_ping_ack(Shared& s, const nghttp2_ping& ping) {
    if (std::memcmp(ping.opaque_data, kPingKeepAlive.data(), 8) == 0) {
        s.ka_sent.reset();
        return;
    }
    if (std::memcmp(ping.opaque_data, kPingBdp.data(), 8) != 0) return;
    s.bdp_pending = false;
    // The data that arrived during one round trip is the bandwidth-delay
    // product; when it fills most of the window, the window is too small.
    if (s.bdp_bytes * 3 >= static_cast<std::size_t>(s.window) * 2 && s.window < s.settings.max_window) {
        s.grow_window(std::max<std::size_t>(s.bdp_bytes * 2, s.window));
        s.bdp_backoff = 0;
    } else {
        // Each sample that does not grow the window doubles the bytes needed for the next one, up
        // to 64 times a quarter window, which is 16 whole windows.
        s.bdp_backoff = std::min(s.bdp_backoff + 1, kBdpBackoffMax);
    }
    s.bdp_bytes = 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& s = shared_of(ud);
    switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
        auto* st = s.state_of(frame->hd.stream_id);
        if (!st) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && !st->in_trailers && !st->head_done) {
            if (st->status >= 200) {
                st->head_done = true;
            } else {  // informational head: the final one follows
                st->status = 0;
                // Fields of an informational head must not mix with those of the final head, so
                // both are collected afresh.
                st->headers.clear();
            }
        }
        // Either frame type can end the stream: a response without a body ends on its HEADERS, and
        // trailers end it on theirs.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->remote_end = true;
        s.wake_later(frame->hd.stream_id);
        break;
    }
    case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) on_ping_ack(s, frame->ping);
        break;
    case NGHTTP2_GOAWAY:
        s.goaway_recv = true;
        break;
    default:
        break;
    }
    return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                  void* ud) {
    auto& s = shared_of(ud);
    auto* st = s.state_of(id);
    // Bytes that nobody will take are given back at once. Otherwise an abandoned download would
    // slowly use up the connection window that the other streams share.
    if (!st || st->reader_gone) {
        nghttp2_session_consume(session, id, len);
        return 0;
    }
    // Frames are joined into one chunk up to kMaxChunk: sixteen pieces of 16384 bytes make exactly
    // 262144, and the seventeenth starts a new chunk.
    if (st->data.empty() || st->data.back().size() + len > kMaxChunk) {
        // Room for the frames that follow while the reader is busy, without regrowing.
        st->data.push_back(httpcli::framebufs::take(std::max(len, kChunkStart)));
    }
    st->data.back().append(reinterpret_cast<const char*>(data), len);
    st->data_bytes += len;
    s.recv_in_flight += len;
    s.wake_later(id);
    if (s.settings.adaptive_window && s.window < s.settings.max_window) {
        s.bdp_bytes += len;
        // A sample starts only once a quarter window came since the last one:
        // a trickle of small answers could never fill the window, and a ping
        // for each of them costs both sides a write and a wake-up.
        if (!s.bdp_pending && s.bdp_bytes >= (static_cast<std::size_t>(s.window) / 4) << s.bdp_backoff) {
            s.bdp_pending = true;
            // The count restarts with this piece, so that the ACK finds just the bytes of about
            // one round trip. The ping is sent because the reader checks want_write after
            // mem_recv.
            s.bdp_bytes = len;
            nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, kPingBdp.data());
        }
    }
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* ud) {
    auto& s = shared_of(ud);
    auto it = s.streams.find(id);
    if (it == s.streams.end()) return 0;
    // The copy is needed because the erase below may drop the last other owner.
    auto st = it->second;
    // Once out of the map, the stream keeps its own close code, since finish() no longer reaches
    // it with a connection error.
    s.streams.erase(it);
    st->closed = true;
    st->close_code = code;
    st->sig.notify();
    return 0;
}

// Called when mem_send has framed something, before the writer hands the bytes to the stream.
int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& s = shared_of(ud);
    switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
        // The first HEADERS frame of a stream is the request head; later ones are trailers and
        // change nothing here.
        if (auto* st = s.state_of(frame->hd.stream_id); st && !st->headers_sent) {
            st->headers_sent = true;
            // Without a body nobody waits for the head to go out, so the wake-up is spared.
            if (st->has_body) st->sig.notify();
        }
        break;
    case NGHTTP2_RST_STREAM:
        // nghttp2 also sends resets of its own, as after the failure returned by on_header, so the
        // count may already be 0 and must not wrap.
        if (s.local_reset_pending) --s.local_reset_pending;
        if (frame->rst_stream.error_code != NGHTTP2_NO_ERROR && frame->rst_stream.error_code != NGHTTP2_CANCEL)
            ++s.local_error_reset;
        break;
    case NGHTTP2_DATA:
        s.batch_has_data = true;
        break;
    default:
        break;
    }
    return 0;
}

// Wakes the request so that it looks at its state again; the state itself is not changed here.
int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* ud) {
    if (frame->hd.type == NGHTTP2_HEADERS)
        if (auto* st = shared_of(ud).state_of(frame->hd.stream_id)) st->sig.notify();
    return 0;
}

// Body source called by nghttp2 inside mem_send, with mu held. It returns queued bytes, or the end
// of the body with its trailers, or defers the stream until the sender queues more.
ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source* source, void* ud) {
    auto* st = static_cast<StreamState*>(source->ptr);
    if (auto avail = st->send_pending()) {
        // A frame cut short by the window is completed by the next one, so
        // that frames end on whole blocks of the body: a peer that returns
        // window per block it passed on then never keeps a part of its
        // window back for a partial block.
        const auto n = std::min({avail, length, kFrameBlock - st->body_framed % kFrameBlock});
        st->body_framed += n;
        // One frame may draw on several chunks. send_bytes equals the queued sizes less send_off
        // and n is at most that, so a front chunk exists on each pass.
        for (std::size_t done = 0; done < n;) {
            const std::string& front = st->send_q.front();
            const auto k = std::min(n - done, front.size() - st->send_off);
            std::memcpy(buf + done, front.data() + st->send_off, k);
            done += k;
            st->send_off += k;
            if (st->send_off == front.size()) {
                st->send_q.pop_front();
                st->send_off = 0;
            }
        }
        st->send_bytes -= n;
        // The body sender is woken once half the buffer went out, not once a
        // frame: it refills while the other half keeps the window full.
        if (st->send_bytes <= shared_of(ud).settings.max_send_buf_size / 2) st->sig.notify();
        return static_cast<ssize_t>(n);
    }
    // The end is reported on a call that finds the queue empty, so the last bytes of the body
    // leave before it.
    if (st->body_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (st->trailers_out) {
            std::vector<std::string> keep;
            std::vector<nghttp2_nv> nv;
            for (const auto& f : *st->trailers_out) {
                std::string name(f.name_string());
                // HTTP/2 field names must be lower case, while http::fields keeps the spelling it
                // was given.
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                keep.push_back(std::move(name));
                keep.emplace_back(f.value());
            }
            // The pointers are taken in a second pass, because keep may move its strings while it
            // grows. nghttp2 copies the fields on submit, so both vectors may end with this block.
            for (std::size_t i = 0; i < keep.size(); i += 2)
                nv.push_back({reinterpret_cast<std::uint8_t*>(keep[i].data()),
                              reinterpret_cast<std::uint8_t*>(keep[i + 1].data()), keep[i].size(), keep[i + 1].size(),
                              NGHTTP2_NV_FLAG_NONE});
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            // The flag set above leaves END_STREAM to the trailer frame; without it the stream
            // would end on the DATA frame, before the trailers.
            nghttp2_submit_trailer(session, id, nv.data(), nv.size());
            st->trailers_out.reset();
        }
        return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
}

// ---------------------------------------------------------------------------
// The connection's I/O task: reader, writer and keep-alive ticker on one strand.

asio::awaitable<Result<void>> reader(std::shared_ptr<Shared> s) {
    // One buffer serves the whole connection. That works because mem_recv consumes the input
    // before it returns, and the callbacks copy what they keep.
    std::vector<std::uint8_t> buf(kReadBuf);
    for (;;) {
        auto [ec, n] = co_await s->stream->read_some(asio::buffer(buf));
        if (ec == asio::error::eof || (!ec && n == 0)) {
            std::lock_guard lk(s->mu);
            // A peer that closes while no stream is open ends the connection cleanly; with open
            // streams the same event is an error that they all receive.
            if (s->streams.empty()) co_return Result<void>{};
            co_return IoError(ErrorKind::UnexpectedEof, conn_err(texts::kPeerClosed));
        }
        if (ec) co_return qentutil::asyncs::tko_net::to_io_error(ec);
        bool done = false, want_write = false;
        {
            std::lock_guard lk(s->mu);
            s->last_read = Clock::now();
            auto rv = nghttp2_session_mem_recv(s->session, buf.data(), n);
            // Runs before rv is tested, so that streams which got frames ahead of a protocol error
            // are still woken and their wake_queued flags cleared.
            s->wake_now();
            if (rv < 0) co_return IoError(ErrorKind::InvalidData, conn_err(nghttp2_strerror(static_cast<int>(rv))));
            // Receiving can queue frames by itself, such as SETTINGS and PING acknowledgements or
            // a window update, and nothing else would wake the writer for them.
            want_write = nghttp2_session_want_write(s->session) != 0;
            // The session wants neither direction once a GOAWAY is through and the last stream has
            // closed.
            done = !nghttp2_session_want_read(s->session) && !want_write;
        }
        if (done) co_return Result<void>{};
        if (want_write) s->write_sig.notify();
    }
}

// After the handshake this is the only place that takes frames out of the session. It gathers a
// batch under the lock, then writes it with the lock released, so requests and readers can go on
// meanwhile.
asio::awaitable<Result<void>> writer(std::shared_ptr<Shared> s) {
    std::string out;
    // Ends of the pieces of out written on their own: each DATA frame goes
    // into TLS records of its own (other frames go together), so that the
    // peer takes in, and returns window for, whole frames per record.
    std::vector<std::size_t> cuts;
    for (;;) {
        out.clear();
        cuts.clear();
        bool done = false;
        std::optional<IoError> err;
        {
            std::lock_guard lk(s->mu);
            for (;;) {
                const std::uint8_t* data = nullptr;
                auto n = nghttp2_session_mem_send(s->session, &data);
                if (n < 0) {
                    err = IoError::other(conn_err(nghttp2_strerror(static_cast<int>(n))));
                    break;
                }
                if (n == 0) break;
                const bool is_data = static_cast<std::size_t>(n) >= kFrameHeader && data[3] == NGHTTP2_DATA;
                if (is_data && !out.empty() && (cuts.empty() || cuts.back() != out.size())) cuts.push_back(out.size());
                // Copied at once, because the memory returned by mem_send is valid only until the
                // next call.
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
                // A 9-byte SETTINGS ACK, a DATA frame of 16393 bytes and a 17-byte PING give the
                // cuts 9, 16402 and, from the check after the batch, 16419.
                if (is_data) cuts.push_back(out.size());
                if (out.size() >= kWriteBatch) break;
            }
            done = out.empty() && !nghttp2_session_want_read(s->session) && !nghttp2_session_want_write(s->session);
            s->writing = !out.empty();
            s->writing_data = s->batch_has_data;
            s->batch_has_data = false;
        }
        if (err) co_return *err;
        if (done) co_return Result<void>{};
        if (out.empty()) {
            // A notify that came after the lock was released is kept by the Signal, so this
            // returns at once and the session is looked at again.
            co_await s->write_sig.wait();
            continue;
        }
        // The last cut must equal out.size(); the loops below rely on it to stop.
        if (cuts.empty() || cuts.back() != out.size()) cuts.push_back(out.size());
        // The pieces go to the stream as the slices of few writes: the TLS
        // stream keeps each large one in records of its own and sends the
        // records of one write together.
        std::size_t off = 0, next = 0;
        std::array<asio::const_buffer, qentutil::asyncs::tko_net::ConstBufs::kMax> slices;
        // Each pass resumes at off, which may lie inside a piece. With the cuts 9, 16402 and 16419
        // and 100 bytes accepted, the next slices run from 100 to 16402 and from 16402 to 16419.
        while (off < out.size()) {
            while (cuts[next] <= off) ++next;
            std::size_t k = 0;
            for (std::size_t from = off, c = next; c < cuts.size() && k < slices.size(); from = cuts[c++])
                slices[k++] = asio::buffer(out.data() + from, cuts[c] - from);
            auto [ec, n] = co_await s->stream->async_write_some(
                std::span(slices.data(), k), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return qentutil::asyncs::tko_net::to_io_error(ec);
            off += n;
        }
        std::lock_guard lk(s->mu);
        s->writing = false;
        s->writing_data = false;
    }
}

// Sleeps until the next moment that could matter and then decides afresh. Nothing resets the timer
// when data arrives. With an interval of 20 s and a timeout of 5 s, a connection last read at 0 is
// pinged at 20 and given up at 25; if the ACK came at 21, the ticker wakes at 25 and sets itself
// to 41.
asio::awaitable<Result<void>> ticker(std::shared_ptr<Shared> s) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto interval = s->settings.keepalive_interval;
    const auto timeout = s->settings.keepalive_timeout;
    for (;;) {
        Clock::time_point next;
        {
            std::lock_guard lk(s->mu);
            auto now = Clock::now();
            if (s->ka_sent) {
                if (now - *s->ka_sent >= timeout)
                    co_return IoError(ErrorKind::TimedOut, conn_err(texts::kKeepAliveTimeout));
                next = *s->ka_sent + timeout;
            } else if (now - s->last_read >= interval) {
                // Without open streams a quiet connection is left alone, unless
                // keepalive_while_idle asks for the ping.
                if (s->settings.keepalive_while_idle || !s->streams.empty()) {
                    nghttp2_submit_ping(s->session, NGHTTP2_FLAG_NONE, kPingKeepAlive.data());
                    s->ka_sent = now;
                    next = now + timeout;
                    s->write_sig.notify();
                } else {
                    next = now + interval;
                }
            } else {
                next = s->last_read + interval;
            }
        }
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> run_io(std::shared_ptr<Shared> s) {
    using namespace asio::experimental::awaitable_operators;
    Result<void> r;
    try {
        auto rd = reader(s);
        auto wr = writer(s);
        auto tk = ticker(s);
        // The three coroutines return their failures as values, so whichever returns first decides
        // the result and the other two are cancelled.
        auto v = co_await (std::move(rd) || std::move(wr) || std::move(tk));
        r = std::visit([](auto& x) -> Result<void> { return std::move(x); }, v);
    } catch (const std::exception& e) {
        // An exception must end here as an error, because finish() below has to run however the
        // race ended; otherwise streams and waiters would sleep on.
        r = IoError::other(conn_err(e.what()));
    }
    s->finish(std::move(r));
}

// ---------------------------------------------------------------------------

// Resets the stream when the request is abandoned before its response is
// handed over (cancellation of the awaiting coroutine included).
struct StreamGuard {
    std::shared_ptr<Shared> s;
    std::shared_ptr<StreamState> st;
    // Cleared when H2Body takes over the duty to reset the stream, or when the stream closed
    // before its head went out.
    bool armed = true;
    ~StreamGuard() {
        if (!armed) return;
        {
            std::lock_guard lk(s->mu);
            s->drop_stream(*st);
        }
        // After the lock is released, wakes the writer to send the reset and any window updates.
        s->write_sig.notify();
    }
};

// Response body that pulls its chunks from the StreamState. Until the end or an error has been
// delivered it is responsible for the stream, and destroying it earlier resets the stream.
class H2Body final : public httpcli::IncomingBody {
public:
    H2Body(std::shared_ptr<Shared> s, std::shared_ptr<StreamState> st) : s_(std::move(s)), st_(std::move(st)) {}
    ~H2Body() override {
        if (done_) return;
        {
            std::lock_guard lk(s_->mu);
            s_->drop_stream(*st_);
        }
        s_->write_sig.notify();
    }

    asio::awaitable<httpcli::FrameResult> next_frame() override {
        // A frame is taken only in a step that resumed this coroutine, and
        // never once its caller's race asked it to stop: the race discards
        // what a loser returns (see ChanReceiver::recv).
        auto cs = co_await asio::this_coro::cancellation_state;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        for (;;) {
            if (cs.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
            std::optional<httpcli::FrameResult> out;
            bool wake_writer = false;
            {
                std::lock_guard lk(s_->mu);
                auto& st = *st_;
                // The order matters: queued bytes come first, even after a reset or a lost
                // connection, then the trailers, then the end. remote_end is tested before closed,
                // so that a complete response is not reported as a failure merely because its
                // stream has closed.
                if (!st.data.empty()) {
                    out.emplace(std::optional<httpcli::Frame>(httpcli::Frame::data(take_locked(wake_writer))));
                } else if (st.remote_end && st.trailers_in && !st.trailers_delivered) {
                    st.trailers_delivered = true;
                    out.emplace(std::optional<httpcli::Frame>(httpcli::Frame::trailers(std::move(*st.trailers_in))));
                } else if (st.remote_end) {
                    done_ = true;
                    out.emplace(std::optional<httpcli::Frame>());
                } else if (st.closed) {
                    done_ = true;
                    out.emplace(stream_error(st));
                }
            }
            if (wake_writer) s_->write_sig.notify();
            if (out) co_return std::move(*out);
            co_await st_->sig.wait();
        }
    }

    // Returns when next_frame would have something to report, the end or an error included, and
    // takes nothing.
    asio::awaitable<void> wait_ready() override {
        for (;;) {
            {
                std::lock_guard lk(s_->mu);
                const auto& st = *st_;
                if (!st.data.empty() || st.remote_end || st.closed) co_return;
            }
            co_await st_->sig.wait();
        }
    }

    // Never waits. An empty result can mean that nothing has come yet or that the stream is over;
    // next_frame tells the two apart.
    std::optional<std::string> ready_data() override {
        std::optional<std::string> out;
        bool wake_writer = false;
        {
            std::lock_guard lk(s_->mu);
            if (st_->data.empty()) return std::nullopt;
            out = take_locked(wake_writer);
        }
        if (wake_writer) s_->write_sig.notify();
        return out;
    }

private:
    // Under mu, with data queued: the oldest chunk, its bytes handed back to
    // the peer's window.
    std::string take_locked(bool& wake_writer) {
        auto& st = *st_;
        std::string chunk = std::move(st.data.front());
        st.data.pop_front();
        st.data_bytes -= chunk.size();
        s_->recv_in_flight -= chunk.size();
        if (!s_->closed) {
            // Bytes go back to the peer when the reader takes them, not when they arrive, so a
            // slow reader slows down its own sender.
            nghttp2_session_consume(s_->session, st.id, chunk.size());
            // The reader has taken everything and the peer is close to
            // the end of its window: the window, not the reader, holds
            // the transfer back. A slow reader never gets here.
            if (s_->settings.adaptive_window && st.data.empty() && !st.remote_end &&
                nghttp2_session_get_stream_local_window_size(s_->session, st.id) <
                    static_cast<std::int32_t>(s_->window / 4))
                s_->grow_window(static_cast<std::size_t>(s_->window) * 2);
            // The caller notifies the writer after unlocking, and only if taking the chunk really
            // queued a frame.
            wake_writer = nghttp2_session_want_write(s_->session) != 0;
        }
        return chunk;
    }

    std::shared_ptr<Shared> s_;
    std::shared_ptr<StreamState> st_;
    bool done_ = false;
};

// Fields that HTTP/2 does not carry, and host, whose value travels as :authority. The name must
// already be in lower case.
bool connection_specific(std::string_view lower) {
    return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
           lower == "transfer-encoding" || lower == "upgrade" || lower == "host";
}

std::string lower(std::string_view v) {
    std::string s(v);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Pseudo-headers and regular headers of a request, in the order sent.
Result<std::vector<std::pair<std::string, std::string>>> request_fields(const Request& req) {
    std::vector<std::pair<std::string, std::string>> f;
    std::string authority;
    // The URI's authority wins over a Host header. With neither, the request is rejected, since
    // :authority could not be filled.
    if (req.uri.has_authority() && !req.uri.encoded_host_and_port().empty()) {
        authority = std::string(req.uri.encoded_host_and_port());
    } else {
        auto it = req.headers.find(http::field::host);
        if (it == req.headers.end())
            return IoError(ErrorKind::InvalidInput, fmt::format(fmt::runtime(texts::kBadRequest), "no authority"));
        authority = std::string(it->value());
    }
    std::string path(req.uri.encoded_path());
    if (path.empty()) path = "/";
    if (req.uri.has_query()) {
        path += '?';
        path += std::string(req.uri.encoded_query());
    }
    std::string scheme = req.uri.has_scheme() ? std::string(req.uri.scheme()) : "http";
    // Pseudo-headers have to come before all regular fields in HTTP/2.
    f.emplace_back(":method", std::string(req.method_string()));
    f.emplace_back(":scheme", std::move(scheme));
    f.emplace_back(":authority", std::move(authority));
    f.emplace_back(":path", std::move(path));
    for (const auto& h : req.headers) {
        auto name = lower(h.name_string());
        if (connection_specific(name)) continue;
        // The only value of te that HTTP/2 allows is trailers.
        if (name == "te" && lower(h.value()) != "trailers") continue;
        f.emplace_back(std::move(name), std::string(h.value()));
    }
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------

SendRequest::SendRequest(const SendRequest& o) : s_(o.s_) {
    // Each handle that points to a connection counts once, so a copy adds one.
    if (s_) ++s_->senders;
}
SendRequest& SendRequest::operator=(const SendRequest& o) {
    if (this != &o) {
        SendRequest tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}
// The count moves along with the pointer; the source becomes null and its destructor then does
// nothing.
SendRequest::SendRequest(SendRequest&& o) noexcept : s_(std::move(o.s_)) {}
SendRequest& SendRequest::operator=(SendRequest&& o) noexcept {
    if (this != &o) {
        // Takes the present handle, so that it is released through the normal destructor, GOAWAY
        // included, after s_ has its new value.
        SendRequest old(std::move(*this));
        s_ = std::move(o.s_);
    }
    return *this;
}
SendRequest::~SendRequest() {
    if (!s_) return;
    // Only the handle that brings the count to 0 gets in here, since the decrement is atomic.
    if (--s_->senders == 0) {
        // The last handle: nothing new can come, so say goodbye; the
        // connection ends once its open streams are done.
        std::lock_guard lk(s_->mu);
        if (!s_->closed && !s_->closing) {
            s_->closing = true;
            // The last-stream id is 0 because the server opened no streams here; push is disabled
            // in the handshake.
            nghttp2_submit_goaway(s_->session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        }
    }
    if (s_) s_->write_sig.notify();
}

bool SendRequest::is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    // True as soon as no new request would be accepted, which can be well before the connection
    // ends.
    return s_->closed || s_->goaway_recv || s_->closing;
}

// Submits the head, waits for it to go out if a body follows, feeds the body, then waits for the
// response head. A failure carries the request back only while it can still be sent again whole.
asio::awaitable<TrySendResult> SendRequest::try_send_request(Request req) const {
    // Own reference, so that the connection state outlives the handle if that goes away while this
    // coroutine is suspended.
    auto s = s_;
    auto fields = request_fields(req);
    if (!fields) co_return TrySendError{std::move(fields).error(), std::nullopt};
    std::vector<nghttp2_nv> nv;
    // The entries point into fields, which must stay unchanged until nghttp2_submit_request has
    // copied them.
    for (auto& [n, v] : *fields)
        nv.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                      v.size(), NGHTTP2_NV_FLAG_NONE});
    const bool has_body = !req.body.is_empty();
    auto st = std::make_shared<StreamState>(s->stored, s->ex);
    st->has_body = has_body;
    {
        std::lock_guard lk(s->mu);
        // Tested under the same lock as the submit, so the connection cannot finish between the
        // two.
        if (s->closed || s->goaway_recv || s->closing)
            co_return TrySendError{s->closed ? s->closed_error() : IoError(ErrorKind::ConnectionAborted, std::string(texts::kConnClosed)),
                                   std::move(req)};
        nghttp2_data_provider prd{};
        prd.source.ptr = st.get();
        prd.read_callback = read_body;
        // Without a data provider nghttp2 sets END_STREAM on the HEADERS frame. The state pointer
        // passed last is what state_of returns later.
        auto id = nghttp2_submit_request(s->session, nullptr, nv.data(), nv.size(), has_body ? &prd : nullptr, st.get());
        if (id < 0) co_return TrySendError{IoError::other(conn_err(nghttp2_strerror(id))), std::move(req)};
        st->id = id;
        // Entered before the lock is released, because the writer may frame the stream, and call
        // back with the raw pointer, right after.
        s->streams[id] = st;
    }
    s->write_sig.notify();
    // From here on each early exit, an exception or cancellation too, resets the stream.
    StreamGuard guard{s, st};

    // Until the head is out, the request can still go elsewhere whole. A
    // request without a body waits for its answer at once: a stream that
    // closes before its head went out hands the request back there.
    for (; has_body;) {
        std::optional<IoError> gone;
        {
            std::lock_guard lk(s->mu);
            if (st->headers_sent) break;
            if (st->closed) gone = stream_error(*st);
        }
        if (gone) {
            guard.armed = false;
            co_return TrySendError{std::move(*gone), std::move(req)};
        }
        co_await st->sig.wait();
    }

    if (has_body) {
        bool stop = false;
        while (!stop) {
            {
                std::lock_guard lk(s->mu);
                st->body_polled = true;
            }
            auto fr = co_await req.body.poll_frame();
            if (!fr) co_return TrySendError{std::move(fr).error(), std::nullopt};  // the guard resets the stream
            // No frame and a trailer frame both mean that the body is over.
            if (!*fr || (*fr)->is_trailers()) {
                std::lock_guard lk(s->mu);
                if (*fr) st->trailers_out = std::move((*fr)->trailers_ref());
                st->body_eof = true;
                // A stream that is not deferred will be asked by nghttp2 anyway, and sees body_eof
                // then.
                if (!s->closed && !st->closed && st->deferred) {
                    st->deferred = false;
                    nghttp2_session_resume_data(s->session, st->id);
                }
                break;
            }
            std::string chunk = std::move((*fr)->data_ref());
            // An empty chunk skips the loop, so send_q holds no empty strings.
            while (!chunk.empty()) {
                bool queued = false;
                {
                    std::lock_guard lk(s->mu);
                    if (st->closed || s->closed) {
                        // The sending stops but the function goes on, as the response may already
                        // be complete.
                        stop = true;  // the peer answered or reset early
                        break;
                    }
                    // At most max_send_buf_size bytes wait (a larger chunk only
                    // alone); the sender waits for room instead of piling up.
                    auto pending = st->send_pending();
                    // With a limit of 1024 KiB, 900 KiB pending and a chunk of 200 KiB, the sender
                    // waits. read_body wakes it at 512 KiB, and the chunk then fits. A chunk above
                    // the limit has to wait until nothing is pending.
                    if (pending == 0 || pending + chunk.size() <= s->settings.max_send_buf_size) {
                        st->send_bytes += chunk.size();
                        st->send_q.push_back(std::move(chunk));
                        s->send_buf_peak = std::max(s->send_buf_peak, st->send_bytes);
                        queued = true;
                        if (st->deferred) {
                            st->deferred = false;
                            nghttp2_session_resume_data(s->session, st->id);
                        }
                    }
                }
                if (queued) break;
                co_await st->sig.wait();
            }
            s->write_sig.notify();
        }
        s->write_sig.notify();
    }

    for (;;) {
        std::optional<TrySendResult> out;
        {
            std::lock_guard lk(s->mu);
            // Tested before closed, because a short response can be complete and its stream closed
            // before this coroutine runs.
            if (st->head_done) {
                Response<Incoming> resp;
                resp.status = st->status;
                resp.version = 20;
                resp.headers = std::move(st->headers);
                // The body now owns the duty to reset the stream, so the guard is disarmed in the
                // same step.
                resp.body = std::make_unique<H2Body>(s, st);
                guard.armed = false;
                out.emplace(std::move(resp));
            } else if (st->closed) {
                // REFUSED_STREAM tells that the peer did not process the request, so it may be
                // sent again, provided that none of its body was taken. A connection error says
                // nothing of the kind.
                bool refused = st->close_code == NGHTTP2_REFUSED_STREAM && !st->conn_error;
                bool unsent = !st->headers_sent || (refused && !st->body_polled);
                out.emplace(TrySendError{stream_error(*st), unsent ? std::optional<Request>(std::move(req)) : std::nullopt});
            }
        }
        if (out) co_return std::move(*out);
        co_await st->sig.wait();
    }
}

std::size_t Connection::send_buffer_peak() const {
    std::lock_guard lk(s_->mu);
    return s_->send_buf_peak;
}

// Waits for the I/O task to end and returns its outcome; several callers may wait at once.
asio::awaitable<Result<void>> Connection::wait() const {
    auto s = s_;
    auto sig = std::make_shared<Signal>(s->ex);
    {
        std::lock_guard lk(s->mu);
        if (s->closed) co_return s->end_error ? Result<void>(*s->end_error) : Result<void>{};
        // Registered under the lock that tested closed, so finish() cannot pass between the two
        // unseen.
        s->end_waiters.push_back(sig);
    }
    struct Unregister {
        std::shared_ptr<Shared> s;
        std::shared_ptr<Signal> sig;
        // Also covers a cancelled wait. After finish() has emptied the list, the erase finds
        // nothing.
        ~Unregister() {
            std::lock_guard lk(s->mu);
            std::erase(s->end_waiters, sig);
        }
    } unreg{s, sig};
    for (;;) {
        co_await sig->wait();
        std::lock_guard lk(s->mu);
        if (s->closed) co_return s->end_error ? Result<void>(*s->end_error) : Result<void>{};
    }
}

bool Connection::is_closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
}

void Connection::abort() const {
    std::lock_guard lk(s_->mu);
    // The stream is null once finish() has run. Aborting does not mark the connection closed; that
    // follows when the I/O task ends.
    if (s_->stream) s_->stream->abort();
}

ConnInfo Connection::get_conn_info() const {
    ConnInfo c;
    auto& s = *s_;
    std::lock_guard lk(s.mu);
    c.send_buffer_empty = !s.writing && (s.closed || nghttp2_session_get_outbound_queue_size(s.session) == 0);
    c.max_recv_streams = s.settings.max_concurrent_streams;
    c.stored_streams = static_cast<std::uint32_t>(std::max(0, s.stored.load()));
    c.recv_in_flight = static_cast<std::uint32_t>(std::min<std::size_t>(s.recv_in_flight, UINT32_MAX));
    c.local_reset = s.local_reset_pending;
    c.max_local_reset = s.settings.max_local_reset;
    c.max_remote_reset = s.settings.max_remote_reset;
    c.local_error_reset = s.local_error_reset;
    c.max_local_error_reset = s.settings.max_local_error_reset;
    // True if another handle exists besides the first, or if any stream state is still held.
    c.other_refs = s.senders.load() > 1 || c.stored_streams > 0;
    c.in_flight_data = s.writing_data;
    // The figures below need a live session; after the end they keep their defaults.
    if (s.closed) return c;
    c.max_send_streams = nghttp2_session_get_remote_settings(s.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    auto conn_send = nghttp2_session_get_remote_window_size(s.session);
    // Window sizes are signed, so they are clamped before the cast; -1 would otherwise become
    // about four billion.
    c.send_capacity = static_cast<std::uint32_t>(std::max(0, conn_send));
    auto win = nghttp2_session_get_effective_local_window_size(s.session);
    c.recv_window = static_cast<std::uint32_t>(std::max(0, win));
    std::uint32_t open = 0, waiting = 0;
    for (const auto& [id, st] : s.streams) {
        if (st->headers_sent)
            ++open;
        else
            ++waiting;
        if (st->send_pending()) {
            c.pending_send = true;
            // Body bytes are held back by flow control when either the connection window or the
            // stream's own window is used up.
            if (conn_send <= 0 || nghttp2_session_get_stream_remote_window_size(s.session, id) <= 0)
                c.pending_capacity = true;
        }
    }
    c.send_streams = open;
    // Requests are waiting for a free stream: with a peer limit of 100, 100 streams open and 3 not
    // yet sent, this is true.
    c.pending_open = waiting > 0 && open >= c.max_send_streams;
    c.pending_send = c.pending_send || nghttp2_session_get_outbound_queue_size(s.session) > 0;
    c.has_streams = open != 0;
    return c;
}

// Writes the client's opening frames itself and starts the I/O task afterwards, so the stream has
// one writer at a time. It does not wait for the peer's SETTINGS; those reach the reader later.
asio::awaitable<Result<Handshake>> handshake(std::unique_ptr<AnyStream> stream, Settings settings) {
    auto s = std::make_shared<Shared>(std::move(stream), settings);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, on_frame_not_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Makes nghttp2_session_consume the only way to return window, which ties flow control to what
    // the readers really take.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Limits the open streams until the peer's own SETTINGS arrive.
    nghttp2_option_set_peer_max_concurrent_streams(opt, settings.initial_max_send_streams);
    // The session gets a raw pointer to the Shared that owns it. A shared pointer would form a
    // cycle and keep both alive for good.
    int rv = nghttp2_session_client_new2(&s->session, cbs, s.get(), opt);
    // The session has copied the options and callbacks, so both can go, whether it was created or
    // not.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) co_return IoError(ErrorKind::OutOfMemory, nghttp2_strerror(rv));

    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_stream_window},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings.max_frame_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.max_header_list_size},
    };
    std::string out;
    {
        std::lock_guard lk(s->mu);
        nghttp2_submit_settings(s->session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
        // 65535 is the protocol's starting connection window. SETTINGS cannot change it, so any
        // other size needs this separate call.
        if (settings.initial_conn_window != 65535)
            nghttp2_session_set_local_window_size(s->session, NGHTTP2_FLAG_NONE, 0,
                                                  static_cast<std::int32_t>(settings.initial_conn_window));
        for (;;) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(s->session, &data);
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }
    std::size_t off = 0;
    while (off < out.size()) {
        auto [ec, n] = co_await s->stream->write_some(asio::buffer(out.data() + off, out.size() - off));
        if (ec)
            co_return IoError(qentutil::asyncs::tko_net::to_io_error(ec).kind,
                              fmt::format(fmt::runtime(texts::kHandshakeErr), qentutil::asyncs::tko_net::to_io_error(ec).msg));
        off += n;
    }
    // Starts the idle time now, so that a slow handshake does not count towards the first
    // keep-alive.
    s->last_read = Clock::now();
    // The I/O task runs on the stream's strand, so that the stream's own
    // completions and the task never overlap.
    asio::co_spawn(s->ex, run_io(s), asio::detached);
    Handshake hs;
    hs.sender.s_ = s;
    // The pointer was set directly, past the counting copy constructor, so this first handle is
    // counted by hand.
    ++s->senders;
    hs.conn.s_ = s;
    co_return hs;
}

}  // namespace vasklib::https::h2conn
