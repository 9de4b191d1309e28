// The part of the window layer that no backend changes: the window table,
// the UI thread's queue of posted and sent messages, timers, default
// processing and size limits.
#include "host/plat/plat.hpp"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "buildcfg.hpp"
#include "host/plat/native.hpp"

namespace host::plat {

namespace {

using Clock = std::chrono::steady_clock;

// One window, owned by State::windows. The pointer dies when destroy_window erases the entry,
// which a handler may cause in the middle of a call.
struct Wnd {
    HWND id = 0;
    // Shared by all windows of the class and owned by State::classes.
    WndClass* cls = nullptr;
    void* user = nullptr;
    UINT style = 0;
    UINT ex_style = 0;
    std::string title;
    Rect rect;
    // The last rectangle held in the Normal state, which a maximised window returns to.
    Rect restore;
    HWND owner = 0;
    bool visible = false;
    bool enabled = true;
    ShowState state = ShowState::Normal;
    // Set before WM_DESTROY goes out. From then on posts, sends and most operations refuse the
    // window, though it is still in the map.
    bool destroying = false;
    void* native = nullptr;
};

// Lives on the waiting sender's stack. Once done is set and the lock released, the sender may
// return, so the UI thread must not touch it again.
struct Send {
    Msg msg;
    LRESULT result = 0;
    bool done = false;
    // The window went away or the loop closed, so there is no result to hand back.
    bool gone = false;
};

struct Timer {
    std::chrono::milliseconds period;
    Clock::time_point next;
};

struct State {
    std::mutex mu;  // guards windows (the map), posted, sends, closed
    std::condition_variable send_cv;
    std::map<HWND, std::unique_ptr<Wnd>> windows;
    std::deque<Msg> posted;
    std::deque<Send*> sends;
    // quit and quit_code are also read and written under mu.
    bool quit = false;
    int quit_code = 0;
    // Set by shutdown and cleared by init; while it is set, posts and cross-thread sends are
    // refused.
    bool closed = false;
    // Atomic because other threads compare themselves with it without taking mu.
    std::atomic<std::thread::id> ui{};
    std::atomic<DropHook> drop{nullptr};
    // UI thread only
    std::map<std::string, std::unique_ptr<WndClass>> classes;
    std::map<std::pair<HWND, std::uint64_t>, Timer> timers;
    // Incremented before use, so the first window gets 0x11. Zero stands for no window.
    HWND next_id = 0x10;
};

State& st() {
    static State s;
    return s;
}

// UI thread: the map changes only there, so a lookup needs the lock only
// against the readers of other threads.
Wnd* find(HWND hwnd) {
    auto& s = st();
    std::lock_guard lk(s.mu);
    auto it = s.windows.find(hwnd);
    // The pointer outlives the lock, which is sound on the UI thread only. Windows being destroyed
    // are returned too, so callers that care must test destroying.
    return it == s.windows.end() ? nullptr : it->second.get();
}

// Tells the hook about a message that will not reach a window. Called without holding mu.
void drop(const Msg& m) {
    if (DropHook h = st().drop.load()) h(m);
}

// The handler may destroy w, so w may be dangling once this returns.
LRESULT call(Wnd* w, UINT msg, WPARAM wparam, LPARAM lparam) {
    WndProc proc = w->cls->proc;
    return proc != nullptr ? proc(w->id, msg, wparam, lparam) : def_window_proc(w->id, msg, wparam, lparam);
}

LPARAM size_param(const Rect& r) {
    // Width in the low 16 bits, height in the next 16: 800 by 600 gives 0x02580320.
    return static_cast<LPARAM>((static_cast<std::uint32_t>(r.height() & 0xFFFF) << 16) |
                               static_cast<std::uint32_t>(r.width() & 0xFFFF));
}

// Fills in defaults that let a maximised window cover the work area, then lets the window's
// handler change them through the pointer.
MinMaxInfo minmax(Wnd* w) {
    MinMaxInfo mi;
    Rect area = native::work_area(w->rect);
    mi.max_size = {area.width(), area.height()};
    mi.max_position = {area.left, area.top};
    mi.min_track = {1, 1};
    mi.max_track = {32767, 32767};
    call(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mi));
    return mi;
}

Rect clamp_size(Rect r, const MinMaxInfo& mi) {
    // std::clamp needs its upper bound to be no lower than its lower one, so the minimum wins a
    // conflict: minimum 400 and maximum 300 give a width of 400.
    long wdt = std::clamp(r.width(), mi.min_track.x, std::max(mi.min_track.x, mi.max_track.x));
    long hgt = std::clamp(r.height(), mi.min_track.y, std::max(mi.min_track.y, mi.max_track.y));
    return {r.left, r.top, r.left + wdt, r.top + hgt};
}

void apply_limits(Wnd* w, const MinMaxInfo& mi) {
    // native is still null while create_window asks for the first limits.
    if (w->native != nullptr) native::set_limits(w->native, mi.min_track, mi.max_track);
}

// Sends the queued sends whose senders wait; UI thread.
void run_sends() {
    auto& s = st();
    std::unique_lock lk(s.mu);
    while (!s.sends.empty()) {
        Send* sd = s.sends.front();
        // Taken off the queue before it runs, so a nested run_sends started by the handler cannot
        // run it twice.
        s.sends.pop_front();
        auto it = s.windows.find(sd->msg.hwnd);
        Wnd* w = it == s.windows.end() ? nullptr : it->second.get();
        // Checked again here, as the window may have been destroyed after the send was queued.
        if (w == nullptr || w->destroying) {
            sd->gone = true;
        } else {
            // The handler may post, send or look up windows, and each of these takes mu.
            lk.unlock();
            LRESULT r = call(w, sd->msg.message, sd->msg.wparam, sd->msg.lparam);
            lk.lock();
            sd->result = r;
        }
        sd->done = true;
        // All senders share one condition variable, so all are woken and each tests its own done
        // flag.
        s.send_cv.notify_all();
    }
}

}  // namespace

