/*
 * Formats and parses times, makes clock-based and random values, turns bytes into text and reads
 * environment variables. Formatting splits a time into whole seconds and nanoseconds and hands
 * both to format_tm. Parsing runs the other way: parse_with fills a Parsed, utc_secs reads its
 * fields as if they were UTC, and make_time builds the result once the offset has been subtracted.
 * Parse failures come back as io::IoError, whereas environment lookups fall back to the caller's
 * default or to nullopt.
 */
#include "qentutil/src/utils.hpp"
#include "qentutil/src/utf8.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qentutil::utils {

namespace {

using namespace std::chrono;

// One second short of a day, so whole-hour offsets from -23 to 23 pass and 24 (86,400 s) does not.
constexpr std::int64_t kMaxOffsetSecs = 86'399;

struct Split {
    std::int64_t secs;   // seconds since the epoch (floor)
    std::int64_t nanos;  // 0 .. 999,999,999
};

Split split(SysTime t) {
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t s = ns / 1'000'000'000;
    std::int64_t r = ns % 1'000'000'000;
    // Division truncates towards zero, so a time before 1970 needs a correction: -1 ns first gives
    // 0 and -1, then -1 s and 999,999,999 ns.
    if (r < 0) {
        r += 1'000'000'000;
        s -= 1;
    }
    return {s, r};
}

std::string offset_text(long off, bool colon) {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the divisions work on a positive number: -19,800 becomes
    // "-05:30". Odd seconds are dropped.
    long a = off < 0 ? -off : off;
    char buf[48];
    if (colon) {
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, a / 3600, (a / 60) % 60);
    }
    return buf;
}

std::string c_strftime(const std::string& pat, const std::tm& tm) {
    if (pat.empty()) return {};
    std::vector<char> buf(256);
    // strftime returns 0 both for a buffer that is too small and for an empty result, so the
    // buffer grows fourfold, from 256 bytes up to 4 MiB, before the result is taken as empty.
    for (int i = 0; i < 8; ++i) {
        std::size_t n = std::strftime(buf.data(), buf.size(), pat.c_str(), &tm);
        if (n > 0) return std::string(buf.data(), n);
        buf.resize(buf.size() * 4);
    }
    return {};  // the pattern formats to nothing
}

// tm: broken-down time already shifted to the wanted offset (tm_gmtoff/tm_zone set).
std::string format_tm(const std::tm& tm, std::int64_t nanos, std::string_view pattern) {
    std::string out;
    std::string seg;
    // Everything except "%+" collects in `seg` and goes to the C library in one piece; "%+" is
    // written out here.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '+') {
            // Flushed first, so that the text before "%+" keeps its place in the output.
            out += c_strftime(seg, tm);
            seg.clear();
            out += c_strftime("%Y-%m-%dT%H:%M:%S", tm);
            char frac[32] = "";
            if (nanos != 0) {
                // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 gives
                // ".120", 1,500,000 gives ".001500" and 1,500 gives ".000001500". Zero gives no
                // fraction at all.
                if (nanos % 1'000'000 == 0) {
                    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
                } else if (nanos % 1000 == 0) {
                    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
                } else {
                    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
                }
            }
            out += frac;
            out += offset_text(tm.tm_gmtoff, true);
            ++i;
        } else if (pattern[i] == '%' && i + 1 < pattern.size()) {
            // Both characters are taken together, so in "%%+" the second percent sign cannot start
            // a "%+".
            seg += pattern[i];
            seg += pattern[i + 1];
            ++i;
        } else {
            seg += pattern[i];
        }
    }
    out += c_strftime(seg, tm);
    return out;
}

// ---- parsing ----

struct Parsed {
    std::tm tm{};
    std::int64_t nanos = 0;
    bool has_offset = false;
    // Seconds east of UTC; it means something only when has_offset is true.
    long offset = 0;
};

// Marks a field that the pattern did not fill. Zero would not do, as it is a valid month, hour and
// minute.
constexpr int kUnset = INT_MIN;

std::string_view parse_error_of(const char* at, const char* end) {
    return at >= end ? kParseTooShort : kParseInvalid;
}

