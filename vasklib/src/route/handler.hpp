// The route table's types: what the application publishes and the router
// looks up, without the router's request machinery.
#pragma once

#include <string>
#include <unordered_map>

#include "qentutil/src/io.hpp"

namespace vasklib::route {

class Web2Context;

// A handler answers through its Web2Context and returns success or an error;
// an error before any answer becomes a 500 answer.
using Handler = qentutil::io::Result<void> (*)(Web2Context);

// Keys are "{method}-{path}" or a bare path that stands for every method.
using RouteMap = std::unordered_map<std::string, Handler>;

}  // namespace vasklib::route
