#include "vasklib/src/https/httpcli/tlsstream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace vasklib::https::httpcli {

namespace {

using boost::system::error_code;

// Bytes received in one socket read, ahead of what OpenSSL asks for. They
// wait in the BIO, not in OpenSSL's read-ahead: OpenSSL moves every byte
// behind a record to the front of its buffer each time a record begins,
// which over a 64 KiB read-ahead copied half as much again as was received.
constexpr std::size_t kReadAhead = 64 * 1024;
// The largest record payload: slices that fit in one together are gathered.
constexpr std::size_t kRecord = 16 * 1024;
// Records waiting for the socket: past this a write sends them before it
// encrypts more, which bounds the out-buffer.
constexpr std::size_t kOutFlush = 128 * 1024;

// What the socket BIO saw; it outlives moves of the stream.
struct BioState {
    int fd = -1;
    bool eof = false;
    int err = 0;
    // Received and not yet taken by OpenSSL: in[pos, end).
    std::unique_ptr<char[]> in;
    std::size_t pos = 0, end = 0;
    std::size_t buffered() const { return end - pos; }
    // The last receive found the socket empty or took less than it could:
    // the next bytes come through the reactor, not a receive of our own that
    // would only find nothing.
    bool drained = false;
    // A receive into `in` is out: nothing else touches the input.
    bool rx_out = false;
    // A receive put n bytes into `in`; one that took less than its room
    // left the socket drained.
    void received(std::size_t n) {
        pos = 0;
        end = n;
        if (n) drained = n < kReadAhead;
    }
    // Records OpenSSL wrote and the socket has not taken yet: out[sent, size).
    // Sending them together saves a send per record.
    std::string out;
    std::size_t sent = 0;
    std::size_t unsent() const { return out.size() - sent; }
};

enum class Flush { done, again, failed };

// Sends what the out-buffer holds; a socket error is kept in err.
Flush flush_out(BioState& st) {
    while (st.unsent()) {
        // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
        ssize_t r = ::send(st.fd, st.out.data() + st.sent, st.unsent(), MSG_NOSIGNAL);
        if (r > 0) {
            st.sent += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flush::again;
        st.err = r < 0 ? errno : EPIPE;
        return Flush::failed;
    }
    st.out.clear();
    st.sent = 0;
    return Flush::done;
}

// One socket read for the BIO: retried on EINTR; EAGAIN becomes OpenSSL's
// retry flag, other errors are kept for the stream's error.
template <class Call>
int bio_io(BIO* b, Call call) {
    auto* st = static_cast<BioState*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t r = call(st->fd);
        if (r > 0) return static_cast<int>(r);
        if (r == 0) {
            st->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            st->err = errno;
        else
            BIO_set_retry_read(b);
        return -1;
    }
}

// Records only collect here; the stream sends them before its operation
// completes or waits.
int bio_write(BIO* b, const char* data, int len) {
    auto* st = static_cast<BioState*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    if (st->out.capacity() < kOutFlush + 2 * kRecord) st->out.reserve(kOutFlush + 2 * kRecord);
    st->out.append(data, static_cast<std::size_t>(len));
    return len;
}

int bio_read(BIO* b, char* out, int len) {
    auto* st = static_cast<BioState*>(BIO_get_data(b));
    if (len <= 0) return 0;
    if (!st->buffered()) {
        if (st->eof) {
            BIO_clear_retry_flags(b);
            return 0;
        }
        if (st->rx_out || st->drained) {
            BIO_clear_retry_flags(b);
            BIO_set_retry_read(b);
            return -1;
        }
        if (!st->in) st->in = std::make_unique<char[]>(kReadAhead);
        int r = bio_io(b, [&](int fd) { return ::recv(fd, st->in.get(), kReadAhead, 0); });
        if (r < 0 && BIO_should_retry(b)) st->drained = true;
        if (r <= 0) return r;
        st->received(static_cast<std::size_t>(r));
    }
    BIO_clear_retry_flags(b);
    const std::size_t n = std::min(st->buffered(), static_cast<std::size_t>(len));
    std::memcpy(out, st->in.get() + st->pos, n);
    st->pos += n;
    return static_cast<int>(n);
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return static_cast<BioState*>(BIO_get_data(b))->eof ? 1 : 0;
    case BIO_CTRL_PENDING:
        return static_cast<long>(static_cast<BioState*>(BIO_get_data(b))->buffered());
    default:
        return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovaro socket");
        BIO_meth_set_write(bm, bio_write);
        BIO_meth_set_read(bm, bio_read);
        BIO_meth_set_ctrl(bm, bio_ctrl);
        BIO_meth_set_create(bm, bio_create);
        return bm;
    }();
    return m;
}

}  // namespace

