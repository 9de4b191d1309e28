// Small values held by the application object.
#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>

#include "qentutil/src/timer.hpp"

namespace vasklib::app::bean {

// Lifetime of a cached device token.
inline constexpr std::chrono::seconds DEV_TOKEN_TTL{120};

// The device-token cache: the last token and when it was built.
struct AppDevToken {
    mutable std::shared_mutex mu;
    std::string token;  // empty until the first token is built
    qentutil::timer::Timer timer;

    explicit AppDevToken(std::chrono::nanoseconds ttl = DEV_TOKEN_TTL) : timer(ttl) {}
};

}  // namespace vasklib::app::bean
