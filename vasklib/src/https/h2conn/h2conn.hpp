// HTTP/2 client connection over a supplied byte stream, driven through
// nghttp2's session API: a cloneable request handle, the connection's own
// I/O task, keep-alive pings, an adaptive receive window with manual flow
// control (a slow reader holds the peer back), and statistics snapshots.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/tko_net.hpp"
#include "vasklib/src/https/httpcli/h2reuse.hpp"
#include "vasklib/src/https/httpcli/httpbody.hpp"

namespace vasklib::https::h2conn {

namespace asio = boost::asio;
using httpcli::ConnInfo;
using httpcli::Incoming;
using httpcli::Request;
using httpcli::Response;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace texts {
inline constexpr std::string_view kConnClosed = "http2 connection closed";
inline constexpr std::string_view kConnErr = "http2 connection error: {}";
inline constexpr std::string_view kStreamReset = "http2 stream reset: {}";
inline constexpr std::string_view kStreamClosed = "http2 stream closed before end of message";
inline constexpr std::string_view kKeepAliveTimeout = "keep-alive timed out";
inline constexpr std::string_view kHeaderListTooLarge = "response header list too large";
inline constexpr std::string_view kHandshakeErr = "http2 preface write failed: {}";
inline constexpr std::string_view kPeerClosed = "connection closed by peer";
inline constexpr std::string_view kBadRequest = "invalid request: {}";
}  // namespace texts

struct Settings {
    std::uint32_t initial_stream_window = 65535;
    std::uint32_t initial_conn_window = 65535;
    // Grow both windows from the measured bandwidth-delay product, up to max_window.
    bool adaptive_window = true;
    std::uint32_t max_window = 16 * 1024 * 1024;
    std::uint32_t max_frame_size = 524288;
    std::size_t max_send_buf_size = 256 * 1024;  // request body bytes buffered per stream
    std::chrono::milliseconds keepalive_interval{20000};
    std::chrono::milliseconds keepalive_timeout{10000};
    bool keepalive_while_idle = true;
    std::uint32_t max_concurrent_streams = 200;  // announced to the peer
    std::uint32_t initial_max_send_streams = 100;  // until the peer's SETTINGS arrive
    std::uint32_t max_header_list_size = 16384;
    std::uint32_t max_local_reset = 10;
    std::uint32_t max_remote_reset = 20;
    std::uint32_t max_local_error_reset = 1024;
};

// A failed offer hands the request back in `unsent` when it never reached
// the peer (or the peer refused the stream unprocessed).
using httpcli::TrySendError;
using httpcli::TrySendResult;

class Shared;
struct Handshake;

class SendRequest {
public:
    SendRequest() = default;
    SendRequest(const SendRequest&);
    SendRequest& operator=(const SendRequest&);
    SendRequest(SendRequest&&) noexcept;
    SendRequest& operator=(SendRequest&&) noexcept;
    ~SendRequest();

    // Opens a stream for the request, sends it (body included) and resolves
    // to the response head; the body arrives while the caller reads it.
    // Cancelling the awaiting coroutine resets the stream.
    asio::awaitable<TrySendResult> try_send_request(Request req) const;
    bool is_closed() const;
    explicit operator bool() const noexcept { return bool(s_); }

private:
    friend struct Handshake;
    friend asio::awaitable<Result<Handshake>> handshake(std::unique_ptr<qentutil::asyncs::tko_net::AnyStream>,
                                                               Settings);
    std::shared_ptr<Shared> s_;
};

class Connection {
public:
    Connection() = default;
    // Waits until the connection has ended: Ok after a clean close (the peer's
    // GOAWAY or close with nothing open, or every request handle dropped), the
    // error otherwise. Cancelling the wait leaves the connection running.
    asio::awaitable<Result<void>> wait() const;
    bool is_closed() const;
    // A consistent snapshot of the connection's streams, limits and windows.
    ConnInfo get_conn_info() const;
    // The largest request-body buffer any stream has held (bytes reserved).
    std::size_t send_buffer_peak() const;
    // Ends the connection at once (pending requests fail).
    void abort() const;
    explicit operator bool() const noexcept { return bool(s_); }

private:
    friend asio::awaitable<Result<Handshake>> handshake(std::unique_ptr<qentutil::asyncs::tko_net::AnyStream>,
                                                               Settings);
    std::shared_ptr<Shared> s_;
};

struct Handshake {
    SendRequest sender;
    Connection conn;
};

// Writes the connection preface and SETTINGS, then starts the connection's
// I/O task on a strand of the stream's executor.
asio::awaitable<Result<Handshake>> handshake(std::unique_ptr<qentutil::asyncs::tko_net::AnyStream> stream,
                                             Settings settings);

}  // namespace vasklib::https::h2conn
