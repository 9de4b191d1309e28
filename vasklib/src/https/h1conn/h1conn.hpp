// HTTP/1.1 client connection over a supplied byte stream (Beast parser and
// serializer): a request handle that offers one request at a time and a
// connection future that drives the stream until the connection ends.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "qentutil/src/asyncs/tko_net.hpp"
#include "vasklib/src/https/httpcli/httpbody.hpp"

namespace vasklib::https::h1conn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using httpcli::Incoming;
using httpcli::Request;
using httpcli::Response;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace texts {
inline constexpr std::string_view kConnClosed = "connection closed";
inline constexpr std::string_view kConnBusy = "connection busy";
inline constexpr std::string_view kBodyCutOff = "connection closed before message completed";
inline constexpr std::string_view kUnexpectedData = "unexpected data on idle connection";
inline constexpr std::string_view kReqBodyLonger = "request body longer than content-length";
inline constexpr std::string_view kReqBodyShorter = "request body shorter than content-length";
inline constexpr std::string_view kBadContentLength = "invalid request content-length";
inline constexpr std::string_view kReqBodyLength = "request body does not match content-length";
inline constexpr std::string_view kBadStatus = "invalid response status";
}  // namespace texts

struct Settings {
    // Read buffer and response head limit; also about the most response body
    // bytes held for a reader that is slower than the server (the socket is
    // not read while the reader has not taken them).
    std::size_t max_buf_size = 1024 * 1024;
    std::size_t body_chunk = 256 * 1024;     // largest data frame handed to the reader (64 KiB at least)
    std::size_t body_frames = 16;            // frames held for a reader that is slower than the server
    std::size_t body_write_batch = 256 * 1024;  // request body bytes gathered into one write
};

// `unsent` is set when no byte of the request reached the stream.
using httpcli::TrySendError;
using httpcli::TrySendResult;

class Shared;
struct Handshake;
Handshake handshake(std::unique_ptr<qentutil::asyncs::tko_net::AnyStream> stream, Settings settings);

class SendRequest {
public:
    SendRequest() = default;
    // Offers one request. Resolves to the response head with its body, which
    // the connection keeps reading while the caller pulls frames.
    asio::awaitable<TrySendResult> try_send_request(Request req) const;
    // The connection has ended.
    bool is_closed() const;
    // The last exchange ended cleanly, the request went out whole and both
    // sides allow keep-alive: the connection may take another request.
    bool reusable() const;
    // The connection's strand.
    asio::any_io_executor executor() const;
    // The most response body bytes (frames held for the reader and the one
    // being filled) any exchange held at once, and whether the connection now
    // waits for its reader to take some before it reads on.
    std::size_t body_held_peak() const;
    bool waiting_for_reader() const;
    explicit operator bool() const noexcept { return bool(s_); }

private:
    friend struct Handshake;
    friend Handshake handshake(std::unique_ptr<qentutil::asyncs::tko_net::AnyStream>, Settings);
    std::shared_ptr<Shared> s_;
    std::shared_ptr<void> life_;  // last handle gone: the idle connection closes
};

class Connection {
public:
    Connection() = default;
    // Drives the connection until it ends: Ok when the server closed an idle
    // connection or every request handle was dropped; an error otherwise.
    // Cancelling the awaiting coroutine ends it at once. It must be awaited
    // from a coroutine running on executor() (the connection's strand).
    asio::awaitable<Result<void>> run();
    asio::any_io_executor executor() const;

private:
    friend Handshake handshake(std::unique_ptr<qentutil::asyncs::tko_net::AnyStream>, Settings);
    std::shared_ptr<Shared> s_;
};

struct Handshake {
    SendRequest sender;
    Connection conn;
};

// Nothing is exchanged before the first request; this only sets up the state.
inline Handshake handshake(std::unique_ptr<qentutil::asyncs::tko_net::AnyStream> stream) {
    return handshake(std::move(stream), Settings{});
}

// Path and query of a URI ("/" when the path is empty).
std::string origin_form(boost::urls::url_view uri);
// "Content-Type", "X-Request-Id": each word capitalised.
std::string title_case(std::string_view name);

}  // namespace vasklib::https::h1conn
