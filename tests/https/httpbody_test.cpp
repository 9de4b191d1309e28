// Request and response bodies, the body channel and the header helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "tests/support/asyncrun.hpp"
#include "vasklib/src/https/httpcli/httpbody.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace vasklib::https::httpcli;
using qentutil::io::ErrorKind;

namespace {

struct Drained {
    std::vector<std::string> frames;
    std::optional<qentutil::io::IoError> err;
};

template <class Body>
asio::awaitable<Drained> drain(Body& b) {
    Drained d;
    for (int i = 0; i < 1000; ++i) {
        FrameResult r = co_await b.poll_frame();
        if (!r.ok()) {
            d.err = r.error();
            break;
        }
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
    tx.reset();
    auto ch = CliReqBody::channel(std::move(rx));
    auto d2 = io.run(drain(ch));
    EXPECT_EQ(d2.frames, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_FALSE(d2.err);

    auto [tx2, rx2] = make_channel<ReqChunk>(io.ex(), 4);
    ASSERT_TRUE(tx2.try_send(std::string("a")));
    ASSERT_TRUE(tx2.try_send(qentutil::io::IoError(ErrorKind::PermissionDenied, "read failed")));
    auto ch2 = CliReqBody::channel(std::move(rx2));
    auto d3 = io.run(drain(ch2));
    EXPECT_EQ(d3.frames, std::vector<std::string>{"a"});
    ASSERT_TRUE(d3.err);
    EXPECT_EQ(*d3.err, qentutil::io::IoError(ErrorKind::PermissionDenied, "read failed"));
}

TEST(ReqBody, MovedFileBodyKeepsItsFileOpen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
    std::optional<CliReqBody> src(CliReqBody::file(fds[0]));
    CliReqBody moved(std::move(*src));
    EXPECT_TRUE(src->is_empty());
    src.reset();  // must not close the file the moved body owns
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
    for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = make_channel<ReqChunk>(io.ex(), 1);
        ASSERT_TRUE(tx.try_send(std::string("full")));
        std::thread drop([rx = std::move(rx), i]() mutable {
            if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i * 5));
            auto gone = std::move(rx);
        });
        bool sent = io.run([](ChanSender<ReqChunk> tx) -> asio::awaitable<bool> {
            co_return co_await tx.send(std::string("more"));
        }(std::move(tx)), std::chrono::seconds(20));
        drop.join();
        EXPECT_FALSE(sent) << "round " << i;
    }
}

TEST(ReqBody, FromJsonIsCompactInRecordOrder) {
    nlohmann::ordered_json j;
    j["types"] = "win";
    j["major"] = 0;
    j["uisha1"] = nullptr;
    auto b = CliReqBody::from_json_value(j);
    ASSERT_TRUE(b.ok());
    testsupport::IoThreads io(1);
    auto d = io.run(drain(*b));
    EXPECT_EQ(d.frames, std::vector<std::string>{R"({"types":"win","major":0,"uisha1":null})"});
    nlohmann::ordered_json bad = std::string("\xff\xfe");
    auto e = CliReqBody::from_json_value(bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, ErrorKind::Other);
}

TEST(ResBody, ChannelEndsOnlyAtItsMarker) {
    testsupport::IoThreads io(1);
    {
        auto [tx, rx] = make_channel<ResItem>(io.ex(), 16);
        ASSERT_TRUE(tx.try_send(FrameResult(Frame::data("x"))));
        ASSERT_TRUE(tx.try_send(FrameResult(std::nullopt)));
        auto b = CliResBody::channel(std::move(rx));
        auto d = io.run(drain(b));
        EXPECT_EQ(d.frames, std::vector<std::string>{"x"});
        EXPECT_FALSE(d.err);
    }
    {
        // The body task stopped (cancelled) after one frame: an error, not an end.
        auto [tx, rx] = make_channel<ResItem>(io.ex(), 16);
        ASSERT_TRUE(tx.try_send(FrameResult(Frame::data("x"))));
        tx.reset();
        auto b = CliResBody::channel(std::move(rx));
        auto d = io.run(drain(b));
        EXPECT_EQ(d.frames, std::vector<std::string>{"x"});
        ASSERT_TRUE(d.err);
        EXPECT_EQ(*d.err, qentutil::io::IoError(ErrorKind::Interrupted, std::string(texts::kCtxCancel)));
    }
    {
        // The receiver gone: sends fail.
        auto [tx, rx] = make_channel<ResItem>(io.ex(), 16);
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.receiver_gone());
        EXPECT_FALSE(io.run(tx.send(FrameResult(Frame::data("x")))));
    }
}

class FakeIncoming : public IncomingBody {
public:
    asio::awaitable<FrameResult> next_frame() override {
        if (n_++ == 0) co_return Frame::data("a");
        co_return qentutil::io::IoError::other("stream reset");
    }
    int n_ = 0;
};

TEST(ResBody, IncomingErrorsCarryThePrefix) {
    testsupport::IoThreads io(1);
    auto b = CliResBody::incoming(std::make_unique<FakeIncoming>());
    auto d = io.run(drain(b));
    EXPECT_EQ(d.frames, std::vector<std::string>{"a"});
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err->msg, "incoming frame err:stream reset");
    EXPECT_EQ(d.err->kind, ErrorKind::Other);
}

TEST(Headers, TokensAndContentLength) {
    http::fields f;
    f.insert("connection", "keep-alive, Close");
    EXPECT_TRUE(has_header_token(f, "connection", "close"));
    EXPECT_FALSE(has_header_token(f, "connection", "upgrade"));
    EXPECT_FALSE(has_header_token(f, "upgrade", "x"));
    http::fields g;
    g.insert("connection", "cl\x01ose");
    g.insert("connection", " UPGRADE ");
    EXPECT_TRUE(has_header_token(g, "connection", "upgrade"));
    EXPECT_FALSE(has_header_token(g, "connection", "close"));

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
        for (const auto& v : c.values) h.insert(http::field::content_length, v);
        EXPECT_EQ(valid_content_length(h), c.len) << (c.values.empty() ? "<none>" : c.values[0]);
    }
}

}  // namespace
