/*
 * Feeds request bodies to the protocol layers and response bodies to readers, one frame per poll.
 * A request body is a variant that poll_frame drains and turns into Empty at its end, whatever its
 * source was. A response body forwards the frames of a layer's body, prefixes its errors and
 * remembers the end in ended_, which the wait_ready and ready_data path also obeys. Beside them
 * stand a locked store of reusable frame strings and the header parsing helpers, where
 * for_each_piece does the splitting for both the token and the content-length lookup.
 */
#include "vasklib/src/https/httpcli/httpbody.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vasklib::https::httpcli {

namespace {
constexpr std::size_t kFileChunk = 64 * 1024;

// Setting fd to -1 makes a second call harmless; otherwise it could close an unrelated file that
// was given the same number.
void close_fd(CliReqBody::File& f) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
}

// The next frame of a protocol layer's body; its error gets the client's prefix.
asio::awaitable<FrameResult> next_incoming(IncomingBody& in) {
    FrameResult r = co_await in.next_frame();
    if (!r.ok()) co_return IoError::other(fmt::format(fmt::runtime(texts::kIncomingFrameErr), r.error().msg));
    co_return r;
}
}  // namespace

namespace framebufs {
namespace {
// Four strings of the largest size fill the store, or 1024 of the smallest.
constexpr std::size_t kKeepBytes = 4 << 20;  // room of all kept strings together
constexpr std::size_t kSmallest = 4 << 10;   // strings outside these bounds are not kept
constexpr std::size_t kLargest = 1 << 20;

// mu guards both fields; bytes must stay the sum of the capacities in bufs, so take and give
// change the two together.
struct Kept {
    std::mutex mu;
    std::vector<std::string> bufs;
    std::size_t bytes = 0;
};

Kept& kept() {
    static Kept* k = new Kept;  // never destroyed: bodies may end after exit starts
    return *k;
}
}  // namespace

std::string take(std::size_t room) {
    std::string s;
    {
        auto& k = kept();
        std::lock_guard lk(k.mu);
        if (!k.bufs.empty()) {
            s = std::move(k.bufs.back());
            k.bufs.pop_back();
            k.bytes -= s.capacity();
        }
    }
    // clear keeps the capacity, so reserve allocates only if the reused string is too small, and
    // does so outside the lock.
    s.clear();
    s.reserve(room);
    return s;
}

void give(std::string s) noexcept {
    // Read before the move, after which s no longer tells the capacity that was stored.
    const std::size_t cap = s.capacity();
    if (cap < kSmallest || cap > kLargest) return;
    auto& k = kept();
    std::lock_guard lk(k.mu);
    if (k.bytes + cap > kKeepBytes) return;
    // This function is noexcept, so a failed growth of the list must end here; the string is then
    // simply freed and bytes stays unchanged.
    try {
        k.bufs.push_back(std::move(s));
    } catch (...) {
        return;
    }
    k.bytes += cap;
}
}  // namespace framebufs

CliReqBody& CliReqBody::operator=(CliReqBody&& o) noexcept {
    if (this != &o) {
        // File has no destructor of its own, so overwriting the variant would leak the descriptor.
        if (auto* f = std::get_if<File>(&v_)) close_fd(*f);
        v_ = std::move(o.v_);
        o.v_ = Empty{};
    }
    return *this;
}

CliReqBody::~CliReqBody() {
    if (auto* f = std::get_if<File>(&v_)) close_fd(*f);
}

CliReqBody CliReqBody::full(std::string bytes) {
    CliReqBody b;
    b.v_ = Full{std::move(bytes)};
    return b;
}
CliReqBody CliReqBody::incoming(Incoming body) {
    CliReqBody b;
    b.v_ = IncomingV{std::move(body)};
    return b;
}
CliReqBody CliReqBody::file(int fd) {
    CliReqBody b;
    b.v_ = File{fd};
    return b;
}
CliReqBody CliReqBody::channel(ReqBodyReceiver rx) {
    CliReqBody b;
    b.v_ = Channel{std::move(rx)};
    return b;
}

Result<CliReqBody> CliReqBody::from_json_value(const nlohmann::ordered_json& j) {
    std::string out;
    out.reserve(128);
    try {
        // dump throws on strings that are not valid UTF-8; the caller gets that as an error
        // result.
        out = j.dump();
    } catch (const std::exception& e) {
        return IoError::other(e.what());
    }
    return full(std::move(out));
}

std::optional<std::size_t> CliReqBody::full_size() const {
    if (auto* f = std::get_if<Full>(&v_)) return f->bytes.size();
    if (is_empty()) return 0;
    return std::nullopt;
}

