// Small free-standing helpers: time text, clock-derived identifiers, hex, MD5,
// environment variables, blocking read/write loops under a polled context, and the
// sliced wait of an asynchronous operation under a polled context.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkos.hpp"
#include "qentutil/src/bytes/bytes.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"

namespace qentutil::utils {

// Texts of this module's results.
inline constexpr std::string_view kErrHour = "ErrHour";
inline constexpr std::string_view kParseErr = "parse {} err:{}";
inline constexpr std::string_view kTimezoneOffsetErr = "timezone offset {} err";
inline constexpr std::string_view kLocalTmNil = "local tm nil";
inline constexpr std::string_view kCtxEndBang = "ctx end!";
inline constexpr std::string_view kReadErrLen = "read err len:{}!";
inline constexpr std::string_view kWriteErr = "write err!";
inline constexpr std::string_view kReadErr = "read err!";
inline constexpr std::string_view kSendLenErr = "send len err:{}/{}";
// Messages of the date and time parser.
inline constexpr std::string_view kParseOutOfRange = "input is out of range";
inline constexpr std::string_view kParseImpossible = "no possible date and time matching input";
inline constexpr std::string_view kParseNotEnough = "input is not enough for unique date and time";
inline constexpr std::string_view kParseInvalid = "input contains invalid characters";
inline constexpr std::string_view kParseTooShort = "premature end of input";
inline constexpr std::string_view kParseTooLong = "trailing input";
inline constexpr std::string_view kParseBadFormat = "bad or unsupported format string";

// The alphabet of random().
inline constexpr std::string_view kRandomAlphabet =
    "0123456789AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz";

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// ---- time ----

// In the local time zone in force at that moment. Patterns are C strftime patterns plus
// "%+" (RFC 3339 with fractional seconds and a numeric offset).
std::string strftime(SysTime t, std::string_view pattern);
// At a fixed offset of `hours` east of UTC; "ErrHour" when hours*3600 is beyond 86,399 s.
std::string strftime_off(SysTime t, std::string_view pattern, std::int32_t hours);
// The text must carry its own offset.
io::Result<SysTime> strptime(std::string_view text, std::string_view pattern);
// Its own offset wins; without one the text is read as local time at +hours.
io::Result<SysTime> strptime_off(std::string_view text, std::string_view pattern,
                                 std::int32_t hours);
std::uint64_t timestamp();
// Distance between the Unix epoch and now, and 1 when now is not before the epoch.
std::pair<Duration, std::int8_t> times();
// a - b, zero when b is later.
Duration tms_since(SysTime a, SysTime b);
// now - t, zero when t lies in the future.
Duration tms_now_since(SysTime t);

// ---- clock-derived values (not for secrets) ----

std::uint32_t randtms();
std::uint32_t randtms_ang(std::uint32_t a, std::uint32_t b);
std::string randoms();
// n characters of kRandomAlphabet, drawn from the cryptographic generator.
std::string random(std::size_t n);
std::string xid_unsafe();

// ---- bytes and text ----

// Low n bytes of the value, big-endian; beyond 8 bytes the sign is extended.
std::vector<std::uint8_t> i2_byte(std::int64_t value, std::size_t n);
std::pair<char, char> u8_to_hexs(std::uint8_t b);
std::string sprint_hex(std::span<const std::uint8_t> bytes, std::string_view sep);
// The first n bytes; n = 0 or beyond the input means all.
std::string sprints_hex(std::span<const std::uint8_t> bytes, std::size_t n, std::string_view sep);
void print_hex(std::span<const std::uint8_t> bytes);
std::string md5str(std::string_view text);
io::IoError ioerr(std::string msg, std::optional<io::ErrorKind> kind = std::nullopt);

// ---- environment ----

std::optional<std::string> env(const std::string& name);
std::string envs(const std::string& name, std::string_view def);
std::int64_t envi(const std::string& name, std::int64_t def);

// ---- blocking loops under a polled context ----
//
// Reader: io::Result<std::size_t> read(std::span<std::uint8_t>)
// Writer: io::Result<std::size_t> write(std::span<const std::uint8_t>)
// Socket: a synchronous asio stream (read_some / write_some with an error_code).

namespace detail {
io::IoError ctx_end_bang();
io::IoError from_asio(const boost::system::error_code& ec);
}  // namespace detail

template <class Reader>
io::Result<std::vector<std::uint8_t>> read_all(const Context& ctx, Reader& reader, std::size_t n) {
    std::vector<std::uint8_t> buf(n, 0);
    std::size_t filled = 0;
    while (filled < n) {
        if (ctx.done()) return detail::ctx_end_bang();
        io::Result<std::size_t> r = reader.read(std::span<std::uint8_t>(buf).subspan(filled));
        if (!r) return std::move(r).error();
        if (*r == 0) {
            return io::IoError(io::ErrorKind::UnexpectedEof, fmt::format(fmt::runtime(kReadErrLen), 0));
        }
        filled += *r;
    }
    return buf;
}

template <class Writer>
io::Result<std::size_t> write_all(const Context& ctx, Writer& writer,
                                  std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (ctx.done()) return detail::ctx_end_bang();
        io::Result<std::size_t> r = writer.write(data.subspan(done));
        if (!r) return std::move(r).error();
        if (*r == 0) return io::IoError::other(std::string(kWriteErr));
        done += *r;
    }
    return data.size();
}

