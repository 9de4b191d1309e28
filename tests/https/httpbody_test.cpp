// Request and response bodies, the body channel and the header helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/support/asyncrun.hpp"
#include "vasklib/src/https/httpcli/httpbody.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace vasklib::https::httpcli;
using qentutil::io::ErrorKind;

namespace {

// Both members can be filled at once: frames read before an error are kept next to it.
struct Drained {
    std::vector<std::string> frames;
    std::optional<qentutil::io::IoError> err;
};

// Reads a body to its end or first error and writes trailers as a marker string. The body is taken
// by reference, so it has to outlive the coroutine; the tests ensure this by blocking in io.run.
template <class Body>
asio::awaitable<Drained> drain(Body& b) {
    Drained d;
    // The bound turns a body that never ends into a failed comparison instead of an endless loop.
    for (int i = 0; i < 1000; ++i) {
        FrameResult r = co_await b.poll_frame();
        if (!r.ok()) {
            d.err = r.error();
            break;
        }
        // A successful result without a frame is the end of the body, unlike a data frame that
        // happens to be empty.
        if (!r.value()) break;
        d.frames.push_back(r.value()->is_data() ? r.value()->data_ref() : "<trailers>");
    }
    co_return d;
}

TEST(ReqBody, VariantsYieldTheirFrames) {
    testsupport::IoThreads io(1);
    auto empty = CliReqBody::empty();
    auto d0 = io.run(drain(empty));
    EXPECT_TRUE(d0.frames.empty());
    EXPECT_FALSE(d0.err);

    // A full body with an empty string still yields one empty frame, while empty() yields none,
    // although is_empty() holds for this one too.
    auto zero = CliReqBody::full("");
    auto d1 = io.run(drain(zero));
    EXPECT_EQ(d1.frames, std::vector<std::string>{""});
    EXPECT_TRUE(zero.is_empty());

    // Items buffered before the last sender leaves are all delivered, then the end.
    auto [tx, rx] = make_channel<ReqChunk>(io.ex(), 4);
    ASSERT_TRUE(tx.try_send(std::string("a")));
    ASSERT_TRUE(tx.try_send(std::string("b")));
    ASSERT_TRUE(tx.try_send(std::string("c")));
    ASSERT_TRUE(tx.try_send(std::string("d")));
    EXPECT_FALSE(tx.try_send(std::string("e")));  // bounded
    // Dropping the only sender is what ends the stream; otherwise drain would wait for a fifth
    // item.
    tx.reset();
    auto ch = CliReqBody::channel(std::move(rx));
    auto d2 = io.run(drain(ch));
    EXPECT_EQ(d2.frames, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_FALSE(d2.err);

    auto [tx2, rx2] = make_channel<ReqChunk>(io.ex(), 4);
    ASSERT_TRUE(tx2.try_send(std::string("a")));
    // tx2 stays alive here, so it is the queued error and not the sender's leaving that stops the
    // drain.
    ASSERT_TRUE(tx2.try_send(qentutil::io::IoError(ErrorKind::PermissionDenied, "read failed")));
    auto ch2 = CliReqBody::channel(std::move(rx2));
    auto d3 = io.run(drain(ch2));
    EXPECT_EQ(d3.frames, std::vector<std::string>{"a"});
    ASSERT_TRUE(d3.err);
    EXPECT_EQ(*d3.err, qentutil::io::IoError(ErrorKind::PermissionDenied, "read failed"));
}

// What a writer gathers behind a frame: whole pieces up to the cap (one at
// least), never an error piece, which the next poll reports; room wakes a sender.
TEST(ReqBody, ReadyPiecesAreTakenUpToTheCapAndStopAtAnError) {
    testsupport::IoThreads io(1);
    // Four data pieces and one error fill the five slots, so errors count against the bound like
    // data.
    auto [tx, rx] = make_channel<ReqChunk>(io.ex(), 5);
    for (std::string p : {"aaaa", "bbbb", "cc", "dddddd"}) ASSERT_TRUE(tx.try_send(std::move(p)));
    ASSERT_TRUE(tx.try_send(qentutil::io::IoError(ErrorKind::PermissionDenied, "read failed")));
    EXPECT_FALSE(tx.try_send(std::string("full")));
    auto body = CliReqBody::channel(std::move(rx));

    auto first = io.run(body.poll_frame());
    ASSERT_TRUE(first.ok() && first.value());
    EXPECT_EQ(first.value()->data_ref(), "aaaa");
    std::vector<std::string> got;
    EXPECT_EQ(body.take_ready_data(got, 5), 1u);  // "cc" would pass the cap
    EXPECT_EQ(got, std::vector<std::string>{"bbbb"});
    EXPECT_TRUE(tx.try_send(std::string("late")));  // the taken pieces made room
    got.clear();
    // "cc" is two bytes and passes the cap of 1, but the first piece is taken regardless, so a
    // small cap cannot stall the writer.
    EXPECT_EQ(body.take_ready_data(got, 1), 1u);  // one piece at least
    // Taking stops at the error, even though "late" is queued behind it and the cap has room left.
    // Pieces are appended to got, which is why the next check sees both.
    EXPECT_EQ(body.take_ready_data(got, 100), 1u);
    EXPECT_EQ(got, (std::vector<std::string>{"cc", "dddddd"}));
    // With the error at the head nothing can be taken, and the error stays queued until poll_frame
    // reports it.
    EXPECT_EQ(body.take_ready_data(got, 100), 0u);
    auto err = io.run(body.poll_frame());
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), qentutil::io::IoError(ErrorKind::PermissionDenied, "read failed"));