struct TlsStream::Core {
    SSL* ssl = nullptr;
    BioState bio;
    // An error met after bytes were moved, for the next call in that direction.
    error_code held_read, held_write;
    // The write in progress: its pieces, each SSL_write-n on its own, and the
    // copies of slices gathered into one piece.
    std::array<asio::const_buffer, qentutil::asyncs::tko_net::ConstBufs::kMax> pieces;
    std::size_t npieces = 0;
    std::string gathered;
    // Bytes of the write whose records are all in the socket.
    std::size_t written = 0;

    ~Core() {
        if (ssl) SSL_free(ssl);  // frees the BIO too
    }

    // The error of a failed call, mapped as Asio's TLS stream maps it.
    error_code failure(int ssl_error) {
        auto e = static_cast<int>(ERR_get_error());
        if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
        if (bio.eof && !(SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)) return asio::ssl::error::stream_truncated;
        if (bio.err) return {bio.err, boost::system::system_category()};
        if (ssl_error == SSL_ERROR_SSL) return {e, asio::error::get_ssl_category()};
        if (ssl_error == SSL_ERROR_SYSCALL)
            return e ? error_code(e, asio::error::get_ssl_category())
                     : error_code(asio::ssl::error::unspecified_system_error);
        return asio::ssl::error::unexpected_result;
    }
};

TlsStream::TlsStream(asio::ip::tcp::socket sock, SSL* ssl)
    : sock_(std::move(sock)), core_(std::make_unique<Core>()) {
    core_->ssl = ssl;
    error_code ec;
    sock_.non_blocking(true, ec);
    core_->bio.fd = sock_.native_handle();
    BIO* b = BIO_new(socket_method());
    BIO_set_data(b, &core_->bio);
    SSL_set_bio(ssl, b, b);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

}

TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

SSL* TlsStream::native_handle() const { return core_->ssl; }

std::size_t TlsStream::available(error_code& ec) {
    ec = {};
    // A receive that took less than its room left nothing in the socket: the
    // bytes that came since then are the next read's.
    std::size_t n = core_->bio.drained ? 0 : sock_.available(ec);
    if (ec) return 0;
    // Raw bytes wait in the BIO and may in the session, which SSL_pending does not count.
    int ready = SSL_pending(core_->ssl);
    if (ready <= 0 && SSL_has_pending(core_->ssl)) ready = 1;
    return n + core_->bio.buffered() + static_cast<std::size_t>(std::max(0, ready));
}

asio::mutable_buffer TlsStream::begin_receive() {
    BioState& st = core_->bio;
    if (st.rx_out || st.buffered() || st.eof) return {};
    if (!st.in) st.in = std::make_unique<char[]>(kReadAhead);
    st.rx_out = true;
    return asio::mutable_buffer(st.in.get(), kReadAhead);
}

void TlsStream::end_receive(const error_code& ec, std::size_t n) {
    BioState& st = core_->bio;
    st.rx_out = false;
    st.received(n);
    if (ec == asio::error::eof) st.eof = true;
}

void TlsStream::socket_ready() { core_->bio.drained = false; }

std::size_t TlsStream::gather(const qentutil::asyncs::tko_net::ConstBufs& slices) {
    Core& c = *core_;
    c.npieces = 0;
    // Runs of slices that fit in one record together: [from, to).
    std::array<std::size_t, qentutil::asyncs::tko_net::ConstBufs::kMax + 1> run_end{};
    std::size_t runs = 0, copy = 0, total = 0;
    for (std::size_t i = 0; i < slices.n;) {
        std::size_t j = i + 1, bytes = slices.b[i].size();
        while (j < slices.n && bytes + slices.b[j].size() <= kRecord) bytes += slices.b[j++].size();
        if (j - i > 1) copy += bytes;
        run_end[runs++] = j;
        total += bytes;
        i = j;
    }
    c.gathered.resize(copy);
    std::size_t from = 0, at = 0;
    for (std::size_t r = 0; r < runs; ++r) {
        const std::size_t to = run_end[r];
        if (to - from == 1) {
            c.pieces[c.npieces++] = slices.b[from];
        } else {
            const std::size_t start = at;
            for (std::size_t k = from; k < to; ++k) {
                std::memcpy(c.gathered.data() + at, slices.b[k].data(), slices.b[k].size());
                at += slices.b[k].size();
            }
            c.pieces[c.npieces++] = asio::const_buffer(c.gathered.data() + start, at - start);
        }
        from = to;
    }
    return total;
}

