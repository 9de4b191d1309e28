// Request and response bodies of the HTTP client, the bounded body channel,
// and the request/response records both protocol layers share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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
// A response body whose producer stopped without reaching the end.
inline constexpr std::string_view kCtxCancel = "ctx cancel";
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

// The outcome of one poll of a body: a frame, the end (nullopt) or an error.
using FrameResult = Result<std::optional<Frame>>;

// A body produced by a protocol layer (HTTP/1 connection, HTTP/2 stream).
// Its errors carry the layer's own text; the client's bodies add their prefix.
class IncomingBody {
public:
    virtual ~IncomingBody() = default;
    virtual asio::awaitable<FrameResult> next_frame() = 0;
};
using Incoming = std::unique_ptr<IncomingBody>;

// ---------------------------------------------------------------------------
// Bounded multi-producer channel. The receiving end sees the end once every
// sender is gone and the buffered items are read; dropping the receiver makes
// every later send fail.

template <class T>
class ChanSender;
template <class T>
class ChanReceiver;

namespace detail {
template <class T>
struct ChanCore {
    using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
    ChanCore(asio::any_io_executor ex, std::size_t cap) : ch(std::move(ex), cap) {}
    Chan ch;
    std::atomic<bool> senders_gone{false};
    std::atomic<bool> finished{false};
    // Senders wait for room here rather than inside the channel: closing an
    // Asio channel wakes its waiting receivers but never its waiting senders.
    qentutil::asyncs::Notify room;
    std::atomic<std::uint64_t> room_gen{0};
    std::atomic<int> room_waiters{0};
    // A waiter counts itself before it tests room_gen, so one that this skips
    // finds the new generation and does not park.
    void made_room() {
        room_gen.fetch_add(1);
        if (room_waiters.load() != 0) room.notify_waiters();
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
        // Flag first: when the buffer is full the receiver finds the flag once
        // it has drained it; otherwise the marker wakes it.
        core->senders_gone.store(true);
        core->ch.try_send(boost::system::error_code{}, std::optional<T>{});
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
            std::uint64_t gen = core->room_gen.load();
            if (core->ch.try_send(boost::system::error_code{}, std::move(v))) co_return true;
            if (!core->ch.is_open()) co_return false;
            auto changed = [&core, gen] { return core->room_gen.load() != gen; };
            core->room_waiters.fetch_add(1);
            auto [ec] = co_await core->room.async_wait(ex, changed, asio::as_tuple(asio::use_awaitable));
            core->room_waiters.fetch_sub(1);
            if (ec) throw boost::system::system_error(ec);
        }
    }
    // Without waiting: false when full or the receiver is gone.
    bool try_send(T item) { return tok_->core->ch.try_send(boost::system::error_code{}, std::optional<T>(std::move(item))); }
    bool receiver_gone() const { return !tok_->core->ch.is_open(); }
    // Marks the stream of items complete and drops this sender.
    void finish() {
        if (!tok_) return;
        tok_->core->finished.store(true);
        tok_.reset();
    }
    explicit operator bool() const noexcept { return bool(tok_); }
    void reset() { tok_.reset(); }

private:
    template <class U>
    friend std::pair<ChanSender<U>, ChanReceiver<U>> make_channel(asio::any_io_executor, std::size_t);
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
    asio::awaitable<std::optional<T>> recv() {
        if (done_ || !core_) co_return std::nullopt;
        for (;;) {
            std::optional<std::optional<T>> got;
            auto take = [&](boost::system::error_code ec, std::optional<T> v) {
                got.emplace(ec ? std::optional<T>{} : std::move(v));
            };
            if (core_->ch.try_receive(take)) {
                core_->made_room();
                if (*got) co_return std::move(*got);
                if (core_->senders_gone.load()) break;
                continue;  // a stale marker cannot exist while senders live; be safe
            }
            if (core_->senders_gone.load()) {
                if (core_->ch.try_receive(take) && *got) {
                    core_->made_room();
                    co_return std::move(*got);
                }
                break;
            }
            auto [ec, v] = co_await core_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            if (ec) break;
            core_->made_room();
            if (v) co_return std::move(v);
            if (core_->senders_gone.load()) break;
        }
        done_ = true;
        co_return std::nullopt;
    }

    explicit operator bool() const noexcept { return bool(core_); }
    // A sender marked the items complete (see ChanSender::finish).
    bool finished() const { return core_ && core_->finished.load(); }

private:
    template <class U>
    friend std::pair<ChanSender<U>, ChanReceiver<U>> make_channel(asio::any_io_executor, std::size_t);
    void close() {
        if (core_) {
            core_->ch.close();
            core_->made_room();
        }
        core_.reset();
    }
    std::shared_ptr<detail::ChanCore<T>> core_;
    bool done_ = false;
};

template <class T>
std::pair<ChanSender<T>, ChanReceiver<T>> make_channel(asio::any_io_executor ex, std::size_t cap) {
    // Room for one item at least: senders wait for room, never for a receiver.
    auto core = std::make_shared<detail::ChanCore<T>>(std::move(ex), cap == 0 ? 1 : cap);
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

private:
    std::variant<Empty, Full, IncomingV, File, Channel> v_;
};

// ---------------------------------------------------------------------------
// Response body.

// Items of the HTTP/1 response-body channel: a frame or an error. The body
// task marks a clean end with finish() (or an Ok(nullopt) item); a channel
// whose senders vanish without it is a body cut off, not an end.
using ResItem = FrameResult;
using ResBodySender = ChanSender<ResItem>;
using ResBodyReceiver = ChanReceiver<ResItem>;

class CliResBody {
public:
    struct IncomingV {
        Incoming body;
    };
    struct Channel {
        ResBodyReceiver rx;
    };

    CliResBody() : v_(IncomingV{}) {}
    static CliResBody incoming(Incoming body);
    static CliResBody channel(ResBodyReceiver rx);

    bool is_channel() const noexcept { return v_.index() == 1; }

    asio::awaitable<FrameResult> poll_frame();

private:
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
