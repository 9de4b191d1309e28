/*
 * Checks the utility functions in groups: time texts, random and clock values, hex and byte texts,
 * environment variables, and the read and write loops. The time cases share one fixed UTC instant,
 * so each expected text can be worked out by hand. Environment cases set a variable through a
 * scoped object that removes it again. The loops run against small fakes that deliver or accept a
 * few bytes at a time, then against a real loopback connection, where each step depends on how
 * many bytes the steps before it have consumed.
 */
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "qentutil/src/utils.hpp"

using namespace std::chrono_literals;
namespace u = qentutil::utils;
using qentutil::Context;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

// The sum is in nanoseconds and is cast to the clock's own unit. A coarser clock would drop
// digits, so the 1 ns case below needs a nanosecond clock.
u::SysTime at_utc(std::int64_t secs, std::int64_t nanos = 0) {
    return u::SysTime(std::chrono::duration_cast<u::SysTime::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

// 2024-02-29T16:30:05Z
constexpr std::int64_t kT = 1709224205;

// A null value means that the variable is unset for the scope. The destructor removes the variable
// and does not bring back an earlier value.
struct EnvVar {
    std::string name;
    EnvVar(std::string n, const char* v) : name(std::move(n)) {
        if (v) {
            ::setenv(name.c_str(), v, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~EnvVar() { ::unsetenv(name.c_str()); }
};

}  // namespace

TEST(UtilsTime, StrftimeOffsetAndErrHour) {
    // 16:30:05 plus 8 hours is 00:30:05 on the next day, which is 1 March because 29 February
    // exists in 2024.
    EXPECT_EQ(u::strftime_off(at_utc(kT), "%Y%m%d-%H%M%S", 8), "20240301-003005");
    EXPECT_EQ(u::strftime_off(at_utc(kT), "%Y%m%d-%H%M%S", 8).size(), 15u);
    // 16 + 23 = 39, which is hour 15 of the next day. %z prints the offset without a colon and %Z
    // with one.
    EXPECT_EQ(u::strftime_off(at_utc(kT), "%H %z %Z", 23), "15 +2300 +23:00");
    EXPECT_EQ(u::strftime_off(at_utc(kT), "%H", -5), "11");
    // Offsets must lie strictly between -24 and 24. The huge value would overflow a 32-bit count
    // of seconds if it were multiplied by 3600 before the range check.
    for (int h : {24, -24, 1000000000}) EXPECT_EQ(u::strftime_off(at_utc(kT), "%H", h), u::kErrHour);
    EXPECT_EQ(u::kErrHour, "ErrHour");
}

TEST(UtilsTime, Rfc3339FormAndFractions) {
    EXPECT_EQ(u::strftime_off(at_utc(kT), "%+", 0), "2024-02-29T16:30:05+00:00");
    // The fraction is printed in groups of three digits, as few as hold the value: 26,000,000 ns
    // gives .026, 26,490,000 ns gives .026490, 1 ns gives nine digits, and a whole second gives
    // none.
    EXPECT_EQ(u::strftime_off(at_utc(kT, 26'000'000), "%+", 8), "2024-03-01T00:30:05.026+08:00");
    EXPECT_EQ(u::strftime_off(at_utc(kT, 26'490'000), "%+", -3), "2024-02-29T13:30:05.026490-03:00");
    EXPECT_EQ(u::strftime_off(at_utc(kT, 1), "x%+y", 0), "x2024-02-29T16:30:05.000000001+00:00y");
    // The local form parses back to the same instant.
    auto t = at_utc(kT, 123'000'000);
    // Holds in whatever zone the machine uses, because %+ writes the offset that strptime needs to
    // get back to the instant.
    auto back = u::strptime(u::strftime(t, "%+"), "%+");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, t);
}

TEST(UtilsTime, StrftimeUsesTheLocalZone) {
    // POSIX zone texts count hours west of UTC as positive, hence the minus sign for a zone in the
    // east.
    EnvVar tz("TZ", "CST-8");  // eight hours east of UTC, no daylight saving
    ::tzset();
    EXPECT_EQ(u::strftime(at_utc(kT), "%Y%m%d-%H%M%S %z"), "20240301-003005 +0800");
    EXPECT_EQ(u::strftime(at_utc(kT, 5'000'000), "%+"), "2024-03-01T00:30:05.005+08:00");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(UtilsTime, StrptimeNeedsAnOffset) {
    auto a = u::strptime("2024-03-01T00:30:05.5+08:00", "%+");
    ASSERT_TRUE(a.ok()) << a.error();
    // The .5 is half a second, not 5 ms, and 00:30:05 at +08:00 is 16:30:05 UTC on the day before.
    EXPECT_EQ(*a, at_utc(kT, 500'000'000));
    auto b = u::strptime("20240229 163005 +0000", "%Y%m%d %H%M%S %z");
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(*b, at_utc(kT));
    auto c = u::strptime("20240229-163005", "%Y%m%d-%H%M%S");
    ASSERT_FALSE(c.ok());
    // A text without an offset is refused instead of being taken as UTC or local time.
    EXPECT_EQ(c.error(), IoError(ErrorKind::Other, "parse 20240229-163005 err:" +
                                                       std::string(u::kParseNotEnough)));
    // The whole input must be used up; a valid time followed by other characters is an error.
    auto d = u::strptime("2024-02-29T16:30:05Zjunk", "%+");
    EXPECT_EQ(d.error().msg, "parse 2024-02-29T16:30:05Zjunk err:trailing input");
    auto e = u::strptime("2024-02-29", "%+");
    EXPECT_EQ(e.error().msg, "parse 2024-02-29 err:" + std::string(u::kParseInvalid));
}

TEST(UtilsTime, StrptimeOffReadsLocalTimeAtTheOffset) {
    auto a = u::strptime_off("20240301-003005", "%Y%m%d-%H%M%S", 8);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(*a, at_utc(kT));
    // The Z in the text overrides the argument: with 8 hours applied the result would be 08:30:05
    // UTC.
    auto own = u::strptime_off("2024-02-29T16:30:05Z", "%+", 8);  // its own offset wins
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(*own, at_utc(kT));
    // The offset is checked before the text: "x" does not match %Y either, yet the error names the
    // offset.
    EXPECT_EQ(u::strptime_off("x", "%Y", 24).error(), IoError(ErrorKind::Other, "timezone offset 24 err"));
    EXPECT_EQ(u::strptime_off("bad", "%Y%m%d-%H%M%S", 8).error().msg,
              "parse bad err:" + std::string(u::kParseInvalid));
}

TEST(UtilsTime, DistancesNeverNegative) {
    auto now = std::chrono::system_clock::now();
    // The result is the first time minus the second, held at zero when the second is later.
    EXPECT_EQ(u::tms_since(now, now + 1s), 0ns);
    EXPECT_EQ(u::tms_since(now + 2s, now), 2s);
    EXPECT_EQ(u::tms_now_since(now + 1h), 0ns);
    EXPECT_GE(u::tms_now_since(now - 1s), 1s);
    auto [d, sign] = u::times();
    // The sign is 1 for a clock past the epoch; the duration then agrees with timestamp(), give or
    // take the seconds that may tick over between the calls.
    EXPECT_EQ(sign, 1);
    EXPECT_NEAR(static_cast<double>(u::timestamp()),
                static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(d).count()), 2);
}

TEST(UtilsRandom, AlphabetAndLengths) {
    EXPECT_EQ(u::kRandomAlphabet.size(), 62u);
    // Zero must give an empty text, and 500 is far longer than the alphabet, so characters have to
    // repeat.
    for (std::size_t n : {0u, 1u, 20u, 500u}) {
        auto s = u::random(n);
        ASSERT_EQ(s.size(), n);
        for (char c : s) ASSERT_NE(u::kRandomAlphabet.find(c), std::string::npos);
    }
    // Independent draws: no two 20-character texts alike, every character reachable.
    std::set<std::string> seen;
    std::set<char> chars;
    for (int i = 0; i < 200; ++i) {
        auto s = u::random(20);
        seen.insert(s);
        chars.insert(s.begin(), s.end());
    }
    EXPECT_EQ(seen.size(), 200u);
    // 200 texts of 20 characters are 4000 draws, about 64 for each of the 62 characters, so one
    // missing by chance is practically impossible.
    EXPECT_EQ(chars.size(), 62u);
}

TEST(UtilsRandom, ClockValuesStayInRange) {
    for (int i = 0; i < 1000; ++i) {
        ASSERT_LE(u::randtms_ang(0, 62), 62u);
        auto v = u::randtms_ang(10, 20);  // a > 0 must end too
        // Zero is a permitted result even though it lies below the range, so callers with a > 0
        // must expect it.
        ASSERT_TRUE(v == 0 || (v >= 10 && v <= 20)) << v;
    }
    // An empty range, with the lower bound above the upper one, gives 0.
    EXPECT_EQ(u::randtms_ang(5, 4), 0u);
    EXPECT_EQ(u::randtms_ang(0, 0), 0u);
    auto r = u::randoms();
    EXPECT_FALSE(r.empty());
    EXPECT_EQ(r.find_first_not_of("0123456789"), std::string::npos);
    auto x = u::xid_unsafe();
    ASSERT_EQ(x.size(), 24u);
    EXPECT_EQ(x.find_first_not_of("0123456789abcdef"), std::string::npos);
    char pid[16];
    std::snprintf(pid, sizeof pid, "%08x", static_cast<unsigned>(::getpid()));
    // The last 8 of the 24 hex digits are the process id, padded with zeros on the left. The first
    // 16 are checked only for being hex.
    EXPECT_EQ(x.substr(16), pid);
}

TEST(UtilsBytes, HexAndBigEndian) {
    using V = std::vector<std::uint8_t>;
    // 258 is 1 * 256 + 2, so the last two bytes are 1 and 2, with zeros in front to fill the
    // width.
    EXPECT_EQ(u::i2_byte(258, 4), (V{0, 0, 1, 2}));
    // A negative number keeps its two's complement bits, so -1 is all ones at any width.
    EXPECT_EQ(u::i2_byte(-1, 2), (V{0xFF, 0xFF}));
    EXPECT_EQ(u::i2_byte(0x0102030405060708, 8), (V{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(u::i2_byte(99, 0).empty());
    EXPECT_EQ(u::u8_to_hexs(0xAB), std::make_pair('a', 'b'));
    V b{0x01, 0xAB, 0x10};
    EXPECT_EQ(u::sprint_hex(std::span(b).first(2), ":"), "01:ab");
    EXPECT_EQ(u::sprint_hex({}, ":"), "");
    // The second argument limits the number of bytes: 2 prints two, 0 prints them all, and 5 is
    // cut to the three there are.
    EXPECT_EQ(u::sprints_hex(b, 2, " "), "01 ab");
    EXPECT_EQ(u::sprints_hex(b, 0, ""), "01ab10");
    EXPECT_EQ(u::sprints_hex(b, 5, "-"), "01-ab-10");
    testing::internal::CaptureStdout();
    u::print_hex(b);
    // The separator stands only between bytes, and no newline follows the last one.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "01 ab 10");
    EXPECT_EQ(u::md5str(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(u::md5str("中文"), "a7bac2239fcdcb3a067903d8077c4a07");
    EXPECT_EQ(u::ioerr("m"), IoError(ErrorKind::Other, "m"));
    EXPECT_EQ(u::ioerr("m", ErrorKind::InvalidData), IoError(ErrorKind::InvalidData, "m"));
}

TEST(UtilsEnv, Values) {
    const std::string n = "QENT_UTILS_TEST_VAR";
    {
        EnvVar v(n, "");
        EXPECT_EQ(u::env(n), std::optional<std::string>(""));
        // env() tells an empty variable from an unset one, while envs() uses the default for both.
        EXPECT_EQ(u::envs(n, "dflt"), "dflt");
    }
    {
        EnvVar v(n, nullptr);
        EXPECT_EQ(u::env(n), std::nullopt);
        EXPECT_EQ(u::envs(n, "dflt"), "dflt");
        EXPECT_EQ(u::envi(n, 8), 8);
    }
    {
        // These bytes cannot occur in UTF-8, and such a value is treated as if the variable were
        // unset.
        EnvVar v(n, "\xff\xfe");
        EXPECT_EQ(u::env(n), std::nullopt);
        EXPECT_EQ(u::envs(n, "d"), "d");
    }
    struct Case {
        const char* text;
        std::int64_t want;
    };
    // The whole text must be one integer with at most one sign; spaces, trailing letters or a lone
    // sign give the default 8. Both ends of the 64-bit range are accepted, and one above the
    // maximum gives the default instead of wrapping.
    for (const Case& c : {Case{"+42", 42}, Case{"-7", -7}, Case{"4 2", 8}, Case{"+", 8}, Case{"", 8},
                          Case{" 1", 8}, Case{"12a", 8}, Case{"9223372036854775807", INT64_MAX},
                          Case{"-9223372036854775808", INT64_MIN}, Case{"9223372036854775808", 8},
                          Case{"+-1", 8}}) {
        EnvVar v(n, c.text);
        EXPECT_EQ(u::envi(n, 8), c.want) << "'" << c.text << "'";
    }
    EnvVar v(n, "abc");
    EXPECT_EQ(u::envs(n, "d"), "abc");
}

namespace {

// Hands out at most three bytes per read, so a caller has to loop, and returns 0 once the data is
// used up. A set fail_at_read takes effect from the second read on, so a failure comes after some
// bytes have arrived.
struct ChunkReader {
    explicit ChunkReader(std::vector<std::uint8_t> d) : data(std::move(d)) {}
    std::vector<std::uint8_t> data;
    std::size_t pos = 0, max_piece = 3, reads = 0;
    std::optional<IoError> fail_at_read;
    Result<std::size_t> read(std::span<std::uint8_t> out) {
        ++reads;
        if (fail_at_read && reads > 1) return *fail_at_read;
        std::size_t n = std::min({out.size(), max_piece, data.size() - pos});
        std::copy_n(data.begin() + pos, n, out.begin());
        pos += n;
        return n;
    }
};

// Accepts two bytes per call until zero_after bytes are held, then reports 0 written without an
// error.
struct LimitedWriter {
    std::vector<std::uint8_t> got;
    std::size_t piece = 2, zero_after = SIZE_MAX;
    Result<std::size_t> write(std::span<const std::uint8_t> d) {
        if (got.size() >= zero_after) return std::size_t{0};
        std::size_t n = std::min(piece, d.size());
        got.insert(got.end(), d.begin(), d.begin() + n);
        return n;
    }
};

// A stream that accepts at most `accept` bytes per write.
struct ShortWriteStream {
    std::size_t accept;
    template <class Buf>
    std::size_t write_some(const Buf& b, boost::system::error_code& ec) {
        // Success must be reported by clearing the code, since the caller may pass in one that
        // still holds an older error.
        ec = {};
        return std::min(accept, boost::asio::buffer_size(b));
    }
};

}  // namespace

TEST(UtilsLoops, ReadAllAndWriteAll) {
    Context live = Context::background();
    Context done = Context::background();
    done.stop();
    ChunkReader r({1, 2, 3, 4, 5, 6, 7});
    // Seven bytes come as 3, 3 and 1, so the result is right only if the pieces are joined in
    // order.
    auto got = u::read_all(live, r, 7);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    ChunkReader untouched({1});
    EXPECT_TRUE(u::read_all(done, untouched, 0)->empty());  // n = 0: context not looked at
    EXPECT_EQ(u::read_all(done, untouched, 1).error(), IoError(ErrorKind::Other, "ctx end!"));
    // The ended context is noticed before the reader is touched, so no byte is lost from the
    // stream.
    EXPECT_EQ(untouched.reads, 0u);
    ChunkReader shortr({1, 2});
    // Two bytes arrive, then a read of 0 while three are still wanted; that is an error and the
    // partial data is not returned.
    EXPECT_EQ(u::read_all(live, shortr, 5).error(), IoError(ErrorKind::UnexpectedEof, "read err len:0!"));
    ChunkReader failing({1, 2, 3, 4});
    failing.fail_at_read = IoError(ErrorKind::ConnectionReset, "reset");
    // The reader's own error comes through unchanged, although three of the four bytes had been
    // read.
    EXPECT_EQ(u::read_all(live, failing, 4).error(), IoError(ErrorKind::ConnectionReset, "reset"));

    std::vector<std::uint8_t> data{9, 8, 7, 6, 5};
    LimitedWriter w;
    EXPECT_EQ(*u::write_all(live, w, data), 5u);
    EXPECT_EQ(w.got, data);
    LimitedWriter stuck;
    stuck.zero_after = 2;
    // Two bytes are taken, then a write returns 0. This must end the loop, which would otherwise
    // turn forever without progress.
    EXPECT_EQ(u::write_all(live, stuck, data).error(), IoError(ErrorKind::Other, "write err!"));
    LimitedWriter dw;
    EXPECT_EQ(u::write_all(done, dw, data).error().msg, "ctx end!");
}

TEST(UtilsLoops, TcpReadsAndWritesOverLoopback) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    Context live = Context::background();

    std::vector<std::uint8_t> msg(100);
    // Each byte holds its own index, so a value read later shows its position in the stream.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(*u::tcp_write(live, client, msg), 100u);
    EXPECT_EQ(*u::tcp_write(live, client, {}), 0u);
    auto first = u::tcp_read(live, server, 40);
    ASSERT_TRUE(first.ok());
    // The first 40 bytes are 0 to 39, which leaves 60 unread, starting with the value 40.
    EXPECT_EQ((*first)[39], 39);
    auto rest = u::tcp_reads(live, server, 50, 16);
    ASSERT_TRUE(rest.ok()) << rest.error();
    EXPECT_EQ(rest->first.size(), 50u);
    EXPECT_EQ(rest->first[0], 40);
    // More bytes than the 50 asked for may have been taken off the socket; total() counts those
    // too, up to the 60 that were left.
    EXPECT_GE(rest->second.total(), 50u);
    EXPECT_LE(rest->second.total(), 60u);
    auto none = u::tcp_reads(live, server, 0, 0);
    EXPECT_TRUE(none->first.empty());

    client.shutdown(tcp::socket::shutdown_send);
    // Asks for one byte more than remains, so the read must meet the end of the stream. If all 60
    // were consumed, left is 0 and a single byte is requested.
    std::size_t left = 60 - rest->second.total();
    auto tail = u::tcp_read(live, server, left + 1);  // the peer ends first
    EXPECT_EQ(tail.error(), IoError(ErrorKind::Other, "read err!"));

    Context done = Context::background();
    done.stop();
    EXPECT_EQ(u::tcp_write(done, client, msg).error().msg, "ctx end!");
    EXPECT_EQ(u::tcp_read(done, server, 1).error().msg, "ctx end!");

    ShortWriteStream sw{4};
    std::vector<std::uint8_t> ten(10, 1);
    // The stream takes 4 of 10 bytes, and tcp_write reports this as an error with both counts
    // instead of sending the rest.
    EXPECT_EQ(u::tcp_write(live, sw, ten).error(), IoError(ErrorKind::Other, "send len err:4/10"));
}
