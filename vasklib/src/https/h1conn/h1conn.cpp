#include "vasklib/src/https/h1conn/h1conn.hpp"
#include "vasklib/src/https/h1conn/framebuf.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace vasklib::https::h1conn {

using qentutil::asyncs::tko_net::AnyStream;
using qentutil::asyncs::tko_net::to_io_error;
using qentutil::io::ErrorKind;
using httpcli::CliReqBody;
using httpcli::Frame;
using httpcli::FrameResult;
using boost::system::error_code;

namespace {

// The most one read of the connection takes: a bulk body drains the socket
// in fewer steps (curl reads about 100 KiB at a time).
constexpr std::size_t kReadStep = 128 * 1024;

// Response body as Beast's parser sees it: the bytes go straight into the
// frame that the connection hands on next (no limit here: the connection
// takes the frames out as they fill). Bytes read into the frame itself are
// only counted (`placed`): the parser still keeps the body's length.
struct FrameBody {
    struct value_type {
        std::string frame;
        bool placed = false;
    };
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            std::size_t n = 0;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                if (!body_.placed) body_.frame.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using BodyTx = httpcli::ChanSender<FrameResult>;
using BodyRx = httpcli::ChanReceiver<FrameResult>;

IoError err_other(std::string_view t) { return IoError::other(std::string(t)); }

// What a body item holds in memory.
std::size_t frame_weight(const FrameResult& r) {
    if (!r.ok() || !r.value() || !r.value()->is_data()) return 0;
    return r.value()->data_ref().capacity();
}

class H1Incoming final : public httpcli::IncomingBody {
public:
    explicit H1Incoming(BodyRx rx) : rx_(std::move(rx)) {}
    asio::awaitable<FrameResult> next_frame() override {
        if (ended_) co_return std::nullopt;
        std::optional<FrameResult> item = co_await rx_.recv();
        if (!item) {
            ended_ = true;
            co_return IoError(ErrorKind::UnexpectedEof, std::string(texts::kBodyCutOff));
        }
        if (!item->ok() || !item->value()) ended_ = true;
        co_return std::move(*item);
    }

private:
    BodyRx rx_;
    bool ended_ = false;
};

// How the request body goes on the wire.
struct Framing {
    bool has_body = false;  // something to write after the head
    bool chunked = false;
    std::optional<std::uint64_t> length;
};

using ReplyChan = asio::experimental::concurrent_channel<void(error_code, TrySendResult)>;

struct Exchange {
    explicit Exchange(const asio::any_io_executor& ex) : reply(ex, 1) {}
    Request req;
    ReplyChan reply;
    bool replied = false;
};

using ReqChan = asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<Exchange>)>;

}  // namespace

class Shared : public std::enable_shared_from_this<Shared> {
public:
    Shared(std::unique_ptr<AnyStream> s, Settings st)
        : strand(s->get_executor()),
          stream(std::move(s)),
          settings(st),
          req_ch(strand, 1),
          rd_ch(strand, 1) {
        buf.max_size(std::max<std::size_t>(st.max_buf_size, 1));
        // Room for one read step, no more: with a whole frame's worth
        // (256 KiB) the reads were no larger, but the kernel's copy into the
        // buffer took about twice the system time (measured over loopback).
        buf.reserve(std::min(kReadStep, st.max_buf_size));
    }

    asio::awaitable<Result<void>> run_impl();
    void on_exit();

    asio::any_io_executor strand;  // the stream's own strand
    std::unique_ptr<AnyStream> stream;
    Settings settings;
    ReqChan req_ch;
    // The read begun when the connection goes idle: it watches for a server
    // that closes the connection, and it is the first read of the next
    // answer, so an exchange neither cancels nor starts a read of its own.
    bool rd_out = false;       // begun, not yet taken
    bool rd_done = false;      // completed: rd_ec, rd_n (the bytes are committed)
    bool idle_waiting = false; // run_impl waits for a request
    bool rd_waiting = false;   // an exchange waits for the read
    error_code rd_ec;
    std::size_t rd_n = 0;
    asio::experimental::concurrent_channel<void(error_code)> rd_ch;
    boost::beast::flat_buffer buf;
    std::atomic<bool> closed{false};
    std::atomic<bool> reusable{false};
    std::atomic<std::size_t> held_peak{0};
    std::atomic<bool> reader_wait{false};
    bool running = false;
    // Offers and the end of the connection take turns: an offer either sees
    // the connection closed or is queued before the end answers the queue.
    std::mutex offer_mu;

