// Request and response bodies of the HTTP client, the bounded body channel,
// and the request/response records both protocol layers share.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "qentutil/src/asyncs/notify.hpp"
#include "qentutil/src/io.hpp"

namespace vasklib::https::httpcli {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

// Texts of this module, compared byte for byte by the tests.
namespace texts {
inline constexpr std::string_view kIncomingFrameErr = "incoming frame err:{}";
inline constexpr std::string_view kH1IncomingFrameErr = "h1 incoming frame err:{}";
}  // namespace texts

// One frame of an HTTP body: a data chunk or the trailer block.
struct Frame {
    std::variant<std::string, http::fields> v;

    static Frame data(std::string bytes) { return Frame{std::move(bytes)}; }
    static Frame trailers(http::fields f) { return Frame{std::move(f)}; }
    bool is_data() const noexcept { return v.index() == 0; }
    bool is_trailers() const noexcept { return v.index() == 1; }
    std::string& data_ref() { return std::get<0>(v); }
    const std::string& data_ref() const { return std::get<0>(v); }
    http::fields& trailers_ref() { return std::get<1>(v); }
};

// Strings of data frames handed back by a reader done with their bytes, for
// the protocol layers to fill with the next frames. A long body read on one
// thread and released on others otherwise makes the allocator trim that
// thread's heap and fault it back in, page by page, all the way through.
namespace framebufs {
// An empty string with room for at least `room` bytes.
std::string take(std::size_t room);
// Kept for a later take() while the kept strings hold little; freed otherwise.
void give(std::string s) noexcept;
}  // namespace framebufs

// The outcome of one poll of a body: a frame, the end (nullopt) or an error.
using FrameResult = Result<std::optional<Frame>>;

// A body produced by a protocol layer (HTTP/1 connection, HTTP/2 stream).
// Its errors carry the layer's own text; the client's bodies add their prefix.
class IncomingBody {
public:
    virtual ~IncomingBody() = default;
    virtual asio::awaitable<FrameResult> next_frame() = 0;
    // For a reader that does not race the body: next_frame takes a frame
    // only in a step of its own, and for a long body read chunk by chunk
    // that step is a cost of its own. wait_ready returns once the body has
    // something (data, trailers, the end or an error), taking nothing;
    // ready_data then takes queued data without waiting, nullopt when there
    // is none (the rest is left for next_frame). A layer keeping these
    // defaults is read through next_frame alone.
    virtual asio::awaitable<void> wait_ready() { co_return; }
    virtual std::optional<std::string> ready_data() { return std::nullopt; }
};
using Incoming = std::unique_ptr<IncomingBody>;

// ---------------------------------------------------------------------------
// Bounded multi-producer channel. The receiving end sees the end once every
// sender is gone and the buffered items are read; dropping the receiver makes
// every later send fail at once and wakes a sender waiting for room.
//
// Built on a locked queue and two wait lists rather than on Asio's channel:
// a receive given up by a cancellation leaves nothing behind that a later send
// or close could complete, and items already queued are never lost to it.

template <class T>
class ChanSender;
template <class T>
class ChanReceiver;

// What one item of a channel bounded in bytes weighs.
template <class T>
using Weigh = std::size_t (*)(const T&);

// Bounded to cap items and, with weigh, to about max_weight bytes (an item
// is taken in while the queue weighs less, so the bound is passed by one item
// at most).
template <class T>
std::pair<ChanSender<T>, ChanReceiver<T>> make_channel(asio::any_io_executor, std::size_t cap,
                                                       std::size_t max_weight = 0, Weigh<T> weigh = nullptr);

namespace detail {
template <class T>
struct ChanCore {
    ChanCore(std::size_t capacity, std::size_t max_w, Weigh<T> w) : cap(capacity), max_weight(max_w), weigh(w) {}
    std::mutex m;
    std::deque<T> q;
    const std::size_t cap;
    // Bytes bound: no item is taken in while the queued ones weigh max_weight
    // or more (none when weigh is null or max_weight 0, which only counts).
    const std::size_t max_weight;
    const Weigh<T> weigh;
    std::size_t weight = 0;
    std::size_t peak_weight = 0;
    bool senders_gone = false;
    bool receiver_gone = false;
    bool finished = false;
    // Both lists are woken only after m is released: a waiter's test takes m
    // under the list's own lock.
    qentutil::asyncs::Notify items;
    qentutil::asyncs::Notify room;

