/*
 * Exercises the cancellation tree behind CancellationToken, both through the tokens and through
 * tn::snapshot, which exposes a node's parent, children, position, handle count and array
 * capacity. The single-threaded tests pin down how the tree changes shape when a node is cancelled
 * or loses its last handle, and others park coroutines on tokens and end those waits by cancel,
 * abort or shutdown. The concurrent tests hold their threads behind a shared flag so that
 * building, dropping and cancelling overlap. They check state only after joining, and what they
 * expect holds for any interleaving.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkocncel.hpp"
#include "qentutil/src/asyncs/tree_node.hpp"

namespace asio = boost::asio;
using qentutil::asyncs::runtime::Runtime;
using qentutil::asyncs::runtime::RuntimeOptions;
using qentutil::asyncs::tkocncel::CancellationToken;
namespace tn = qentutil::asyncs::tree_node;

namespace {

// True for a node with neither parent nor children. A fresh or orphaned root passes as well as a
// cancelled node, so callers test is_cancelled() separately.
bool detached(const CancellationToken& t) {
    auto s = tn::snapshot(t.node());
    return s.parent == nullptr && s.num_children == 0;
}

// The token is taken by value so that the coroutine frame owns a handle. It keeps the node in use
// while the wait is parked, and it counts in num_handles until the frame is destroyed.
asio::awaitable<void> wait_token(CancellationToken t) { co_await t.cancelled().wait(); }

}  // namespace

TEST(CancelTree, CancelRootReachesThreeLevelsAndWakesAllWaiters) {
    Runtime rt(RuntimeOptions{2});
    CancellationToken root;
    // Holds a copy of every token in the tree, so no node loses its last handle during the test: 1
    // root + 3 + 9 + 18 = 31 nodes.
    std::vector<CancellationToken> all{root};
    for (int i = 0; i < 3; ++i) {
        auto a = root.child_token();
        all.push_back(a);
        for (int j = 0; j < 3; ++j) {
            auto b = a.child_token();
            all.push_back(b);
            for (int k = 0; k < 2; ++k) all.push_back(b.child_token());
        }
    }
    CancellationToken outsider;  // an unrelated root stays untouched
    auto outsider_child = outsider.child_token();

    std::vector<qentutil::asyncs::runtime::JoinHandle<void>> waits;
    // One waiter per node, so the joins below show that waiters on every level are woken and not
    // just those parked on the root.
    for (auto& t : all) waits.push_back(rt.spawn(wait_token(t)));
    // Give the waiters time to park, then cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    root.cancel();
    for (auto& w : waits) w.join();

    for (auto& t : all) {
        EXPECT_TRUE(t.is_cancelled());
        EXPECT_TRUE(detached(t));
    }
    EXPECT_FALSE(outsider.is_cancelled());
    EXPECT_FALSE(outsider_child.is_cancelled());
    // The child is still linked, so cancelling the other root neither ended this tree nor took it
    // apart.
    EXPECT_EQ(tn::snapshot(outsider.node()).num_children, 1u);
}

TEST(CancelTree, CancellingMiddleNodeSparesParentAndSiblings) {
    CancellationToken root;
    // Kept in an optional so that the node's only handle can be dropped in mid-test. The reference
    // `a` points into it and must not be used after the reset.
    std::optional<CancellationToken> a_holder = root.child_token();
    auto& a = *a_holder;
    auto b = root.child_token();
    auto a1 = a.child_token();
    auto a11 = a1.child_token();
    auto b1 = b.child_token();
    a.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(a1.is_cancelled());
    EXPECT_TRUE(a11.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
    EXPECT_FALSE(b1.is_cancelled());
    // A cancelled node has no children; it leaves its parent with its last handle.
    EXPECT_EQ(tn::snapshot(a.node()).num_children, 0u);
    // A descendant is unlinked by the cancel even though its handle lives on, while the cancelled
    // node itself still occupies its place under the root, hence two children below.
    EXPECT_TRUE(detached(a1));
    EXPECT_EQ(tn::snapshot(root.node()).num_children, 2u);
    // Drops the last handle of the cancelled node, which is what finally takes it out of the
    // root's array.
    a_holder.reset();
    auto rs = tn::snapshot(root.node());
    ASSERT_EQ(rs.num_children, 1u);
    EXPECT_EQ(rs.children[0], b.node());
    // b was at index 1 and filled the gap at 0. Its stored index has to follow, or a later removal
    // would use the wrong slot.
    EXPECT_EQ(tn::snapshot(b.node()).parent_idx, 0u);
}

TEST(CancelTree, ChildOfCancelledNodeStartsCancelledAndDetached) {
    CancellationToken root;
    root.cancel();
    // A node made under a cancelled parent takes over the cancelled state but is never linked, so
    // the root's child count stays at 0.
    auto c = root.child_token();
    EXPECT_TRUE(c.is_cancelled());
    EXPECT_TRUE(detached(c));
    EXPECT_EQ(tn::snapshot(root.node()).num_children, 0u);
}

TEST(CancelTree, DroppingMiddleNodeReattachesChildren) {
    CancellationToken root;
    auto first = root.child_token();
    std::optional<CancellationToken> mid = root.child_token();
    auto last = root.child_token();
    auto m1 = mid->child_token();
    auto m2 = mid->child_token();
    // Taken before the reset so that the node can still be inspected afterwards. Holding the node
    // this way is not a handle: num_handles is expected to be 0 below.
    auto mid_node = mid->node();
    mid.reset();

    auto rs = tn::snapshot(root.node());
    // first and last stay, and m1 and m2 move up from the dropped node: 2 + 2 = 4.
    ASSERT_EQ(rs.num_children, 4u);
    // The order of the children is left open. What must hold is that each one's parent_idx equals
    // its position in the array.
    for (std::size_t i = 0; i < rs.children.size(); ++i) {
        auto cs = tn::snapshot(rs.children[i]);
        EXPECT_EQ(cs.parent, root.node());
        EXPECT_EQ(cs.parent_idx, i);
        EXPECT_NE(rs.children[i], mid_node);
    }
    auto ms = tn::snapshot(mid_node);
    EXPECT_EQ(ms.parent, nullptr);
    EXPECT_EQ(ms.num_children, 0u);
    EXPECT_EQ(ms.num_handles, 0u);

    // Shows that the adopted children are truly linked: the cancel has to reach m1 and m2 without
    // the node that used to lie between.
    root.cancel();
    for (auto* t : {&first, &last, &m1, &m2}) EXPECT_TRUE(t->is_cancelled());
}

TEST(CancelTree, SwapRemoveMovesLastChildIntoTheGap) {
    CancellationToken root;
    std::optional<CancellationToken> c0 = root.child_token();
    auto c1 = root.child_token();
    auto c2 = root.child_token();
    // Removing slot 0 from [c0, c1, c2] moves the last child there and gives [c2, c1]. c1 keeps
    // index 1.
    c0.reset();
    auto rs = tn::snapshot(root.node());
    ASSERT_EQ(rs.num_children, 2u);
    EXPECT_EQ(rs.children[0], c2.node());
    EXPECT_EQ(rs.children[1], c1.node());
    EXPECT_EQ(tn::snapshot(c2.node()).parent_idx, 0u);
    EXPECT_EQ(tn::snapshot(c1.node()).parent_idx, 1u);
}

TEST(CancelTree, DroppingRootLeavesChildrenAsLiveRoots) {
    // in_place builds a token at once; a plain optional would start out empty.
    std::optional<CancellationToken> root{std::in_place};
    auto a = root->child_token();
    auto b = root->child_token();
    // Dropping is not cancelling: the children lose their parent but stay live, each as the root
    // of its own tree.
    root.reset();
    EXPECT_TRUE(detached(a));
    EXPECT_TRUE(detached(b));
    EXPECT_FALSE(a.is_cancelled());
    // The orphan still works as a parent, and its cancel no longer has any link to b.
    auto a1 = a.child_token();
    a.cancel();
    EXPECT_TRUE(a1.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
}

TEST(CancelTree, ChildrenArrayShrinksAsChildrenLeave) {
    CancellationToken root;
    std::vector<std::optional<CancellationToken>> kids;
    for (int i = 0; i < 64; ++i) kids.emplace_back(root.child_token());
    ASSERT_EQ(tn::snapshot(root.node()).children_capacity, 64u);
    // The array halves when only a quarter of it is in use: 64 is kept with 17 children left and
    // becomes 32 at 16, then 16 at 8, 8 at 4, 4 at 2 and 2 at 1. With no children left the
    // capacity is 0.
    struct Step {
        std::size_t left, cap;
    };
    // Capacity after the child that leaves `left` children behind.
    const Step expect[] = {{17, 64}, {16, 32}, {9, 32}, {8, 16}, {4, 8}, {2, 4}, {1, 2}, {0, 0}};
    std::size_t k = 0;
    // There is no loop condition because `left` is unsigned and `left >= 0` would always hold. The
    // break at 0 ends the loop before the decrement can wrap.
    for (std::size_t left = 63;; --left) {
        kids[left].reset();
        auto s = tn::snapshot(root.node());
        ASSERT_EQ(s.num_children, left);
        if (k < std::size(expect) && expect[k].left == left) {
            EXPECT_EQ(s.children_capacity, expect[k].cap) << "left " << left;
            ++k;
        }
        if (left == 0) break;
    }
    // Confirms that each step of the table was reached and compared.
    EXPECT_EQ(k, std::size(expect));
}

TEST(CancelTree, CopiesCountHandlesAndTextForms) {
    CancellationToken t;
    EXPECT_EQ(tn::snapshot(t.node()).num_handles, 1u);
    {
        CancellationToken c = t;
        CancellationToken d;
        // d began as a root of its own. The assignment gives up that node and adds a third handle
        // to t's.
        d = c;
        EXPECT_EQ(tn::snapshot(t.node()).num_handles, 3u);
        // A move hands the handle over, so the count stays at 3. The end of the block then drops c
        // and moved, leaving 1.
        CancellationToken moved = std::move(d);
        EXPECT_EQ(tn::snapshot(t.node()).num_handles, 3u);
    }
    EXPECT_EQ(tn::snapshot(t.node()).num_handles, 1u);
    std::ostringstream os;
    os << t;
    EXPECT_EQ(os.str(), "CancellationToken { is_cancelled: false }");
    t.cancel();
    EXPECT_EQ(t.debug_string(), "CancellationToken { is_cancelled: true }");
    EXPECT_EQ(t.cancelled().debug_string(), "WaitForCancellationFuture");
    EXPECT_EQ(t.cancelled_owned().debug_string(), "WaitForCancellationFutureOwned");
}

TEST(CancelTree, FutureTakenBeforeCancelCompletesAtFirstWait) {
    asio::io_context io;
    CancellationToken t;
    // Nothing is parked when the cancel comes, so there is no waiter to wake. The later wait must
    // find the cancelled state by itself.
    auto fut = t.cancelled_owned();
    EXPECT_FALSE(fut.is_ready());
    t.cancel();
    t.cancel();  // harmless
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await fut.wait();
            done = true;
        },
        asio::detached);
    // The coroutine runs on this thread inside run(), so `done` needs no synchronisation.
    io.run();
    EXPECT_TRUE(done);
}

TEST(CancelTree, PendingWaitIsAbortedByAsioCancellation) {
    Runtime rt(RuntimeOptions{2});
    CancellationToken t;
    auto h = rt.spawn(wait_token(t));
    // Gives the coroutine time to park, so that the abort hits a pending wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.abort();
    EXPECT_THROW(h.join(), boost::system::system_error);
    // The aborted wait must take its entry out of the waiter list. Aborting ends the wait only;
    // the token stays live.
    EXPECT_EQ(t.node()->notify.waiter_count(), 0u);
    EXPECT_FALSE(t.is_cancelled());
}

TEST(CancelTree, RuntimeShutdownDestroysParkedWaiters) {
    // Declared outside the block so that the node can be inspected after the runtime is gone.
    CancellationToken t;
    {
        Runtime rt(RuntimeOptions{2});
        auto h = rt.spawn(wait_token(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(t.node()->notify.waiter_count(), 1u);
    }
    EXPECT_EQ(t.node()->notify.waiter_count(), 0u);
    // Destroying the parked coroutine frame also released the token copy inside it, leaving just
    // `t`.
    EXPECT_EQ(tn::snapshot(t.node()).num_handles, 1u);
}

// Many threads build, drop and cancel parts of one tree at once; afterwards every node
// made below a cancelled node is cancelled and nothing else is.
TEST(CancelTreeConcurrent, CancelWhileChildrenAreMadeAndDropped) {
    // Repeated because each round gives the threads another chance to interleave differently.
    for (int round = 0; round < 20; ++round) {
        CancellationToken root;
        CancellationToken doomed = root.child_token();
        CancellationToken spared = root.child_token();
        std::atomic<bool> go{false};
        // Thread i appends only to element i of each outer vector, so the appends need no lock.
        std::vector<std::vector<CancellationToken>> under_doomed(4), under_spared(4);
        std::vector<std::thread> ths;
        for (int i = 0; i < 4; ++i) {
            ths.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                for (int k = 0; k < 200; ++k) {
                    // Even k builds under the doomed node and odd k under the spared one. The copy
                    // also makes the handle counts change from several threads at once.
                    auto base = (k % 2 == 0) ? doomed : spared;
                    auto c = base.child_token();
                    auto g = c.child_token();
                    { auto tmp = g.child_token(); }  // made and dropped at once
                    auto& keep = (k % 2 == 0) ? under_doomed[i] : under_spared[i];
                    // When only g is kept, c loses its last handle at the end of the iteration and
                    // g has to be handed to c's parent, possibly while the cancel is running. This
                    // happens on both sides: k = 0 is doomed, k = 3 is spared.
                    if (k % 3 == 0) {
                        keep.push_back(g);  // drop the middle node, keep the grandchild
                    } else {
                        keep.push_back(c);
                        keep.push_back(g);
                    }
                }
            });
        }
        ths.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            // Lets the builders get going first. Wherever the cancel lands, the checks hold: nodes
            // already present are reached by it, and later ones start cancelled.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            doomed.cancel();
        });
        go = true;
        for (auto& t : ths) t.join();
        EXPECT_TRUE(doomed.is_cancelled());
        for (auto& v : under_doomed)
            for (auto& t : v) ASSERT_TRUE(t.is_cancelled());
        for (auto& v : under_spared)
            for (auto& t : v) ASSERT_FALSE(t.is_cancelled());
        EXPECT_FALSE(root.is_cancelled());
        EXPECT_FALSE(spared.is_cancelled());
        // Also proves that no spared node got lost while being moved up: each one must still be
        // reachable from `spared`.
        spared.cancel();
        for (auto& v : under_spared)
            for (auto& t : v) ASSERT_TRUE(t.is_cancelled());
    }
}

TEST(CancelTreeConcurrent, ManyThreadsCancelOverlappingSubtrees) {
    for (int round = 0; round < 20; ++round) {
        CancellationToken root;
        // Flat arrays of 8, 32 and 128 nodes. Child j of level1[i] is level2[i * 4 + j], and child
        // k of that is level3[(i * 4 + j) * 4 + k].
        std::vector<CancellationToken> level1, level2, level3;
        for (int i = 0; i < 8; ++i) level1.push_back(root.child_token());
        for (auto& a : level1)
            for (int j = 0; j < 4; ++j) level2.push_back(a.child_token());
        for (auto& b : level2)
            for (int j = 0; j < 4; ++j) level3.push_back(b.child_token());
        std::atomic<bool> go{false};
        std::vector<std::thread> ths;
        // Cancel the even level-1 nodes and some of their level-2 nodes at the same time.
        for (int i = 0; i < 8; i += 2) {
            ths.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                level1[i].cancel();
            });
            ths.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                // For i = 2 this cancels level2[9] and level3[40], both below level1[2], which the
                // other thread cancels as a whole. The final state is therefore the same in any
                // order.
                level2[i * 4 + 1].cancel();
                level3[(i * 4 + 2) * 4].cancel();
            });
        }
        go = true;
        for (auto& t : ths) t.join();
        for (int i = 0; i < 8; ++i) {
            bool dead = i % 2 == 0;
            ASSERT_EQ(level1[i].is_cancelled(), dead);
            for (int j = 0; j < 4; ++j) {
                ASSERT_EQ(level2[i * 4 + j].is_cancelled(), dead);
                for (int k = 0; k < 4; ++k)
                    ASSERT_EQ(level3[(i * 4 + j) * 4 + k].is_cancelled(), dead);
            }
        }
        EXPECT_FALSE(root.is_cancelled());
        // Cancelled level-1 nodes still have handles in the vector, so they remain children of the
        // root although their own children are gone.
        EXPECT_EQ(tn::snapshot(root.node()).num_children, 8u);
        for (int i = 0; i < 8; i += 2) {
            auto s = tn::snapshot(level1[i].node());
            EXPECT_EQ(s.num_children, 0u);
        }
    }
}