// ---- start-up ----

bool init(std::string* err) {
    auto& s = st();
    // The calling thread becomes the UI thread, which is_ui_thread and send_message rely on.
    s.ui.store(std::this_thread::get_id());
    {
        // A new loop on this thread (tests run the GUI main more than once).
        std::lock_guard lk(s.mu);
        s.closed = false;
        s.quit = false;
    }
    return native::init(err);
}

bool is_ui_thread() noexcept { return st().ui.load() == std::this_thread::get_id(); }

// ---- classes and windows ----

RegResult register_class(const WndClass& cls) {
    auto& s = st();
    if (cls.name.empty()) return RegResult::Failed;
    // A second registration leaves the first class untouched, since live windows may point at it.
    if (s.classes.count(cls.name) != 0) return RegResult::Exists;
    s.classes[cls.name] = std::make_unique<WndClass>(cls);
    return RegResult::Registered;
}

UINT get_class_style(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr ? w->cls->style : 0;
}

void set_class_style(HWND hwnd, UINT style) {
    // Changes the shared class, so its other windows see the new style as well.
    if (Wnd* w = find(hwnd)) w->cls->style = style;
}

HWND create_window(UINT ex_style, std::string_view class_name, std::string_view title, UINT style, int x, int y,
                   int width, int height, HWND parent, void* param) {
    auto& s = st();
    auto cit = s.classes.find(std::string(class_name));
    if (cit == s.classes.end()) return 0;
    auto owned = std::make_unique<Wnd>();
    Wnd* w = owned.get();
    w->id = ++s.next_id;
    w->cls = cit->second.get();
    // The window starts hidden and is shown only once creation has succeeded. The handlers still
    // see the requested style in CreateStruct.
    w->style = style & ~WS_VISIBLE;
    w->ex_style = ex_style;
    w->title = std::string(title);
    // A negative size counts as zero: x 10 with width -5 gives left 10, right 10.
    w->rect = {x, y, x + std::max(0, width), y + std::max(0, height)};
    w->owner = parent;
    {
        std::lock_guard lk(s.mu);
        // Must be in the map before the first message, because handlers look the window up by its
        // id.
        s.windows[w->id] = std::move(owned);
    }
    CreateStruct cs{param, parent, w->rect, style, ex_style, w->title, w->cls->name};
    MinMaxInfo mi = minmax(w);
    // A window asked for with no width or height keeps that size instead of being raised to the
    // minimum.
    if (width > 0 && height > 0) w->rect = clamp_size(w->rect, mi);
    w->restore = w->rect;
    w->native = native::create(w->id, w->rect, style, w->title);
    // The window may be destroyed by its own handlers from here on (a
    // failed initialisation closes it): only its id is used afterwards.
    const HWND id = w->id;
    bool ok = w->native != nullptr && call(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) != 0;
    // Looked up again after each message, since the handler may have destroyed the window.
    if (ok && (w = find(id)) != nullptr) {
        if ((ex_style & WS_EX_ACCEPTFILES) != 0) native::set_accept_drops(w->native, true);
        apply_limits(w, mi);
        Rect client = get_client_rect(id);
        call(w, WM_NCCALCSIZE, 0, reinterpret_cast<LPARAM>(&client));
        // Only -1 from WM_CREATE refuses the window, whereas WM_NCCREATE refuses with 0.
        if ((w = find(id)) != nullptr) ok = call(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) != -1;
    }
    if (!ok) {
        // Sends the destroy messages even after a refused WM_NCCREATE; if a handler already
        // destroyed the window, this just returns false.
        destroy_window(id);
        return 0;
    }
    if ((style & WS_VISIBLE) != 0) show_window(id, SW_SHOW);
    // Handlers can report success and still have closed the window, on creation or on being shown;
    // the caller then gets 0.
    return is_window(id) ? id : 0;
}

