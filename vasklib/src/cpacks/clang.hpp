// C exports of the core (the vaskc_* functions of vaskc.h) and the C++
// objects behind their handles.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "qentutil/src/bytes.hpp"
#include "qentutil/src/contianer.hpp"
#include "qentutil/src/timer.hpp"
#include "vaskc.h"

namespace vasklib::cpacks::clang {

inline constexpr const char* kLogTarget = "vasklib::cpacks::clang";

inline constexpr const char* kThreadSpawnErr = "failed to spawn thread";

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

// A detached thread running f; a thread that cannot be made ends the process
// ("failed to spawn thread"): no caller has a way to go on without it.
template <class F>
void spawn_detached(const char* where, F f) {
    try {
        std::thread(std::move(f)).detach();
    } catch (const std::system_error&) {
        fatal(where, kThreadSpawnErr);
    }
}

// ---- the guard of every export ----

namespace texts {
inline constexpr std::string_view EXPORT_FAILED = "{} failed: {}";
inline constexpr const char* UNKNOWN_FAILURE = "unknown failure";
}  // namespace texts

// One line on standard error and, when it can, in the log. Never throws.
void report_failure(const char* where, const char* what) noexcept;

// Runs an export's body; whatever it throws is reported and becomes the
// export's failure value.
template <class R, class F>
R guarded(const char* where, R failure, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        report_failure(where, e.what());
    } catch (...) {
        report_failure(where, texts::UNKNOWN_FAILURE);
    }
    return failure;
}

// The same for an export without a result.
template <class F>
void guarded(const char* where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        report_failure(where, e.what());
    } catch (...) {
        report_failure(where, texts::UNKNOWN_FAILURE);
    }
}

// True when none of the pointers is NULL.
template <class... P>
constexpr bool given(const P*... p) noexcept {
    return ((p != nullptr) && ...);
}

}  // namespace vasklib::cpacks::clang
