/*
 * Keeps the handle count of a tree node in step with the tokens that name it: copying adds a
 * handle, moving hands one over, and release gives it back. Cancelling, testing and making
 * children go straight to the tree functions, and the wait objects are built from a token,
 * borrowed or owned.
 */
#include "qentutil/src/asyncs/tkocncel.hpp"

namespace qentutil::asyncs::tkocncel {

CancellationToken::CancellationToken() : node_(tree_node::new_root()) {}

CancellationToken::CancellationToken(const CancellationToken& o) : node_(o.node_) {
    if (node_) tree_node::increase_handle_refcount(node_);
}

CancellationToken& CancellationToken::operator=(const CancellationToken& o) {
    if (this != &o) {
        // Counting the new handle before releasing the old one keeps a shared node's count from
        // dipping: with two tokens on one node it goes 2, 3, 2.
        if (o.node_) tree_node::increase_handle_refcount(o.node_);
        release();
        node_ = o.node_;
    }
    return *this;
}

CancellationToken& CancellationToken::operator=(CancellationToken&& o) noexcept {
    if (this != &o) {
        // The old handle is given back first; the new one changes owner along with the pointer, so
        // its count stays as it is.
        release();
        node_ = std::move(o.node_);
    }
    return *this;
}

CancellationToken::~CancellationToken() { release(); }

void CancellationToken::release() {
    if (node_) {
        tree_node::decrease_handle_refcount(node_);
        node_.reset();
    }
}

void CancellationToken::cancel() const { tree_node::cancel(node_); }

bool CancellationToken::is_cancelled() const { return tree_node::is_cancelled(node_); }

CancellationToken CancellationToken::child_token() const {
    return CancellationToken(tree_node::child_node(node_));
}

WaitForCancellationFuture CancellationToken::cancelled() const {
    return WaitForCancellationFuture(*this);
}

WaitForCancellationFutureOwned CancellationToken::cancelled_owned() && {
    return WaitForCancellationFutureOwned(std::move(*this));
}

WaitForCancellationFutureOwned CancellationToken::cancelled_owned() const& {
    return WaitForCancellationFutureOwned(*this);
}

std::string CancellationToken::debug_string() const {
    return std::string("CancellationToken { is_cancelled: ") + (is_cancelled() ? "true" : "false") +
           " }";
}

std::ostream& operator<<(std::ostream& os, const CancellationToken& t) {
    return os << t.debug_string();
}
std::ostream& operator<<(std::ostream& os, const WaitForCancellationFuture& f) {
    return os << f.debug_string();
}
std::ostream& operator<<(std::ostream& os, const WaitForCancellationFutureOwned& f) {
    return os << f.debug_string();
}

}  // namespace qentutil::asyncs::tkocncel
