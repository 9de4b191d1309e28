/*
 * Sends requests over connections pooled per scheme, host and port. The send coroutine puts a time
 * limit around try_send_req, which derives the pool key, tries a pooled connection once, and asks
 * the factory for new ones after that. An HTTP/1.1 connection leaves the pool for its request and
 * travels with the response body, whose end either pools it again or closes it. An HTTP/2
 * connection stays in the pool while requests work through copies of its handle. Ownership carries
 * the lifetime: destroying a pooled entry or an HTTP/1.1 sender cancels that connection's context,
 * so the order of moves and resets matters throughout.
 */
#include "vasklib/src/https/httpcli/httpcli.hpp"

#include <limits>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "vasklib/src/https/httpcli/connect.hpp"

namespace vasklib::https::httpcli {

namespace {
IoError other(std::string_view t) { return IoError::other(std::string(t)); }
}  // namespace

std::string Destination::addrs() const { return fmt::format("{}:{}", host, port); }

// ---------------------------------------------------------------------------
// Senders.

bool H1ReqSender::dead() const { return !ctx_.held() || ctx_.get().cancelled() || sender_.is_closed(); }

namespace {
class H2ConnHandle final : public H2Handle {
public:
    explicit H2ConnHandle(h2conn::SendRequest s) : s_(std::move(s)) {}
    asio::awaitable<TrySendResult> try_send_request(Request req) override {
        // Each call works on its own copy, kept in the coroutine frame across the wait, so
        // concurrent requests do not use one SendRequest object.
        h2conn::SendRequest s = s_;
        co_return co_await s.try_send_request(std::move(req));
    }

private:
    h2conn::SendRequest s_;
};
}  // namespace

H2Sender h2_handle(h2conn::SendRequest sender) { return std::make_shared<H2ConnHandle>(std::move(sender)); }

// ---------------------------------------------------------------------------
// Pool.

std::optional<CliConn> ConnQueue::push(CliConn c) {
    std::lock_guard lk(m_);
    std::optional<CliConn> evicted;
    // Making room before the append keeps the size within cap_: with 200 entries held, the next
    // push takes out the oldest and the size stays 200. front() needs cap_ to be at least 1.
    if (q_.size() >= cap_) {
        evicted.emplace(std::move(q_.front()));
        q_.pop_front();
    }
    q_.push_back(std::move(c));
    return evicted;
}

std::optional<CliConn> ConnQueue::pop() {
    std::lock_guard lk(m_);
    if (q_.empty()) return std::nullopt;
    std::optional<CliConn> c(std::move(q_.front()));
    q_.pop_front();
    return c;
}

std::optional<H2Sender> ConnQueue::rotate_shareable_h2() {
    std::lock_guard lk(m_);
    if (q_.empty()) return std::nullopt;
    // Looks at the front entry alone. An HTTP/1.1, cancelled or unshareable front gives nullopt
    // even if a usable HTTP/2 entry sits behind it; get_sender then searches by popping.
    auto* h2 = std::get_if<H2ReqSender>(&q_.front().v);
    if (!h2 || h2->ctx().cancelled() || !h2->conn_info().shareable()) return std::nullopt;
    // Copied before the move below, because h2 points into the front entry.
    H2Sender clone = h2->sender();
    // With a single entry A the queue goes from [A] to [emptied, A] to [A]. The emptied front
    // holds no context any more, so popping it does not cancel the connection.
    q_.push_back(std::move(q_.front()));
    q_.pop_front();
    return clone;
}

std::size_t ConnQueue::size() const {
    std::lock_guard lk(m_);
    return q_.size();
}

std::size_t PoolMap::Hash::operator()(const Destination& d) const {
    std::size_t h = seed;
    // Folds each field into the running value, so the result depends on the order of the fields as
    // well as their content.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(d.host));
    mix(std::hash<std::string>{}(d.scheme));
    mix(std::hash<std::int32_t>{}(d.port));
    return h;
}

PoolMap::PoolMap() : hash_{std::random_device{}()}, shards_(kShards) {
    // The maps get a copy of the same seeded hash that picks the shard. Eight is just the initial
    // minimum bucket count.
    for (auto& s : shards_) s.map = decltype(s.map)(8, hash_);
}

std::size_t PoolMap::shard_of(const Destination& d) const { return hash_(d) % kShards; }

// Returns a shared pointer, so the caller uses the queue under the queue's own mutex after the
// shard lock is released.
std::shared_ptr<ConnQueue> PoolMap::find(const Destination& d) const {
    const Shard& s = shards_[shard_of(d)];
    std::shared_lock lk(s.m);
    auto it = s.map.find(d);
    return it == s.map.end() ? nullptr : it->second;
}

std::shared_ptr<ConnQueue> PoolMap::get_or_insert(const Destination& d) {
    // The common case needs only the shared lock. A miss proves nothing once that lock is gone, so
    // try_emplace checks again under the exclusive one.
    if (auto q = find(d)) return q;
    Shard& s = shards_[shard_of(d)];
    std::unique_lock lk(s.m);
    auto [it, inserted] = s.map.try_emplace(d, nullptr);
    // The null placeholder is replaced while the exclusive lock is still held, so lookups do not
    // see it.
    if (inserted) it->second = std::make_shared<ConnQueue>();
    return it->second;
}

void Client::push_conn_to(const std::shared_ptr<PoolMap>& conns, const Destination& dest, CliConn conn) {
    auto q = conns->get_or_insert(dest);
    // An evicted entry is dropped here, outside the queue's lock; that closes it.
    std::optional<CliConn> evicted = q->push(std::move(conn));
}

Result<CliSender> Client::get_sender(const Destination& dest, bool force_h1) {
    auto q = conns_->find(dest);
    if (!q) return other(texts::kNotFound);
    if (!force_h1 && !ctx_.cancelled()) {
        if (std::optional<H2Sender> shared = q->rotate_shareable_h2()) return CliSender::h2(std::move(*shared));
    }
    // Live HTTP/2 connections that cannot serve this request. They wait here because pushing them
    // back at once would make the loop pop them again without end, and dropping them would cancel
    // requests still running on them. With force_h1 and a queue of [H2, H1], H2 waits here, H1 is
    // returned, and H2 is pushed back.
    std::vector<CliConn> aside;
    std::optional<CliSender> out;
    while (!ctx_.cancelled()) {
        std::optional<CliConn> c = q->pop();
        if (!c) break;
        if (auto* h1 = std::get_if<H1ReqSender>(&c->v)) {
            if (h1->dead()) continue;  // dropped
            log()->debug(fmt::runtime(texts::kGetSenderH1Log), dest.scheme, dest.host, dest.port);
            out = CliSender::h1(std::move(*h1));
            break;
        }
        auto& h2 = std::get<H2ReqSender>(c->v);
        if (h2.ctx().cancelled()) continue;
        if (force_h1 || !h2.conn_info().shareable()) {
            aside.push_back(std::move(*c));
            continue;
        }
        // The handle is copied first, since h2 refers into the entry that the push moves away.
        H2Sender clone = h2.sender();
        std::optional<CliConn> evicted = q->push(std::move(*c));
        out = CliSender::h2(std::move(clone));
        break;
    }
    // Runs on every way out of the loop, cancellation included. The entries rejoin at the back,
    // and if the queue has filled meanwhile, each push evicts the oldest entry.
    for (auto& a : aside) {
        std::optional<CliConn> evicted = q->push(std::move(a));
    }
    if (out) return std::move(*out);
    return other(texts::kNotFound);
}

// ---------------------------------------------------------------------------
// Destination of a request.

namespace {
// Decimal with an optional sign. Empty input, a lone sign, any other character or a value outside
// 32 bits gives nullopt.
std::optional<std::int32_t> parse_i32(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Checking after each digit keeps v far from 64-bit overflow. The limit is one above the
        // maximum so that "-2147483648" gets through; the same digits without the minus are
        // refused by the range check below.
        if (v > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    if (neg) v = -v;
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}
}  // namespace

Result<Destination> Client::cac_key(const Request& req) {
    Destination d;
    d.scheme = req.uri.has_scheme() ? std::string(req.uri.scheme()) : std::string("http");
    std::string authority;
    // A non-empty authority in the URI wins; the Host header is consulted only without one.
    if (req.uri.has_authority() && !req.uri.encoded_authority().empty()) {
        authority = std::string(req.uri.encoded_authority());
    } else {
        auto it = req.headers.find(http::field::host);
        if (it == req.headers.end()) return other(texts::kNoHost);
        std::string_view v(it->value().data(), it->value().size());
        if (!visible_ascii(v)) return other(texts::kHostErr);
        authority = std::string(v);
    }
    // "example.com:8080" gives host "example.com" and port 8080. "example.com:" is an error, not
    // the default port, because the text after the colon is empty.
    auto colon = authority.find(':');
    if (colon != std::string::npos) {
        d.host = authority.substr(0, colon);
        auto port = parse_i32(std::string_view(authority).substr(colon + 1));
        if (!port) return other(texts::kParseIntErr);
        d.port = *port;
    } else {
        d.host = authority;
        d.port = d.scheme == "https" ? 443 : 80;
    }
    return d;
}

// ---------------------------------------------------------------------------
// Keep-alive rules.

bool h1_req_allows_reuse(const Request& req) {
    // CONNECT and upgrades can turn the connection over to another protocol, so it could not carry
    // a further HTTP request.
    return req.version == 11 && req.method != http::verb::connect &&
           req.headers.find(http::field::upgrade) == req.headers.end() &&
           !has_header_token(req.headers, "connection", "close") &&
           !has_header_token(req.headers, "connection", "upgrade");
}

bool h1_res_allows_reuse(unsigned status, unsigned version, const http::fields& headers, http::verb method) {
    if (status == 101 || version != 11) return false;
    if (headers.find(http::field::upgrade) != headers.end()) return false;
    if (has_header_token(headers, "connection", "close") || has_header_token(headers, "connection", "upgrade"))
        return false;
    // The end of the body must be recognisable without the connection closing: either there is no
    // body, or it is chunked or has a valid length. A 200 answer to GET with neither header is
    // read until close, so this gives false.
    return method == http::verb::head || (status >= 100 && status <= 199) || status == 204 || status == 304 ||
           has_header_token(headers, "transfer-encoding", "chunked") || valid_content_length(headers).has_value();
}

// ---------------------------------------------------------------------------
// HTTP/1.1 response bodies.

namespace {

// The client's response: the protocol layer's head with the given body.
Response<CliResBody> with_body(Response<Incoming>& res, CliResBody body) {
    // Moves the headers out of res but leaves its body alone, which the callers have already moved
    // into the second argument.
    Response<CliResBody> out;
    out.status = res.status;
    out.version = res.version;
    out.headers = std::move(res.headers);
    out.body = std::move(body);
    return out;
}

// The connection behind an HTTP/1.1 body: pooled again at a clean end of a
// reusable exchange, closed (its context cancelled) otherwise.
class H1BodyEnd final : public BodyEnd {
public:
    // Holds the pool rather than the client, so a body can return its connection without keeping
    // the client alive.
    H1BodyEnd(Destination dest, H1ReqSender sender, std::shared_ptr<PoolMap> conns, bool reuse)
        : dest_(std::move(dest)), sender_(std::move(sender)), conns_(std::move(conns)), reuse_(reuse) {}
    ~H1BodyEnd() override {
        // Destroyed without ended(): nothing is pooled, and destroying sender_ then cancels the
        // connection.
        if (!told_) log()->debug(fmt::runtime(texts::kBodySendErrLog), texts::kChannelClosed);
    }
    void ended(bool clean) override {
        told_ = true;
        // The protocol layer also has its say: a request body that did not go
        // out whole, or bytes behind the answer, leave the connection unusable.
        if (clean && reuse_ && sender_ && !sender_->ctx().cancelled() && sender_->sender().reusable())
            Client::push_conn_to(conns_, dest_, CliConn::h1(std::move(*sender_)));
        // After a push this removes only an emptied sender. In the other cases it still owns the
        // connection, and the reset closes it.
        sender_.reset();
    }

private:
    Destination dest_;
    std::optional<H1ReqSender> sender_;
    std::shared_ptr<PoolMap> conns_;
    bool reuse_;
    bool told_ = false;
};

}  // namespace

Response<CliResBody> Client::h1_response_body(Destination dest, H1ReqSender sender, Response<Incoming> res,
                                              http::verb method, bool req_reuse) {
    // Decided while the head is still intact, since with_body moves the headers away. Both the
    // request and the response must permit reuse.
    bool reuse = req_reuse && h1_res_allows_reuse(res.status, res.version, res.headers, method);
    auto end = std::make_unique<H1BodyEnd>(std::move(dest), std::move(sender), conns_, reuse);
    Incoming body = std::move(res.body);
    return with_body(res, CliResBody::channel(std::move(body), std::move(end)));
}

// ---------------------------------------------------------------------------
// Sending.

Client::Client(const Context& parent, asio::any_io_executor ex, std::shared_ptr<ConnFactory> factory,
               ClientOptions opts)
    : ctx_(parent.child()),
      conns_(std::make_shared<PoolMap>()),
      ex_(std::move(ex)),
      factory_(std::move(factory)),
      opts_(opts) {}

std::shared_ptr<Client> Client::create(const Context& parent, asio::any_io_executor ex,
                                       std::shared_ptr<ConnFactory> factory, ClientOptions opts) {
    // The constructor is private, so make_shared cannot call it. Shared ownership is required
    // because send uses shared_from_this.
    return std::shared_ptr<Client>(new Client(parent, std::move(ex), std::move(factory), opts));
}

asio::awaitable<Result<CliSender>> Client::new_conn(const Destination& dest, std::optional<asio::ip::address> useip,
                                                    bool force_h1) {
    if (!factory_) co_return other(texts::kCannotGetConn);
    co_return co_await factory_->new_conn(*this, dest, useip, force_h1);
}

asio::awaitable<Result<Response<CliResBody>>> Client::try_send_req(Request req, std::optional<asio::ip::address> useip,
                                                                   bool force_h1) {
    Result<Destination> dest = cac_key(req);
    if (!dest.ok()) co_return std::move(dest).error();
    // Holds the request between attempts. It is refilled only when the request is known not to
    // have been sent, so an empty slot at the top of the loop ends the call instead of sending
    // twice.
    std::optional<Request> slot(std::move(req));
    bool first_attempt = true;
    while (!ctx_.cancelled()) {
        if (!slot) co_return other(texts::kTrySendEnd);
        Request r = std::move(*slot);
        slot.reset();
        std::optional<CliSender> sender;
        // The pool is tried once. A miss or an unsent request leads to new connections from then
        // on, until one answers, the factory fails or the client is cancelled. useip matters only
        // for those; a pooled connection is used whatever its address.
        if (first_attempt) {
            first_attempt = false;
            Result<CliSender> s = get_sender(*dest, force_h1);
            if (!s.ok()) {
                slot.emplace(std::move(r));
                continue;
            }
            sender.emplace(std::move(s).value());
        } else {
            if (useip)
                log()->debug(fmt::runtime(texts::kNewConnIpLog), useip->to_string());
            else
                log()->debug(texts::kNewConnNilLog);
            Result<CliSender> s = co_await new_conn(*dest, useip, force_h1);
            if (!s.ok()) co_return other(texts::kCannotGetConn);
            sender.emplace(std::move(s).value());
        }

        if (auto* h1 = std::get_if<H1ReqSender>(&sender->v)) {
            // Both values are read now because the request is moved into the send below.
            bool req_reuse = h1_req_allows_reuse(r);
            http::verb method = r.method;
            // Sends through a copy while sender keeps ownership, so destroying this coroutine
            // during the wait also cancels the connection.
            h1conn::SendRequest tx = h1->sender();
            TrySendResult res = co_await tx.try_send_request(std::move(r));
            if (auto* resp = std::get_if<Response<Incoming>>(&res)) {
                H1ReqSender owned = std::move(*h1);
                sender.reset();
                co_return h1_response_body(*dest, std::move(owned), std::move(*resp), method, req_reuse);
            }
            auto& err = std::get<TrySendError>(res);
            if (err.unsent) slot.emplace(std::move(*err.unsent));
            sender.reset();  // cancels the connection's context: never pooled again
            continue;
        }
        // Only a handle is held here, so releasing it leaves the pooled connection running for
        // other requests, even after a failed send.
        H2Sender h2 = std::move(std::get<H2Sender>(sender->v));
        sender.reset();
        TrySendResult res = co_await h2->try_send_request(std::move(r));
        h2.reset();
        if (auto* resp = std::get_if<Response<Incoming>>(&res)) {
            co_return with_body(*resp, CliResBody::incoming(std::move(resp->body)));
        }
        auto& err = std::get<TrySendError>(res);
        if (err.unsent) slot.emplace(std::move(*err.unsent));
    }
    co_return other(texts::kTrySendEnd);
}

asio::awaitable<Result<Response<CliResBody>>> Client::send(Request req, std::chrono::nanoseconds timeout) {
    // Keeps the client alive across the waits, as try_send_req works on this object. The awaitable
    // starts lazily, so the caller must hold the client until it first runs.
    auto self = shared_from_this();
    // A child of the client's context, so cancelling the client ends the request as the time-out
    // does.
    Context request_ctx = ctx_.child_timeout(timeout);
    auto fut = try_send_req(std::move(req), std::nullopt, false);
    auto r = co_await request_ctx.wait_fut_box(std::move(fut));
    co_return std::move(r).io_rst();
}

}  // namespace vasklib::https::httpcli
