#include "vasklib/src/route/table.hpp"

namespace vasklib::route::table {

const std::vector<RouteRow>& route_rows() {
    static const std::vector<RouteRow> rows = {};
    return rows;
}

}  // namespace vasklib::route::table
