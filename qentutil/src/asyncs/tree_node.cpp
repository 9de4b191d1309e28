/*
 * Keeps cancellation nodes in trees linked both ways by shared pointers, each linked child also
 * storing its index in the parent's vector. These links form ownership cycles, which are broken
 * when a node is cancelled or its last handle is dropped. On linked nodes the cancelled flag is
 * set under the node's lock but may be read without it, so code that changes links must test it
 * again once it holds the lock.
 */
#include "qentutil/src/asyncs/tree_node.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qentutil::asyncs::tree_node {

namespace {

// Marks a locked node cancelled and empties its children; the caller unlocks and then
// wakes its waiters.
void mark_cancelled_locked(TreeNode& n) {
    n.is_cancelled.store(true, std::memory_order_release);
    // Swapping with a temporary also frees the vector's capacity, which clear() would keep.
    std::vector<NodePtr>().swap(n.children);
}

// The new block has room for twice the size, so a few additions do not reallocate. Size 2 with
// capacity 8 shrinks to about 4; size 3 with capacity 8 stays.
void shrink_if_sparse(std::vector<NodePtr>& v) {
    if (v.capacity() >= 4 * v.size()) {
        if (v.empty()) {
            std::vector<NodePtr>().swap(v);
        } else {
            std::vector<NodePtr> s;
            s.reserve(2 * v.size());
            for (auto& c : v) s.push_back(std::move(c));
            v.swap(s);
        }
    }
}

}  // namespace

NodePtr new_root() { return std::make_shared<TreeNode>(); }

NodePtr child_node(const NodePtr& parent) {
    auto child = std::make_shared<TreeNode>();
    if (parent->is_cancelled.load(std::memory_order_acquire)) {
        child->is_cancelled.store(true, std::memory_order_release);
        return child;
    }
    std::lock_guard lk(parent->lock);
    // A cancel may have finished between the first test and taking the lock. Linking the child
    // then would leave it in a list that no cancel visits again.
    if (parent->is_cancelled.load(std::memory_order_relaxed)) {
        child->is_cancelled.store(true, std::memory_order_release);
        return child;
    }
    // Nobody else can see the child yet; its fields are set before it is published.
    child->parent = parent;
    child->parent_idx = parent->children.size();
    parent->children.push_back(child);
    return child;
}

// Walks the subtree in a loop instead of recursing, holding at most three locks, always downwards.
// If A has child B, and B has C and D, where D has child E: D is lifted into A's list, C and B are
// cancelled, then D is taken with its leaf E, and A comes last.
void cancel(const NodePtr& node) {
    if (node->is_cancelled.load(std::memory_order_acquire)) return;
    std::unique_lock lk(node->lock);
    if (node->is_cancelled.load(std::memory_order_relaxed)) return;
    while (!node->children.empty()) {
        NodePtr child = std::move(node->children.back());
        node->children.pop_back();
        std::unique_lock clk(child->lock);
        child->parent.reset();
        child->parent_idx = 0;
        // A cancelled node has already emptied its own list, so nothing below it is left to visit.
        if (child->is_cancelled.load(std::memory_order_relaxed)) continue;
        while (!child->children.empty()) {
            NodePtr gc = std::move(child->children.back());
            child->children.pop_back();
            std::unique_lock glk(gc->lock);
            gc->parent.reset();
            gc->parent_idx = 0;
            if (gc->is_cancelled.load(std::memory_order_relaxed)) continue;
            if (gc->children.empty()) {
                mark_cancelled_locked(*gc);
                glk.unlock();
                gc->notify.notify_waiters();
            } else {
                // Flatten: the grandchild is taken later like any other child.
                gc->parent = node;
                gc->parent_idx = node->children.size();
                glk.unlock();
                node->children.push_back(std::move(gc));
            }
        }
        mark_cancelled_locked(*child);
        clk.unlock();
        child->notify.notify_waiters();
    }
    // Marked last, so for a moment a descendant can read as cancelled while this node does not.
    // The lock held since the start keeps new children out until the flag is set.
    mark_cancelled_locked(*node);
    lk.unlock();
    node->notify.notify_waiters();
}

bool is_cancelled(const NodePtr& node) {
    return node->is_cancelled.load(std::memory_order_acquire);
}

void increase_handle_refcount(const NodePtr& node) {
    std::lock_guard lk(node->lock);
    // A node at zero handles is leaving the tree or has left it, so it must not be revived.
    if (node->num_handles == 0) {
        std::fprintf(stderr, "%s\n", kHandleCountAssert);
        std::abort();
    }
    node->num_handles += 1;
}

void decrease_handle_refcount(const NodePtr& node) {
    {
        std::lock_guard lk(node->lock);
        node->num_handles -= 1;
        // Only the call that reaches zero goes on. The count cannot rise again after the lock is
        // released, because increase_handle_refcount aborts on zero.
        if (node->num_handles != 0) return;
    }

    // Lock the node together with its current parent (parent first when we must wait).
    std::unique_lock nlk(node->lock);
    NodePtr parent;
    std::unique_lock<std::mutex> plk;
    for (;;) {
        if (!node->parent) break;
        NodePtr p = node->parent;
        // The node is already locked here, so blocking on the parent could deadlock with cancel,
        // which holds a parent while waiting for its child. On failure the node is released and
        // both are locked parent first.
        std::unique_lock<std::mutex> try_plk(p->lock, std::try_to_lock);
        if (!try_plk.owns_lock()) {
            nlk.unlock();
            try_plk.lock();
            nlk.lock();
        }
        // While the node was unlocked, a cancel or the parent's own removal may have given it
        // another parent or none; then the loop starts over.
        if (node->parent == p) {
            parent = std::move(p);
            plk = std::move(try_plk);
            break;
        }
        try_plk.unlock();
    }

    if (parent) {
        std::vector<NodePtr> moving;
        moving.swap(node->children);
        parent->children.reserve(parent->children.size() + moving.size());
        for (auto& c : moving) {
            std::unique_lock clk(c->lock);
            c->parent = parent;
            c->parent_idx = parent->children.size();
            clk.unlock();
            parent->children.push_back(std::move(c));
        }
        // Appending the moved children left this index valid. The last entry now fills the node's
        // slot: with [N, X] and N's child C the list grows to [N, X, C], then becomes [C, X] with
        // C at index 0.
        std::size_t pos = node->parent_idx;
        node->parent.reset();
        node->parent_idx = 0;
        nlk.unlock();
        auto& ch = parent->children;
        if (pos + 1 == ch.size()) {
            ch.pop_back();
        } else {
            NodePtr last = std::move(ch.back());
            ch.pop_back();
            {
                std::lock_guard llk(last->lock);
                last->parent_idx = pos;
            }
            ch[pos] = std::move(last);
        }
        shrink_if_sparse(ch);
        plk.unlock();
    } else {
        // Without a parent to take them, the children become roots of their own trees.
        std::vector<NodePtr> orphans;
        orphans.swap(node->children);
        for (auto& c : orphans) {
            std::lock_guard clk(c->lock);
            c->parent.reset();
            c->parent_idx = 0;
        }
        nlk.unlock();
    }
}

Snapshot snapshot(const NodePtr& node) {
    std::lock_guard lk(node->lock);
    Snapshot s;
    s.num_children = node->children.size();
    s.children_capacity = node->children.capacity();
    s.parent = node->parent;
    s.parent_idx = node->parent_idx;
    s.num_handles = node->num_handles;
    s.cancelled = node->is_cancelled.load();
    s.children = node->children;
    return s;
}

}  // namespace qentutil::asyncs::tree_node
