// The answer of the request router, as vaskc_route_catch hands it to the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qentutil/src/bytes.hpp"

namespace vasklib::entity {

struct RouteResInfo {
    std::optional<std::string> reason;   // absent: the status's default phrase
    std::optional<std::string> headers;  // the header block
    std::int32_t status = 0;
    std::optional<qentutil::bytes::Bytes> body;  // shared, not copied
};

}  // namespace vasklib::entity
