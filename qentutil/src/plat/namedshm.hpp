// Named shared memory of one user, in place of a session-wide named file
// mapping. The creator holds an exclusive lock on the object for as long as
// it keeps it open; an opener only succeeds while such an owner is alive, so
// the object that a crashed owner leaves behind is removed, not talked into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qentutil::plat::namedshm {

struct Mapping;

// The per-user object name: "/<name>-<uid>".
std::string object_name(std::string_view name);

// Opens the object while its owner is alive and maps all `size` bytes.
// nullptr when there is none, no live owner (the stale object is removed),
// it belongs to another user, or it cannot be mapped.
Mapping* open(std::string_view name, std::size_t size);

// Creates the object (mode 0600), zero-filled, takes the owner lock and maps
// it. nullptr when it cannot be created or another live owner holds it.
Mapping* create(std::string_view name, std::size_t size);

std::uint8_t* view(const Mapping* m) noexcept;

// Unmaps and closes. An owner also removes the name and releases its lock.
void close(Mapping* m) noexcept;

}  // namespace qentutil::plat::namedshm
