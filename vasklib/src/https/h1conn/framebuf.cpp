// Built as C++23 (see vasklib/CMakeLists.txt): resize_and_overwrite is the
// standard's way to size a string without writing its bytes.
#include "vasklib/src/https/h1conn/framebuf.hpp"

namespace vasklib::https::h1conn {

void grow_for_read(std::string& s, std::size_t n) {
    s.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
}

}  // namespace vasklib::https::h1conn
