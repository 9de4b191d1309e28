/*
 * Opens the HTTP client's outgoing connections in two steps: a "host:port" text or an endpoint
 * becomes a connected TCP socket, and that socket becomes a verified TLS stream together with the
 * ALPN outcome. The text is split, its host resolved by literal, override or system lookup, and
 * both entry points end in one shared connect routine. The TLS step builds a new OpenSSL context
 * per connection, and the parsed trust anchors are the state that connections share. Ordinary
 * failures come back as Result values, while a cancelled wait is thrown as operation_aborted, so
 * callers must be ready for both.
 */
#include "vasklib/src/https/httpcli/connect.hpp"

#include "vasklib/src/logs.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vasklib::https::httpcli {

namespace roots {
// Generated at build time from the system's Mozilla bundle.
std::span<const std::string_view> builtin_pem();
}  // namespace roots

namespace {
using asio::ip::tcp;
using boost::system::error_code;

// Delivers the error code as a tuple element instead of an exception, which lets each caller tell
// cancellation from an ordinary failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::shared_ptr<spdlog::logger> log() { return logs::target(texts::kLogTarget); }

IoError io_from_ec(const error_code& ec) {
    // End of stream belongs to asio's own category, so the errno mapping below would not catch it.
    if (ec == asio::error::eof) return {ErrorKind::UnexpectedEof, ec.message()};
    // TLS codes, for instance, are numbered in a category of their own; passed to kind_from_errno
    // they would yield an unrelated kind.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return {qentutil::io::kind_from_errno(ec.value()), ec.message()};
    if (ec == asio::error::operation_aborted) return {ErrorKind::Interrupted, ec.message()};
    return IoError::other(ec.message());
}

// ---------------------------------------------------------------------------
// TCP

namespace {

using Addrs = std::vector<tcp::endpoint>;

// A system lookup whose wait can be abandoned: the lookup itself cannot be
// interrupted, so its completion lands in a channel that nobody may read.
asio::awaitable<Result<Addrs>> system_lookup(asio::any_io_executor ex, std::string host, std::uint16_t port) {
    using Chan = asio::experimental::concurrent_channel<void(error_code, Addrs)>;
    // Room for one message lets try_send succeed even when the lookup completes before anyone
    // receives.
    auto ch = std::make_shared<Chan>(ex, 1);
    auto resolver = std::make_shared<tcp::resolver>(ex);
    // The handler holds shared ownership of channel and resolver, so both stay alive if the
    // waiting coroutine is gone before the lookup completes.
    resolver->async_resolve(host, std::to_string(port), [ch, resolver](error_code ec, tcp::resolver::results_type r) {
        Addrs out;
        for (const auto& e : r) out.push_back(e.endpoint());
        ch->try_send(ec, std::move(out));
    });
    auto [ec, addrs] = co_await ch->async_receive(kTuple);
    // A cancelled receive can report the channel's own code; both forms are rethrown as
    // operation_aborted so callers meet a single kind of cancellation.
    if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled) {
        resolver->cancel();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (ec) co_return IoError(ErrorKind::Other, fmt::format(fmt::runtime(texts::kLookupErr), ec.message()));
    co_return addrs;
}

// "host:port" split the way a socket-address text is read: an address literal
// first ("1.2.3.4:80", "[::1]:80"), else the text after the last ':' is the port.
Result<std::pair<std::string, std::uint16_t>> split_addr(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return IoError(ErrorKind::InvalidInput, std::string(texts::kInvalidSocketAddr));
    std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    // The number must fill the whole port text and fit 16 bits: "80x" stops early at the x, and
    // "65536" is out of range.
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || p != port_text.data() + port_text.size())
        return IoError(ErrorKind::InvalidInput, std::string(texts::kInvalidPort));
    // make_address does not take the brackets, so "[::1]" becomes "::1". The size test also keeps
    // front() and back() off an empty host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{std::string(host), port};
}

// Tries the endpoints in order and stops at the first that accepts; if none does, the error is
// that of the last attempt. The list is taken by value so that it lives in the coroutine frame
// while async_connect walks it.
asio::awaitable<Result<tcp::socket>> connect_any(asio::any_io_executor ex, Addrs addrs) {
    if (addrs.empty()) co_return IoError(ErrorKind::InvalidInput, std::string(texts::kNoAddresses));
    tcp::socket sock(ex);
    auto [ec, ep] = co_await asio::async_connect(sock, addrs, kTuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return io_from_ec(ec);
    // Requests and answers are small writes waiting on each other: Nagle's
    // algorithm would hold each one back until the peer's delayed ACK.
    sock.set_option(tcp::no_delay(true), ec);
    // A failure to set the option stays in ec and does not fail the connect.
    co_return std::move(sock);
}

}  // namespace

// The resolver is held by reference, so it must outlive the await. It is asked only when the host
// is not an address literal, and when it is set the system lookup is not used.
asio::awaitable<Result<tcp::socket>> tcp_connect_text(asio::any_io_executor ex, std::string addr,
                                                       const Resolver& resolver) {
    auto split = split_addr(addr);
    if (!split) co_return std::move(split).error();
    auto& [host, port] = *split;
    Addrs addrs;
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        addrs.emplace_back(literal, port);
    } else if (resolver) {
        auto got = resolver(host);
        if (!got) co_return std::move(got).error();
        for (const auto& a : *got) addrs.emplace_back(a, port);
    } else {
        auto got = co_await system_lookup(ex, host, port);
        if (!got) co_return std::move(got).error();
        addrs = std::move(*got);
    }
    co_return co_await connect_any(ex, std::move(addrs));
}

