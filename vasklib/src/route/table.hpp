// The rows of the local API route table, in registration order. Each handler
// module adds its rows here as it lands.
#pragma once

#include <string_view>
#include <vector>

#include "vasklib/src/route.hpp"

namespace vasklib::route::table {

struct RouteRow {
    std::string_view key;
    Handler handler;
};

const std::vector<RouteRow>& route_rows();

}  // namespace vasklib::route::table