bool destroy_window(HWND hwnd) {
    auto& s = st();
    Wnd* w = find(hwnd);
    // A nested call from a WM_DESTROY handler stops here, so teardown runs once.
    if (w == nullptr || w->destroying) return false;
    std::vector<Msg> dropped;
    {
        std::lock_guard lk(s.mu);
        w->destroying = true;  // other threads test it under the lock
        // Moves this window's posts to the end and keeps the order of the others. Done under the
        // same lock as the flag, so no post can slip in between.
        auto keep = std::stable_partition(s.posted.begin(), s.posted.end(),
                                          [hwnd](const Msg& m) { return m.hwnd != hwnd; });
        dropped.assign(keep, s.posted.end());
        s.posted.erase(keep, s.posted.end());
    }
    // No timer can return after this, because set_timer refuses a window that is being destroyed.
    for (auto it = s.timers.begin(); it != s.timers.end();) {
        it = it->first.first == hwnd ? s.timers.erase(it) : std::next(it);
    }
    // The window is still in the map for both messages, so handlers can reach its user data and
    // title.
    call(w, WM_DESTROY, 0, 0);
    call(w, WM_NCDESTROY, 0, 0);
    // Copied because the erase below frees the Wnd. The native window goes last, so reports it
    // makes while closing find no window.
    void* nat = w->native;
    {
        std::lock_guard lk(s.mu);
        s.windows.erase(hwnd);
    }
    if (nat != nullptr) native::destroy(nat);
    // Posts that came in while the window was being destroyed.
    {
        std::lock_guard lk(s.mu);
        auto keep = std::stable_partition(s.posted.begin(), s.posted.end(),
                                          [hwnd](const Msg& m) { return m.hwnd != hwnd; });
        dropped.insert(dropped.end(), keep, s.posted.end());
        s.posted.erase(keep, s.posted.end());
    }
    // The hook runs without the lock and may call back into this layer.
    for (const Msg& m : dropped) drop(m);
    // Senders waiting on this window learn that it is gone.
    run_sends();
    return true;
}

