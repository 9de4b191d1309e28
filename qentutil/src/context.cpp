/*
 * Answers whether a context has ended by walking from it up through its parents, so nothing has to
 * be passed down to the children when a parent stops. Copies of a handle share one CtxInner and
 * thus see the same stop.
 */
#include "qentutil/src/context.hpp"

namespace qentutil {

Context Context::background(std::optional<Context> parent) {
    auto in = std::make_shared<CtxInner>();
    in->created_at = Clock::now();
    in->parent = std::move(parent);
    return Context(std::move(in));
}

Context Context::with_timeout(std::optional<Context> parent, Duration timeout) {
    auto in = std::make_shared<CtxInner>();
    in->created_at = Clock::now();
    in->timeout = timeout;
    in->parent = std::move(parent);
    return Context(std::move(in));
}

bool Context::done() const { return done_at(Clock::now()); }

bool Context::done_at(Clock::time_point now) const {
    // Walk the chain without recursion: any ended link ends the whole chain below it.
    for (const CtxInner* c = inner_.get(); c != nullptr;
         c = c->parent ? c->parent->inner_.get() : nullptr) {
        if (c->timeout) {
            auto elapsed = now - c->created_at;
            // An instant before the creation counts as no time passed.
            if (elapsed < Clock::duration::zero()) elapsed = Clock::duration::zero();
            // A time-out of 0 is not yet over at the very instant of creation, as 0 > 0 is false.
            if (elapsed > *c->timeout) return true;
        }
        if (c->stopped.load()) return true;
    }
    return false;
}

void Context::stop() const { inner_->stopped.store(true); }

io::Result<void> Context::done_err() const {
    if (done()) return io::IoError(io::ErrorKind::Interrupted, std::string(kCtxEnd));
    return {};
}

}  // namespace qentutil
