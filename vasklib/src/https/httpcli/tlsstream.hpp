// The TLS client stream: an OpenSSL session reading and writing the socket
// itself (non-blocking, through a BIO of our own) and waiting on the socket's
// readiness only when OpenSSL asks for it. A read hands over every record
// already received, as many as fit, instead of one record per operation, and
// no byte is copied between buffers on the way. The records of one operation
// go to the socket together, in one send where the socket takes them.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "qentutil/src/asyncs/tko_net.hpp"

using SSL = struct ssl_st;

namespace vasklib::https::httpcli {

namespace asio = boost::asio;

class TlsStream {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;

    // Takes ownership of ssl, configured for a client.
    TlsStream(asio::ip::tcp::socket sock, SSL* ssl);
    TlsStream(TlsStream&&) noexcept;
    TlsStream& operator=(TlsStream&&) noexcept;
    ~TlsStream();

    executor_type get_executor() { return sock_.get_executor(); }
    asio::ip::tcp::socket& lowest_layer() { return sock_; }
    asio::ip::tcp::socket& next_layer() { return sock_; }
    SSL* native_handle() const;
    // Decrypted bytes held by the session plus bytes waiting in the socket
    // (none when the last receive found it drained).
    std::size_t available(boost::system::error_code& ec);

    // Errors as Asio's TLS stream gives them: eof after the peer's
    // close_notify, stream_truncated when the transport ends without one,
    // OpenSSL's error in the ssl category, a socket's error as it is.
    template <class Token>
    auto async_handshake(Token&& token) {
        return start<false>(Step::handshake, {}, {}, std::forward<Token>(token));
    }
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& bufs, Token&& token) {
        return start<true>(Step::read, qentutil::asyncs::tko_net::detail::first_nonempty<MutableBuffers, asio::mutable_buffer>(bufs),
                           {}, std::forward<Token>(token));
    }
    // Neighbouring slices that fit in one record together go in one record,
    // so a request head is never split into records of its own pieces; a
    // larger slice goes in records of its own. The write completes once all
    // its records are in the socket.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& bufs, Token&& token) {
        return start<true>(Step::write, {}, gather(qentutil::asyncs::tko_net::detail::nonempty_slices(bufs)),
                           std::forward<Token>(token));
    }
    // Sends close_notify; does not wait for the peer's.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start<false>(Step::shutdown, {}, {}, std::forward<Token>(token));
    }

    struct Core;

private:
    enum class Step { handshake, read, write, shutdown };
    enum class Want { done, read, write };

    // One attempt of the operation; n counts the bytes moved so far, and
    // done_after_flush marks a step that is over once its records are sent.
    Want perform(Step step, asio::mutable_buffer rb, std::size_t wsize, std::size_t& n, bool& done_after_flush,
                 boost::system::error_code& ec);
    Want step_once(Step step, asio::mutable_buffer rb, std::size_t wsize, std::size_t& n,
                   boost::system::error_code& ec);
    // Sends the records waiting for the socket: after_sent once all are out,
    // a wait for the socket while it is full, or the failure (a write then
    // counts only the bytes whose records went out).
    Want send_records(Want after_sent, bool writing, std::size_t& n, boost::system::error_code& ec);

    // The room a receive for the session fills (empty when one is out or
    // the input still holds bytes), and its end.
    asio::mutable_buffer begin_receive();
    void end_receive(const boost::system::error_code& ec, std::size_t n);
    void socket_ready();

    // Sets the pieces of the write (kept by the stream until it completes)
    // and returns their size.
    std::size_t gather(const qentutil::asyncs::tko_net::ConstBufs& slices);

    // Sized: reads and writes complete with (error, bytes), the rest with (error).
    template <bool Sized>
    struct Op {
        TlsStream* s;
        Step step;
        asio::mutable_buffer rb;
        std::size_t wsize;
        std::size_t n = 0;
        boost::system::error_code ec;
        bool done_after_flush = false;
        // 0 first attempt, 1 waiting on the socket, 2 completing after an
        // empty receive, 3 receiving into the session's input, 4 received
        int state = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code wait_ec = {}) {
            if (state == 2) return finish(self);
            const bool waited = state == 1 || state == 4;
            // The socket is readable (or writable) again: a receive may find bytes.
            if (state == 1 && !wait_ec) s->socket_ready();
            if (waited && wait_ec) {
                ec = wait_ec;
                return finish(self);
            }
            // A cancellation that came while the wait's completion was queued
            // found no wait to abort: it must not be lost by waiting again.
            if (waited && self.cancelled() != asio::cancellation_type::none) {
                ec = asio::error::operation_aborted;
                return finish(self);
            }
            const bool first_attempt = state == 0;
            Want w = s->perform(step, rb, wsize, n, done_after_flush, ec);
            if (w == Want::done) {
                if (!first_attempt) return finish(self);
                // Never complete inside the initiating call: an empty receive
                // completes at once, through the handler's own executor.
                state = 2;
                return s->sock_.async_receive(asio::mutable_buffer(), std::move(self));
            }
            // A read that needs bytes receives them through the reactor: it
            // tries at once only where the last receive left the socket
            // unread, and its wait re-arms nothing (a bare wait does, per wait).
            if (w == Want::read && step == Step::read) {
                if (asio::mutable_buffer in = s->begin_receive(); in.size()) {
                    state = 3;
                    return s->sock_.async_receive(in, std::move(self));
                }
            }
            state = 1;
            s->sock_.async_wait(w == Want::read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                                std::move(self));
        }

        template <class Self>
        void operator()(Self& self, boost::system::error_code rec, std::size_t got) {
            if (state != 3) return finish(self);
            // The bytes stay in the session's input whatever happens next; the
            // end of the stream is the session's to report (close_notify or not).
            s->end_receive(rec, got);
            state = 4;
            (*this)(self, rec == asio::error::eof ? boost::system::error_code{} : rec);
        }

        template <class Self>
        void finish(Self& self) {
            if constexpr (Sized)
                self.complete(ec, n);
            else
                self.complete(ec);
        }
    };

    template <bool Sized, class Token>
    auto start(Step step, asio::mutable_buffer rb, std::size_t wsize, Token&& token) {
        using Sig = std::conditional_t<Sized, void(boost::system::error_code, std::size_t),
                                       void(boost::system::error_code)>;
        return asio::async_compose<Token, Sig>(Op<Sized>{this, step, rb, wsize, 0, {}, false, 0}, token, sock_);
    }

    asio::ip::tcp::socket sock_;
    std::unique_ptr<Core> core_;
};

}  // namespace vasklib::https::httpcli
