/*
 * Builds request URLs and requests, sends them through the installed client, and reads back
 * bodies, redirects and ranges. A base, path and query become one normalised URL in build_url;
 * RequestBuilder collects checked headers and yields a Request; send passes it to the client and
 * logs the outcome. The streamed GET repeats that path per hop and follows at most two redirects,
 * checking each target's host first. Shared state is the two service sets and the tuning, all
 * guarded by g_mu and handed out as copies. Failures travel as Result values, and a header error
 * stays hidden in the builder until body() is called.
 */
#include "vasklib/src/https.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <spdlog/spdlog.h>

#include "qentutil/src/utf8.hpp"
#include "qentutil/src/utils.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/version.hpp"

namespace vasklib::https {

namespace urls = boost::urls;

namespace {

// ---- installed services and limits ----

std::mutex g_mu;
// Null means that nothing is installed and services() falls back to g_app_services.
std::shared_ptr<const Services> g_services;      // installed in place of the application's
std::shared_ptr<const Services> g_app_services;  // the application's
Tuning g_tuning;

// Returns an owning copy, so the set stays alive for the caller when another thread installs a new
// one, and its callbacks run without g_mu held. The fallback is for the whole set: if g_services
// holds just a devtoken, the client is not taken from g_app_services.
std::shared_ptr<const Services> services() {
    std::lock_guard lk(g_mu);
    return g_services ? g_services : g_app_services;
}

std::shared_ptr<spdlog::logger> log() { return logs::target(LOG_TARGET); }

using httpcli::iequals;
using httpcli::parse_u64;
using httpcli::trim;

// The serializer's normal form: lower-case scheme and host, no default port,
// dot segments removed, "/" for an empty path.
void normalize(urls::url& u) {
    u.normalize_scheme();
    u.normalize_authority();
    u.normalize_path();
    if (u.has_port()) {
        const auto port = u.port();
        if (port.empty() || (u.scheme() == "https" && port == "443") || (u.scheme() == "http" && port == "80"))
            u.remove_port();
    }
    // Without an authority a "/" would change the meaning of the URL, so such a URL keeps its
    // empty path.
    if (u.has_authority() && u.encoded_path().empty()) u.set_encoded_path("/");
}

Result<urls::url> parse_url(std::string_view text) {
    // The parse result is just a view of text; copying it into a urls::url gives the caller a
    // value that owns its characters. The absolute form has no fragment, so text with "#..." is
    // refused.
    auto r = urls::parse_absolute_uri(text);
    if (!r) return IoError::other(r.error().message());
    urls::url u(*r);
    normalize(u);
    return u;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space
// as "+", every other byte as %XX.
std::string form_encode(std::string_view s) {
    // "+" is missing from the kept set on purpose: it becomes "%2B" and cannot be mistaken for an
    // encoded space. "a b/c+d" gives "a+b%2Fc%2Bd".
    static constexpr urls::grammar::lut_chars kept =
        urls::grammar::lut_chars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789*-._");
    urls::encoding_opts opt;
    opt.space_as_plus = true;
    opt.lower_case = false;
    return urls::encode(s, kept, opt);
}

bool has_credentials(const urls::url& u) { return !u.encoded_user().empty() || !u.encoded_password().empty(); }

// The characters HTTP allows in a token. Space, colon and line ends are outside it, so a name
// cannot run into its value or into another header.
bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void warn_plain_http(std::string_view host) {
    auto lg = log();
    if (lg->should_log(spdlog::level::warn))
        lg->warn(fmt::format(fmt::runtime(texts::LOG_PLAIN_HTTP), host));
}

}  // namespace

void install_app_services(Services s) {
    auto p = std::make_shared<const Services>(std::move(s));
    std::lock_guard lk(g_mu);
    g_app_services = std::move(p);
}

void install_services(Services s) {
    std::shared_ptr<const Services> p;
    // A set with neither callback leaves p null, which removes the installed services and brings
    // the application's back into use.
    if (s.client || s.devtoken) p = std::make_shared<const Services>(std::move(s));
    std::lock_guard lk(g_mu);
    g_services = std::move(p);
}

// Null when no set or no client callback is installed; callers have to test for it, as send and
// call_context do.
std::shared_ptr<httpcli::Client> client() {
    auto s = services();
    if (!s || !s->client) return nullptr;
    return s->client();
}

Tuning tuning() {
    std::lock_guard lk(g_mu);
    return g_tuning;
}

// Readers take copies, so a change reaches a running operation only when it next calls tuning().
void set_tuning(Tuning t) {
    std::lock_guard lk(g_mu);
    g_tuning = t;
}

// ---- settings ----

std::string mgrs_http_base() { return qentutil::utils::envs(MGRS_HTTP_BASE_ENV, DEFAULT_MGRS_HTTP_BASE); }

// What counts is that something other than white space is set, not what it says: "0" and "false"
// switch plain HTTP on as well.
bool allow_http_for_dev() { return !trim(qentutil::utils::envs(ALLOW_HTTP_ENV, "")).empty(); }

// ---- URLs ----

Result<std::string> build_url(std::string_view base_in, std::string_view path, const QueryPairs& query) {
    std::string_view tb = trim(base_in);
    if (tb.empty()) return IoError::other(std::string(texts::BASE_EMPTY));
    std::string base(tb);
    if (!base.starts_with("http://") && !base.starts_with("https://")) base = "https://" + base;
    while (!base.empty() && base.back() == '/') base.pop_back();

    // The base is parsed alone first, so that a bad base gets its own failure text and its scheme
    // is judged before anything is joined to it.
    auto parsed = parse_url(base);
    if (!parsed) return IoError::other(fmt::format(fmt::runtime(texts::BASE_PARSE_ERR), parsed.error().msg, base));
    if (parsed->scheme() == "http") {
        // A kind of its own, PermissionDenied, lets callers tell this refusal from a URL that does
        // not parse.
        if (!allow_http_for_dev()) return IoError(ErrorKind::PermissionDenied, std::string(texts::PLAIN_HTTP_DISABLED));
        warn_plain_http(parsed->host());
    }

    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string joined = base + "/" + std::string(path);
    auto u = parse_url(joined);
    if (!u) return IoError::other(fmt::format(fmt::runtime(texts::URL_PARSE_ERR), u.error().msg));

    // The path may bring a query of its own, and the pairs are added after it: path "a?x=1" with
    // the pair y, "2 3" gives "x=1&y=2+3". The text is already encoded, hence the encoded getter
    // and setter; encoding it again would turn "%2F" into "%252F".
    std::string q = u->has_query() ? std::string(u->encoded_query()) : std::string();
    for (const auto& [k, v] : query) {
        if (!q.empty()) q += '&';
        q += form_encode(k);
        q += '=';
        q += form_encode(v);
    }
    u->set_encoded_query(q);
    return std::string(u->buffer());
}

// ---- requests ----

RequestBuilder::RequestBuilder(http::verb method, urls::url uri) : method_(method), uri_(std::move(uri)) {}

namespace {
// The header map keeps a name or value with its line end in 16 bits.
constexpr std::size_t kMaxHeaderPart = 65533;
}  // namespace

// The first error sticks: later calls do nothing and body() reports it, so calls can be chained
// without a check after each. Valid headers are inserted, not replaced, so giving a name twice
// sends two fields.
RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
    if (err_) return *this;
    if (name.empty()) {
        err_ = std::string(texts::INVALID_HEADER_NAME);
        return *this;
    }
    for (char c : name) {
        if (!token_char(c)) {
            err_ = std::string(texts::INVALID_HEADER_NAME);
            return *this;
        }
    }
    // Past what the header map holds it throws; such a header is refused.
    if (name.size() > kMaxHeaderPart) {
        err_ = std::string(texts::INVALID_HEADER_NAME);
        return *this;
    }
    // The limit of 65533 plus the two bytes of the line end makes 65535, the largest 16-bit
    // number.
    if (value.size() > kMaxHeaderPart) {
        err_ = std::string(texts::INVALID_HEADER_VALUE);
        return *this;
    }
    for (char c : value) {
        // The cast matters where char is signed: byte 0xE9 would be negative there, fall below
        // 0x20 and be refused. Bytes from 0x80 up and tabs pass; CR and LF do not, so a value
        // cannot start another header line.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) {
            err_ = std::string(texts::INVALID_HEADER_VALUE);
            return *this;
        }
    }
    headers_.insert(name, value);
    return *this;
}

