// Outgoing TCP connects and the TLS client of the HTTP client: name lookup
// (with an override for tests), the trust anchors, verification and ALPN.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "qentutil/src/asyncs/tko_net.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/https/httpcli/tlsstream.hpp"

namespace spdlog {
class logger;
}

namespace vasklib::https::httpcli {

namespace asio = boost::asio;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace texts {
inline constexpr std::string_view kLogTarget = "vasklib::https::httpcli";
inline constexpr std::string_view kServerNameErr = "conv_conn_tls ServerName [{}] err:{}";
inline constexpr std::string_view kInvalidDnsName = "invalid dns name";
inline constexpr std::string_view kInvalidSocketAddr = "invalid socket address";
inline constexpr std::string_view kInvalidPort = "invalid port value";
inline constexpr std::string_view kNoAddresses = "could not resolve to any addresses";
inline constexpr std::string_view kLookupErr = "failed to lookup address information: {}";
inline constexpr std::string_view kBadCert = "invalid peer certificate: {}";
inline constexpr std::string_view kTlsEof = "tls handshake eof";
// Log line of a failed TLS handshake: host, port, reason.
inline constexpr std::string_view kTlsLog = "conv_conn_tls {}:{} err:{}";
inline constexpr std::string_view kAlpnH2 = "h2";
inline constexpr std::string_view kAlpnH1 = "http/1.1";
}  // namespace texts

// The logger of this module's target.
std::shared_ptr<spdlog::logger> log();

// An asio error as an I/O error of the nearest kind.
IoError io_from_ec(const boost::system::error_code& ec);

// Name lookup for connects. Tests install one that maps their names onto
// 127.0.0.1, so that no test asks the system resolver.
using Resolver = std::function<Result<std::vector<asio::ip::address>>(std::string_view host)>;

// Connects to "host:port" text: an address literal is used as is, a name is
// looked up; the resolved addresses are tried in order, the first that
// accepts wins. Reacts to asio cancellation at once, also during the lookup.
asio::awaitable<Result<asio::ip::tcp::socket>> tcp_connect_text(asio::any_io_executor ex, std::string addr,
                                                                 const Resolver& resolver);
asio::awaitable<Result<asio::ip::tcp::socket>> tcp_connect_addr(asio::any_io_executor ex,
                                                                 asio::ip::tcp::endpoint ep);

// Trust anchors of the TLS client. Cheap to copy (the parsed certificates are
// shared and never change).
class TlsRoots {
public:
    // The root set compiled into the program.
    static const TlsRoots& builtin();
    // Anchors from PEM text, in place of the built-in set (test CAs).
    static Result<TlsRoots> from_pem(std::string_view pem);

    std::size_t size() const;

    struct Certs;
    std::shared_ptr<const Certs> certs;
};

struct TlsConn {
    std::unique_ptr<TlsStream> stream;
    // The server selected exactly "h2".
    bool h2 = false;
};

// A TLS stream as the protocol layers see it.
using TlsAnyStream = qentutil::asyncs::tko_net::PlainStream<TlsStream>;

// Whether host is a name the TLS client can verify: a DNS name or an IP
// address literal. The reason when it is not.
std::optional<std::string> server_name_error(std::string_view host);

// TLS client handshake on a connected socket for server name host: TLS 1.2
// or 1.3, the chain verified against roots only, the certificate checked for
// host, SNI for DNS names, ALPN "h2","http/1.1" ("http/1.1" alone when
// alpn_h1_only). Nothing of the setup is shared between connections.
asio::awaitable<Result<TlsConn>> conv_conn_tls(asio::ip::tcp::socket tcp, std::string host, bool alpn_h1_only,
                                               TlsRoots roots);

}  // namespace vasklib::https::httpcli
