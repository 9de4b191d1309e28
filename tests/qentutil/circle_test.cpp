/*
 * Checks a byte ring of fixed size in which equal read and write positions mean empty, so a ring
 * of size n holds at most n - 1 bytes. Data moves byte by byte, by whole reads and writes, or by
 * borrowing a region and then committing a count. Borrowed regions and reads are contiguous: they
 * stop at the storage end, and the next call goes on from position 0. ring_at sets up the
 * positions, and the tables then probe the edges next to unread data and the storage end.
 */
#include "qentutil/src/bytes/circle.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using qentutil::Context;
using qentutil::bytes::circle::CircleBuf;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
namespace texts = qentutil::bytes::circle::texts;

namespace {

IoError e(ErrorKind k, std::string_view m) { return IoError{k, std::string(m)}; }

// A ring whose read and write positions are `start` and `end`.
CircleBuf ring_at(std::size_t size, std::size_t start, std::size_t end) {
    CircleBuf r(Context::background(std::nullopt), size);
    // Putting and then popping `start` bytes moves both positions there. `start` must be below
    // `size`, since the ring cannot hold more than size - 1 bytes.
    for (std::size_t i = 0; i < start; ++i) EXPECT_TRUE(r.put_byte(0).ok());
    for (std::size_t i = 0; i < start; ++i) EXPECT_TRUE(r.pop_byte().ok());
    // An end below start means the data wraps: size 8, start 6, end 3 gives 8 - 6 + 3 = 5 bytes,
    // valued 1 to 5 from the oldest on. Equal positions give an empty ring.
    std::size_t n = end >= start ? end - start : size - start + end;
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(r.put_byte(std::uint8_t(i + 1)).ok());
    return r;
}

}  // namespace

TEST(CircleBuf, BytewiseKeepsOnePositionFree) {
    CircleBuf r(Context::background(std::nullopt), 4);
    for (std::uint8_t b : {1, 2, 3}) ASSERT_TRUE(r.put_byte(b).ok());
    auto full = r.put_byte(4);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), e(ErrorKind::OutOfMemory, texts::no_buf));
    // The refused byte changed nothing: the three accepted ones come out in order.
    for (std::uint8_t b : {1, 2, 3}) EXPECT_EQ(r.pop_byte().value(), b);
    auto empty = r.pop_byte();
    ASSERT_FALSE(empty.ok());
    // Full and empty share one text, so only the error kind tells them apart.
    EXPECT_EQ(empty.error(), e(ErrorKind::InvalidData, texts::no_buf));
}

TEST(CircleBuf, GetByteIndexesFilledRegionEvenWhenClosed) {
    CircleBuf r = ring_at(4, 3, 2);  // wraps: bytes 1,2,3 at positions 3,0,1
    EXPECT_EQ(r.get_byte(0).value(), 1);
    EXPECT_EQ(r.get_byte(2).value(), 3);
    EXPECT_EQ(r.get_byte(3).error(), e(ErrorKind::Other, texts::out_of_data));
    r.close();
    // Closing keeps the stored bytes, and get_byte and len still answer, unlike the operations in
    // the next test.
    EXPECT_EQ(r.get_byte(1).value(), 2);
    EXPECT_EQ(r.len(), 3u);
}

TEST(CircleBuf, EndedContextFailsEveryDataOperation) {
    Context parent = Context::background(std::nullopt);
    CircleBuf by_close(parent, 8);
    by_close.close();
    CircleBuf by_parent(parent, 8);
    // Closing one ring must not end the context it was built from, or this second ring would be
    // closed already.
    ASSERT_FALSE(by_parent.closed());
    parent.stop();

    std::vector<std::uint8_t> buf(4, 1);
    for (CircleBuf* r : {&by_close, &by_parent}) {
        EXPECT_TRUE(r->closed());
        const IoError end = e(ErrorKind::Other, texts::ctx_end);
        EXPECT_EQ(r->put_byte(1).error(), end);
        // The ring is empty, so a live one would answer InvalidData here. The ended context is
        // tested before the contents.
        EXPECT_EQ(r->pop_byte().error(), end);
        EXPECT_EQ(r->borrow_write_buf(1).error(), end);
        EXPECT_EQ(r->borrow_write_ok(1).error(), end);
        EXPECT_EQ(r->borrow_read_buf(1).error(), end);
        EXPECT_EQ(r->borrow_read_ok(1).error(), end);
        EXPECT_EQ(r->write(buf).error(), end);
        EXPECT_EQ(r->read(buf).error(), end);
    }
}