// Callable only on an rvalue because it moves the URL, headers and error out; the builder is spent
// afterwards.
Result<httpcli::Request> RequestBuilder::body(httpcli::CliReqBody body) && {
    if (err_) return IoError::other(std::move(*err_));
    httpcli::Request req;
    req.method = method_;
    req.uri = std::move(uri_);
    req.headers = std::move(headers_);
    req.body = std::move(body);
    return req;
}

// Packs 12 bytes into 20 characters: 4 of time in seconds, 3 random ones fixed for the process, 2
// of the process id and 3 of a counter. Time leads with its high byte first and the alphabet
// ascends in ASCII, so ids from different seconds sort by time as text.
std::string new_request_id() {
    struct Seed {
        std::array<std::uint8_t, 3> machine{};
        std::uint16_t pid = 0;
        std::atomic<std::uint32_t> counter{0};
        Seed() {
            std::random_device rd;
            const std::uint32_t m = rd();
            machine = {static_cast<std::uint8_t>(m >> 16), static_cast<std::uint8_t>(m >> 8),
                       static_cast<std::uint8_t>(m)};
            pid = static_cast<std::uint16_t>(::getpid());
            counter.store(rd());
        }
    };
    // Built once, on the first call, and safely so when several threads arrive together.
    static Seed seed;
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // Each caller gets its own number, and relaxed order is enough since no other data depends on
    // it. Just the low 24 bits are used below, so the counter part repeats after 16777216 ids.
    const std::uint32_t n = seed.counter.fetch_add(1, std::memory_order_relaxed);
    const std::array<std::uint8_t, 12> raw{
        static_cast<std::uint8_t>(now >> 24), static_cast<std::uint8_t>(now >> 16),
        static_cast<std::uint8_t>(now >> 8),  static_cast<std::uint8_t>(now),
        seed.machine[0],                       seed.machine[1],
        seed.machine[2],                       static_cast<std::uint8_t>(seed.pid >> 8),
        static_cast<std::uint8_t>(seed.pid),   static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8),     static_cast<std::uint8_t>(n)};
    static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuv";
    std::string out;
    out.reserve(20);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : raw) {
        // Old bits shifted out at the top have been emitted already; at most 4 remain when the
        // next 8 arrive. A first byte of 0x65 (01100101) emits 01100, which is 12 or "c", and
        // leaves 101 for the next round.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(alphabet[(acc >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // 96 bits fill 19 characters and leave one bit. It is padded with four zeros, so the last
    // character is "0" or "g".
    if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
    return out;
}