    // The content of a full body comes out through poll_frame only; there is no queue behind it to
    // gather from.
    auto full = CliReqBody::full("whole");
    EXPECT_EQ(full.take_ready_data(got, 100), 0u);

    // A channel bounded in bytes gets back the room of what was taken.
    Weigh<ReqChunk> weigh = [](const ReqChunk& c) -> std::size_t { return c.ok() ? c.value().size() : 0; };
    // Bounded to 8 items and 6 bytes, with an error weighing nothing.
    auto [wtx, wrx] = make_channel<ReqChunk>(io.ex(), 8, 6, weigh);
    ASSERT_TRUE(wtx.try_send(std::string("xxxx")));
    // Accepted because the 4 bytes queued are still below 6, though the total then reaches 8. The
    // byte bound is checked before an item is added, so one item may overshoot it.
    ASSERT_TRUE(wtx.try_send(std::string("yyyy")));
    EXPECT_TRUE(wtx.full());
    auto wbody = CliReqBody::channel(std::move(wrx));
    auto wfirst = io.run(wbody.poll_frame());
    ASSERT_TRUE(wfirst.ok() && wfirst.value());
    got.clear();
    EXPECT_EQ(wbody.take_ready_data(got, 100), 1u);
    // The poll released 4 bytes and take_ready_data the other 4, so the weight is back to zero and
    // senders can go on.
    EXPECT_EQ(wtx.weight().first, 0u);
    EXPECT_FALSE(wtx.full());
}

TEST(ReqBody, MovedFileBodyKeepsItsFileOpen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Three bytes fit in the pipe's buffer, so the write does not block without a reader. Closing
    // the write end afterwards gives the body its end of file.
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
    // The optional lets the test destroy the moved-from body at a chosen moment, while the new
    // owner is still alive.
    std::optional<CliReqBody> src(CliReqBody::file(fds[0]));
    CliReqBody moved(std::move(*src));
    EXPECT_TRUE(src->is_empty());
    src.reset();  // must not close the file the moved body owns
    // F_GETFD returns -1 for a closed descriptor, so this shows that destroying the source left it
    // open.
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    testsupport::IoThreads io(1);
    auto d = io.run(drain(moved));
    EXPECT_EQ(d.frames, std::vector<std::string>{"abc"});
    EXPECT_FALSE(d.err);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed once, at the end
}

TEST(ReqBody, WaitingReceiverWakesWhenSenderLeaves) {
    testsupport::IoThreads io(2);
    auto [tx, rx] = make_channel<ReqChunk>(io.ex(), 2);
    auto body = CliReqBody::channel(std::move(rx));
    // The sender moves into the thread, leaving no other copy that could hold the channel open.
    // The sleep gives drain time to be waiting already when the item arrives.
    std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tx.try_send(std::string("late"));
        tx.reset();
    });
    auto d = io.run(drain(body));
    t.join();
    EXPECT_EQ(d.frames, std::vector<std::string>{"late"});
    EXPECT_FALSE(d.err);
}