    // The exchange in progress.
    std::shared_ptr<Exchange> cur;
    BodyTx body_tx;
    // Request body writer.
    bool writer_running = false;
    bool writer_failed = false;
    IoError writer_err;
    asio::cancellation_signal writer_sig;

private:
    void reply(TrySendResult r) {
        if (!cur || cur->replied) return;
        cur->replied = true;
        cur->reply.try_send(error_code{}, std::move(r));
    }
    asio::awaitable<Result<void>> exchange();
    // Room for one read into the buffer: at most one read step, never past
    // its limit (0: full). The reads are awaited in place, without a
    // coroutine of their own.
    std::size_t read_room(std::size_t step = kReadStep) const {
        return std::min(step, buf.max_size() - buf.size());
    }
    void start_idle_read();
    // The stream may go only when none of its operations is out.
    bool io_out() const { return writer_running || (rd_out && !rd_done); }
    void start_writer(CliReqBody body, Framing f);
    asio::awaitable<Result<void>> write_body(CliReqBody body, Framing f);
};

namespace {

void title_case_in(char* p, std::size_t n) {
    bool up = true;
    for (char* c = p; c != p + n; ++c) {
        if (up && *c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
        else if (!up && *c >= 'A' && *c <= 'Z') *c = char(*c - 'A' + 'a');
        up = *c == '-';
    }
}

bool method_has_payload_semantics(http::verb m) {
    return m == http::verb::post || m == http::verb::put || m == http::verb::patch;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    const std::size_t at = out.size();
    out.append(name);
    title_case_in(out.data() + at, name.size());
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

// The request head in origin form with a Host header, as bytes; decides the
// framing and whether the request lets the connection live on.
Result<Framing> build_head(Request& req, std::string& out, bool& keep_alive) {
    Framing fr;
    bool has_cl = req.headers.count(http::field::content_length) != 0;
    std::optional<std::uint64_t> cl = httpcli::valid_content_length(req.headers);
    if (has_cl && !cl) return IoError(ErrorKind::InvalidInput, std::string(texts::kBadContentLength));
    bool chunked = httpcli::has_header_token(req.headers, "transfer-encoding", "chunked");
    if (chunked && has_cl) return IoError(ErrorKind::InvalidInput, std::string(texts::kBadContentLength));
    std::optional<std::size_t> known = req.body.full_size();
    std::optional<std::uint64_t> add_length;  // a Content-Length the head gains
    bool add_chunked = false;                 // Transfer-Encoding becomes "chunked"
    if (cl) {
        if (known && *known != *cl) return IoError(ErrorKind::InvalidInput, std::string(texts::kReqBodyLength));
        fr.length = cl;
        fr.has_body = *cl != 0 || !known;  // an unknown body must still prove it is empty
    } else if (chunked) {
        fr.chunked = true;
        fr.has_body = true;
    } else if (known) {
        if (*known != 0 || method_has_payload_semantics(req.method)) add_length = *known;
        fr.length = *known;
        fr.has_body = *known != 0;
    } else {
        add_chunked = true;
        fr.chunked = true;
        fr.has_body = true;
    }

    const bool v10 = req.version == 10;
    const std::string target = origin_form(req.uri);
    out.reserve(128 + target.size());
    out.append(req.method_string());
    out += ' ';
    out.append(target);
    out.append(v10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    bool has_host = false;
    for (const auto& f : req.headers) {
        if (f.name() == http::field::host) has_host = true;
        if (add_chunked && f.name() == http::field::transfer_encoding) continue;
        append_field(out, std::string_view(f.name_string().data(), f.name_string().size()),
                     std::string_view(f.value().data(), f.value().size()));
    }
    if (!has_host) {
        auto hp = req.uri.encoded_host_and_port();
        append_field(out, "host", std::string_view(hp.data(), hp.size()));
    }
    if (add_length) append_field(out, "content-length", std::to_string(*add_length));
    if (add_chunked) append_field(out, "transfer-encoding", "chunked");
    out.append("\r\n");

    // HTTP/1.1 stays open unless told to close; HTTP/1.0 only when asked to.
    keep_alive = (v10 ? httpcli::has_header_token(req.headers, "connection", "keep-alive")
                      : !httpcli::has_header_token(req.headers, "connection", "close")) &&
                 req.method != http::verb::connect && req.headers.find(http::field::upgrade) == req.headers.end();
    return fr;
}

// Feeds the response parser from the read buffer. After the parser asked for
// more, it is fed again only once new bytes came; in a chunked body also only
// once the buffer holds 5 bytes, the shortest end of a chunked body: Beast's
// parser asserts that much when it resumes after its last chunk's line.
struct Feed {
    bool fresh = true;        // bytes came since the parser last asked for more
    bool waiting = false;     // the parser asked for more and left bytes unread
    bool ready(const boost::beast::flat_buffer& buf, const http::response_parser<FrameBody>& p) const {
        if (buf.size() == 0) return false;
        if (!waiting) return true;
        return fresh && (!p.chunked() || buf.size() >= 5);
    }
    void put(boost::beast::flat_buffer& buf, http::response_parser<FrameBody>& p, error_code& ec) {
        std::size_t used = p.put(buf.data(), ec);
        buf.consume(used);
        waiting = ec == http::error::need_more && buf.size() > 0;
        fresh = false;
    }
};

}  // namespace

void Shared::start_writer(CliReqBody body, Framing f) {
    writer_running = true;
    writer_failed = false;
    auto self = shared_from_this();
    asio::co_spawn(strand, write_body(std::move(body), f),
                   asio::bind_cancellation_slot(writer_sig.slot(), [self](std::exception_ptr e, Result<void> r) {
                       self->writer_running = false;
                       if (e || !r.ok()) {
                           self->writer_failed = true;
                           self->writer_err = e ? IoError(ErrorKind::Interrupted, "request body writer stopped")
                                                : std::move(r).error();
                           // The server waits for bytes that never come: break the stream
                           // so the response read fails instead of waiting.
                           if (self->stream) self->stream->abort();
                       }
                       if (self->closed.load() && !self->io_out()) self->stream.reset();
                   }));
}

asio::awaitable<Result<void>> Shared::write_body(CliReqBody body, Framing f) {
    std::uint64_t written = 0;
    // Pieces already queued behind a frame go out with it in one write: a
    // streamed body of small pieces would otherwise cost a write (and a
    // wake-up of its producer) per piece.
    std::vector<std::string> batch;
    std::vector<asio::const_buffer> bufs;
    for (;;) {
        FrameResult fr = co_await body.poll_frame();
        if (!fr.ok()) co_return std::move(fr).error();
        if (!fr.value()) break;
        Frame& frame = *fr.value();
        if (!frame.is_data()) continue;  // request trailers are not sent
        if (frame.data_ref().empty()) continue;
        batch.clear();
        batch.push_back(std::move(frame.data_ref()));
        body.take_ready_data(batch, settings.body_write_batch);
        // Only what fits the announced length goes out.
        bufs.clear();
        std::uint64_t n = 0;
        bool longer = false;
        for (const auto& piece : batch) {
            if (f.length && written + n + piece.size() > *f.length) {
                longer = true;
                break;
            }
            if (piece.empty()) continue;
            bufs.push_back(asio::buffer(piece));
            n += piece.size();
        }
        if (n > 0) {
            if (!stream) co_return err_other(texts::kConnClosed);
            error_code ec;
            if (f.chunked) {
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(*stream, http::make_chunk(bufs), asio::as_tuple(asio::use_awaitable));
            } else {
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(*stream, bufs, asio::as_tuple(asio::use_awaitable));
            }
            if (ec) co_return to_io_error(ec);
            written += n;
        }
        if (longer) co_return IoError(ErrorKind::InvalidInput, std::string(texts::kReqBodyLonger));
    }
    if (f.length && written != *f.length)
        co_return IoError(ErrorKind::InvalidInput, std::string(texts::kReqBodyShorter));
    if (f.chunked) {
        if (!stream) co_return err_other(texts::kConnClosed);
        auto [ec, n] = co_await asio::async_write(*stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return to_io_error(ec);
    }
    co_return qentutil::io::ok();
}

void Shared::start_idle_read() {
    rd_out = true;
    rd_done = false;
    auto self = shared_from_this();
    auto done = [self](error_code ec, std::size_t n) {
        Shared& s = *self;
        s.buf.commit(n);
        s.rd_ec = ec;
        s.rd_n = n;
        s.rd_done = true;
        if (s.closed.load() && !s.io_out()) s.stream.reset();
        if (s.idle_waiting) s.req_ch.try_send(error_code{}, nullptr);
        if (s.rd_waiting) s.rd_ch.try_send(error_code{});
    };
    stream->async_read_some(buf.prepare(read_room()), asio::bind_executor(strand, std::move(done)));
}

asio::awaitable<Result<void>> Shared::run_impl() {
    struct Exit {
        Shared* s;
        ~Exit() { s->on_exit(); }
    } exit_guard{this};

    for (;;) {
        // Idle: wait for the next request while the read watches the stream,
        // so that a server closing the connection is noticed before a request
        // is offered.
        if (!rd_out) start_idle_read();
        std::shared_ptr<Exchange> ex;
        error_code ec_req;
        if (!rd_done) {
            idle_waiting = true;
            std::tie(ec_req, ex) = co_await req_ch.async_receive(asio::as_tuple(asio::use_awaitable));
            idle_waiting = false;
        } else {
            // Already answered: a request queued meanwhile is handed back below.
            req_ch.try_receive([&](error_code e, std::shared_ptr<Exchange> x) { ec_req = e, ex = std::move(x); });
        }
        if (!rd_done && !ex) {
            if (!ec_req) continue;  // a wake-up meant for an earlier wait
            // Every request handle is gone, or the run itself was cancelled.
            if (ec_req == asio::experimental::error::channel_closed) co_return qentutil::io::ok();
            co_return IoError(ErrorKind::Interrupted, "connection cancelled");
        }
        if (rd_done) {
            // The connection went away (or spoke out of turn) while idle.
            if (ex) {
                cur = ex;
                reply(TrySendError{err_other(texts::kConnClosed), std::move(ex->req)});
            }
            if (rd_n > 0) co_return err_other(texts::kUnexpectedData);
            if (!rd_ec || rd_ec == asio::error::eof) co_return qentutil::io::ok();
            co_return to_io_error(rd_ec);
        }
        cur = ex;
        Result<void> r = co_await exchange();
        if (!r.ok()) co_return r;
        if (!reusable.load()) co_return qentutil::io::ok();
        cur.reset();
    }
}

asio::awaitable<Result<void>> Shared::exchange() {
    reusable.store(false);
    Request& req = cur->req;
    const bool is_head = req.method == http::verb::head;
    std::string head_bytes;
    bool req_keep = false;
    Result<Framing> fr = build_head(req, head_bytes, req_keep);
    if (!fr.ok()) {
        // Nothing went out; the request itself is at fault, so it is not handed back.
        reply(TrySendError{fr.error(), std::nullopt});
        reusable.store(true);
        co_return qentutil::io::ok();
    }

    // The head and, for a body given whole, the body go out in one write: one
    // TLS record or one writev for a small request.
    std::string whole;
    const bool whole_body = fr->has_body && req.body.is_full();
    if (whole_body) {
        FrameResult f = co_await req.body.poll_frame();
        if (f.ok() && f.value() && f.value()->is_data()) whole = std::move(f.value()->data_ref());
    }
    {
        std::array<asio::const_buffer, 2> out{asio::buffer(head_bytes), asio::buffer(whole)};
        auto [ec, nw] = co_await asio::async_write(*stream, out, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            IoError e = to_io_error(ec);
            if (nw == 0) {
                if (whole_body) req.body = CliReqBody::full(std::move(whole));
                reply(TrySendError{e, std::move(req)});
            } else {
                reply(TrySendError{e, std::nullopt});
            }
            co_return e;
        }
    }
    if (fr->has_body && !whole_body)
        start_writer(std::move(req.body), *fr);
    else
        writer_running = false, writer_failed = false;

    // Response head; interim 1xx answers other than 101 are skipped.
    std::optional<http::response_parser<FrameBody>> parser;
    Feed feed;
    for (;;) {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.max_buf_size, UINT32_MAX)));
        parser->body_limit(boost::none);
        if (is_head) parser->skip(true);
        error_code ec;
        while (!ec && !parser->is_header_done()) {
            if (feed.ready(buf, *parser)) {
                feed.put(buf, *parser, ec);
                if (ec == http::error::need_more) ec = {};
                continue;
            }
            error_code rec = http::error::buffer_overflow;
            std::size_t n = 0;
            if (rd_out) {
                // The read begun while idle carries on as the answer's first.
                if (!rd_done) {
                    rd_waiting = true;
                    auto [wec] = co_await rd_ch.async_receive(asio::as_tuple(asio::use_awaitable));
                    rd_waiting = false;
                    if (wec) rec = asio::error::operation_aborted;  // the read stays out until the end breaks it
                }
                if (rd_done) {
                    rd_out = rd_done = false;
                    rec = rd_ec;
                    n = rd_n;
                }
            } else if (std::size_t room = read_room()) {
                std::tie(rec, n) = co_await stream->async_read_some(buf.prepare(room), asio::as_tuple(asio::use_awaitable));
                buf.commit(n);
            }
            if (rec == asio::error::eof) ec = buf.size() == 0 && n == 0 ? http::error::end_of_stream : http::error::partial_message;
            else ec = rec;
            feed.fresh = n > 0;
        }
        if (ec) {
            IoError e = writer_failed ? writer_err : to_io_error(ec);
            reply(TrySendError{e, std::nullopt});
            co_return e;
        }
        unsigned st = parser->get().result_int();
        if (st < 100 || st > 599) {
            IoError e(ErrorKind::InvalidData, std::string(texts::kBadStatus));
            reply(TrySendError{e, std::nullopt});
            co_return e;
        }
        if (st >= 100 && st < 200 && st != 101) continue;
        break;
    }

    auto& msg = parser->get();
    Response<Incoming> res;
    res.status = msg.result_int();
    res.version = msg.version();
    const bool res_keep = parser->keep_alive();
    // The head's fields go to the caller as they are; trailer fields land in
    // the emptied fields behind them.
    res.headers = std::move(static_cast<http::fields&>(msg));
    msg.clear();
    // The one hand-off of the body: the reader takes frames from it directly.
    // It holds about the read buffer's worth: the socket waits while a slow
    // reader has not taken that much.
    auto [tx, rx] = httpcli::make_channel<FrameResult>(strand, settings.body_frames, settings.max_buf_size,
                                                       frame_weight);
    body_tx = std::move(tx);
    res.body = std::make_unique<H1Incoming>(std::move(rx));
    const bool upgraded = res.status == 101;
    reply(std::move(res));

    // Body bytes go into the frame being filled. A frame goes to the reader
    // as soon as the stream holds nothing more to read at that moment, so a
    // slow body flows as it arrives; it grows towards body_chunk only while
    // bytes are already waiting. It also goes at the end and before an error.
    // A body read takes no more than a frame holds, so frames stay within
    // body_chunk.
    const std::size_t step = std::min(kReadStep, std::max<std::size_t>(settings.body_chunk, 1));
    const std::size_t room = std::max(settings.body_chunk, step);
    auto note_held = [this](std::size_t frame_bytes) {
        std::size_t held = body_tx.weight().first + frame_bytes;
        if (held > held_peak.load(std::memory_order_relaxed)) held_peak.store(held, std::memory_order_relaxed);
    };
    // Set once a body read went straight into the frame: bytes behind the
    // body then stay in the stream, not in the read buffer.
    bool placed_reads = false;
    while (!parser->is_done()) {
        std::string& frame = msg.body().frame;
        // A body of known length gets no more room than it has bytes left.
        const auto left = parser->content_length_remaining();
        if (frame.capacity() < room)
            frame.reserve(left ? static_cast<std::size_t>(std::min<std::uint64_t>(room, frame.size() + *left)) : room);
        error_code ec;
        if (feed.ready(buf, *parser)) {
            feed.put(buf, *parser, ec);
            if (ec == http::error::need_more) ec = {};
        } else if (left && !parser->chunked() && buf.size() == 0 && frame.capacity() > frame.size()) {
            // Known length, nothing buffered: the read goes into the frame
            // the reader gets, never past the body's end, and the parser only
            // counts the bytes. It takes all the room the frame has left (not
            // just a read step): a third fewer reads of a bulk body.
            const std::size_t at = frame.size();
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(frame.capacity() - at, *left));
            grow_for_read(frame, at + want);
            auto [rec, n] = co_await stream->async_read_some(asio::buffer(frame.data() + at, want),
                                                             asio::as_tuple(asio::use_awaitable));
            frame.resize(at + n);
            placed_reads = true;
            if (n > 0) {
                msg.body().placed = true;
                parser->put(asio::buffer(frame.data() + at, n), ec);
                msg.body().placed = false;
                if (ec == http::error::need_more) ec = {};
            }
            if (!ec) {
                if (rec == asio::error::eof) parser->put_eof(ec);
                else ec = rec;
            }
        } else {
            error_code rec = http::error::buffer_overflow;
            std::size_t n = 0;
            if (std::size_t room = read_room(step)) {
                std::tie(rec, n) = co_await stream->async_read_some(buf.prepare(room), asio::as_tuple(asio::use_awaitable));
                buf.commit(n);
            }
            feed.fresh = n > 0;
            if (rec == asio::error::eof) {
                if (buf.size() == 0) parser->put_eof(ec);
                else ec = http::error::partial_message;
            } else {
                ec = rec;
            }
        }
        // A full frame goes on whatever waits: the stream is asked only
        // about a frame that could still grow.
        const bool frame_full = frame.size() + step > settings.body_chunk;
        const bool hand_off = !frame.empty() && (frame_full || ec || parser->is_done() ||
                                                 !(feed.ready(buf, *parser) || stream->available() > 0));
        if (hand_off) {
            note_held(frame.capacity());
            // A small frame goes out in a string of its own size: the room
            // stays for the next one, and what is held is what it weighs.
            std::string out;
            if (frame.size() < frame.capacity() / 4) {
                out.assign(frame);
                frame.clear();
            } else {
                out = std::move(frame);
                frame = httpcli::framebufs::take(0);
            }
            const bool wait = body_tx.full();
            if (wait) reader_wait.store(true);
            bool delivered = co_await body_tx.send(Frame::data(std::move(out)));
            if (wait) reader_wait.store(false);
            if (!delivered) co_return qentutil::io::ok();  // the reader left: the connection ends
        }
        if (ec) {
            IoError e = writer_failed ? writer_err : to_io_error(ec);
            body_tx.finish_with(e);
            co_return e;
        }
    }