// The URL is parsed but not normalised here; callers in this code pass one that already is. Header
// errors are not visible in the returned builder and surface in body().
Result<RequestBuilder> request_builder_auth(http::verb method, std::string_view url, std::string_view accept,
                                            bool with_auth) {
    auto r = urls::parse_absolute_uri(url);
    if (!r) return IoError::other(fmt::format(fmt::runtime(texts::URI_PARSE_ERR), r.error().message(), url));
    RequestBuilder b(method, urls::url(*r));
    b.header("Accept", accept);
    b.header("X-Request-Id", new_request_id());
    b.header("User-Agent",
             fmt::format(fmt::runtime(texts::USER_AGENT), APP_VERSION_MAJOR, APP_VERSION_MINOR, APP_VERSION_PATCH));
    if (with_auth) {
        auto s = services();
        if (s && s->devtoken) {
            // A missing token is no error of the call: it goes without.
            Result<std::string> tok = s->devtoken();
            // A token that arrives but holds, say, a line break does fail the request: header()
            // records the error and body() returns it.
            if (tok) b.header("Authorization", fmt::format(fmt::runtime(texts::BEARER), *tok));
        }
    }
    return b;
}

Result<RequestBuilder> request_builder(http::verb method, std::string_view url, std::string_view accept) {
    return request_builder_auth(method, url, accept, true);
}

// Names match without regard to case, and the first field wins when there are several. A value
// with characters outside visible ASCII is reported like a missing one.
std::optional<std::string> header_string(const http::fields& headers, std::string_view name) {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    auto v = it->value();
    std::string_view sv(v.data(), v.size());
    if (!httpcli::visible_ascii(sv)) return std::nullopt;
    return std::string(sv);
}