// A sender waiting for room must learn that the receiver left, whether the
// receiver goes before or while the sender waits.
TEST(BodyChannel, WaitingSenderSeesReceiverGone) {
    testsupport::IoThreads io(3);
    // Even rounds drop the receiver at once and odd rounds after up to 995 microseconds, so it
    // leaves on both sides of the moment the sender starts to wait.
    for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = make_channel<ReqChunk>(io.ex(), 1);
        // Fills the only slot, so the send below can finish only by learning that the receiver
        // left.
        ASSERT_TRUE(tx.try_send(std::string("full")));
        std::thread drop([rx = std::move(rx), i]() mutable {
            if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i * 5));
            auto gone = std::move(rx);
        });
        // The sender is a parameter and not a capture, so it is moved into the coroutine frame and
        // does not depend on the lambda object.
        bool sent = io.run([](ChanSender<ReqChunk> tx) -> asio::awaitable<bool> {
            co_return co_await tx.send(std::string("more"));
        }(std::move(tx)), std::chrono::seconds(20));
        drop.join();
        EXPECT_FALSE(sent) << "round " << i;
    }
}

TEST(ReqBody, FromJsonIsCompactInRecordOrder) {
    // ordered_json keeps insertion order; the default json type would sort the keys and put
    // "major" first.
    nlohmann::ordered_json j;
    j["types"] = "win";
    j["major"] = 0;
    j["uisha1"] = nullptr;
    auto b = CliReqBody::from_json_value(j);
    ASSERT_TRUE(b.ok());
    testsupport::IoThreads io(1);
    auto d = io.run(drain(*b));
    EXPECT_EQ(d.frames, std::vector<std::string>{R"({"types":"win","major":0,"uisha1":null})"});
    // These bytes are not valid UTF-8, so the value cannot be serialized. The failure comes back
    // as an error result, not as an exception.
    nlohmann::ordered_json bad = std::string("\xff\xfe");
    auto e = CliReqBody::from_json_value(bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, ErrorKind::Other);
}

// A receive given up while it waits (a reader's deadline) takes nothing: the
// item sent after it goes to the next receive, and the sender's end still
// reaches a receiver, in whichever order the threads meet.
TEST(BodyChannel, ReceiveGivenUpTakesNothing) {
    using namespace asio::experimental::awaitable_operators;
    testsupport::IoThreads io(3);
    // The sender starts after 0 to 360 microseconds and each receive gives up after 0 to 160, so
    // over the rounds the two meet in many orders.
    for (int i = 0; i < 300; ++i) {
        // Two slots hold both frames, so neither try_send can be refused, however late the reader
        // is.
        auto [tx, rx] = make_channel<ResItem>(io.ex(), 2);
        std::thread sender([tx = std::move(tx), i]() mutable {
            std::this_thread::sleep_for(std::chrono::microseconds((i % 7) * 60));
            tx.try_send(FrameResult(Frame::data("a")));
            tx.try_send(FrameResult(Frame::data("b")));
            if (i % 2) tx.reset();  // gone while the reader may be waiting
        });
        auto got = io.run([](ResBodyReceiver rx, int i) -> asio::awaitable<std::string> {
            std::string out;
            asio::steady_timer t(co_await asio::this_coro::executor);
            // Bounds the wait: a lost item or a lost end gives "|stuck" instead of hanging the
            // test.
            for (int polls = 0; polls < 10000; ++polls) {
                t.expires_after(std::chrono::microseconds((polls + i) % 5 * 40));
                // The operator cancels whichever side loses. Index 0 is a received item and index
                // 1 the timer, and a cancelled recv must leave the queue untouched or a letter
                // would be missing from out.
                auto won = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
                if (won.index() == 1) continue;  // cut short
                auto& item = std::get<0>(won);
                if (!item) co_return out + "|end";
                out += item->value()->data_ref();
                // Even rounds stop once both items are in; odd rounds read on to check that the
                // sender's end arrives too.
                if (out == "ab" && i % 2 == 0) co_return out;
            }
            co_return out + "|stuck";
        }(std::move(rx), i));
        sender.join();
        EXPECT_EQ(got, i % 2 ? "ab|end" : "ab") << "round " << i;
    }
}