bool is_window(HWND hwnd) noexcept {
    auto& s = st();
    std::lock_guard lk(s.mu);
    auto it = s.windows.find(hwnd);
    // Any thread may ask; destroying is read under the lock because the UI thread sets it under
    // the same lock.
    return it != s.windows.end() && !it->second->destroying;
}

LRESULT def_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        // Zero here would make create_window give up.
        case WM_NCCREATE: return 1;
        case WM_CLOSE: destroy_window(hwnd); return 0;
        case WM_NCHITTEST: return HTCLIENT;
        case WM_NCLBUTTONDOWN:
            // The caption: the screen moves the window with the pointer.
            if (static_cast<LRESULT>(wparam) == HTCAPTION) begin_move_drag(hwnd);
            return 0;
        case WM_NCACTIVATE: return 1;
        case WM_SYSCOMMAND:
            // The low four bits are masked off, as on Windows, where the system uses them itself:
            // 0xF012 is compared as 0xF010.
            switch (wparam & 0xFFF0) {
                // Goes through WM_CLOSE, not straight to destruction, so the window's own handler
                // can refuse.
                case SC_CLOSE: send_message(hwnd, WM_CLOSE, 0, 0); break;
                case SC_MINIMIZE: show_window(hwnd, SW_MINIMIZE); break;
                case SC_MAXIMIZE: show_window(hwnd, SW_MAXIMIZE); break;
                case SC_RESTORE: show_window(hwnd, SW_RESTORE); break;
                default: break;
            }
            return 0;
        default: return 0;
    }
}

void set_user_data(HWND hwnd, void* data) {
    if (Wnd* w = find(hwnd)) w->user = data;
}

void* get_user_data(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr ? w->user : nullptr;
}

bool show_window(HWND hwnd, int cmd) {
    Wnd* w = find(hwnd);
    if (w == nullptr || w->destroying) return false;
    // The return value is the earlier visibility, not success. The visible and state fields change
    // only when the backend reports back.
    const bool was = w->visible;
    Rect maxed;
    if (cmd == SW_MAXIMIZE) {
        // The window's handler chooses the target: position 0,0 and size 1920 by 1040 give the
        // rectangle 0,0,1920,1040.
        MinMaxInfo mi = minmax(w);
        maxed = {mi.max_position.x, mi.max_position.y, mi.max_position.x + mi.max_size.x,
                 mi.max_position.y + mi.max_size.y};
    }
    native::show(w->native, hwnd, cmd, maxed);
    return was;
}

bool is_visible(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr && w->visible;
}

bool is_zoomed(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr && w->state == ShowState::Maximised;
}

bool is_iconic(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr && w->state == ShowState::Minimised;
}

Rect get_window_rect(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr ? w->rect : Rect{};
}

// Frameless windows: the client area is the whole window.
Rect get_client_rect(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr ? Rect{0, 0, w->rect.width(), w->rect.height()} : Rect{};
}

Point screen_to_client(HWND hwnd, Point p) {
    Wnd* w = find(hwnd);
    if (w == nullptr) return p;
    // With the window at 100,50 the screen point 130,70 becomes 30,20. For an unknown window the
    // point comes back unchanged.
    return {p.x - w->rect.left, p.y - w->rect.top};
}