// Fraction ".ddd" (optional) and offset "Z" / "+hh:mm" / "+hhmm" of an RFC 3339 text.
const char* parse_rfc3339_tail(const char* p, const char* end, Parsed& out, std::string_view& err) {
    if (p < end && *p == '.') {
        ++p;
        std::int64_t n = 0;
        int digits = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            // Digits after the ninth are consumed but ignored, so finer fractions are cut off, not
            // rounded.
            if (digits < 9) {
                n = n * 10 + (*p - '0');
                ++digits;
            }
            ++p;
        }
        if (digits == 0) {
            err = parse_error_of(p, end);
            return nullptr;
        }
        // Scales to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight times to
        // 500,000,000.
        for (int d = digits; d < 9; ++d) n *= 10;
        out.nanos = n;
    }
    if (p >= end) {
        err = kParseTooShort;
        return nullptr;
    }
    if (*p == 'Z' || *p == 'z') {
        out.has_offset = true;
        out.offset = 0;
        return p + 1;
    }
    if (*p != '+' && *p != '-') {
        err = kParseInvalid;
        return nullptr;
    }
    int sign = *p == '-' ? -1 : 1;
    ++p;
    auto two = [&](int& v) {
        // `p` moves only on success. After a failure the caller can thus tell a lone digit
        // (kParseInvalid) from no text at all (kParseTooShort).
        if (end - p < 2 || p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
        v = (p[0] - '0') * 10 + (p[1] - '0');
        p += 2;
        return true;
    };
    int hh = 0, mm = 0;
    if (!two(hh)) {
        err = parse_error_of(p, end);
        return nullptr;
    }
    if (p < end && *p == ':') ++p;
    if (!two(mm)) {
        err = parse_error_of(p, end);
        return nullptr;
    }
    if (hh > 23 || mm > 59) {
        err = kParseOutOfRange;
        return nullptr;
    }
    out.has_offset = true;
    // The sign covers both parts: "-05:30" gives -(18,000 + 1,800) = -19,800.
    out.offset = sign * (hh * 3600L + mm * 60L);
    return p;
}

// Parses text with the pattern; "%+" is handled here, everything else by the C library.
bool parse_with(std::string_view text, std::string_view pattern, Parsed& out, std::string_view& err) {
    // ::strptime needs a terminated string, which a string_view does not promise. `p` and `end`
    // point into this copy.
    std::string txt(text);
    const char* p = txt.c_str();
    const char* end = p + txt.size();
    out.tm = std::tm{};
    // tm_sec is left at 0 and is not required below, so a pattern without seconds yields the full
    // minute.
    out.tm.tm_year = kUnset;
    out.tm.tm_mon = kUnset;
    out.tm.tm_mday = kUnset;
    out.tm.tm_hour = kUnset;
    out.tm.tm_min = kUnset;
    out.tm.tm_gmtoff = LONG_MIN;
    std::string seg;
    auto run_seg = [&]() -> bool {
        if (seg.empty()) return true;
        const char* r = ::strptime(p, seg.c_str(), &out.tm);
        seg.clear();
        if (r == nullptr) {
            // `p` still stands where the segment began, so kParseTooShort is reported only if no
            // text was left at that point.
            err = parse_error_of(p, end);
            return false;
        }
        p = r;
        return true;
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '+') {
            // The pending segment has to be matched first, so that `p` stands at the start of the
            // "%+" part.
            if (!run_seg()) return false;
            const char* r = ::strptime(p, "%Y-%m-%dT%H:%M:%S", &out.tm);
            if (r == nullptr) {
                err = parse_error_of(p, end);
                return false;
            }
            p = parse_rfc3339_tail(r, end, out, err);
            if (p == nullptr) return false;
            ++i;
        } else if (pattern[i] == '%' && i + 1 < pattern.size()) {
            seg += pattern[i];
            seg += pattern[i + 1];
            ++i;
        } else if (pattern[i] == '%') {
            err = kParseBadFormat;
            return false;
        } else {
            seg += pattern[i];
        }
    }
    if (!run_seg()) return false;
    // The pattern must use up the whole text; leftover characters are an error.
    if (p != end) {
        err = kParseTooLong;
        return false;
    }
    // An offset read by "%+" wins; otherwise one that ::strptime stored in tm_gmtoff is used.
    if (out.tm.tm_gmtoff != LONG_MIN && !out.has_offset) {
        out.has_offset = true;
        out.offset = out.tm.tm_gmtoff;
    }
    // A date alone is refused too: "%Y-%m-%d" leaves the hour and minute unset.
    if (out.tm.tm_year == kUnset || out.tm.tm_mon == kUnset || out.tm.tm_mday == kUnset ||
        out.tm.tm_hour == kUnset || out.tm.tm_min == kUnset) {
        err = kParseNotEnough;
        return false;
    }
    return true;
}

