#include "vasklib/src/https/httpcli/tlsstream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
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
// The most bytes of several slices one write copies together.
constexpr std::size_t kGatherMax = 64 * 1024;

// What the socket BIO saw; it outlives moves of the stream.
struct BioState {
    int fd = -1;
    bool eof = false;
    int err = 0;
    // Received and not yet taken by OpenSSL: in[pos, end).
    std::unique_ptr<char[]> in;
    std::size_t pos = 0, end = 0;
    std::size_t buffered() const { return end - pos; }
};

// One socket call for the BIO: retried on EINTR; EAGAIN becomes OpenSSL's
// retry flag, other errors are kept for the stream's error.
template <class Call>
int bio_io(BIO* b, bool writing, Call call) {
    auto* st = static_cast<BioState*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t r = call(st->fd);
        if (r > 0) return static_cast<int>(r);
        if (r == 0) {
            if (!writing) st->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            st->err = errno;
        else if (writing)
            BIO_set_retry_write(b);
        else
            BIO_set_retry_read(b);
        return -1;
    }
}

int bio_write(BIO* b, const char* data, int len) {
    // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
    return bio_io(b, true, [&](int fd) { return ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL); });
}

int bio_read(BIO* b, char* out, int len) {
    auto* st = static_cast<BioState*>(BIO_get_data(b));
    if (len <= 0) return 0;
    if (!st->buffered()) {
        if (!st->in) st->in = std::make_unique<char[]>(kReadAhead);
        int r = bio_io(b, false, [&](int fd) { return ::recv(fd, st->in.get(), kReadAhead, 0); });
        if (r <= 0) return r;
        st->pos = 0;
        st->end = static_cast<std::size_t>(r);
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
    std::string gathered;  // the slices of the write in progress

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
    std::size_t n = sock_.available(ec);
    if (ec) return 0;
    // Raw bytes wait in the BIO and may in the session, which SSL_pending does not count.
    int ready = SSL_pending(core_->ssl);
    if (ready <= 0 && SSL_has_pending(core_->ssl)) ready = 1;
    return n + core_->bio.buffered() + static_cast<std::size_t>(std::max(0, ready));
}

asio::const_buffer TlsStream::gather(const qentutil::asyncs::tko_net::ConstBufs& slices) {
    if (slices.n <= 1) return slices.n ? slices.b[0] : asio::const_buffer();
    std::string& g = core_->gathered;
    g.clear();
    for (const auto& b : slices) {
        std::size_t take = std::min(b.size(), kGatherMax - g.size());
        g.append(static_cast<const char*>(b.data()), take);
        if (g.size() == kGatherMax) break;
    }
    return asio::buffer(g);
}

TlsStream::Want TlsStream::perform(Step step, asio::mutable_buffer rb, asio::const_buffer wb, std::size_t& n,
                                   error_code& ec) {
    Core& c = *core_;
    if (!sock_.is_open()) {  // its descriptor may belong to another socket by now
        ec = asio::error::bad_descriptor;
        return Want::done;
    }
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
        const std::size_t size = reading ? rb.size() : wb.size();
        error_code& held = reading ? c.held_read : c.held_write;
        if (size == 0) return Want::done;
        if (held) {
            ec = held;
            return Want::done;
        }
        while (n < size) {
            // Once bytes were read, another call is worth it only for what the
            // session holds already: on an empty one it is a receive that
            // finds nothing.
            if (reading && n && !SSL_has_pending(c.ssl) && !c.bio.buffered()) return Want::done;
            const int len = static_cast<int>(std::min<std::size_t>(size - n, INT_MAX));
            int r = reading ? SSL_read(c.ssl, static_cast<char*>(rb.data()) + n, len)
                            : SSL_write(c.ssl, static_cast<const char*>(wb.data()) + n, len);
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