TlsStream::Want TlsStream::perform(Step step, asio::mutable_buffer rb, std::size_t wsize, std::size_t& n,
                                   bool& done_after_flush, error_code& ec) {
    Core& c = *core_;
    if (!sock_.is_open()) {  // its descriptor may belong to another socket by now
        ec = asio::error::bad_descriptor;
        return Want::done;
    }
    if (step == Step::read) {
        // A read never waits on records: the write that made them does, and
        // a read that waited to send could stall against a peer that waits
        // to send to us. Their failure is the write's to report.
        if (c.bio.unsent()) flush_out(c.bio);
        Want w = step_once(step, rb, wsize, n, ec);
        if (c.bio.unsent()) flush_out(c.bio);
        return w;
    }
    const bool writing = step == Step::write;
    if (writing && n == 0) c.written = 0;
    // Records an earlier attempt left go first.
    if (c.bio.unsent()) {
        Want w = send_records(Want::read, writing, n, ec);
        if (w == Want::write || ec) return w;
    }
    if (done_after_flush) return Want::done;
    Want w = step_once(step, rb, wsize, n, ec);
    if (!c.bio.unsent()) {
        if (writing && !ec) c.written = n;
        return w;
    }
    if (ec) {
        // A failed step's alert goes out if the socket takes it at once.
        flush_out(c.bio);
        return w;
    }
    if (w == Want::write) return w;
    const Want next = send_records(w, writing, n, ec);
    done_after_flush = next == Want::write && w == Want::done;
    return next;
}

TlsStream::Want TlsStream::send_records(Want after_sent, bool writing, std::size_t& n, error_code& ec) {
    Core& c = *core_;
    switch (flush_out(c.bio)) {
    case Flush::done:
        if (writing) c.written = n;
        return after_sent;
    case Flush::again:
        return Want::write;
    case Flush::failed:
        break;
    }
    ec = error_code(c.bio.err, boost::system::system_category());
    // Only bytes whose records reached the socket count as written.
    if (writing) n = c.written;
    return Want::done;
}

TlsStream::Want TlsStream::step_once(Step step, asio::mutable_buffer rb, std::size_t wsize, std::size_t& n,
                                     error_code& ec) {
    Core& c = *core_;
    // A successful call leaves the error queue empty, so one clearing serves
    // every call below.
    ERR_clear_error();
    // What a call that did not succeed asks for; a failure goes to ec.
    auto after = [&](int r, error_code& out) {
        int err = SSL_get_error(c.ssl, r);
        if (err == SSL_ERROR_WANT_READ) return Want::read;
        if (err == SSL_ERROR_WANT_WRITE) return Want::write;
        out = c.failure(err);
        return Want::done;
    };
    switch (step) {
    case Step::handshake: {
        int r = SSL_connect(c.ssl);
        return r == 1 ? Want::done : after(r, ec);
    }
    case Step::shutdown: {
        int r = SSL_shutdown(c.ssl);
        return r >= 0 ? Want::done : after(r, ec);  // >= 0: close_notify is out
    }
    case Step::read:
    case Step::write: {
        const bool reading = step == Step::read;
        const std::size_t size = reading ? rb.size() : wsize;
        error_code& held = reading ? c.held_read : c.held_write;
        if (size == 0) return Want::done;
        if (held) {
            ec = held;
            return Want::done;
        }
        while (n < size) {
            // Once bytes were read, another call is worth it only for what the
            // session holds already, or when the last receive filled its room
            // (more is likely waiting); on a drained socket it would be a
            // receive that finds nothing.
            if (reading && n && !SSL_has_pending(c.ssl) && !c.bio.buffered() && (c.bio.drained || c.bio.eof))
                return Want::done;
            int r;
            if (reading) {
                r = SSL_read(c.ssl, static_cast<char*>(rb.data()) + n, static_cast<int>(std::min<std::size_t>(size - n, INT_MAX)));
            } else {
                if (c.bio.unsent() >= kOutFlush) {
                    const Want w = send_records(Want::done, true, n, ec);
                    if (w == Want::write || ec) return w;
                }
                // The piece holding byte n, and where in it.
                std::size_t at = n, k = 0;
                while (at >= c.pieces[k].size()) at -= c.pieces[k++].size();
                const auto* p = static_cast<const char*>(c.pieces[k].data()) + at;
                r = SSL_write(c.ssl, p, static_cast<int>(std::min(c.pieces[k].size() - at, kOutFlush)));
            }
            if (r > 0) {
                n += static_cast<std::size_t>(r);
                continue;
            }
            // Bytes already moved are handed over first; a failure waits for
            // the next call.
            if (n) {
                after(r, held);
                return Want::done;
            }
            return after(r, ec);
        }
        return Want::done;
    }
    }
    return Want::done;
}

}  // namespace vasklib::https::httpcli