// UTC seconds of a broken-down time read as UTC, or nullopt when out of range.
std::optional<std::int64_t> utc_secs(const std::tm& tm) {
    // Years beyond what a 64-bit time can reach through timegm are refused.
    if (tm.tm_year < -1'000'000 || tm.tm_year > 1'000'000) return std::nullopt;
    // timegm may normalise the fields it is given, so it works on a copy.
    std::tm c = tm;
    c.tm_isdst = 0;
    errno = 0;
    time_t t = ::timegm(&c);
    // -1 is also the valid time one second before 1970, so only errno tells it from a failure.
    if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::optional<SysTime> make_time(std::int64_t secs, std::int64_t nanos) {
    // system_clock counts nanoseconds in 64 bits: about ±292 years around 1970.
    constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
    // The limit is 9,223,372,035 s, one below the largest whole second, which leaves room to add
    // up to 999,999,999 ns without overflow.
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    return SysTime(duration_cast<SysTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

std::string hex_of(const std::uint8_t* p, std::size_t n, std::string_view sep) {
    std::string out;
    out.reserve(n * (2 + sep.size()));
    for (std::size_t i = 0; i < n; ++i) {
        // Separators stand only between pairs: 0A FF with a space gives "0a ff", and no bytes give
        // an empty string.
        if (i > 0) out += sep;
        auto [h, l] = u8_to_hexs(p[i]);
        out += h;
        out += l;
    }
    return out;
}

}  // namespace

// ---- time ----

std::string strftime(SysTime t, std::string_view pattern) {
    Split s = split(t);
    time_t tt = static_cast<time_t>(s.secs);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    return format_tm(tm, s.nanos, pattern);
}

std::string strftime_off(SysTime t, std::string_view pattern, std::int32_t hours) {
    std::int64_t off = static_cast<std::int64_t>(hours) * 3600;
    // A bad hour is reported as the returned text itself, not as an error value.
    if (off < -kMaxOffsetSecs || off > kMaxOffsetSecs) return std::string(kErrHour);
    Split s = split(t);
    // Shifting the seconds and then breaking them down as UTC gives the wall clock at that offset:
    // with 8 hours, the epoch reads 08:00.
    time_t tt = static_cast<time_t>(s.secs + off);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    std::string zone = offset_text(static_cast<long>(off), true);
    // gmtime_r has filled these in for UTC, so they are replaced after the call. tm_zone points
    // into `zone`, which must live until format_tm returns.
    tm.tm_gmtoff = static_cast<long>(off);
    tm.tm_zone = zone.c_str();
    tm.tm_isdst = 0;
    return format_tm(tm, s.nanos, pattern);
}

io::Result<SysTime> strptime(std::string_view text, std::string_view pattern) {
    Parsed p;
    std::string_view err;
    if (!parse_with(text, pattern, p, err)) {
        return io::IoError::other(fmt::format(fmt::runtime(kParseErr), text, err));
    }
    // There is no default zone here, so a text that carries no offset is an error; strptime_off is
    // the variant that supplies one.
    if (!p.has_offset) {
        return io::IoError::other(fmt::format(fmt::runtime(kParseErr), text, kParseNotEnough));
    }
    auto secs = utc_secs(p.tm);
    std::optional<SysTime> t;
    // 08:00 at +08:00 is 28,800 - 28,800 = 0, midnight UTC.
    if (secs) t = make_time(*secs - p.offset, p.nanos);
    if (!t) return io::IoError::other(fmt::format(fmt::runtime(kParseErr), text, kParseOutOfRange));
    return *t;
}

io::Result<SysTime> strptime_off(std::string_view text, std::string_view pattern,
                                 std::int32_t hours) {
    std::int64_t off = static_cast<std::int64_t>(hours) * 3600;
    // Checked before the text is read, so bad hours fail even if the text has an offset of its
    // own.
    if (off < -kMaxOffsetSecs || off > kMaxOffsetSecs) {
        return io::IoError::other(fmt::format(fmt::runtime(kTimezoneOffsetErr), hours));
    }
    Parsed p;
    std::string_view err;
    // An offset in the text takes precedence over `hours`.
    if (parse_with(text, pattern, p, err) && p.has_offset) {
        auto secs = utc_secs(p.tm);
        std::optional<SysTime> t;
        if (secs) t = make_time(*secs - p.offset, p.nanos);
        if (t) return *t;
    }
    // Without an offset of its own: local time at +hours.
    Parsed q;
    if (!parse_with(text, pattern, q, err)) {
        return io::IoError::other(fmt::format(fmt::runtime(kParseErr), text, err));
    }
    auto secs = utc_secs(q.tm);
    std::optional<SysTime> t;
    if (secs) t = make_time(*secs - off, q.nanos);
    if (!t) return io::IoError::other(std::string(kLocalTmNil));
    return *t;
}

std::uint64_t timestamp() {
    auto d = system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(duration_cast<seconds>(d).count());
}

std::pair<Duration, std::int8_t> times() {
    auto d = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
    // The second value is 0 for a clock set before 1970, with the distance given as a positive
    // duration, and 1 otherwise.
    if (d.count() < 0) return {-d, 0};
    return {d, 1};
}

Duration tms_since(SysTime a, SysTime b) {
    // A `b` later than `a` gives zero, never a negative duration.
    if (b > a) return Duration::zero();
    return duration_cast<Duration>(a - b);
}

Duration tms_now_since(SysTime t) { return tms_since(system_clock::now(), t); }

// ---- clock-derived values ----

std::uint32_t randtms() {
    auto [d, after] = times();
    (void)after;
    // Keeps the low 32 bits of the nanosecond count, which come round again about every 4.3
    // seconds. The value follows the clock and can be predicted.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(d.count()));
}

std::uint32_t randtms_ang(std::uint32_t a, std::uint32_t b) {
    // An empty range, or one that ends at 0, gives 0.
    if (b == 0 || a > b) return 0;
    // Held in 64 bits so that 2 * r + 1 cannot overflow.
    std::uint64_t r = randtms();
    if (r > b) r %= b;
    if (r == 0) return 0;
    // With a > 0 the doubling can come back to the same value; 64 rounds reach any
    // value of a 32-bit range, so the loop is bounded and then gives a.
    for (int round = 0; round < 64; ++round) {
        while (r > b) r /= 2;
        if (r >= a) return static_cast<std::uint32_t>(r);
        // For 10 to 20, a reading of 47 is reduced to 7, which is too low, and then becomes 15,
        // which fits.
        r = 2 * r + 1;
    }
    // Reached for 5 to 6 with a start of 3, for example: it grows to 7, halves back to 3 and
    // repeats.
    return a;
}

std::string randoms() { return std::to_string(randtms()); }

std::string random(std::size_t n) {
    // Rejection sampling over whole bytes keeps every character equally likely:
    // 248 = 4 * 62 is the largest multiple of the alphabet size below 256.
    constexpr unsigned kLimit = 248;
    std::string out;
    out.reserve(n);
    std::uint8_t pool[64];
    while (out.size() < n) {
        // If the generator fails the process ends, so no caller receives a weaker string.
        if (RAND_bytes(pool, sizeof pool) != 1) {
            std::fprintf(stderr, "random: the cryptographic generator failed\n");
            std::abort();
        }
        for (std::uint8_t b : pool) {
            if (out.size() == n) break;
            // Bytes from 248 to 255 are dropped; keeping them would favour the first eight
            // characters.
            if (b < kLimit) out += kRandomAlphabet[b % kRandomAlphabet.size()];
        }
    }
    return out;
}

std::string xid_unsafe() {
    auto [d, after] = times();
    (void)after;
    auto ns = static_cast<std::int64_t>(static_cast<std::uint64_t>(d.count()));
    // Eight bytes of clock followed by four of process id make 24 hex digits. Two calls in one
    // process that read the same clock value give the same id.
    auto a = i2_byte(ns, 8);
    auto b = i2_byte(static_cast<std::int64_t>(::getpid()), 4);
    a.insert(a.end(), b.begin(), b.end());
    return sprint_hex(a, "");
}

// ---- bytes and text ----

std::vector<std::uint8_t> i2_byte(std::int64_t value, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    auto u = static_cast<std::uint64_t>(value);
    std::uint8_t fill = value < 0 ? 0xFF : 0x00;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t shift_bytes = n - 1 - i;
        // Big-endian: 258 in two bytes is 01 02. Fewer than eight bytes drop the high ones; more
        // are padded with the sign, which also avoids an undefined shift by 64 bits or more.
        out[i] = shift_bytes < 8 ? static_cast<std::uint8_t>(u >> (8 * shift_bytes)) : fill;
    }
    return out;
}

std::pair<char, char> u8_to_hexs(std::uint8_t b) {
    static constexpr char kHex[] = "0123456789abcdef";
    return {kHex[b >> 4], kHex[b & 0x0F]};
}

std::string sprint_hex(std::span<const std::uint8_t> bytes, std::string_view sep) {
    return hex_of(bytes.data(), bytes.size(), sep);
}

std::string sprints_hex(std::span<const std::uint8_t> bytes, std::size_t n, std::string_view sep) {
    // Both 0 and a count past the end mean all the bytes.
    if (n == 0 || n > bytes.size()) n = bytes.size();
    return hex_of(bytes.data(), n, sep);
}

void print_hex(std::span<const std::uint8_t> bytes) {
    std::string s = sprint_hex(bytes, " ");
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

std::string md5str(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    // MD5 yields 16 bytes, hence 32 lower-case digits.
    return hex_of(md, len, "");
}

io::IoError ioerr(std::string msg, std::optional<io::ErrorKind> kind) {
    return io::IoError(kind.value_or(io::ErrorKind::Other), std::move(msg));
}

// ---- environment ----

std::optional<std::string> env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    // A value that is not valid UTF-8 is treated as unset, so envs and envi then return their
    // default.
    if (!qentutil::utf8::is_valid(s)) return std::nullopt;
    return s;
}

std::string envs(const std::string& name, std::string_view def) {
    auto v = env(name);
    // Set but empty counts as unset.
    if (!v || v->empty()) return std::string(def);
    return *v;
}

std::int64_t envi(const std::string& name, std::int64_t def) {
    auto v = env(name);
    if (!v || v->empty()) return def;
    const std::string& s = *v;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    // A sign without digits gives the default, as does any other character that is not a digit,
    // spaces included.
    if (i == s.size()) return def;
    // Accumulate towards the sign so that INT64_MIN is reachable.
    std::int64_t acc = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return def;
        int d = c - '0';
        if (neg) {
            if (acc < (INT64_MIN + d) / 10) return def;
            acc = acc * 10 - d;
        } else {
            // Tested before multiplying, because signed overflow is undefined. INT64_MAX ends in
            // 7, so the same leading digits followed by 8 are refused and give the default.
            if (acc > (INT64_MAX - d) / 10) return def;
            acc = acc * 10 + d;
        }
    }
    return acc;
}

// ---- loops ----

namespace detail {

io::IoError ctx_end_bang() { return io::IoError::other(std::string(kCtxEndBang)); }

io::IoError from_asio(const boost::system::error_code& ec) {
    // Only in these two categories is the number an errno value; in others, such as asio's own, it
    // would be mapped to an unrelated kind.
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return io::IoError(io::kind_from_errno(ec.value()), ec.message());
    }
    return io::IoError::other(ec.message());
}

boost::asio::awaitable<void> watch_ctx(Context ctx, Duration period) {
    for (;;) {
        // Sleeps before it tests, so even a context that has already ended is noticed only after
        // one period.
        co_await asyncs::tkos::sleep(period);
        if (ctx.done()) co_return;
    }
}

}  // namespace detail

}  // namespace qentutil::utils
