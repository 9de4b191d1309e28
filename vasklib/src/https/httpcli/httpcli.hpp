// The process's HTTP client: a pool of connections per destination, HTTP/1.1
// connections reused after a clean end of their response body, HTTP/2
// connections shared while their reuse check allows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
#include <deque>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "vasklib/src/https/h1conn/h1conn.hpp"
#include "vasklib/src/https/h2conn/h2conn.hpp"
#include "vasklib/src/https/httpcli/h2reuse.hpp"
#include "vasklib/src/https/httpcli/httpbody.hpp"

namespace vasklib::https::httpcli {

using qentutil::asyncs::tkoctxs::Context;

namespace texts {
inline constexpr std::string_view kNoHost = "no host";
inline constexpr std::string_view kHostErr = "host err";
inline constexpr std::string_view kParseIntErr = "parse int err";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kTrySendEnd = "try_send_req end err";
inline constexpr std::string_view kCannotGetConn = "try_send_req end err: cannot get conn";
inline constexpr std::string_view kGetSenderH1Log = "get_sender.H1({},{}:{}) !!!";
inline constexpr std::string_view kNewConnNilLog = "----test:httpclis.try_send_req useip=nil new_conn";
inline constexpr std::string_view kNewConnIpLog = "----test:httpclis.try_send_req useip={} new_conn";
inline constexpr std::string_view kBodySendErrLog = "h1 body channel send err:{}";
inline constexpr std::string_view kChannelClosed = "channel closed";
}  // namespace texts

// Pool key.
struct Destination {
    std::string host;    // as written in the authority (no case folding)
    std::string scheme;  // "http" when the URI has none
    std::int32_t port = 0;

    // "host:port", the connect address.
    std::string addrs() const;
    bool operator==(const Destination&) const = default;
};

// A connection's context held by the one handle that owns the connection:
// dropping or overwriting the handle cancels it; a moved-from one holds none.
class OwnedConnCtx {
public:
    explicit OwnedConnCtx(const Context& c) : c_(c) {}
    OwnedConnCtx(OwnedConnCtx&& o) noexcept : c_(std::exchange(o.c_, std::nullopt)) {}
    OwnedConnCtx& operator=(OwnedConnCtx&& o) noexcept {
        if (this != &o) {
            if (c_) c_->cancel();
            c_ = std::exchange(o.c_, std::nullopt);
        }
        return *this;
    }
    ~OwnedConnCtx() {
        if (c_) c_->cancel();
    }
    const Context& get() const { return *c_; }
    bool held() const { return c_.has_value(); }

private:
    std::optional<Context> c_;
};

// An idle or busy HTTP/1.1 connection, owned by one place at a time (a
// request, its body task, or the pool). Dropping it cancels the connection's
// context, which ends its driver and closes it.
class H1ReqSender {
public:
    H1ReqSender(const Context& conn_ctx, h1conn::SendRequest sender) : ctx_(conn_ctx), sender_(std::move(sender)) {}

    const Context& ctx() const { return ctx_.get(); }
    const h1conn::SendRequest& sender() const { return sender_; }
    // Its connection has ended (driver gone, or closed by the protocol layer).
    bool dead() const;

private:
    OwnedConnCtx ctx_;
    h1conn::SendRequest sender_;
};

// The HTTP/2 layer's request handle of one connection. Copies (shared
// pointers) share the connection; offers may run concurrently.
class H2Handle {
public:
    virtual ~H2Handle() = default;
    virtual asio::awaitable<TrySendResult> try_send_request(Request req) = 0;
};
using H2Sender = std::shared_ptr<H2Handle>;

// The pool's handle over an HTTP/2 connection's request sender.
H2Sender h2_handle(h2conn::SendRequest sender);

// A pooled HTTP/2 connection: its context, request handle and reuse state.
// Dropping it cancels the connection's context (even while requests use it).
class H2ReqSender {
public:
    H2ReqSender(const Context& conn_ctx, H2Sender sender, H2ConnInfo conn_info)
        : ctx_(conn_ctx), sender_(std::move(sender)), conn_info_(std::move(conn_info)) {}

