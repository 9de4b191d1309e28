// Nodes of the process-wide cancellation forest.
//
// Cancelling a node cancels its whole subtree and wakes every waiter on it. A node whose
// last handle is gone leaves the tree and hands its children to its parent. Locks are
// always taken parent before child.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qentutil/src/asyncs/notify.hpp"

namespace qentutil::asyncs::tree_node {

inline constexpr const char* kHandleCountAssert =
    "assertion failed: locked_node.num_handles > 0";

struct TreeNode {
    Notify notify;
    std::mutex lock;  // guards the four fields below
    std::vector<std::shared_ptr<TreeNode>> children;
    std::shared_ptr<TreeNode> parent;
    std::size_t parent_idx = 0;
    std::size_t num_handles = 1;
    std::atomic<bool> is_cancelled{false};

    // Parks until this node is cancelled (at once when it already is). Completes with
    // success, or with operation_aborted when the wait itself is cancelled.
    template <class IoExecutor, class Token>
    auto notified(const IoExecutor& ex, Token&& token) {
        return notify.async_wait(
            ex, [this] { return is_cancelled.load(std::memory_order_acquire); },
            std::forward<Token>(token));
    }
};

using NodePtr = std::shared_ptr<TreeNode>;

NodePtr new_root();
NodePtr child_node(const NodePtr& parent);
void cancel(const NodePtr& node);
bool is_cancelled(const NodePtr& node);
void increase_handle_refcount(const NodePtr& node);
void decrease_handle_refcount(const NodePtr& node);

// A consistent view of one node's linked state (diagnostics and tests).
struct Snapshot {
    std::size_t num_children = 0;
    std::size_t children_capacity = 0;
    NodePtr parent;
    std::size_t parent_idx = 0;
    std::size_t num_handles = 0;
    bool cancelled = false;
    std::vector<NodePtr> children;
};
Snapshot snapshot(const NodePtr& node);

}  // namespace qentutil::asyncs::tree_node