TEST(CircleBuf, BorrowWriteBufTable) {
    struct Case {
        std::size_t size, start, end, n;
        std::size_t want_len;  // region length when it succeeds
        std::string_view want_err;
    };
    // A region must stop short of the read position. With end 1 and start 5, 3 bytes reach 4 and
    // pass, while 4 would reach 5. With start 0 and end 2, 5 bytes reach 7, but 6 would wrap onto
    // 0. A request that runs past the storage end is shortened: from 5 in a ring of 8, 10 becomes
    // 3.
    const Case cases[] = {
        {8, 0, 2, 6, 0, texts::no_buf3},  // would reach the read position at 0
        {8, 0, 2, 5, 5, {}},
        {8, 5, 5, 10, 3, {}},             // cut at the end of storage
        {8, 5, 1, 3, 3, {}},              // free space between end and start
        {8, 5, 1, 4, 0, texts::no_buf2},  // would touch the read position
        {0, 0, 0, 1, 0, texts::no_buf1},
    };
    for (const auto& c : cases) {
        CircleBuf r = c.size ? ring_at(c.size, c.start, c.end)
                             : CircleBuf(Context::background(std::nullopt), 0);
        auto got = r.borrow_write_buf(c.n);
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.start << "/" << c.end << " n=" << c.n);
        // An empty want_err marks a case that must succeed.
        if (c.want_err.empty()) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got->size(), c.want_len);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), e(ErrorKind::InvalidData, c.want_err));
        }
    }
}

TEST(CircleBuf, CommitAtStorageEndWrapsToZero) {
    CircleBuf r = ring_at(8, 5, 5);
    auto region = r.borrow_write_buf(10);
    ASSERT_TRUE(region.ok());
    std::copy_n("xyz", 3, region->begin());
    ASSERT_TRUE(r.borrow_write_ok(3).ok());
    EXPECT_EQ(r.len(), 3u);
    // end is 0 now: the next region starts at the storage start.
    auto next = r.borrow_write_buf(2);
    ASSERT_TRUE(next.ok());
    // Borrowing moves nothing: without a commit in between, a second call starts at the same
    // address.
    EXPECT_EQ(next->data(), r.borrow_write_buf(1)->data());
    std::uint8_t out[8];
    EXPECT_EQ(r.read(out).value(), 3u);
    EXPECT_EQ(std::string(out, out + 3), "xyz");
}

// A commit can never make the write position catch up with unread data: the
// ring would then look empty and its bytes would be lost.
TEST(CircleBuf, CommitNeverOverrunsUnreadData) {
    struct Case {
        std::size_t start, end, n;
        bool ok;
    };
    // A commit of 5 from 3 ends at 8, which wraps to 0, and that is not the read position 3, so it
    // is allowed. A commit of 8 from 0 also wraps to 0, but there it meets the read position.
    const Case cases[] = {
        {0, 0, 8, false},  // empty ring, whole storage
        {0, 0, 7, true},
        {5, 0, 5, false},  // would land on the read position
        {5, 0, 4, true},
        {3, 3, 5, true},   // up to the storage end
        {2, 6, 3, false},  // crosses the storage end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "/" << c.end << " n=" << c.n);
        CircleBuf r = ring_at(8, c.start, c.end);
        std::size_t before = r.len();
        auto res = r.borrow_write_ok(c.n);
        EXPECT_EQ(res.ok(), c.ok);
        // A refused commit must leave the length as it was.
        EXPECT_EQ(r.len(), c.ok ? before + c.n : before);
        EXPECT_LT(r.len(), r.size());
        if (!res.ok()) {
            EXPECT_EQ(res.error().kind, ErrorKind::Other);
        }
    }
    // The two refusals have separate texts: out_of_data for reaching the read position, out_of_buf
    // for crossing the storage end.
    EXPECT_EQ(ring_at(8, 5, 0).borrow_write_ok(5).error(), e(ErrorKind::Other, texts::out_of_data));
    EXPECT_EQ(ring_at(8, 2, 6).borrow_write_ok(3).error(), e(ErrorKind::Other, texts::out_of_buf));
}

