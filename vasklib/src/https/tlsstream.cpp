/*
 * Runs OpenSSL over a non-blocking TCP socket through a custom BIO, so that a handshake, shutdown,
 * read or write step either finishes or names the readiness the caller has to wait for. The caller
 * repeats perform with the same step and the same n after each such wait. The BIO callbacks note
 * end of stream and hard socket errors in BioState, and Core::failure later combines those notes
 * with OpenSSL's own verdict into one error code. The stream owns both the socket and the SSL
 * object, and the BIO state sits on the heap so that moving the stream leaves OpenSSL's pointer
 * valid.
 */
#include "vasklib/src/https/tlsstream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace vasklib::https::httpcli {

namespace {

using boost::system::error_code;

// Records received in one socket read, ahead of what SSL_read asks for.
constexpr std::size_t kReadAhead = 64 * 1024;

// What the socket BIO saw; it outlives moves of the stream.
struct BioState {
    int fd = -1;
    bool eof = false;
    int err = 0;
};

int bio_write(BIO* b, const char* data, int len) {
    auto* st = static_cast<BioState*>(BIO_get_data(b));
    // A retry flag left from an earlier call would make a hard failure look like a mere wait to
    // SSL_get_error.
    BIO_clear_retry_flags(b);
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
        ssize_t r = ::send(st->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(b);
        } else {
            // Kept here because errno may be overwritten before failure() gets to look at it.
            st->err = errno;
        }
        return -1;
    }
}

int bio_read(BIO* b, char* out, int len) {
    auto* st = static_cast<BioState*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t r = ::recv(st->fd, out, static_cast<std::size_t>(len), 0);
        if (r > 0) return static_cast<int>(r);
        if (r == 0) {
            // Stays set from now on; failure() uses it to tell a cut connection from an orderly
            // TLS close.
            st->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(b);
        } else {
            st->err = errno;
        }
        return -1;
    }
}

// Nothing is buffered in this BIO, so a flush succeeds at once; OpenSSL flushes during the
// handshake and would take 0 for a failure.
long bio_ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return static_cast<BioState*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
        return 0;
    }
}

int bio_create(BIO* b) {
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* socket_method() {
    // One method table serves every stream; the static is built once, even with several threads
    // arriving together, and is kept until the process ends.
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
    error_code held;  // an error met after bytes were read, for the next read

    ~Core() {
        if (ssl) SSL_free(ssl);  // frees the BIO too
    }

    // The error of a failed call, mapped as Asio's TLS stream maps it.
    error_code failure(int ssl_error) {
        // The oldest queued error belongs to the failed call only because perform empties the
        // queue before each OpenSSL call.
        auto e = static_cast<int>(ERR_get_error());
        if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
        // The socket ended without a close_notify from the peer, so the data may be incomplete;
        // this must not pass for a normal eof.
        if (bio.eof && !(SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)) return asio::ssl::error::stream_truncated;
        if (bio.err) return {bio.err, boost::system::system_category()};
        if (ssl_error == SSL_ERROR_SSL) return {e, asio::error::get_ssl_category()};
        if (ssl_error == SSL_ERROR_SYSCALL)
            return e ? error_code(e, asio::error::get_ssl_category())
                     : error_code(asio::ssl::error::unspecified_system_error);
        return asio::ssl::error::unexpected_result;
    }
};

TlsStream::TlsStream(asio::ip::tcp::socket sock, SSL* ssl) : sock_(std::move(sock)), core_(std::make_unique<Core>()) {
    core_->ssl = ssl;
    error_code ec;
    sock_.non_blocking(true, ec);
    core_->bio.fd = sock_.native_handle();
    BIO* b = BIO_new(socket_method());
    BIO_set_data(b, &core_->bio);
    // With the same BIO for both directions SSL_set_bio takes over a single reference, which
    // SSL_free later gives back.
    SSL_set_bio(ssl, b, b);
    // Partial writes let SSL_write return after one record, and the moving buffer mode lets a
    // retry pass the same bytes from another address.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Without read-ahead OpenSSL fetches the header and the body of a record in separate receives.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, kReadAhead);
}

TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

SSL* TlsStream::native_handle() const { return core_->ssl; }

// n is both input and output: bytes already moved are skipped, and the count is not reset here. ec
// is written only when the step fails.
TlsStream::Want TlsStream::perform(Step step, asio::mutable_buffer rb, asio::const_buffer wb, std::size_t& n,
                                   error_code& ec) {
    Core& c = *core_;
    if (!sock_.is_open()) {  // its descriptor may belong to another socket by now
        ec = asio::error::bad_descriptor;
        return Want::done;
    }
    // Has to follow the failed call directly on the same thread, since SSL_get_error also looks at
    // that thread's error queue.
    auto want = [&](int r, int& err) {
        err = SSL_get_error(c.ssl, r);
        if (err == SSL_ERROR_WANT_READ) return Want::read;
        if (err == SSL_ERROR_WANT_WRITE) return Want::write;
        return Want::done;
    };
    int err = 0;
    switch (step) {
    case Step::handshake: {
        ERR_clear_error();
        int r = SSL_connect(c.ssl);
        if (r == 1) return Want::done;
        Want w = want(r, err);
        if (w == Want::done) ec = c.failure(err);
        return w;
    }
    case Step::shutdown: {
        ERR_clear_error();
        int r = SSL_shutdown(c.ssl);
        if (r >= 0) return Want::done;  // close_notify is out
        Want w = want(r, err);
        if (w == Want::done) ec = c.failure(err);
        return w;
    }
    case Step::read: {
        // An empty buffer finishes at once, even while a held error is waiting.
        if (rb.size() == 0) return Want::done;
        if (c.held) {
            ec = c.held;
            return Want::done;
        }
        auto* p = static_cast<char*>(rb.data());
        // Keeps reading to drain records OpenSSL has already received. With a 20000-byte buffer
        // and one 16384-byte record, the first pass sets n to 16384, the second wants more input,
        // and the step ends as done with 16384.
        while (n < rb.size()) {
            ERR_clear_error();
            int r = SSL_read(c.ssl, p + n, static_cast<int>(std::min<std::size_t>(rb.size() - n, INT_MAX)));
            if (r > 0) {
                n += static_cast<std::size_t>(r);
                continue;
            }
            Want w = want(r, err);
            // Bytes already delivered must reach the caller as a success, so a hard error waits in
            // held and a would-block is dropped.
            if (n) {
                if (w == Want::done) c.held = c.failure(err);
                return Want::done;
            }
            if (w == Want::done) ec = c.failure(err);
            return w;
        }
        return Want::done;
    }
    case Step::write: {
        if (wb.size() == 0) return Want::done;
        const auto* p = static_cast<const char*>(wb.data());
        // For 40000 bytes the records carry at most 16384 each: 16384, 16384, then 7232. If the
        // third would block, the step is done with n at 32768, and the next write has to start
        // with those same remaining bytes, because OpenSSL may already hold them encrypted.
        while (n < wb.size()) {
            ERR_clear_error();
            int r = SSL_write(c.ssl, p + n, static_cast<int>(std::min<std::size_t>(wb.size() - n, INT_MAX)));
            if (r > 0) {
                n += static_cast<std::size_t>(r);
                continue;
            }
            Want w = want(r, err);
            if (n) return Want::done;  // a failure shows again on the next write
            if (w == Want::done) ec = c.failure(err);
            return w;
        }
        return Want::done;
    }
    }
    return Want::done;
}

}  // namespace vasklib::https::httpcli
