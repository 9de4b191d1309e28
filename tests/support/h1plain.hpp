// A minimal connection factory for client tests: plain TCP to the
// destination's address, the guarded stream, HTTP/1.1 and its driver task.
#pragma once

#include <atomic>
#include <memory>

#include "qentutil/src/asyncs/tko_net.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"

namespace testsupport {

class PlainH1Factory : public vasklib::https::httpcli::ConnFactory {
public:
    explicit PlainH1Factory(qentutil::asyncs::tko_net::BoxTuning tuning = {}) : tuning_(tuning) {}
    boost::asio::awaitable<qentutil::io::Result<vasklib::https::httpcli::CliSender>> new_conn(
        vasklib::https::httpcli::Client& client, const vasklib::https::httpcli::Destination& dest,
        std::optional<boost::asio::ip::address> useip, bool force_h1) override;

    struct Counts {
        std::atomic<int> opened{0};  // connections established
        std::atomic<int> ended{0};   // driver tasks finished
    };
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    int opened() const { return counts->opened.load(); }
    int ended() const { return counts->ended.load(); }

private:
    qentutil::asyncs::tko_net::BoxTuning tuning_;
};

}  // namespace testsupport