    if (msg.begin() != msg.end()) {
        http::fields trailers = std::move(static_cast<http::fields&>(msg));
        if (!co_await body_tx.send(Frame::trailers(std::move(trailers)))) co_return qentutil::io::ok();
    }

    bool whole_request = !writer_running && !writer_failed;
    if (writer_running) writer_sig.emit(asio::cancellation_type::terminal);
    // Bytes behind the answer (a body on a 204 or HEAD answer, or junk) would
    // be taken for the next answer: such a connection is not reused.
    const bool nothing_behind = buf.size() == 0 && (!placed_reads || stream->available() == 0);
    reusable.store(!upgraded && req_keep && res_keep && !parser->need_eof() && whole_request && nothing_behind);
    // The end waits for no reader: the items stay queued for it after the
    // connection has moved on or ended, and a reader that leaves releases them.
    body_tx.finish_with(FrameResult(std::nullopt));
    co_return qentutil::io::ok();
}

void Shared::on_exit() {
    {
        std::lock_guard lk(offer_mu);
        closed.store(true);
    }
    reusable.store(false);
    running = false;
    // Requests queued behind the end go back unsent, to be tried elsewhere at once.
    std::shared_ptr<Exchange> queued;
    while (req_ch.try_receive([&](error_code, std::shared_ptr<Exchange> e) { queued = std::move(e); })) {
        if (queued && !queued->replied) {
            queued->replied = true;
            queued->reply.try_send(error_code{},
                                    TrySendResult(TrySendError{err_other(texts::kConnClosed), std::move(queued->req)}));
        }
        queued.reset();
    }
    req_ch.close();
    if (cur && !cur->replied) {
        cur->replied = true;
        cur->reply.try_send(error_code{}, TrySendResult(TrySendError{err_other(texts::kConnClosed), std::nullopt}));
    }
    cur.reset();
    body_tx.reset();  // a reader still waiting sees the body cut off
    if (writer_running) writer_sig.emit(asio::cancellation_type::terminal);
    if (stream) stream->abort();
    if (!io_out()) stream.reset();
}