bool set_window_pos(HWND hwnd, int x, int y, int cx, int cy, UINT flags) {
    Wnd* w = find(hwnd);
    if (w == nullptr || w->destroying) return false;
    if ((flags & SWP_FRAMECHANGED) != 0) {
        Rect client = get_client_rect(hwnd);
        call(w, WM_NCCALCSIZE, 1, reinterpret_cast<LPARAM>(&client));
    }
    Rect r = w->rect;
    // A move keeps the current size. Size limits are applied only in the sizing branch below, so a
    // pure move does not clamp.
    if ((flags & SWP_NOMOVE) == 0) r = {x, y, x + r.width(), y + r.height()};
    if ((flags & SWP_NOSIZE) == 0) {
        MinMaxInfo mi = minmax(w);
        apply_limits(w, mi);
        r = clamp_size({r.left, r.top, r.left + cx, r.top + cy}, mi);
    }
    // An unchanged rectangle causes neither a native call nor a WM_SIZE.
    if (r != w->rect) {
        const bool resized = r.width() != w->rect.width() || r.height() != w->rect.height();
        // Stored before the native move, so a backend that reports the same rectangle through
        // on_geometry does not cause a second WM_SIZE.
        w->rect = r;
        // A maximised or minimised window keeps its old restore rectangle.
        if (w->state == ShowState::Normal) w->restore = r;
        native::move(w->native, hwnd, r);
        if (resized) call(w, WM_SIZE, SIZE_RESTORED, size_param(r));
    }
    return true;
}

bool update_limits(HWND hwnd) {
    Wnd* w = find(hwnd);
    if (w == nullptr || w->destroying) return false;
    MinMaxInfo mi = minmax(w);
    apply_limits(w, mi);
    // A maximised or minimised window gets the new limits but keeps its rectangle.
    if (w->state != ShowState::Normal) return true;
    // Brings the size within the limits with the top-left corner fixed. If it already fits,
    // set_window_pos finds nothing to change.
    Rect r = clamp_size(w->rect, mi);
    return set_window_pos(hwnd, 0, 0, r.width(), r.height(), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND get_owner(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr ? w->owner : 0;
}

bool set_window_text(HWND hwnd, std::string_view text) {
    Wnd* w = find(hwnd);
    if (w == nullptr) return false;
    w->title = std::string(text);
    native::set_title(w->native, text);
    return true;
}

std::string get_window_text(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr ? w->title : std::string();
}

bool invalidate(HWND hwnd, bool) {
    Wnd* w = find(hwnd);
    if (w == nullptr) return false;
    native::invalidate(w->native);
    return true;
}

bool set_icon(HWND hwnd, int resource_id) {
    Wnd* w = find(hwnd);
    if (w == nullptr) return false;
    native::set_icon(w->native, resource_id);
    return true;
}

bool set_foreground(HWND hwnd) {
    Wnd* w = find(hwnd);
    if (w == nullptr) return false;
    native::raise(w->native);
    return true;
}

bool enable_window(HWND hwnd, bool enable) {
    Wnd* w = find(hwnd);
    if (w == nullptr || w->destroying) return false;
    // Returns the previous state, not success: disabling a new window gives false, disabling it
    // again gives true.
    const bool was_disabled = !w->enabled;
    w->enabled = enable;
    native::set_enabled(w->native, enable);
    return was_disabled;
}

bool is_enabled(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr && w->enabled;
}

bool set_topmost(HWND hwnd, bool topmost) {
    Wnd* w = find(hwnd);
    if (w == nullptr || w->destroying) return false;
    native::set_topmost(w->native, topmost);
    return true;
}

bool begin_move_drag(HWND hwnd) {
    Wnd* w = find(hwnd);
    return w != nullptr && !w->destroying && native::begin_move_drag(w->native);
}

Rect monitor_work_area(HWND hwnd) {
    Wnd* w = find(hwnd);
    return native::work_area(w != nullptr ? w->rect : Rect{});
}

int get_system_metrics(int index) { return native::metric(index); }

// ---- messages ----

bool post_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto& s = st();
    {
        std::lock_guard lk(s.mu);
        // Every refusal here returns false without queueing the message or calling the drop hook.
        if (s.closed) return false;
        // Window 0 is allowed: such a message reaches the caller of get_message, and
        // dispatch_message ignores it.
        if (hwnd != 0) {
            auto it = s.windows.find(hwnd);
            if (it == s.windows.end() || it->second->destroying) return false;
        }
        s.posted.push_back({hwnd, msg, wparam, lparam});
    }
    // Wakes the UI thread after the message is queued, so the loop finds it on its next pass.
    native::wake();
    return true;
}

std::optional<LRESULT> send_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto& s = st();
    // The UI thread calls the handler directly; waiting in the queue would deadlock, as it is the
    // thread that empties it.
    if (is_ui_thread()) {
        Wnd* w = find(hwnd);
        if (w == nullptr || w->destroying) return std::nullopt;
        return call(w, msg, wparam, lparam);
    }
    Send sd;
    sd.msg = {hwnd, msg, wparam, lparam};
    {
        std::lock_guard lk(s.mu);
        // Tested under the lock that shutdown holds while clearing the queue, so no send can be
        // added afterwards and wait forever.
        if (s.closed) return std::nullopt;
        auto it = s.windows.find(hwnd);
        if (it == s.windows.end() || it->second->destroying) return std::nullopt;
        // A pointer to this stack frame is enough, because the function does not return before
        // done is set.
        s.sends.push_back(&sd);
    }
    native::wake();
    std::unique_lock lk(s.mu);
    s.send_cv.wait(lk, [&] { return sd.done; });
    // No value means the window is gone, which differs from a handler that returned 0.
    if (sd.gone) return std::nullopt;
    return sd.result;
}

