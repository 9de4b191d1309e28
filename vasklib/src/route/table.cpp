/*
 * Joins the rows of the five route modules into one list on the first call and returns that same
 * list afterwards.
 */
#include "vasklib/src/route/table.hpp"

#include "vasklib/src/route/downloads.hpp"
#include "vasklib/src/route/routes.hpp"
#include "vasklib/src/route/upgrades.hpp"
#include "vasklib/src/route/uploads.hpp"
#include "vasklib/src/route/utils.hpp"

namespace vasklib::route::table {

const std::vector<RouteRow>& route_rows() {
    static const std::vector<RouteRow> rows = [] {
        std::vector<RouteRow> r;
        // This sequence fixes the registration order; within a module, rows keep their own order.
        for (const auto* part : {&routes::rows(), &utils::rows(), &downloads::rows(), &uploads::rows(),
                                  &upgrades::rows()}) r.insert(r.end(), part->begin(), part->end());
        return r;
    }();
    return rows;
}

}  // namespace vasklib::route::table
