// Helpers of the host tests: the UI thread is the test's thread; pump()
// runs its loop until everything posted so far has been handled.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/plat/plat.hpp"
#include "vasklib/src/utils/boxptr.hpp"

namespace hosttest {

namespace plat = host::plat;

inline constexpr plat::UINT kPumpDone = plat::WM_USER + 900;

// Dispatches until the marker posted now comes round; false at WM_QUIT.
inline bool pump() {
    plat::post_message(0, kPumpDone, 0, 0);
    plat::Msg m;
    while (plat::get_message(m) != 0) {
        if (m.hwnd == 0 && m.message == kPumpDone) return true;
        plat::dispatch_message(m);
    }
    return false;
}

// Pumps until pred holds or the deadline passes (then false).
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (!pump()) return false;
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline std::size_t live_boxes() { return vasklib::utils::live_bytebox_count(); }

}  // namespace hosttest