std::optional<std::uint64_t> header_u64(const http::fields& headers, std::string_view name) {
    auto v = header_string(headers, name);
    if (!v) return std::nullopt;
    return parse_u64(*v);
}

asio::awaitable<Result<CliResponse>> send(httpcli::Request req, std::chrono::nanoseconds timeout) {
    // Method, path and id are copied for the log lines because req is moved into the client below.
    // The path goes without its query, so query values stay out of the log.
    const std::string method(req.method_string());
    const std::string path(req.uri.encoded_path());
    const std::string request_id = header_string(req.headers, "x-request-id").value_or("");

    // The starting value is the result when there is no client, so that case is logged and
    // returned like a failed call.
    Result<CliResponse> res = IoError::other(std::string(texts::NO_CLIENT));
    // cli lives until the end of this statement and so keeps the client alive while the coroutine
    // is suspended.
    if (auto cli = client()) res = co_await cli->send(std::move(req), timeout);

    auto lg = log();
    if (!res) {
        if (lg->should_log(spdlog::level::warn)) {
            const IoError& e = res.error();
            lg->warn(fmt::format(fmt::runtime(texts::LOG_REQUEST_FAILED), method, path, request_id,
                                 qentutil::io::kind_name(e.kind), e.msg));
        }
        co_return res;
    }
    if (lg->should_log(spdlog::level::debug)) {
        lg->debug(fmt::format(fmt::runtime(texts::LOG_RESPONSE), method, path, request_id,
                              header_string(res->headers, "x-request-id").value_or(""), res->status));
    }
    // Error statuses such as 404 or 500 arrive here as successful results; judging the status is
    // left to the caller.
    co_return res;
}

// ---- bodies ----

Context call_context(std::chrono::nanoseconds timeout) {
    if (auto cli = client()) return cli->ctx().child_timeout(timeout);
    // With no client there is no parent to derive from. The caller gets a context that is already
    // cancelled rather than one without a time limit.
    Context c;
    c.cancel();
    return c;
}

// The one ctx covers the whole read, not each frame. body is held by reference and must outlive
// the coroutine.
asio::awaitable<Result<std::string>> read_body_vec(httpcli::CliResBody& body, Context ctx, std::size_t max_bytes) {
    std::string out;
    for (;;) {
        auto r = (co_await ctx.wait_fut(body.poll_frame())).io_rst();
        if (!r) co_return std::move(r).error();
        // An empty optional marks the end of the body; frames that carry no data are skipped.
        if (!*r) co_return out;
        httpcli::Frame& f = **r;
        if (!f.is_data()) continue;
        const std::string& d = f.data_ref();
        // out never exceeds max_bytes, so the subtraction cannot wrap, whereas adding the sizes
        // could. With a limit of 10 and 8 bytes read, a piece of 2 fits and one of 3 is refused
        // before it is appended.
        if (d.size() > max_bytes - out.size())
            co_return IoError(ErrorKind::InvalidData, fmt::format(fmt::runtime(texts::BODY_TOO_LARGE), max_bytes));
        out += d;
    }
}

// nullopt means the end of the body. An empty string is still a chunk, so callers must test the
// optional and not the length.
asio::awaitable<Result<std::optional<Chunk>>> next_body_chunk(httpcli::CliResBody& body, Context ctx) {
    for (;;) {
        auto r = (co_await ctx.wait_fut(body.poll_frame())).io_rst();
        if (!r) co_return std::move(r).error();
        if (!*r) co_return std::optional<Chunk>{};
        httpcli::Frame& f = **r;
        if (f.is_data()) co_return std::optional<Chunk>(std::move(f.data_ref()));
    }
}

asio::awaitable<Result<std::optional<Chunk>>> next_body_chunk(httpcli::CliResBody& body,
                                                              std::chrono::nanoseconds timeout) {
    // A new context is made on each call, so the timeout bounds one chunk and not the whole body.
    co_return co_await next_body_chunk(body, call_context(timeout));
}