TEST(CircleBuf, ReadOkChecks) {
    CircleBuf r = ring_at(8, 6, 3);  // 5 bytes: 2 before the storage end, 3 after
    EXPECT_EQ(r.borrow_read_ok(6).error(), e(ErrorKind::Other, texts::out_of_data));
    // 3 bytes are available in total but only 2 before the storage end, so a single step may not
    // take them.
    EXPECT_EQ(r.borrow_read_ok(3).error(), e(ErrorKind::Other, texts::out_of_buf));
    EXPECT_TRUE(r.borrow_read_ok(0).ok());
    EXPECT_TRUE(r.borrow_read_ok(2).ok());
    // The two bytes before the storage end are consumed, so the oldest one left is 3, at position
    // 0.
    EXPECT_EQ(r.get_byte(0).value(), 3);
    CircleBuf empty = ring_at(8, 3, 3);
    EXPECT_EQ(empty.borrow_read_ok(1).error(), e(ErrorKind::Other, texts::out_of_data));
}

TEST(CircleBuf, ReadReturnsOnlyContiguousPart) {
    CircleBuf r = ring_at(8, 6, 3);  // bytes 1..5, 1 and 2 before the storage end
    std::uint8_t out[16] = {};
    EXPECT_EQ(r.read(out).value(), 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(r.read(out).value(), 3u);
    EXPECT_EQ(out[0], 3);
    // An empty ring makes read fail; it does not report a count of 0.
    EXPECT_EQ(r.read(out).error(), e(ErrorKind::InvalidData, texts::no_buf));
}

// Streams data through a small ring in uneven pieces; every byte comes out
// once and in order.
TEST(CircleBuf, StreamingKeepsOrder) {
    CircleBuf r(Context::background(std::nullopt), 7);
    std::vector<std::uint8_t> in(1000), out;
    // 31 is odd, so the values repeat only after 256 bytes. A lost or doubled piece of this small
    // ring would show up in the comparison.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::uint8_t(i * 31 + 7);
    std::size_t w = 0, step = 0;
    while (out.size() < in.size()) {
        ++step;
        // Turns a stream that makes no progress into a failure, where the loop would otherwise run
        // forever.
        ASSERT_LT(step, 100000u);
        // Writes offer 1 to 5 bytes and reads ask for 1 to 3, so the ring of 6 usable bytes keeps
        // filling up. Once the input is used up wn is 0 and only reads go on.
        std::size_t wn = std::min<std::size_t>(1 + step % 5, in.size() - w);
        if (wn) {
            auto n = r.write(std::span(in).subspan(w, wn));
            // Advances by the count that write reports, so a piece taken in part continues from
            // there in the next round. A refusal just means trying again after the read.
            if (n) w += *n;
            else EXPECT_EQ(n.error().kind, ErrorKind::InvalidData);
        }
        std::uint8_t buf[3];
        auto n = r.read(std::span(buf, 1 + step % 3));
        if (n) out.insert(out.end(), buf, buf + *n);
        ASSERT_LT(r.len(), r.size());
    }
    EXPECT_EQ(out, in);
}
