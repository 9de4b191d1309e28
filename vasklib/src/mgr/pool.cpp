/*
 * Defines Worker's virtual destructor once, outside the header its users include.
 */
#include "vasklib/src/mgr/pool.hpp"

namespace vasklib::mgr::pool {

Worker::~Worker() = default;

}  // namespace vasklib::mgr::pool