namespace {
asio::awaitable<Result<void>> run_conn(std::shared_ptr<Shared> s) {
    if (!s || s->running || s->closed.load()) co_return IoError::other(std::string(texts::kConnClosed));
    s->running = true;
    Result<void> r = co_await s->run_impl();
    co_return r;
}
}  // namespace

// Plain functions hand a copy of the state to the coroutine: the handle that
// started it may be gone before the coroutine first runs.
asio::awaitable<Result<void>> Connection::run() { return run_conn(s_); }

namespace {
struct SenderLife {
    SenderLife() = default;
    SenderLife(const SenderLife&) = delete;
    std::weak_ptr<Shared> s;
    ~SenderLife() {
        if (auto p = s.lock()) p->req_ch.close();
    }
};
}  // namespace

namespace {
asio::awaitable<TrySendResult> try_send(std::shared_ptr<Shared> s_, Request req) {
    if (!s_ || s_->closed.load()) co_return TrySendError{err_other(texts::kConnClosed), std::move(req)};
    auto ex = std::make_shared<Exchange>(s_->strand);
    ex->req = std::move(req);
    bool queued = false, closed = false;
    {
        std::lock_guard lk(s_->offer_mu);
        closed = s_->closed.load();
        queued = !closed && s_->req_ch.try_send(error_code{}, ex);
        closed = closed || (!queued && !s_->req_ch.is_open());
    }
    if (!queued) co_return TrySendError{err_other(closed ? texts::kConnClosed : texts::kConnBusy), std::move(ex->req)};
    struct Abandon {
        std::shared_ptr<Exchange> e;
        bool armed = true;
        ~Abandon() {
            if (armed) e->reply.close();  // a reply that arrives later is dropped, closing its body
        }
    } abandon{std::move(ex)};
    auto [ec, res] = co_await abandon.e->reply.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    abandon.armed = false;
    if (ec) co_return TrySendError{err_other(texts::kConnClosed), std::nullopt};
    co_return std::move(res);
}
}  // namespace