// The case numbers are the positions of the alternatives in v_, so reordering the variant breaks
// this switch. References into v_ are held across the awaits: the body must not be moved or
// destroyed while a poll is suspended.
asio::awaitable<FrameResult> CliReqBody::poll_frame() {
    switch (v_.index()) {
    case 0:
        co_return std::nullopt;
    case 1: {
        // Moved out first, because assigning Empty destroys the Full that owns the bytes. An empty
        // Full still yields one empty data frame.
        std::string bytes = std::move(std::get<Full>(v_).bytes);
        v_ = Empty{};
        co_return Frame::data(std::move(bytes));
    }
    case 2: {
        auto& in = std::get<IncomingV>(v_).body;
        if (!in) co_return std::nullopt;
        FrameResult r = co_await next_incoming(*in);
        // Only a clean end drops the layer's body; after an error it stays in place. The reference
        // in is dangling once v_ is assigned.
        if (r.ok() && !*r) v_ = Empty{};
        co_return r;
    }
    case 3: {
        // Local file chunks: short blocking reads, no caller streams large files this way.
        auto& f = std::get<File>(v_);
        std::string buf(kFileChunk, '\0');
        ssize_t n;
        do {
            n = ::read(f.fd, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        // The descriptor stays open on an error and is closed by the destructor or a later
        // assignment.
        if (n < 0) co_return qentutil::io::from_errno(errno);
        if (n == 0) {
            close_fd(f);
            v_ = Empty{};
            co_return std::nullopt;
        }
        // A read may return less than a full chunk, so the frame is cut to what arrived; the end
        // shows only as a read of 0 bytes.
        buf.resize(static_cast<std::size_t>(n));
        co_return Frame::data(std::move(buf));
    }
    default: {
        auto& ch = std::get<Channel>(v_).rx;
        std::optional<ReqChunk> item = co_await ch.recv();
        if (!item) {
            v_ = Empty{};
            co_return std::nullopt;
        }
        if (!item->ok()) co_return std::move(*item).error();
        co_return Frame::data(std::move(*item).value());
    }
    }
}

std::size_t CliReqBody::take_ready_data(std::vector<std::string>& out, std::size_t max_bytes) {
    auto* ch = std::get_if<Channel>(&v_);
    if (!ch) return 0;
    std::size_t bytes = 0;
    return ch->rx.take_ready([&](ReqChunk& item) {
        // The bytes > 0 test lets the first piece through whatever its size. With max_bytes 100,
        // queued pieces of 60, 30 and 20 give two pieces, as 110 would pass the bound. The result
        // counts pieces, not bytes.
        if (!item.ok() || (bytes > 0 && bytes + item.value().size() > max_bytes)) return false;
        bytes += item.value().size();
        out.push_back(std::move(item).value());
        return true;
    });
}

CliResBody CliResBody::incoming(Incoming body) {
    CliResBody b;
    b.v_ = IncomingV{std::move(body)};
    return b;
}
CliResBody CliResBody::channel(Incoming body, std::unique_ptr<BodyEnd> end) {
    CliResBody b;
    b.v_ = Channel{std::move(body), std::move(end)};
    return b;
}

asio::awaitable<FrameResult> CliResBody::poll_frame() {
    if (ended_) co_return std::nullopt;
    if (auto* in = std::get_if<IncomingV>(&v_)) {
        if (!in->body) co_return std::nullopt;
        FrameResult r = co_await next_incoming(*in->body);
        if (r.ok() && !*r) ended_ = true;
        co_return r;
    }
    auto& ch = std::get<Channel>(v_);
    if (!ch.body) co_return std::nullopt;
    // Read directly and not through next_incoming, whose prefix would be added to the HTTP/1 one
    // below.
    FrameResult r = co_await ch.body->next_frame();
    if (r.ok() && *r) co_return r;
    // Set for an error too, so the error is reported once and later polls return the end.
    ended_ = true;
    const bool clean = r.ok();
    // Released before the end is told: a connection put back for another
    // request must not still feed this body.
    ch.body.reset();
    // Moved into a local, so that end is told once and destroyed right after.
    if (auto end = std::move(ch.end)) end->ended(clean);
    if (clean) co_return std::nullopt;
    co_return IoError::other(fmt::format(fmt::runtime(texts::kH1IncomingFrameErr), r.error().msg));
}

IncomingBody* CliResBody::layer_body() {
    // Keeps a finished layer body from being asked again; wait_ready then returns at once and
    // ready_data gives nullopt.
    if (ended_) return nullptr;
    if (auto* in = std::get_if<IncomingV>(&v_)) return in->body.get();
    return std::get<Channel>(v_).body.get();
}

asio::awaitable<void> CliResBody::wait_ready() {
    if (auto* b = layer_body()) co_await b->wait_ready();
}

std::optional<std::string> CliResBody::ready_data() {
    auto* b = layer_body();
    return b ? b->ready_data() : std::nullopt;
}

std::string_view trim(std::string_view s) noexcept {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = std::uint64_t(c - '0');
        // Tests v * 10 + d against the maximum without overflowing. For 18446744073709551615 the
        // last step compares 1844674407370955161 with itself and passes; a final 6 lowers the
        // bound by one and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {
// Calls f with each trimmed piece across all fields of that name until f returns false, which ends
// the whole walk. Empty pieces are passed on too: "a,,b" gives three.
template <class F>
void for_each_piece(const http::fields& headers, std::string_view name, F f) {
    auto range = headers.equal_range(boost::beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view v(it->value().data(), it->value().size());
        if (!visible_ascii(v)) continue;
        std::size_t pos = 0;
        for (;;) {
            std::size_t c = v.find(',', pos);
            if (!f(trim(v.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos)))) return;
            if (c == std::string_view::npos) break;
            pos = c + 1;
        }
    }
}
}  // namespace

bool visible_ascii(std::string_view v) noexcept {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

bool has_header_token(const http::fields& headers, std::string_view name, std::string_view token) {
    bool found = false;
    for_each_piece(headers, name, [&](std::string_view piece) {
        // The whole piece must match: "close" is not found in "closed".
        if (iequals(piece, token)) found = true;
        return !found;
    });
    return found;
}

std::optional<std::uint64_t> valid_content_length(const http::fields& headers) {
    std::optional<std::uint64_t> val;
    bool bad = false;
    for_each_piece(headers, "content-length", [&](std::string_view piece) {
        auto n = parse_u64(piece);
        // "5, 5" gives 5, while "5, 6" and "5," fail, the latter on its empty last piece. The flag
        // is needed because val may already hold an earlier number.
        if (!n || (val && *val != *n)) {
            bad = true;
            return false;
        }
        val = n;
        return true;
    });
    if (bad) return std::nullopt;
    return val;
}

}  // namespace vasklib::https::httpcli
