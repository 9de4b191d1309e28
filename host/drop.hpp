// Files dropped on a web window, and the drop picture's time on screen: the
// page says "wnd:dropover" when files are dragged over it, the window hides
// its web view to show the drop picture (where the drop lands), and a helper
// thread brings the web view back if nothing was dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/plat/plat.hpp"

namespace host::drop {

namespace texts {
inline constexpr const char* kLogDropped = "DragQueryFile[%d]:%s";
}  // namespace texts

struct Tuning {
    std::uint64_t reshow_ms = 5000;  // the drop picture stays this long without a drop
    std::uint64_t poll_ms = 100;     // the re-show thread's step
};
Tuning& tuning();

// Receives one path for the page (page code 102).
using PushFn = std::function<void(const std::string& path)>;

// The file-information JSON of a path, the data of page code 102; nullopt
// when the core gives none (the path is then not reported).
std::optional<std::string> file_info(const std::string& path);

// WM_DROPFILES: each dropped path goes to push, in the drop's order; an entry
// that cannot be read is skipped. The drop is finished.
void on_drop_files(plat::HDROP drop, const PushFn& push);

// The re-show threads of one web window. They share this state with the
// window, so none outlives what it reads; all of them end once the web view
// is visible again or the window has gone.
class Reshow {
public:
    explicit Reshow(plat::HWND hwnd);
    ~Reshow();
    Reshow(const Reshow&) = delete;
    Reshow& operator=(const Reshow&) = delete;

    // The window has a web view (set when its controller is ready).
    void set_alive(bool alive);
    // Follows the window's webVisible.
    void set_visible(bool visible);
    // "wnd:dropover", after the window has hidden its web view: arms the
    // timer again and starts one more thread, which posts QENT_WM_WEB2_RESHOW
    // once the timer has run out while the web view is still hidden.
    void dropover();

    struct Shared;  // what the threads read

private:
    std::shared_ptr<Shared> s_;
};

// Re-show threads still running, of every window (for tests).
int reshow_threads();

}  // namespace host::drop