void post_quit_message(int code) {
    auto& s = st();
    {
        std::lock_guard lk(s.mu);
        s.quit = true;
        s.quit_code = code;
    }
    native::wake();
}

int get_message(Msg& out) {
    auto& s = st();
    for (;;) {
        // Each pass serves waiting senders first, then posted messages, then the quit, and timers
        // last. A steady stream of posts therefore holds timers back.
        run_sends();
        std::optional<Clock::time_point> deadline;
        {
            std::unique_lock lk(s.mu);
            if (!s.posted.empty()) {
                out = s.posted.front();
                s.posted.pop_front();
                return 1;
            }
            // As on Windows: the quit comes once the posted messages are done.
            if (s.quit) {
                // Cleared on delivery, so one request ends one loop.
                s.quit = false;
                out = {0, WM_QUIT, static_cast<WPARAM>(s.quit_code), 0};
                return 0;
            }
        }
        const auto now = Clock::now();
        for (auto& [key, t] : s.timers) {
            if (t.next <= now) {
                // Counted from now, so missed periods merge: with a 100 ms period, a tick due at
                // 100 and seen at 350 fires once, and the next is due at 450.
                t.next = now + t.period;
                out = {key.first, WM_TIMER, key.second, 0};
                return 1;
            }
            // Keeps the earliest due time, so the wait ends for the nearest timer.
            if (!deadline || t.next < *deadline) deadline = t.next;
        }
        // Returns on a wake or at the deadline without saying which, so the loop checks everything
        // again.
        native::wait_until(deadline);
    }
}

LRESULT dispatch_message(const Msg& m) {
    if (m.hwnd == 0) return 0;
    Wnd* w = find(m.hwnd);
    if (w == nullptr || w->destroying) {
        // The window may have died after the message was taken from the queue. The hook hears of
        // it, except for timer ticks.
        if (m.message != WM_TIMER) drop(m);
        return 0;
    }
    return call(w, m.message, m.wparam, m.lparam);
}

std::uint64_t set_timer(HWND hwnd, std::uint64_t id, UINT ms) {
    // Id 0 is refused because 0 is the failure result.
    if (!is_window(hwnd) || id == 0) return 0;
    // At least 10 ms, so a request for 0 does not keep the loop spinning.
    const auto period = std::chrono::milliseconds(std::max<UINT>(ms, 10));
    // Setting the same window and id again replaces the period and restarts the count.
    st().timers[{hwnd, id}] = Timer{period, Clock::now() + period};
    native::wake();
    return id;
}