    const Context& ctx() const { return ctx_.get(); }
    const H2Sender& sender() const { return sender_; }
    const H2ConnInfo& conn_info() const { return conn_info_; }

private:
    OwnedConnCtx ctx_;
    H2Sender sender_;
    H2ConnInfo conn_info_;
};

// One pooled connection.
struct CliConn {
    std::variant<H1ReqSender, H2ReqSender> v;
    static CliConn h1(H1ReqSender s) { return CliConn{std::move(s)}; }
    static CliConn h2(H2ReqSender s) { return CliConn{std::move(s)}; }
    bool is_h1() const { return v.index() == 0; }
};

// What one request sends through: the HTTP/1.1 connection itself, or a copy
// of a shared HTTP/2 connection's handle.
struct CliSender {
    std::variant<H1ReqSender, H2Sender> v;
    static CliSender h1(H1ReqSender s) { return CliSender{std::move(s)}; }
    static CliSender h2(H2Sender s) { return CliSender{std::move(s)}; }
    bool is_h1() const { return v.index() == 0; }
};

// Bounded FIFO of one destination's connections, oldest first. A push into a
// full queue evicts the oldest entry. Never held across a wait.
class ConnQueue {
public:
    static constexpr std::size_t kCapacity = 200;
    explicit ConnQueue(std::size_t cap = kCapacity) : cap_(cap) {}
    // The evicted entry, if any (the caller drops it outside the lock).
    std::optional<CliConn> push(CliConn c);
    std::optional<CliConn> pop();
    // When the oldest entry is a live, shareable HTTP/2 connection: moves it to
    // the back in the same step and returns its sender. A pop and a push would
    // leave the queue empty in between, and a request arriving then would open
    // a connection of its own.
    std::optional<H2Sender> rotate_shareable_h2();
    std::size_t size() const;

private:
    mutable std::mutex m_;
    std::deque<CliConn> q_;
    std::size_t cap_;
};

// Destination -> queue, sharded with a reader/writer lock per shard. A
// destination's queue is created by its first push and never removed.
class PoolMap {
public:
    PoolMap();
    std::shared_ptr<ConnQueue> find(const Destination& d) const;
    // The existing queue, or a new one inserted for d; two threads racing to
    // create it end up with the same queue.
    std::shared_ptr<ConnQueue> get_or_insert(const Destination& d);

private:
    struct Hash {
        std::size_t seed;
        std::size_t operator()(const Destination& d) const;
    };
    struct Shard {
        mutable std::shared_mutex m;
        std::unordered_map<Destination, std::shared_ptr<ConnQueue>, Hash> map;
    };
    static constexpr std::size_t kShards = 16;
    std::size_t shard_of(const Destination& d) const;
    Hash hash_;
    std::vector<Shard> shards_;
};

class Client;

// Opens new connections (TCP, TLS, protocol choice, handshakes, driver task).
// For HTTP/1.1 it returns CliSender::h1 with a fresh H1ReqSender and pools
// nothing; for HTTP/2 it pushes CliConn::h2 into client.conns() (push_conn_to)
// before returning CliSender::h2 with a copy of the connection's handle. Each
// connection context must be a child of client.ctx().
class ConnFactory {
public:
    virtual ~ConnFactory() = default;
    virtual asio::awaitable<Result<CliSender>> new_conn(Client& client, const Destination& dest,
                                                        std::optional<asio::ip::address> useip, bool force_h1) = 0;
};

struct ClientOptions {
    bool force_h2c = false;
    bool alpn_h1_only = false;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // ctx becomes a child of parent; body tasks run on ex.
    static std::shared_ptr<Client> create(const Context& parent, asio::any_io_executor ex,
                                          std::shared_ptr<ConnFactory> factory, ClientOptions opts = {});

    const Context& ctx() const { return ctx_; }
    const std::shared_ptr<PoolMap>& conns() const { return conns_; }
    bool force_h2c() const { return opts_.force_h2c; }
    bool alpn_h1_only() const { return opts_.alpn_h1_only; }
    const asio::any_io_executor& executor() const { return ex_; }

    // One request with a time-out over connecting, sending and the response
    // head; the body stays readable afterwards.
    asio::awaitable<Result<Response<CliResBody>>> send(Request req, std::chrono::nanoseconds timeout);
    asio::awaitable<Result<Response<CliResBody>>> try_send_req(Request req, std::optional<asio::ip::address> useip,
                                                               bool force_h1);
    static Result<Destination> cac_key(const Request& req);
    Result<CliSender> get_sender(const Destination& dest, bool force_h1);
    static void push_conn_to(const std::shared_ptr<PoolMap>& conns, const Destination& dest, CliConn conn);
    void push_conn(const Destination& dest, CliConn conn) { push_conn_to(conns_, dest, std::move(conn)); }
    asio::awaitable<Result<CliSender>> new_conn(const Destination& dest, std::optional<asio::ip::address> useip,
                                                bool force_h1);
    Response<CliResBody> h1_response_body(Destination dest, H1ReqSender sender, Response<Incoming> res,
                                          http::verb method, bool req_reuse);

private:
    Client(const Context& parent, asio::any_io_executor ex, std::shared_ptr<ConnFactory> factory, ClientOptions opts);

    Context ctx_;
    std::shared_ptr<PoolMap> conns_;
    asio::any_io_executor ex_;
    std::shared_ptr<ConnFactory> factory_;
    ClientOptions opts_;
};

// Request side of the HTTP/1.1 keep-alive decision.
bool h1_req_allows_reuse(const Request& req);
// Response side (status, version, headers, framing known without a close).
bool h1_res_allows_reuse(unsigned status, unsigned version, const http::fields& headers, http::verb method);

}  // namespace vasklib::https::httpcli