    bool full() const { return q.size() >= cap || (weigh && max_weight && weight >= max_weight); }
    bool has_room() {
        std::lock_guard lk(m);
        return receiver_gone || !full();
    }
    bool has_item() {
        std::lock_guard lk(m);
        return senders_gone || !q.empty();
    }
    // 1: queued; 0: full; -1: the receiver is gone. `force` ignores the bound.
    int push(std::optional<T>& v, bool force) {
        {
            std::lock_guard lk(m);
            if (receiver_gone) return -1;
            if (!force && full()) return 0;
            if (weigh) {
                weight += weigh(*v);
                peak_weight = std::max(peak_weight, weight);
            }
            q.push_back(std::move(*v));
        }
        items.notify_waiters();
        return 1;
    }
};
template <class T>
struct SenderToken {
    std::shared_ptr<ChanCore<T>> core;
    SenderToken() = default;
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    ~SenderToken() {
        if (!core) return;
        {
            std::lock_guard lk(core->m);
            core->senders_gone = true;
        }
        core->items.notify_waiters();
    }
};
}  // namespace detail

template <class T>
class ChanSender {
public:
    ChanSender() = default;
    // Waits for room. False when the receiving end is gone.
    asio::awaitable<bool> send(T item) {
        auto core = tok_->core;
        std::optional<T> v(std::move(item));
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            int r = core->push(v, false);
            if (r != 0) co_return r > 0;
            auto ready = [&core] { return core->has_room(); };
            auto [ec] = co_await core->room.async_wait(ex, ready, asio::as_tuple(asio::use_awaitable));
            if (ec) throw boost::system::system_error(ec);
        }
    }
    // Whether a send would wait for room now.
    bool full() const {
        std::lock_guard lk(tok_->core->m);
        return !tok_->core->receiver_gone && tok_->core->full();
    }
    // Without waiting: false when full or the receiver is gone.
    bool try_send(T item) {
        std::optional<T> v(std::move(item));
        return tok_->core->push(v, false) > 0;
    }
    bool receiver_gone() const {
        std::lock_guard lk(tok_->core->m);
        return tok_->core->receiver_gone;
    }
    // What the queued items weigh now, and the most they weighed at once.
    std::pair<std::size_t, std::size_t> weight() const {
        std::lock_guard lk(tok_->core->m);
        return {tok_->core->weight, tok_->core->peak_weight};
    }
    // Marks the stream of items complete and drops this sender.
    void finish() {
        if (!tok_) return;
        {
            std::lock_guard lk(tok_->core->m);
            tok_->core->finished = true;
        }
        tok_.reset();
    }
    // Queues a last item even when the channel is full (the bound grows by
    // one for it), marks the stream complete and drops this sender: an end
    // never waits for a reader. False when the receiver is gone.
    bool finish_with(T item) {
        if (!tok_) return false;
        std::optional<T> v(std::move(item));
        bool queued = tok_->core->push(v, true) > 0;
        finish();
        return queued;
    }
    explicit operator bool() const noexcept { return bool(tok_); }
    void reset() { tok_.reset(); }

private:
    template <class U>
    friend std::pair<ChanSender<U>, ChanReceiver<U>> make_channel(asio::any_io_executor, std::size_t, std::size_t,
                                                                  Weigh<U>);
    std::shared_ptr<detail::SenderToken<T>> tok_;
};

