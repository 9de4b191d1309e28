/*
 * Reports dropped files path by path and times the return of a hidden web view. Each dropover call
 * rearms one timer shared by the window's helper threads and starts another thread, which polls
 * until the view is visible, the window is gone or the timer runs out. In the last case it posts a
 * message rather than touching the window.
 */
#include "host/drop.hpp"

#include <atomic>

#include "host/log.hpp"
#include "host/vaskwrap.hpp"
#include "vaskc.h"

namespace host::drop {

Tuning& tuning() {
    static Tuning t;
    return t;
}

std::optional<std::string> file_info(const std::string& path) {
    // The core takes a NUL-terminated path.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    bytebox box = nullptr;
    if (vaskc_file_info_json(path.c_str(), &box) != VASKC_OK) return std::nullopt;
    std::optional<std::string> out;
    VaskBytes v{};
    if (vaskc_get_bytebox(box, &v) == VASKC_OK && v.len > 0) out.emplace(reinterpret_cast<const char*>(v.ptr), v.len);
    vaskc_free_bytebox(box);
    return out;
}

void on_drop_files(plat::HDROP drop, const PushFn& push) {
    const unsigned n = plat::drag_query_count(drop);
    for (unsigned i = 0; i < n; ++i) {
        std::string path;
        if (!plat::drag_query_file(drop, i, path)) continue;
        Log::debug(texts::kLogDropped, static_cast<int>(i), path.c_str());
        if (push) push(path);
    }
    plat::drag_finish(drop);
}

struct Reshow::Shared {
    // Both times are read from tuning() once per window, so later changes affect only windows
    // created afterwards.
    explicit Shared(plat::HWND h) : hwnd(h), timer(tuning().reshow_ms), poll_ms(tuning().poll_ms) {}
    const plat::HWND hwnd;
    std::atomic<bool> alive{false};
    std::atomic<bool> visible{true};
    VaskTimer timer;
    const std::uint64_t poll_ms;
};

namespace {

std::atomic<int> g_threads{0};

void reshow_thread(void* arg) {
    // Takes over the heap-allocated shared_ptr that dropover passed through the void pointer,
    // keeping the state alive even after Reshow is destroyed.
    std::unique_ptr<std::shared_ptr<Reshow::Shared>> own(static_cast<std::shared_ptr<Reshow::Shared>*>(arg));
    Reshow::Shared& s = **own;
    while (s.alive.load() && !s.visible.load()) {
        if (s.timer.tmout()) {
            plat::post_message(s.hwnd, QENT_WM_WEB2_RESHOW, 0, 0);
            break;
        }
        // With the defaults the timer is checked about every 100 ms, so the message follows the
        // 5000 ms limit by up to roughly one step.
        vaskc_thread_sleep_ms(s.poll_ms);
    }
    // The state is released before the count drops, so a count of 0 means no thread still holds
    // it.
    own.reset();
    g_threads.fetch_sub(1);
}

}  // namespace

Reshow::Reshow(plat::HWND hwnd) : s_(std::make_shared<Shared>(hwnd)) {}

Reshow::~Reshow() { s_->alive.store(false); }

void Reshow::set_alive(bool alive) { s_->alive.store(alive); }

void Reshow::set_visible(bool visible) { s_->visible.store(visible); }

void Reshow::dropover() {
    s_->visible.store(false);
    s_->timer.reset();
    g_threads.fetch_add(1);
    vaskc_thread_start(reshow_thread, new std::shared_ptr<Shared>(s_));
}

int reshow_threads() { return g_threads.load(); }

}  // namespace host::drop
