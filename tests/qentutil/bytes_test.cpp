/*
 * Tests a byte buffer made of a list of chunks, two helpers that cut bytes off the front of a
 * Bytes value, and a counted owner that can pass through raw pointers. The buffer tests look at
 * both the joined content and the chunk layout, since sharing, copying and splitting show only in
 * the latter. The owner tests follow the strong count and a tally of live objects, so a lost or
 * doubled release shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qentutil/src/bytes.hpp"
#include "qentutil/src/bytes/bytes.hpp"
#include "qentutil/src/contianer.hpp"

using qentutil::bytes::Bytes;
using qentutil::bytes::bytes::ByteBoxBuf;
namespace et = qentutil::bytes::bytes::errtext;
using qentutil::io::ErrorKind;

namespace {

Bytes b(std::string_view s) { return Bytes::copy_from(s); }

// Shows the chunk boundaries, which to_bytes hides by joining everything.
std::vector<std::size_t> chunk_sizes(const ByteBoxBuf& buf) {
    std::vector<std::size_t> out;
    for (const auto& c : buf.chunks()) out.push_back(c.size());
    return out;
}

// Each string becomes a chunk of its own, so the argument list sets the layout under test.
ByteBoxBuf buf_of(std::initializer_list<std::string_view> chunks) {
    ByteBoxBuf buf;
    for (auto c : chunks) buf.push(b(c));
    return buf;
}

}  // namespace

TEST(ByteBoxBuf, EmptyChunksAreDroppedAndTotalTracksPushes) {
    ByteBoxBuf buf;
    buf.push(Bytes());
    buf.push_front(Bytes());
    EXPECT_EQ(buf.total(), 0u);
    EXPECT_EQ(buf.chunk_count(), 0u);
    buf.push(b("cde"));
    buf.push_front(b("ab"));
    EXPECT_EQ(buf.total(), 5u);
    EXPECT_EQ(buf.to_bytes().to_string(), "abcde");
}

// The count shortens the data only when it lies between 1 and the size. With 10 bytes, 4 keeps 4,
// while 0 and 12 both keep all 10.
TEST(ByteBoxBuf, PushsCutsOnlyForCountsWithinTheVector) {
    struct Case {
        std::size_t n;
        std::size_t expect;
    };
    for (auto c : {Case{4, 4}, Case{0, 10}, Case{12, 10}, Case{10, 10}}) {
        ByteBoxBuf buf;
        buf.pushs(std::vector<std::uint8_t>(10, 7), c.n);
        EXPECT_EQ(buf.total(), c.expect) << "n=" << c.n;
    }
    ByteBoxBuf buf;
    buf.pushs({}, 0);
    EXPECT_EQ(buf.chunk_count(), 0u);
}

TEST(ByteBoxBuf, PushAllSharesChunksAndLeavesOtherUnchanged) {
    auto other = buf_of({"ab", "cd"});
    ByteBoxBuf buf = buf_of({"x"});
    buf.push_all(other);
    EXPECT_EQ(buf.to_bytes().to_string(), "xabcd");
    EXPECT_EQ(other.total(), 4u);
    // Index 1 is the first appended chunk, as "x" holds index 0. Shared storage shows that the
    // append copied no bytes.
    EXPECT_TRUE(buf.chunks()[1].shares_storage_with(other.chunks()[0]));
    // Here source and target are the same list. The append must stop at the 5 bytes present at the
    // start, giving 10, and not follow the list as it grows.
    buf.push_all(buf);  // appending itself doubles it
    EXPECT_EQ(buf.to_bytes().to_string(), "xabcdxabcd");
}

TEST(ByteBoxBuf, PullAndPullAll) {
    auto buf = buf_of({"ab", "cde"});
    auto first = buf.pull();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->to_string(), "ab");
    EXPECT_EQ(buf.total(), 3u);
    // Moves the remaining chunks out and leaves the source empty but usable, so the next pull
    // reports nothing instead of failing.
    auto all = buf.pull_all();
    EXPECT_EQ(all.total(), 3u);
    EXPECT_EQ(buf.total(), 0u);
    EXPECT_FALSE(buf.pull());
    all.clear();
    EXPECT_EQ(all.total(), 0u);
    EXPECT_EQ(all.chunk_count(), 0u);
}

TEST(ByteBoxBuf, GetByteAcrossChunks) {
    auto buf = buf_of({"abc", "de"});
    EXPECT_EQ(*buf.get_byte(0), 'a');
    // Index 3 skips the 3 bytes of "abc" and lands on offset 0 of "de". Index 5 equals the total
    // and is the first one out of range.
    EXPECT_EQ(*buf.get_byte(3), 'd');
    EXPECT_EQ(*buf.get_byte(4), 'e');
    auto r = buf.get_byte(5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().msg, et::kIdxMoreCount);
}

TEST(ByteBoxBuf, GetsRangesAndErrors) {
    auto buf = buf_of({"abc", "de", "fgh"});
    struct Case {
        std::size_t pos, n;
        const char* expect;  // bytes, or the error text
        bool ok;
    };
    // Position 2 with length 3 takes "c" from the first chunk and "de" from the second. Position 6
    // with length 3 would end at 9, past the 8 bytes held, and fails as a whole instead of
    // returning a shorter range.
    const Case cases[] = {
        {0, 8, "abcdefgh", true},  {2, 3, "cde", true},        {3, 2, "de", true},
        {7, 1, "h", true},         {0, 0, et::kLenErr, false}, {8, 1, et::kPosOutLimit, false},
        {6, 3, et::kPosOutLimit, false},
    };
    for (const auto& c : cases) {
        auto r = buf.gets(c.pos, c.n);
        if (c.ok) {
            ASSERT_TRUE(r) << c.pos << "," << c.n;
            EXPECT_EQ(std::string(r->begin(), r->end()), c.expect);
        } else {
            ASSERT_FALSE(r) << c.pos << "," << c.n;
            EXPECT_EQ(r.error().msg, c.expect);
        }
    }
    ByteBoxBuf empty;
    // A zero length is an error even on an empty buffer, and it is reported as a length error, not
    // a position error.
    EXPECT_EQ(empty.gets(0, 0).error().msg, et::kLenErr);
    EXPECT_EQ(buf.total(), 8u);
}

// One chunk can be handed out as another handle to the same storage. Several chunks need one
// contiguous block, so they are copied.
TEST(ByteBoxBuf, ToBytesSharesASingleChunkAndCopiesSeveral) {
    ByteBoxBuf one = buf_of({"abcd"});
    EXPECT_TRUE(one.to_bytes().shares_storage_with(one.chunks()[0]));
    ByteBoxBuf two = buf_of({"ab", "cd"});
    Bytes all = two.to_bytes();
    EXPECT_EQ(all.to_string(), "abcd");
    EXPECT_FALSE(all.shares_storage_with(two.chunks()[0]));
    EXPECT_TRUE(ByteBoxBuf().to_bytes().empty());
}

TEST(ByteBoxBuf, CutFrontSplitsOnlyTheStraddlingChunk) {
    auto buf = buf_of({"abc", "defg"});
    // "abc" moves over whole and uses up 3 of the 5 bytes. The other 2 come from "defg", which is
    // split into "de" and "fg".
    auto head = buf.cut_front(5);
    ASSERT_TRUE(head);
    EXPECT_EQ(chunk_sizes(*head), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(head->to_bytes().to_string(), "abcde");
    EXPECT_EQ(chunk_sizes(buf), (std::vector<std::size_t>{2}));
    EXPECT_EQ(buf.total(), 2u);
    EXPECT_EQ(buf.to_bytes().to_string(), "fg");
}

TEST(ByteBoxBuf, CutFrontBounds) {
    auto buf = buf_of({"abc", "defg"});
    // Asking for 8 of 7 bytes fails before anything is moved, so total and chunk count stay as
    // they were.
    auto over = buf.cut_front(8);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().msg, et::kCutFrontPosOutLimit);
    EXPECT_EQ(buf.total(), 7u);
    EXPECT_EQ(buf.chunk_count(), 2u);
    EXPECT_EQ(buf.cut_front(0)->total(), 0u);
    auto all = buf.cut_front(7);
    EXPECT_EQ(all->total(), 7u);
    EXPECT_EQ(buf.total(), 0u);
    EXPECT_EQ(buf.chunk_count(), 0u);
}

TEST(ByteBoxBuf, ReadTakesFromTheFrontChunkOnly) {
    auto buf = buf_of({"abcd", "efgh"});
    std::vector<std::uint8_t> space(10);
    // Returns 4 although there is room for 10: a read does not go on into the next chunk, so a
    // caller that wants more must loop.
    EXPECT_EQ(buf.read(space), 4u);
    EXPECT_EQ(std::string(space.begin(), space.begin() + 4), "abcd");
    EXPECT_EQ(buf.chunks().front().to_string(), "efgh");

    ByteBoxBuf big;
    big.push(b("0123456789abcdef"));
    // The chunk is larger than the space, so 10 of its 16 bytes are taken and the remaining 6 stay
    // at the front.
    EXPECT_EQ(big.read(space), 10u);
    EXPECT_EQ(big.chunks().front().size(), 6u);
    EXPECT_EQ(big.total(), 6u);
    EXPECT_EQ(ByteBoxBuf().read(space), 0u);
}

TEST(ByteBoxBuf, WriteCopiesOneChunk) {
    ByteBoxBuf buf;
    std::vector<std::uint8_t> data{1, 2, 3};
    EXPECT_EQ(buf.write(data), 3u);
    EXPECT_EQ(buf.write({}), 0u);
    // Changing the source after the write shows that the buffer kept its own copy.
    data[0] = 9;
    EXPECT_EQ(buf.chunk_count(), 1u);
    EXPECT_EQ(*buf.get_byte(0), 1);
}

// The two helpers differ when asked for too much. With 5 of 3 bytes, cuts fails and leaves the
// input alone, while split_tos takes what there is and empties it.
TEST(BytesCut, CutsAndSplitTos) {
    Bytes s = b("abc");
    auto r = qentutil::bytes::cuts(s, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(r.error().msg, "");
    EXPECT_EQ(s.to_string(), "abc");
    auto two = qentutil::bytes::cuts(s, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->to_string(), "ab");
    EXPECT_EQ(s.to_string(), "c");

    Bytes t = b("abc");
    Bytes all = qentutil::bytes::split_tos(t, 5);
    EXPECT_EQ(all.to_string(), "abc");
    EXPECT_TRUE(t.empty());
}

namespace {
// Only this constructor raises the tally, but each destructor lowers it, so a stray copy would
// push the count below zero.
struct Tracked {
    static inline std::atomic<int> alive{0};
    int v;
    explicit Tracked(int x) : v(x) { ++alive; }
    ~Tracked() { --alive; }
};
// Its alignment is larger than plain allocation usually gives, so the owner has to request it
// explicitly.
struct alignas(64) Wide {
    char c[64];
};
}  // namespace

TEST(ArcMut, CountsRawFormsAndDestruction) {
    using qentutil::contianer::ArcMut;
    {
        auto a = ArcMut<Tracked>::make(5);
        EXPECT_EQ(a.strong_count(), 1u);
        // raw only lends the pointer: the count stays at 1, and a must stay alive while the
        // pointer is used.
        Tracked* raw = a.raw();
        EXPECT_EQ(a.strong_count(), 1u);
        // from_raws adds an owner of its own, taking the count from 1 to 2, and leaves the
        // existing owner valid.
        auto extra = ArcMut<Tracked>::from_raws(raw);
        ASSERT_TRUE(extra);
        EXPECT_EQ(a.strong_count(), 2u);
        (*extra)->v = 9;  // shared, changeable in place
        EXPECT_EQ(a->v, 9);
        // into_raw gives up the handle without lowering the count, and from_raw takes that share
        // over without raising it. The count stays at 2, so each into_raw must be matched by
        // exactly one from_raw.
        Tracked* carried = std::move(*extra).into_raw();
        auto back = ArcMut<Tracked>::from_raw(carried);
        ASSERT_TRUE(back);
        EXPECT_EQ(a.strong_count(), 2u);
        EXPECT_TRUE(back->ptr_eq(a));
    }
    EXPECT_EQ(Tracked::alive.load(), 0);

    EXPECT_EQ(ArcMut<Tracked>::from_raw(nullptr).error().msg, "ptr is null");
    EXPECT_EQ(ArcMut<Tracked>::from_raws(nullptr).error().msg, "ptr is null");

    auto w = ArcMut<Wide>::make();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.raw()) % 64, 0u);
}

// Each of the 40000 rounds takes two owners and drops both, so a non-atomic count would very
// likely drift from 1 or destroy the object early.
TEST(ArcMut, OwnersTakenAndDroppedOnManyThreads) {
    using qentutil::contianer::ArcMut;
    {
        auto a = ArcMut<Tracked>::make(1);
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; ++i) {
            // The threads hold only the raw pointer. It stays valid because a keeps its share
            // until all of them have been joined.
            ts.emplace_back([raw = a.raw()] {
                for (int k = 0; k < 10000; ++k) {
                    auto o = ArcMut<Tracked>::from_raws(raw);
                    auto c = o->clone();
                }
            });
        }
        for (auto& t : ts) t.join();
        EXPECT_EQ(a.strong_count(), 1u);
    }
    EXPECT_EQ(Tracked::alive.load(), 0);
}