// Goes through the same routine as resolved names, so no-delay and cancellation behave alike.
asio::awaitable<Result<tcp::socket>> tcp_connect_addr(asio::any_io_executor ex, tcp::endpoint ep) {
    Addrs one;
    one.push_back(ep);
    co_return co_await connect_any(ex, std::move(one));
}

// ---------------------------------------------------------------------------
// Trust anchors

struct TlsRoots::Certs {
    // Holds one owned reference per entry, released in the destructor; copying is deleted because
    // two lists would free the same certificates.
    std::vector<X509*> list;
    Certs() = default;
    Certs(const Certs&) = delete;
    ~Certs() {
        for (auto* c : list) X509_free(c);
    }
};

namespace {
// The BIO reads the caller's text in place, so pem must stay valid until BIO_free. Each
// certificate read is a new reference that passes to the list.
Result<std::shared_ptr<TlsRoots::Certs>> parse_pem(std::string_view pem) {
    auto certs = std::make_shared<TlsRoots::Certs>();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return IoError(ErrorKind::OutOfMemory, "BIO_new_mem_buf");
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs->list.push_back(c);
    BIO_free(bio);
    // The queue belongs to the thread and openssl_reason reads its latest entry, so a leftover
    // would appear as the reason of an unrelated failure.
    ERR_clear_error();  // the end of the text reads as "no start line"
    if (certs->list.empty()) return IoError(ErrorKind::InvalidData, "no certificate in PEM text");
    return certs;
}
}  // namespace

const TlsRoots& TlsRoots::builtin() {
    // Parsed once, on first use; initialisation of a function-local static is thread-safe, and
    // later copies share the same list.
    static const TlsRoots roots = [] {
        TlsRoots r;
        auto certs = std::make_shared<Certs>();
        for (auto pem : roots::builtin_pem()) {
            auto one = parse_pem(pem);
            // The set is made from a bundle at build time; a certificate that
            // does not parse is a broken build.
            if (!one || (*one)->list.size() != 1) std::abort();
            // Ownership moves to the combined list; the source list is then cleared, or its
            // destructor would free a certificate still in use here.
            certs->list.push_back((*one)->list.front());
            (*one)->list.clear();
        }
        r.certs = std::move(certs);
        return r;
    }();
    return roots;
}

Result<TlsRoots> TlsRoots::from_pem(std::string_view pem) {
    auto certs = parse_pem(pem);
    if (!certs) return std::move(certs).error();
    TlsRoots r;
    r.certs = std::move(*certs);
    return r;
}

// A default-constructed set has no list and counts as empty.
std::size_t TlsRoots::size() const { return certs ? certs->list.size() : 0; }

// ---------------------------------------------------------------------------
// TLS

std::optional<std::string> server_name_error(std::string_view host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) return std::nullopt;
    std::string_view name = host;
    // One trailing dot is accepted and left out of the length limit; a lone "." becomes empty and
    // is refused.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return std::string(texts::kInvalidDnsName);
    bool all_digits_last = true;
    std::size_t start = 0;
    // The bound includes size() so that an empty last label is seen: "a.." is cut to "a.", start
    // reaches 2, and the empty label is refused.
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return std::string(texts::kInvalidDnsName);
        // Reset for each label, so only the last one decides: "1.example" passes, "example.1" does
        // not.
        all_digits_last = true;
        for (char c : label) {
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool digit = c >= '0' && c <= '9';
            if (!alpha && !digit && c != '-' && c != '_') return std::string(texts::kInvalidDnsName);
            if (!digit) all_digits_last = false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A name that ends in a numeric label would read as a malformed address.
    if (all_digits_last) return std::string(texts::kInvalidDnsName);
    return std::nullopt;
}