template <class T>
class ChanReceiver {
public:
    ChanReceiver() = default;
    ChanReceiver(ChanReceiver&&) noexcept = default;
    ChanReceiver& operator=(ChanReceiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
            done_ = o.done_;
        }
        return *this;
    }
    ~ChanReceiver() { close(); }

    // Next item; nullopt once every sender is gone and the buffer is empty.
    // Cancelled, it takes nothing and throws operation_aborted. A race that
    // is decided against it (a reader's deadline) discards what it returns,
    // so an item is taken only in a step that resumed it, after checking
    // that the race has not asked it to stop: a coroutine that completes
    // without suspending has its completion posted, behind a deadline that
    // may already be queued, and the race would drop the item it took.
    asio::awaitable<std::optional<T>> recv() {
        if (done_ || !core_) co_return std::nullopt;
        auto core = core_;
        auto cs = co_await asio::this_coro::cancellation_state;
        bool resumed = false;
        for (;;) {
            if (cs.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
            std::optional<T> got;
            bool end = false, ready = false;
            {
                std::lock_guard lk(core->m);
                if (!core->q.empty()) {
                    ready = true;
                    if (resumed) {
                        got.emplace(std::move(core->q.front()));
                        core->q.pop_front();
                        if (core->weigh) core->weight -= core->weigh(*got);
                    }
                } else if (core->senders_gone) {
                    end = true;
                }
            }
            if (ready && !got) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                resumed = true;
                continue;
            }
            if (got) {
                core->room.notify_waiters();
                co_return got;
            }
            if (end) break;
            auto ex = co_await asio::this_coro::executor;
            auto has_item = [&core] { return core->has_item(); };
            auto [ec] = co_await core->items.async_wait(ex, has_item, asio::as_tuple(asio::use_awaitable));
            if (ec) throw boost::system::system_error(asio::error::operation_aborted);
            resumed = true;
        }
        done_ = true;
        co_return std::nullopt;
    }

    // Takes queued items without waiting, front first, while `take(item)`
    // moves them out (it returns false, and leaves the item, to stop); a
    // sender waiting for room is woken once. Only from a step that already
    // holds the body's turn (after recv() returned in it): nothing here can
    // be cut off by a race.
    template <class F>
    std::size_t take_ready(F&& take) {
        if (done_ || !core_) return 0;
        std::size_t n = 0;
        {
            std::lock_guard lk(core_->m);
            while (!core_->q.empty()) {
                // Weighed before take() moves it out.
                const std::size_t w = core_->weigh ? core_->weigh(core_->q.front()) : 0;
                if (!take(core_->q.front())) break;
                core_->weight -= w;
                core_->q.pop_front();
                ++n;
            }
        }
        if (n) core_->room.notify_waiters();
        return n;
    }

    explicit operator bool() const noexcept { return bool(core_); }
    // A sender marked the items complete (see ChanSender::finish).
    bool finished() const {
        if (!core_) return false;
        std::lock_guard lk(core_->m);
        return core_->finished;
    }

private:
    template <class U>
    friend std::pair<ChanSender<U>, ChanReceiver<U>> make_channel(asio::any_io_executor, std::size_t, std::size_t,
                                                                  Weigh<U>);
    void close() {
        if (!core_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lk(core_->m);
            core_->receiver_gone = true;
            dropped.swap(core_->q);
            core_->weight = 0;
        }
        core_->room.notify_waiters();
        core_.reset();
    }
    std::shared_ptr<detail::ChanCore<T>> core_;
    bool done_ = false;
};

template <class T>
std::pair<ChanSender<T>, ChanReceiver<T>> make_channel(asio::any_io_executor, std::size_t cap, std::size_t max_weight,
                                                       Weigh<T> weigh) {
    // Room for one item at least: senders wait for room, never for a receiver.
    auto core = std::make_shared<detail::ChanCore<T>>(cap == 0 ? 1 : cap, max_weight, weigh);
    ChanSender<T> s;
    auto tok = std::make_shared<detail::SenderToken<T>>();
    tok->core = core;
    s.tok_ = std::move(tok);
    ChanReceiver<T> r;
    r.core_ = std::move(core);
    return {std::move(s), std::move(r)};
}

// ---------------------------------------------------------------------------
// Request body.

// Items of an upload's body channel: a chunk, or an error that fails the body.
using ReqChunk = Result<std::string>;
using ReqBodySender = ChanSender<ReqChunk>;
using ReqBodyReceiver = ChanReceiver<ReqChunk>;

class CliReqBody {
public:
    struct Empty {};
    struct Full {
        std::string bytes;
    };
    struct IncomingV {
        Incoming body;
    };
    struct File {
        int fd = -1;  // owned; read in chunks, closed at the end
    };
    struct Channel {
        ReqBodyReceiver rx;
    };

    CliReqBody() = default;
    // Leaves the source empty: it must not close a file it no longer owns.
    CliReqBody(CliReqBody&& o) noexcept : v_(std::move(o.v_)) { o.v_ = Empty{}; }
    CliReqBody& operator=(CliReqBody&&) noexcept;
    ~CliReqBody();

    static CliReqBody empty() { return {}; }
    static CliReqBody full(std::string bytes);
    static CliReqBody incoming(Incoming body);
    // Takes over an open file descriptor.
    static CliReqBody file(int fd);
    static CliReqBody channel(ReqBodyReceiver rx);
    // A record with a JSON writer (to_json), as compact JSON.
    template <class Rec>
    static Result<CliReqBody> from_json(const Rec& rec) {
        try {
            nlohmann::ordered_json j = rec;
            return from_json_value(j);
        } catch (const std::exception& e) {
            return IoError::other(e.what());
        }
    }
    static Result<CliReqBody> from_json_value(const nlohmann::ordered_json& j);