template <class Socket>
io::Result<std::vector<std::uint8_t>> tcp_read(const Context& ctx, Socket& socket, std::size_t n) {
    std::vector<std::uint8_t> buf(n, 0);
    std::size_t filled = 0;
    while (filled < n) {
        if (ctx.done()) return detail::ctx_end_bang();
        boost::system::error_code ec;
        std::size_t got = socket.read_some(boost::asio::buffer(buf.data() + filled, n - filled), ec);
        if (ec == boost::asio::error::eof) got = 0, ec = {};
        if (ec) return detail::from_asio(ec);
        if (got == 0) return io::IoError::other(std::string(kReadErr));
        filled += got;
    }
    return buf;
}

template <class Socket>
io::Result<std::pair<std::vector<std::uint8_t>, bytes::bytes::ByteBoxBuf>> tcp_reads(
    const Context& ctx, Socket& socket, std::size_t n, std::size_t piece) {
    using Out = std::pair<std::vector<std::uint8_t>, bytes::bytes::ByteBoxBuf>;
    if (n == 0) return Out{};
    if (piece == 0) piece = 32768;
    bytes::bytes::ByteBoxBuf buf;
    while (buf.total() < n) {
        if (ctx.done()) return detail::ctx_end_bang();
        std::vector<std::uint8_t> chunk(piece, 0);
        boost::system::error_code ec;
        std::size_t got = socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec == boost::asio::error::eof) got = 0, ec = {};
        if (ec) return detail::from_asio(ec);
        if (got == 0) return io::IoError::other(std::string(kReadErr));
        buf.pushs(std::move(chunk), got);
    }
    auto first = buf.gets(0, n);
    if (!first) return std::move(first).error();
    return Out{std::move(*first), std::move(buf)};
}

template <class Socket>
io::Result<std::size_t> tcp_write(const Context& ctx, Socket& socket,
                                  std::span<const std::uint8_t> data) {
    if (data.empty()) return std::size_t{0};
    if (ctx.done()) return detail::ctx_end_bang();
    boost::system::error_code ec;
    std::size_t sent = socket.write_some(boost::asio::buffer(data.data(), data.size()), ec);
    if (ec) return detail::from_asio(ec);
    if (sent < data.size()) {
        return io::IoError::other(fmt::format(fmt::runtime(kSendLenErr), sent, data.size()));
    }
    return sent;
}

// ---- sliced wait under a polled context ----

// Slices are never shorter than this.
inline constexpr std::chrono::milliseconds kMinSlice{10};

namespace detail {

boost::asio::awaitable<void> watch_ctx(Context ctx, Duration period);

}  // namespace detail

// Runs `op` (whose result is an io::Result) while testing `ctx` before every slice of
// `period`: once the context is done the operation is cancelled (and awaited) and the
// result is Interrupted "ctx end". The operation is never restarted; its own result is
// returned unchanged.
template <class T>
boost::asio::awaitable<T> fut_tmout_ctxends(Context ctx, Duration period,
                                            boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    if (period < kMinSlice) period = kMinSlice;
    if (ctx.done()) co_return io::IoError(io::ErrorKind::Interrupted, std::string(kCtxEnd));
    auto ex = co_await asio::this_coro::executor;
    auto op_run = asio::co_spawn(ex, asyncs::runtime::detail::as_opt(std::move(op)), asio::deferred);
    auto watch_run = asio::co_spawn(ex, detail::watch_ctx(ctx, period), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(op_run), std::move(watch_run));
    auto res = co_await std::move(group).async_wait(asio::experimental::wait_for_one(),
                                                    asio::use_awaitable);
    if (std::get<0>(res)[0] == 0) {
        if (std::get<1>(res)) std::rethrow_exception(std::get<1>(res));
        co_return std::move(*std::get<2>(res));
    }
    if (std::get<3>(res)) std::rethrow_exception(std::get<3>(res));
    co_return io::IoError(io::ErrorKind::Interrupted, std::string(kCtxEnd));
}

}  // namespace qentutil::utils