namespace {

std::string openssl_reason() {
    // Peeking leaves the entry in the queue; with no entry the reason is an empty string.
    unsigned long e = ERR_peek_last_error();
    if (!e) return {};
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A fresh client configuration and session for one connection.
Result<SSL*> make_ssl(const std::string& host, bool is_ip, bool alpn_h1_only, const TlsRoots& roots) {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return IoError::other("SSL_CTX_new: " + openssl_reason());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // With the session cache off as well, no earlier session is resumed, so each connection goes
    // through a full handshake with its certificate check.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // Without this mode a client handshake would succeed despite a failed chain check; the null
    // callback leaves OpenSSL's verdict unchanged.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = X509_STORE_new();
    if (!store) return IoError(ErrorKind::OutOfMemory, "X509_STORE_new");
    // The store takes its own reference to each certificate, so the shared list keeps its own.
    // With no anchors the store stays empty and no chain can verify.
    if (roots.certs)
        for (auto* c : roots.certs->list) X509_STORE_add_cert(store, c);
    // The context takes over the store, which is therefore not freed here.
    SSL_CTX_set_cert_store(ctx.get(), store);

    std::string alpn;
    // ALPN wants each name behind a length byte: "h2" and "http/1.1" give 3 + 9 = 12 bytes. The
    // order states the client's preference.
    auto add = [&](std::string_view p) {
        alpn.push_back(static_cast<char>(p.size()));
        alpn.append(p);
    };
    if (!alpn_h1_only) add(texts::kAlpnH2);
    add(texts::kAlpnH1);
    // Unlike most OpenSSL setters, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                                static_cast<unsigned>(alpn.size())) != 0)
        return IoError::other("SSL_CTX_set_alpn_protos");

    SSL* ssl = SSL_new(ctx.get());  // holds its own reference to ctx
    if (!ssl) return IoError::other("SSL_new: " + openssl_reason());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries DNS names only.
    bool ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                    : (SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1);
    if (!ok) {
        // The session is a raw pointer, so this path must free it; on success the caller takes it
        // over.
        SSL_free(ssl);
        return IoError::other("server name setup: " + openssl_reason());
    }
    return ssl;
}

IoError handshake_error(const error_code& ec, SSL* ssl) {
    // Checked first because a rejected certificate also surfaces as a general TLS error in ec,
    // which would hide the actual reason.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK)
        return {ErrorKind::InvalidData,
                fmt::format(fmt::runtime(texts::kBadCert), X509_verify_cert_error_string(vr))};
    // A peer that drops the connection without a TLS close alert shows up as stream_truncated, so
    // it is reported like a plain end of stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return {ErrorKind::UnexpectedEof, std::string(texts::kTlsEof)};
    if (ec.category() == asio::error::get_ssl_category()) return {ErrorKind::InvalidData, ec.message()};
    return io_from_ec(ec);
}

}  // namespace

asio::awaitable<Result<TlsConn>> conv_conn_tls(tcp::socket tcp, std::string host, bool alpn_h1_only,
                                               TlsRoots roots) {
    if (auto why = server_name_error(host))
        co_return IoError::other(fmt::format(fmt::runtime(texts::kServerNameErr), host, *why));
    error_code ec;
    asio::ip::make_address(host, ec);
    const bool is_ip = !ec;
    std::uint16_t port = 0;
    {
        // The port is needed only for the log line and must be read before the socket is moved
        // into the stream; it stays 0 if the peer address is unavailable.
        error_code pe;
        auto rep = tcp.remote_endpoint(pe);
        if (!pe) port = rep.port();
    }
    auto ssl = make_ssl(host, is_ip, alpn_h1_only, roots);
    if (!ssl) co_return std::move(ssl).error();
    auto stream = std::make_unique<TlsStream>(std::move(tcp), *ssl);
    auto [hec] = co_await stream->async_handshake(kTuple);
    // Cancellation leaves before the logging below, so an abandoned handshake is not recorded as
    // an error.
    if (hec == asio::error::operation_aborted) throw boost::system::system_error(hec);
    if (hec) {
        auto err = handshake_error(hec, stream->native_handle());
        log()->error(fmt::runtime(texts::kTlsLog), host, port, err.msg);
        co_return err;
    }
    const unsigned char* sel = nullptr;
    unsigned sel_len = 0;
    SSL_get0_alpn_selected(stream->native_handle(), &sel, &sel_len);
    TlsConn out;
    // The selected name is not null-terminated, hence the length test first; when the server
    // selects nothing, the length is 0 and sel is not read.
    out.h2 = sel_len == 2 && sel[0] == 'h' && sel[1] == '2';
    out.stream = std::move(stream);
    co_return out;
}


}  // namespace vasklib::https::httpcli