// Ticks are made on the spot in get_message, so there are no queued ones to remove.
bool kill_timer(HWND hwnd, std::uint64_t id) { return st().timers.erase({hwnd, id}) != 0; }

void set_drop_hook(DropHook hook) { st().drop.store(hook); }

void shutdown() {
    auto& s = st();
    std::deque<Msg> left;
    {
        std::lock_guard lk(s.mu);
        // Closing and emptying both queues happen under one lock, so nothing new can enter between
        // the steps.
        s.closed = true;
        left.swap(s.posted);
        // Releases threads blocked in send_message, which then return no value. A send already
        // running is off the queue and finishes by itself.
        for (Send* sd : s.sends) {
            sd->gone = true;
            sd->done = true;
        }
        s.sends.clear();
        s.send_cv.notify_all();
    }
    for (const Msg& m : left) drop(m);
}

// ---- services ----

int message_box(HWND owner, std::string_view text, std::string_view caption, UINT type) {
    // An unknown owner is not an error; the box is shown without one.
    Wnd* w = owner != 0 ? find(owner) : nullptr;
    return native::message_box(w != nullptr ? w->native : nullptr, text, caption, type);
}

std::optional<std::string> clipboard_text() { return native::clipboard_text(); }

void paint_fill(HWND hwnd, Rect r, std::uint32_t rgb) {
    if (Wnd* w = find(hwnd)) native::paint_fill(w->native, r, rgb);
}

bool paint_image(HWND hwnd, Rect r, const std::uint8_t* data, std::size_t len) {
    Wnd* w = find(hwnd);
    return w != nullptr && data != nullptr && len > 0 && native::paint_image(w->native, r, data, len);
}

// ---- dropped files ----

bool drag_accept_files(HWND hwnd, bool accept) {
    Wnd* w = find(hwnd);
    if (w == nullptr || w->destroying) return false;
    w->ex_style = accept ? (w->ex_style | WS_EX_ACCEPTFILES) : (w->ex_style & ~WS_EX_ACCEPTFILES);
    native::set_accept_drops(w->native, accept);
    return true;
}

unsigned drag_query_count(HDROP drop) {
    // The handle is the address of the DropList passed with WM_DROPFILES, so it is usable only
    // while that message is handled.
    const auto* d = reinterpret_cast<const DropList*>(drop);
    return d != nullptr ? static_cast<unsigned>(d->paths.size()) : 0;
}

bool drag_query_file(HDROP drop, unsigned i, std::string& out) {
    const auto* d = reinterpret_cast<const DropList*>(drop);
    // On a null list or an index past the end, out is left as it was.
    if (d == nullptr || i >= d->paths.size()) return false;
    out = d->paths[i];
    return true;
}

// The list belongs to the backend's delivery.
void drag_finish(HDROP) {}

// ---- pickers ----

bool pick_paths(HWND owner, const PickRequest& req, PickDone done) {
    Wnd* w = find(owner);
    // An empty completion is refused here, as calling it later would throw.
    if (w == nullptr || w->destroying || !done) return false;
    return native::pick(w->native, owner, req, [owner, done = std::move(done)](std::vector<std::string> paths) {
        // The answer comes later, so the owner is checked again; if it has gone, the paths are
        // discarded.
        if (is_window(owner)) done(std::move(paths));
    });
}

// ---- the local UI's addresses ----

namespace {

constexpr std::string_view kHttp = "http://";

// The rest of s after prefix + HOST, when what follows the host ends it or
// starts a path, query or fragment.
std::optional<std::string_view> after_host(std::string_view s, std::string_view prefix) {
    const std::string_view host = buildcfg::LOCAL_UI_HOST;
    // Ensures that the loop below stays within s.
    if (s.size() < prefix.size() + host.size()) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only s is lowered, so the prefix must be lower case already. The host is compared
        // exactly.
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return std::nullopt;
    }
    s.remove_prefix(prefix.size());
    if (!s.starts_with(host)) return std::nullopt;
    s.remove_prefix(host.size());
    // Refuses a longer name that merely begins with the host, and a port after it: the rests "x/a"
    // and ":80/" fail, while "/a?b" and an empty rest pass.
    if (!s.empty() && s.front() != '/' && s.front() != '?' && s.front() != '#') return std::nullopt;
    return s;
}