TEST(BodyChannel, FinishWithQueuesPastTheBoundAndReceiverGoneFailsSends) {
    testsupport::IoThreads io(1);
    auto [tx, rx] = make_channel<ResItem>(io.ex(), 1);
    ASSERT_TRUE(tx.try_send(FrameResult(Frame::data("x"))));
    EXPECT_FALSE(tx.try_send(FrameResult(Frame::data("y"))));  // bounded
    EXPECT_TRUE(tx.finish_with(FrameResult(std::nullopt)));     // an end never waits
    // Finishing uses up the sender: it is empty afterwards and nothing more can be sent through
    // it.
    EXPECT_FALSE(tx);
    auto got = io.run([](ResBodyReceiver rx) -> asio::awaitable<int> {
        int n = 0;
        while (auto item = co_await rx.recv()) {
            ++n;
            // The end marker is an item holding a successful but empty result; an empty item from
            // recv means the channel itself is over.
            if (item->ok() && !item->value()) n += 100;  // the end marker
        }
        co_return n;
    }(std::move(rx)));
    // Two items were received, "x" and the marker, and the marker adds 100: 2 + 100 = 102.
    EXPECT_EQ(got, 102);

    // With 16 free slots, the refusals below can come only from the missing receiver and not from
    // a full queue.
    auto [tx2, rx2] = make_channel<ResItem>(io.ex(), 16);
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx2.receiver_gone());
    EXPECT_FALSE(io.run(tx2.send(FrameResult(Frame::data("x")))));
    EXPECT_FALSE(tx2.finish_with(FrameResult(std::nullopt)));
}

// A protocol layer's body scripted frame by frame.
class ScriptedIncoming : public IncomingBody {
public:
    explicit ScriptedIncoming(std::vector<FrameResult> items) : items_(std::move(items)) {}
    asio::awaitable<FrameResult> next_frame() override {
        // Past the script the end is reported on each call, so a script needs no end marker of its
        // own.
        if (next_ >= items_.size()) co_return std::nullopt;
        co_return std::move(items_[next_++]);
    }

private:
    std::vector<FrameResult> items_;
    std::size_t next_ = 0;
};

// Shared between the test and RecordingEnd, so it can still be read after the body has destroyed
// its end object. Counting the calls in told also catches an end reported twice.
struct EndRecord {
    int told = 0;
    bool clean = false;
    bool gone = false;
};
class RecordingEnd : public BodyEnd {
public:
    explicit RecordingEnd(std::shared_ptr<EndRecord> r) : r_(std::move(r)) {}
    // Records the release apart from ended(), since a body dropped early releases its end object
    // without calling it.
    ~RecordingEnd() override { r_->gone = true; }
    void ended(bool clean) override {
        ++r_->told;
        r_->clean = clean;
    }

private:
    std::shared_ptr<EndRecord> r_;
};

TEST(ResBody, ChannelTellsItsConnectionHowTheBodyEnded) {
    testsupport::IoThreads io(1);
    auto make = [](std::vector<FrameResult> items, std::shared_ptr<EndRecord> rec) {
        return CliResBody::channel(std::make_unique<ScriptedIncoming>(std::move(items)),
                                   std::make_unique<RecordingEnd>(std::move(rec)));
    };
    {
        auto rec = std::make_shared<EndRecord>();
        std::vector<FrameResult> items;
        items.emplace_back(Frame::data("x"));
        items.emplace_back(Frame::trailers({}));
        auto b = make(std::move(items), rec);
        EXPECT_TRUE(b.is_channel());
        auto d = io.run(drain(b));
        EXPECT_EQ(d.frames, (std::vector<std::string>{"x", "<trailers>"}));
        EXPECT_FALSE(d.err);
        EXPECT_EQ(rec->told, 1);
        EXPECT_TRUE(rec->clean);
        EXPECT_TRUE(rec->gone);  // released at the end, not with the body
        // Polling past the end is allowed and gives the end again, even though the end object is
        // already released.
        EXPECT_FALSE(io.run(b.poll_frame()).value());
    }
    {
        auto rec = std::make_shared<EndRecord>();
        std::vector<FrameResult> items;
        items.emplace_back(Frame::data("x"));
        items.emplace_back(qentutil::io::IoError(ErrorKind::UnexpectedEof, "connection closed before message completed"));
        auto b = make(std::move(items), rec);
        auto d = io.run(drain(b));
        EXPECT_EQ(d.frames, std::vector<std::string>{"x"});
        ASSERT_TRUE(d.err);
        // The message gets a prefix and the kind changes from UnexpectedEof to Other, so callers
        // cannot tell a cut body by its kind.
        EXPECT_EQ(*d.err, qentutil::io::IoError::other("h1 incoming frame err:connection closed before message completed"));
        EXPECT_EQ(rec->told, 1);
        EXPECT_FALSE(rec->clean);
    }
    {
        // The reader leaves before the end: the connection is never told clean.
        auto rec = std::make_shared<EndRecord>();
        std::vector<FrameResult> items;
        items.emplace_back(Frame::data("x"));
        // Held in an optional so that the body can be destroyed after one frame, before its end is
        // reached.
        std::optional<CliResBody> b(make(std::move(items), rec));
        EXPECT_TRUE(io.run(b->poll_frame()).value());
        b.reset();
        // Leaving early does not count as an unclean end: ended() is not called at all, and only
        // the release of the object signals it.
        EXPECT_EQ(rec->told, 0);
        EXPECT_TRUE(rec->gone);
    }
}