asio::awaitable<TrySendResult> SendRequest::try_send_request(Request req) const { return try_send(s_, std::move(req)); }

asio::any_io_executor Connection::executor() const { return s_->strand; }
asio::any_io_executor SendRequest::executor() const { return s_->strand; }

std::size_t SendRequest::body_held_peak() const { return s_ ? s_->held_peak.load() : 0; }
bool SendRequest::waiting_for_reader() const { return s_ && s_->reader_wait.load(); }

bool SendRequest::is_closed() const { return !s_ || s_->closed.load(); }
bool SendRequest::reusable() const { return s_ && !s_->closed.load() && s_->reusable.load(); }

Handshake handshake(std::unique_ptr<AnyStream> stream, Settings settings) {
    Handshake h;
    auto s = std::make_shared<Shared>(std::move(stream), settings);
    h.sender.s_ = s;
    auto life = std::make_shared<SenderLife>();
    life->s = s;
    h.sender.life_ = std::move(life);
    h.conn.s_ = s;
    return h;
}

std::string origin_form(boost::urls::url_view uri) {
    std::string out(uri.encoded_path().data(), uri.encoded_path().size());
    if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
    if (uri.has_query()) {
        out += '?';
        out.append(uri.encoded_query().data(), uri.encoded_query().size());
    }
    return out;
}

std::string title_case(std::string_view name) {
    std::string out(name);
    title_case_in(out.data(), out.size());
    return out;
}

}  // namespace vasklib::https::h1conn