std::string view_prefix() { return std::string(buildcfg::WEB_SCHEME) + "://"; }

}  // namespace

std::string local_ui_base() { return std::string(kHttp) + buildcfg::LOCAL_UI_HOST + "/"; }

std::optional<std::string> to_view_url(std::string_view http_url) {
    auto rest = after_host(http_url, kHttp);
    if (!rest) return std::nullopt;
    // A bare host gets a "/"; any other rest is copied unchanged, so "?q=1" stays without a slash.
    return view_prefix() + buildcfg::LOCAL_UI_HOST + (rest->empty() ? std::string("/") : std::string(*rest));
}

std::optional<std::string> to_core_url(std::string_view view_url) {
    // The temporary prefix may die after this statement, because the returned view points into
    // view_url.
    auto rest = after_host(view_url, view_prefix());
    if (!rest) return std::nullopt;
    return std::string(kHttp) + buildcfg::LOCAL_UI_HOST + std::string(*rest);
}

// ---- backend reports ----

namespace detail {

void* native_of(HWND hwnd) {
    Wnd* w = find(hwnd);
    // Null also for a window being destroyed, so nothing new is attached to it.
    return w != nullptr && !w->destroying ? w->native : nullptr;
}

LRESULT deliver(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    Wnd* w = find(hwnd);
    if (w == nullptr || w->destroying) return 0;
    // Runs the handler directly, without the posted queue.
    return call(w, msg, wparam, lparam);
}

void on_geometry(HWND hwnd, const Rect& r) {
    Wnd* w = find(hwnd);
    if (w == nullptr || w->destroying || r == w->rect) return;
    const bool resized = r.width() != w->rect.width() || r.height() != w->rect.height();
    w->rect = r;
    if (w->state == ShowState::Normal) w->restore = r;
    // While minimised the rectangle is recorded but no WM_SIZE goes out.
    if (resized && w->state != ShowState::Minimised) {
        call(w, WM_SIZE, w->state == ShowState::Maximised ? SIZE_MAXIMIZED : SIZE_RESTORED, size_param(r));
    }
}

void on_state(HWND hwnd, ShowState s, const Rect* r) {
    Wnd* w = find(hwnd);
    // A repeated state is ignored unless it brings a rectangle.
    if (w == nullptr || w->destroying || (w->state == s && r == nullptr)) return;
    const ShowState prev = w->state;
    w->state = s;
    if (r != nullptr) {
        w->rect = *r;
    } else if (s == ShowState::Normal && prev == ShowState::Maximised) {
        // Maximising does not touch restore, so a window at 100,100,900,700 returns there after
        // filling the work area.
        w->rect = w->restore;
    }
    const WPARAM kind = s == ShowState::Maximised ? SIZE_MAXIMIZED
                        : s == ShowState::Minimised ? SIZE_MINIMIZED
                                                    : SIZE_RESTORED;
    // Sent on a state change even when the size is the same. A minimised window reports the size
    // it keeps, not zero.
    call(w, WM_SIZE, kind, size_param(w->rect));
}

void on_visible(HWND hwnd, bool visible) {
    Wnd* w = find(hwnd);
    if (w == nullptr || w->destroying || w->visible == visible) return;
    // Set before the message, so a handler that asks is_visible sees the new value.
    w->visible = visible;
    call(w, WM_SHOWWINDOW, visible ? 1 : 0, 0);
}

void pump_sends() { run_sends(); }

}  // namespace detail

}  // namespace host::plat
