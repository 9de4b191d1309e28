// Cancellation tokens: counted handles of cancellation-tree nodes.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qentutil/src/asyncs/tree_node.hpp"

namespace qentutil::asyncs::tkocncel {

class WaitForCancellationFuture;
class WaitForCancellationFutureOwned;

// A token that holds a node stands for one counted handle, kept apart from the pointer itself, so
// code that makes another token from node_ must also raise the count.
class CancellationToken {
public:
    // A new root node.
    CancellationToken();
    CancellationToken(const CancellationToken& o);
    // Takes over the other token's handle; its node_ is left empty, so its destructor gives
    // nothing back.
    CancellationToken(CancellationToken&& o) noexcept : node_(std::move(o.node_)) {}
    CancellationToken& operator=(const CancellationToken& o);
    CancellationToken& operator=(CancellationToken&& o) noexcept;
    ~CancellationToken();

    void cancel() const;
    bool is_cancelled() const;
    CancellationToken child_token() const;

    // A wait borrowing this token (which must outlive it).
    WaitForCancellationFuture cancelled() const;
    // A wait holding its own handle of the node.
    WaitForCancellationFutureOwned cancelled_owned() &&;
    WaitForCancellationFutureOwned cancelled_owned() const&;

    // "CancellationToken { is_cancelled: false }"
    std::string debug_string() const;

    const tree_node::NodePtr& node() const { return node_; }
    // Compares identity, not state, so a copy matches its source; two moved-from tokens match as
    // well.
    bool same_node(const CancellationToken& o) const { return node_ == o.node_; }

private:
    // Adopts a handle already counted for the caller, as child_token does with the result of
    // child_node; the count is not raised here.
    explicit CancellationToken(tree_node::NodePtr n) : node_(std::move(n)) {}
    void release();
    tree_node::NodePtr node_;  // empty only after a move
};

std::ostream& operator<<(std::ostream& os, const CancellationToken& t);

// Completes once the token's node is cancelled. Each wait reacts to asio cancellation
// (operation_aborted) and can be started again.
class WaitForCancellationFuture {
public:
    // Keeps only the address, so a temporary token would leave it dangling.
    explicit WaitForCancellationFuture(const CancellationToken& t) : token_(&t) {}

    bool is_ready() const { return token_->is_cancelled(); }

    template <class IoExecutor, class Token>
    auto async_wait(const IoExecutor& ex, Token&& tk) const {
        return token_->node()->notified(ex, std::forward<Token>(tk));
    }

    boost::asio::awaitable<void> wait() const {
        // The coroutine body first runs when awaited, so this object and its token must live until
        // then; from here on the wait uses only the local pointer.
        auto node = token_->node();
        auto ex = co_await boost::asio::this_coro::executor;
        co_await node->notified(ex, boost::asio::use_awaitable);
    }

    std::string debug_string() const { return "WaitForCancellationFuture"; }

private:
    const CancellationToken* token_;
};

class WaitForCancellationFutureOwned {
public:
    // Taken by value: a moved-in token passes its handle on, a copied one adds another.
    explicit WaitForCancellationFutureOwned(CancellationToken t) : token_(std::move(t)) {}

    bool is_ready() const { return token_.is_cancelled(); }
    const CancellationToken& token() const { return token_; }

    template <class IoExecutor, class Token>
    auto async_wait(const IoExecutor& ex, Token&& tk) const {
        return token_.node()->notified(ex, std::forward<Token>(tk));
    }

    boost::asio::awaitable<void> wait() const {
        // A full token, not just the node pointer, goes into the coroutine frame, so the node
        // keeps a counted handle until the wait ends, even if this object is destroyed once the
        // body has started.
        CancellationToken t = token_;
        auto ex = co_await boost::asio::this_coro::executor;
        co_await t.node()->notified(ex, boost::asio::use_awaitable);
    }

    std::string debug_string() const { return "WaitForCancellationFutureOwned"; }

private:
    CancellationToken token_;
};

std::ostream& operator<<(std::ostream& os, const WaitForCancellationFuture& f);
std::ostream& operator<<(std::ostream& os, const WaitForCancellationFutureOwned& f);

}  // namespace qentutil::asyncs::tkocncel