class FakeIncoming : public IncomingBody {
public:
    asio::awaitable<FrameResult> next_frame() override {
        // The first call gives data and each later one fails, so the error arrives after a good
        // frame.
        if (n_++ == 0) co_return Frame::data("a");
        co_return qentutil::io::IoError::other("stream reset");
    }
    int n_ = 0;
};

TEST(ResBody, IncomingErrorsCarryThePrefix) {
    testsupport::IoThreads io(1);
    // A body made by incoming() uses the prefix without "h1 ", unlike one made by channel().
    auto b = CliResBody::incoming(std::make_unique<FakeIncoming>());
    auto d = io.run(drain(b));
    EXPECT_EQ(d.frames, std::vector<std::string>{"a"});
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err->msg, "incoming frame err:stream reset");
    EXPECT_EQ(d.err->kind, ErrorKind::Other);
}

TEST(FrameBufs, GivenStringsComeBackWhileFewAreKept) {
    // Asks for a single byte, so a capacity of 4 KiB or more means the string came from the kept
    // ones. The string taken is then destroyed, so each call also removes one.
    auto kept_one = [] { return framebufs::take(1).capacity() >= (4u << 10); };
    // Empties what earlier tests in the process may have left, so the counts below start from
    // nothing.
    while (kept_one()) {
    }
    auto sized = [](std::size_t cap) {
        std::string s;
        s.reserve(cap);
        // The ten characters let the test see that take() hands strings out emptied while their
        // capacity stays.
        s.assign(10, 'x');
        return s;
    };
    framebufs::give(sized(2 << 20));  // too large to keep
    framebufs::give(sized(100));      // too small
    EXPECT_FALSE(kept_one());
    // Five strings of 1 MiB are offered and four come back, so the total kept stops at about 4 MiB
    // and the fifth is dropped.
    for (int i = 0; i < 5; ++i) framebufs::give(sized(1 << 20));  // one past the total kept
    for (int i = 0; i < 4; ++i) {
        auto s = framebufs::take(64 << 10);
        EXPECT_TRUE(s.empty());
        EXPECT_GE(s.capacity(), 1u << 20) << i;
    }
    EXPECT_FALSE(kept_one());
    // A kept string too small for the room asked grows to it.
    framebufs::give(sized(8 << 10));
    EXPECT_GE(framebufs::take(64 << 10).capacity(), 64u << 10);
}

TEST(Headers, TokensAndContentLength) {
    http::fields f;
    // Tokens are split at commas and compared without regard to case, so "Close" in second place
    // matches "close".
    f.insert("connection", "keep-alive, Close");
    EXPECT_TRUE(has_header_token(f, "connection", "close"));
    EXPECT_FALSE(has_header_token(f, "connection", "upgrade"));
    EXPECT_FALSE(has_header_token(f, "upgrade", "x"));
    http::fields g;
    // A value with a control byte matches nothing, but it does not end the search: the second
    // field of the same name is still examined.
    g.insert("connection", "cl\x01ose");
    g.insert("connection", " UPGRADE ");
    EXPECT_TRUE(has_header_token(g, "connection", "upgrade"));
    EXPECT_FALSE(has_header_token(g, "connection", "close"));

    // Repeated lengths are accepted only if they all agree, within one field or across several,
    // and "+10" counts as 10. The largest 64-bit value passes, while one more overflows and gives
    // no length instead of wrapping to 0.
    struct Case {
        std::vector<std::string> values;
        std::optional<std::uint64_t> len;
    } cases[] = {
        {{"10"}, 10},
        {{"10, 10"}, 10},
        {{"10", "+10"}, 10},
        {{"10, 11"}, std::nullopt},
        {{"-1"}, std::nullopt},
        {{""}, std::nullopt},
        {{}, std::nullopt},
        {{"18446744073709551615"}, UINT64_MAX},
        {{"18446744073709551616"}, std::nullopt},
        {{"1 0"}, std::nullopt},
    };
    for (const auto& c : cases) {
        http::fields h;
        // insert adds a further field where set would replace the first, so a row with two values
        // really produces two Content-Length fields.
        for (const auto& v : c.values) h.insert(http::field::content_length, v);
        EXPECT_EQ(valid_content_length(h), c.len) << (c.values.empty() ? "<none>" : c.values[0]);
    }
}

}  // namespace
