// Growing a body frame's string for a read into it, without first writing
// the bytes the read is about to fill.
#pragma once

#include <cstddef>
#include <string>

namespace vasklib::https::h1conn {

// s.size() becomes n; bytes past the old size are left as they are in
// memory (the caller overwrites them, or shrinks s back, before anyone reads
// them). A zero-filling resize cost as much as the copy it replaces.
void grow_for_read(std::string& s, std::size_t n);

}  // namespace vasklib::https::h1conn
