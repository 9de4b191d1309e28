/*
 * Gives the guarded stream's errors their own category with fixed texts, and turns a Boost error
 * code into the core's I/O error by testing from the most specific source to the most general,
 * keeping the code's message in each case.
 */
#include "qentutil/src/asyncs/tko_net.hpp"

#include <string>

namespace qentutil::asyncs::tko_net {

namespace {
class GuardCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tko_net"; }
    std::string message(int ev) const override {
        switch (static_cast<GuardErrc>(ev)) {
        case GuardErrc::ctx_end:
            return "ctx end";
        case GuardErrc::ctx_end_poll:
            return "ctx end, poll ctxfut err";
        }
        return "tko_net error";
    }
};
}  // namespace

const boost::system::error_category& guard_category() noexcept {
    static const GuardCategory cat;
    return cat;
}

io::IoError to_io_error(const error_code& ec) {
    if (ec.category() == guard_category()) return {io::ErrorKind::BrokenPipe, ec.message()};
    if (ec == asio::error::eof) return {io::ErrorKind::UnexpectedEof, ec.message()};
    // operation_aborted belongs to the system category, so it has to be tested before the errno
    // branch below, which would otherwise take it.
    if (ec == asio::error::operation_aborted) return {io::ErrorKind::Interrupted, ec.message()};
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return {io::kind_from_errno(ec.value()), ec.message()};
    return {io::ErrorKind::Other, ec.message()};
}

}  // namespace qentutil::asyncs::tko_net
