// Opening new connections for the HTTP client: TCP under the connect
// time-out, TLS for "https", the protocol choice, the handshakes, and one
// driver task per connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "qentutil/src/asyncs/tko_net.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "vasklib/src/https/httpcli/connect.hpp"
#include "vasklib/src/https/h1conn/h1conn.hpp"
#include "vasklib/src/https/h2conn/h2conn.hpp"
#include "vasklib/src/https/httpcli/h2reuse.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"

namespace vasklib::https::httpcli {

namespace texts {
inline constexpr std::string_view kNewConnLog = "----test:httpclis.Client.new_conn: {}->{}, force_h1={}";
inline constexpr std::string_view kConnectErrLog = "connect err:{}";
inline constexpr std::string_view kConnectErr = "connect err";
inline constexpr std::string_view kRunH2Log = "-------------test:run_handshake_h2, self.force_h2c={}, force_h1={}";
inline constexpr std::string_view kRunH1Log = "-------------test:run_handshake_h1, self.force_h2c={}, force_h1={}";
inline constexpr std::string_view kForceH2cNoH2 = "tls connect ok, but conf.force_h2c=true, ish2=false";
inline constexpr std::string_view kH1HandshakeErr = "http1 handshake err:{}";
inline constexpr std::string_view kH2HandshakeErr = "http2 handshake err:{}";
// An error a connection ends with: the layer's connection type, "err=", its text.
inline constexpr std::string_view kH1ConnErr = "h1conn::Connection err={}";
inline constexpr std::string_view kH2ConnErr = "h2conn::Connection err={}";
inline constexpr std::string_view kH1DriverErrLog = "run_handshake_h1 h1conn::Connection err={}";
inline constexpr std::string_view kH2DriverErrLog = "run_handshake_h2 h2conn::Connection err={}";
inline constexpr std::string_view kH1DriverEnd = "run_handshake_h1 end!!";
inline constexpr std::string_view kH2DriverEnd = "run_handshake_h2 end!!";
}  // namespace texts

// Periods and limits of connections; tests shrink them.
struct ConnTuning {
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds h2_stats_tick = std::chrono::seconds(1);
    h1conn::Settings h1;
    h2conn::Settings h2;
    qentutil::asyncs::tko_net::BoxTuning box;
    H2ReuseTuning reuse;
};

struct EstablishOptions {
    // Trust anchors of the TLS client; empty: the built-in set (tests give
    // their own CA here, and then the built-in set is never parsed).
    std::optional<TlsRoots> roots;
    // Name lookup; empty: the system's. Tests map their names onto 127.0.0.1.
    Resolver resolver;
    ConnTuning tuning;
};

// The roots that connections made with these options trust.
inline const TlsRoots& trusted_roots(const EstablishOptions& o) { return o.roots ? *o.roots : TlsRoots::builtin(); }

// The client's connection factory (Client::new_conn goes through it).
class Establish final : public ConnFactory {
public:
    explicit Establish(EstablishOptions opts = {}) : opts_(std::move(opts)) { opts_.roots = trusted_roots(opts_); }
    asio::awaitable<Result<CliSender>> new_conn(Client& client, const Destination& dest,
                                                std::optional<asio::ip::address> useip, bool force_h1) override;
    const EstablishOptions& options() const { return opts_; }

private:
    EstablishOptions opts_;
};

std::shared_ptr<ConnFactory> make_establish(EstablishOptions opts = {});

// HTTP/1.1 over the guarded stream: starts the driver, returns CliSender::h1.
asio::awaitable<Result<CliSender>> run_handshake_h1(Client& client, const qentutil::asyncs::tkoctxs::Context& conn_ctx,
                                                    std::unique_ptr<qentutil::asyncs::tko_net::AnyStream> stream,
                                                    const ConnTuning& tuning);
// HTTP/2 over the guarded stream: pools the connection, starts the driver,
// returns CliSender::h2.
asio::awaitable<Result<CliSender>> run_handshake_h2(Client& client, const Destination& dest,
                                                    const qentutil::asyncs::tkoctxs::Context& conn_ctx,
                                                    std::unique_ptr<qentutil::asyncs::tko_net::AnyStream> stream,
                                                    const ConnTuning& tuning);

}  // namespace vasklib::https::httpcli
