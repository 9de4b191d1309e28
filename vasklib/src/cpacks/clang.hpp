// C exports of the core (the vaskc_* functions of vaskc.h) and the C++
// objects behind their handles.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "qentutil/src/bytes.hpp"
#include "qentutil/src/contianer.hpp"
#include "qentutil/src/timer.hpp"
#include "vaskc.h"

namespace vasklib::cpacks::clang {

// Printed by vask_test.
inline constexpr const char* kVaskTestText = "Hello, world! vask_test!!!\n";

// The map behind a hashmaps handle: text key to a copy of the bytes.
// No lock: one thread at a time uses a given map.
class HashMaps {
public:
    void set(std::string key, qentutil::bytes::Bytes value) { map_[std::move(key)] = std::move(value); }
    void remove(const std::string& key) { map_.erase(key); }
    const qentutil::bytes::Bytes* get(const std::string& key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    const std::unordered_map<std::string, qentutil::bytes::Bytes>& entries() const { return map_; }

private:
    std::unordered_map<std::string, qentutil::bytes::Bytes> map_;
};

using HashMapsOwner = qentutil::contianer::ArcMut<HashMaps>;

inline HashMaps* maps_value(hashmaps h) noexcept { return reinterpret_cast<HashMaps*>(h); }
inline hashmaps maps_handle(HashMaps* v) noexcept { return reinterpret_cast<hashmaps>(v); }

// A timer handle is the address of the Timer's shared state.
using TimerArc = qentutil::contianer::ArcMut<qentutil::timer::Inner>;

inline qentutil::timer::Inner* timer_value(vasktimer t) noexcept { return reinterpret_cast<qentutil::timer::Inner*>(t); }
inline vasktimer timer_handle(qentutil::timer::Inner* v) noexcept { return reinterpret_cast<vasktimer>(v); }
// A Timer sharing the handle's state (a second reference for the call's duration).
inline qentutil::timer::Timer timer_of(vasktimer t) noexcept {
    return qentutil::timer::Timer(std::move(*TimerArc::from_raws(timer_value(t))));
}

// Ends the process after a failure that no result code can report.
[[noreturn]] void fatal(const char* where, const char* what) noexcept;

}  // namespace vasklib::cpacks::clang