namespace detail {

// The body goes in whole; nothing here shortens a long one.
std::string status_err(unsigned status, std::string_view body) {
    return fmt::format(fmt::runtime(texts::HTTP_STATUS_ERR), status, qentutil::utf8::lossy(body));
}

std::string envelope_err(std::string_view reader_err, std::string_view body) {
    return fmt::format(fmt::runtime(texts::ENVELOPE_PARSE_ERR), reader_err, qentutil::utf8::lossy(body));
}

// The body comes as a Result so that a failure to produce it can be passed straight in. A bad URL
// is reported ahead of a bad body.
Result<httpcli::Request> json_post_request(std::string_view base, std::string_view path,
                                           Result<httpcli::CliReqBody> body) {
    auto url = build_url(base, path, {});
    if (!url) return std::move(url).error();
    auto b = request_builder_auth(http::verb::post, *url, ACCEPT_JSON, true);
    if (!b) return std::move(b).error();
    b->header("Content-Type", CONTENT_TYPE_JSON);
    if (!body) return std::move(body).error();
    auto req = std::move(*b).body(std::move(*body));
    if (!req) return IoError::other(fmt::format(fmt::runtime(texts::REQUEST_BUILD_ERR), req.error().msg));
    return req;
}

}  // namespace detail

// ---- streamed GET ----