    bool is_empty() const noexcept { return v_.index() == 0; }
    bool is_full() const noexcept { return v_.index() == 1; }
    // Bytes of a Full body (size known in advance), else nullopt.
    std::optional<std::size_t> full_size() const;

    asio::awaitable<FrameResult> poll_frame();
    // After a data frame: the data pieces a channel body holds already, up to
    // max_bytes in all (at least one when any is queued), appended to out
    // without waiting. An error piece or the end is left for poll_frame.
    std::size_t take_ready_data(std::vector<std::string>& out, std::size_t max_bytes);

private:
    std::variant<Empty, Full, IncomingV, File, Channel> v_;
};

// ---------------------------------------------------------------------------
// Response body.

// Items of the HTTP/1 response-body hand-off: a frame, the end (Ok(nullopt))
// or an error. A hand-off whose sender vanishes without an end or an error is
// a body cut off, not an end.
using ResItem = FrameResult;
using ResBodySender = ChanSender<ResItem>;
using ResBodyReceiver = ChanReceiver<ResItem>;

// What an HTTP/1.1 response body holds besides its frames (its connection).
// Told once how the body ended; destroyed without that, the reader left early.
class BodyEnd {
public:
    virtual ~BodyEnd() = default;
    virtual void ended(bool clean) = 0;
};

class CliResBody {
public:
    struct IncomingV {
        Incoming body;
    };
    struct Channel {
        Incoming body;  // the HTTP/1.1 connection's own hand-off
        std::unique_ptr<BodyEnd> end;
    };

    CliResBody() : v_(IncomingV{}) {}
    static CliResBody incoming(Incoming body);
    // An HTTP/1.1 body: frames straight from the connection, its errors with
    // the HTTP/1.1 prefix; `end` learns how the body ended.
    static CliResBody channel(Incoming body, std::unique_ptr<BodyEnd> end);

    bool is_channel() const noexcept { return v_.index() == 1; }

    asio::awaitable<FrameResult> poll_frame();
    // See IncomingBody::wait_ready and ready_data.
    asio::awaitable<void> wait_ready();
    std::optional<std::string> ready_data();

private:
    IncomingBody* layer_body();  // null once ended

    std::variant<IncomingV, Channel> v_;
    bool ended_ = false;
};

// ---------------------------------------------------------------------------
// Request and response records.

struct Request {
    http::verb method = http::verb::get;
    std::string method_text;  // used when method is verb::unknown
    boost::urls::url uri;     // absolute ("https://host/path?q") or origin-form with a "host" header
    unsigned version = 11;    // 10, 11 or 20
    http::fields headers;
    CliReqBody body;

    std::string_view method_string() const {
        if (method == http::verb::unknown) return method_text;
        auto s = http::to_string(method);
        return {s.data(), s.size()};
    }
};

template <class Body>
struct Response {
    unsigned status = 0;
    unsigned version = 11;
    http::fields headers;
    Body body;
};

// What a protocol layer's per-connection offer resolves to. A failed offer
// hands the request back in `unsent` when none of it reached the connection,
// so that it may be tried on another one.
struct TrySendError {
    IoError error;
    std::optional<Request> unsent;
};
using TrySendResult = std::variant<Response<Incoming>, TrySendError>;

// Header helpers shared by both sides of the HTTP/1 keep-alive decision.

// Whether any value of the header names the token (comma-separated pieces,
// trimmed, compared ignoring ASCII case; values that are not visible ASCII are skipped).
bool has_header_token(const http::fields& headers, std::string_view name, std::string_view token);
// The content length when every "content-length" piece is one and the same
// unsigned 64-bit number; nullopt when absent or invalid.
std::optional<std::uint64_t> valid_content_length(const http::fields& headers);
// Visible ASCII (0x20..0x7E) or tab.
bool visible_ascii(std::string_view v) noexcept;
// Without leading and trailing ASCII whitespace.
std::string_view trim(std::string_view s) noexcept;
// Equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b) noexcept;
// One optional "+", then one or more decimal digits that fit 64 bits; nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept;

}  // namespace vasklib::https::httpcli