bool trusted_redirect_host(std::string_view host, std::string_view origin_host) {
    // Hosts are compared whole, ignoring case: an entry "b.net" does not admit "a.b.net".
    if (iequals(host, origin_host)) return true;
    const std::string list = qentutil::utils::envs(REDIRECT_HOSTS_ENV, "");
    std::string_view rest(list);
    while (true) {
        const auto comma = rest.find(',');
        // For the last entry comma is npos and substr takes all that is left, so it is compared
        // before the loop ends. Blank entries, as in "a.net,,b.net", are skipped.
        std::string_view entry = trim(rest.substr(0, comma));
        if (!entry.empty() && iequals(entry, host)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

namespace {

// warn_http: say that plain HTTP passed (build_url has said it already for get_stream).
asio::awaitable<Result<CliResponse>> get_stream_impl(std::string url, std::optional<std::uint64_t> offset,
                                                     std::chrono::nanoseconds timeout, bool warn_http) {
    auto first = parse_url(url);
    if (!first) co_return IoError::other(fmt::format(fmt::runtime(texts::DOWNLOAD_URL_PARSE_ERR), first.error().msg));
    urls::url cur = std::move(*first);
    // The exception for plain HTTP covers the first URL alone; redirect targets further down must
    // be HTTPS in every case.
    const bool dev_http = cur.scheme() == "http" && allow_http_for_dev();
    if (!cur.has_authority() || cur.host().empty() || has_credentials(cur) || (cur.scheme() != "https" && !dev_http))
        co_return IoError(ErrorKind::InvalidInput, std::string(texts::DOWNLOAD_URL_INVALID));
    if (dev_http && warn_http) warn_plain_http(cur.host());
    // Stays the host of the first URL while cur moves on, so each redirect is judged against the
    // starting point and not against the previous hop.
    const std::string origin = cur.host();
    auto lg = log();

    // Hops 0, 1 and 2 make at most three requests, that is two redirects followed.
    for (int hop = 0; hop <= 2; ++hop) {
        const std::string cur_host = cur.host();
        const bool auth = hop == 0 || trusted_redirect_host(cur_host, origin);
        // A new builder per hop also means a new X-Request-Id per hop.
        auto b = request_builder_auth(http::verb::get, cur.buffer(), ACCEPT_OCTET, auth);
        if (!b) co_return std::move(b).error();
        // An offset of 100 asks for "bytes=100-", everything from byte 100 on. Offset 0 still
        // sends the header; only an absent offset leaves it out.
        if (offset) b->header("Range", fmt::format("bytes={}-", *offset));
        auto req = std::move(*b).body(httpcli::CliReqBody::empty());
        if (!req) co_return IoError::other(fmt::format(fmt::runtime(texts::REQUEST_BUILD_ERR), req.error().msg));
        Result<CliResponse> res = co_await send(std::move(*req), timeout);
        if (!res) co_return res;
        // Error statuses return here too, with the body unread. All of 300 to 399 counts as a
        // redirect, so a 304 without a Location ends as an error.
        if (res->status < 300 || res->status > 399) co_return res;

        auto location = header_string(res->headers, "location");
        if (!location) co_return IoError::other(std::string(texts::REDIRECT_NO_LOCATION));
        if (hop == 2) co_return IoError::other(std::string(texts::TOO_MANY_REDIRECTS));
        auto ref = urls::parse_uri_reference(*location);
        if (!ref) co_return IoError::other(fmt::format(fmt::runtime(texts::REDIRECT_PARSE_ERR), ref.error().message()));
        urls::url target;
        auto rr = urls::resolve(cur, *ref, target);
        if (!rr) co_return IoError::other(fmt::format(fmt::runtime(texts::REDIRECT_PARSE_ERR), rr.error().message()));
        normalize(target);
        if (!target.has_authority() || target.host().empty() || has_credentials(target) || target.scheme() != "https")
            co_return IoError::other(std::string(texts::REDIRECT_INVALID));

        const std::string to_host = target.host();
        const std::string rid = header_string(res->headers, "x-request-id").value_or("");
        // Bounds how much of a redirect's body is read. The results of those reads are dropped: a
        // failed read or a body over the cap changes neither the refusal nor the next hop.
        const std::size_t cap = tuning().redirect_body_cap;
        if (!trusted_redirect_host(to_host, origin)) {
            if (lg->should_log(spdlog::level::warn))
                lg->warn(fmt::format(fmt::runtime(texts::LOG_REDIRECT_REJECTED), hop + 1, rid, cur_host, to_host));
            (void)co_await read_body_vec(res->body, call_context(timeout), cap);
            co_return IoError(ErrorKind::PermissionDenied, std::string(texts::REDIRECT_NOT_ALLOWED));
        }
        if (lg->should_log(spdlog::level::info))
            lg->info(fmt::format(fmt::runtime(texts::LOG_REDIRECT), hop + 1, res->status, rid, cur_host, to_host,
                                 "true"));
        (void)co_await read_body_vec(res->body, call_context(timeout), cap);
        // Moved last, since the checks and log lines above still need both the old and the new
        // address.
        cur = std::move(target);
    }
    co_return IoError::other(std::string(texts::TOO_MANY_REDIRECTS));  // not reached: hop 2 returns above
}

}  // namespace

asio::awaitable<Result<CliResponse>> get_stream_url(std::string url, std::optional<std::uint64_t> offset,
                                                    std::chrono::nanoseconds timeout) {
    // No build_url has run for this URL, so the plain HTTP warning is asked for here.
    co_return co_await get_stream_impl(std::move(url), offset, timeout, true);
}

// The strings are taken by value because a coroutine can outlive the caller's arguments.
asio::awaitable<Result<CliResponse>> get_stream(std::string base, std::string path, QueryPairs query,
                                                std::chrono::nanoseconds timeout) {
    auto url = build_url(base, path, query);
    if (!url) co_return std::move(url).error();
    co_return co_await get_stream_impl(std::move(*url), std::nullopt, timeout, false);
}

std::optional<ContentRange> parse_content_range(const http::fields& headers) {
    auto raw = header_string(headers, "content-range");
    if (!raw) return std::nullopt;
    std::string_view s = trim(*raw);
    // Must come before the general "bytes " test, which this form also passes; there it would fail
    // for want of a dash.
    if (s.starts_with("bytes */")) {
        auto total = parse_u64(trim(s.substr(8)));
        if (!total) return std::nullopt;
        return ContentRange{ContentRange::Unsatisfied{*total}};
    }
    if (!s.starts_with("bytes ")) return std::nullopt;
    std::string_view rest = s.substr(6);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view range = rest.substr(0, slash);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start = parse_u64(trim(range.substr(0, dash)));
    auto end = parse_u64(trim(range.substr(dash + 1)));
    auto total = parse_u64(trim(rest.substr(slash + 1)));
    if (!start || !end || !total) return std::nullopt;
    // The end is inclusive, so it must be below the total: 0-199 of 200 is valid, 0-200 is not.
    // The length of an accepted range is end - start + 1, and a total of 0 is refused.
    if (*start > *end || *end >= *total) return std::nullopt;
    return ContentRange{ContentRange::Range{*start, *end, *total}};
}

}  // namespace vasklib::https
