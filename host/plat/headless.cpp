/*
 * Stands in for a toolkit behind the window layer: a window is a small heap record, and most calls
 * on it only append to a shared log. State changes from show() are reported back at once through
 * detail, while input made up by a test enters through detail::deliver. Pickers stay in a list
 * until answer_pick runs their completion. One mutex guards the log and fake screen, and a second
 * one serves the UI thread's wait. The first is released before control passes to window handlers
 * or completions, because these can come straight back into functions that lock it.
 */
#include "host/plat/headless.hpp"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "host/plat/native.hpp"

namespace host::plat {

namespace {

// The object behind the void* window pointer. create() allocates it and destroy() deletes it;
// nothing else owns it.
struct Fake {
    HWND id = 0;
    bool accept = false;
};

struct OpenPick {
    HWND owner = 0;
    PickRequest req;
    PickDone done;
};

// Everything above wmu is guarded by mu; woken is guarded by wmu, so a waiting UI thread does not
// block the log.
struct Headless {
    std::mutex mu;
    headless::Screen screen;
    std::vector<headless::Call> calls;
    std::vector<std::pair<std::string, std::string>> boxes;
    std::optional<std::string> clipboard;
    std::vector<OpenPick> picks;
    // Pointers without ownership, kept so that drop_files can find a window by id. reset() leaves
    // them, as windows may outlive it.
    std::vector<Fake*> fakes;
    // the UI thread's wait
    std::mutex wmu;
    std::condition_variable wcv;
    bool woken = false;
};

Headless& hl() {
    static Headless h;
    return h;
}

// Takes mu itself, and std::mutex is not recursive, so a caller must not hold the lock already.
void record(HWND id, std::string what, Rect r = {}, std::string text = {}) {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    h.calls.push_back({id, std::move(what), r, std::move(text)});
}

// A null window is logged under id 0 instead of being dereferenced.
HWND id_of(void* w) { return w != nullptr ? static_cast<Fake*>(w)->id : 0; }

}  // namespace

namespace headless {

void reset(const Screen& screen) {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    h.screen = screen;
    h.calls.clear();
    h.boxes.clear();
    h.clipboard.reset();
    // Open pickers are forgotten without running their completions.
    h.picks.clear();
}

std::vector<Call> calls() {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    return h.calls;
}

std::vector<Call> calls(HWND hwnd) {
    std::vector<Call> out;
    // Filters the copy that calls() returns, so the lock is not held here.
    for (auto& c : calls()) {
        if (c.hwnd == hwnd) out.push_back(c);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> message_boxes() {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    return h.boxes;
}

void set_clipboard(std::optional<std::string> text) {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    h.clipboard = std::move(text);
}

// Goes round the message queue: the window's handler has finished when this returns.
void expose(HWND hwnd) { detail::deliver(hwnd, WM_PAINT, 0, 0); }

bool drop_files(HWND hwnd, std::vector<std::string> paths) {
    bool accepts = false;
    {
        auto& h = hl();
        std::lock_guard lk(h.mu);
        for (Fake* f : h.fakes) accepts |= f->id == hwnd && f->accept;
    }
    if (!accepts) return false;
    // The list lives in this stack frame and WM_DROPFILES carries only its address, so a handler
    // must copy the paths it wants to keep.
    DropList list{std::move(paths)};
    detail::deliver(hwnd, WM_DROPFILES, reinterpret_cast<WPARAM>(&list), 0);
    return true;
}

void mouse_move(HWND hwnd, Point p) {
    // x goes in the low 16 bits and y in the next 16: x 5, y 3 gives 0x30005. The masks keep a
    // negative x from spilling into y's half; x -1, y 0 gives 0xFFFF.
    detail::deliver(hwnd, WM_MOUSEMOVE, 0, static_cast<LPARAM>(((p.y & 0xFFFF) << 16) | (p.x & 0xFFFF)));
}

std::vector<Pick> picks() {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    std::vector<Pick> out;
    for (const auto& p : h.picks) out.push_back({p.owner, p.req});
    return out;
}

bool answer_pick(HWND owner, std::vector<std::string> paths) {
    PickDone done;
    {
        auto& h = hl();
        std::lock_guard lk(h.mu);
        for (auto it = h.picks.begin(); it != h.picks.end(); ++it) {
            if (it->owner == owner) {
                // Taken out of the list first and run after the lock is released, so the
                // completion may open another picker or destroy the window.
                done = std::move(it->done);
                h.picks.erase(it);
                break;
            }
        }
    }
    if (!done) return false;
    done(std::move(paths));
    return true;
}

}  // namespace headless

namespace native {

bool init(std::string* err) {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    if (!h.screen.display) {
        if (err != nullptr) *err = "no display";
        return false;
    }
    return true;
}

bool has_display() noexcept {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    return h.screen.display;
}

void* create(HWND id, const Rect& r, UINT, std::string_view title) {
    record(id, "create", r, std::string(title));
    auto* f = new Fake{id};
    auto& h = hl();
    std::lock_guard lk(h.mu);
    h.fakes.push_back(f);
    return f;
}

void destroy(void* w) {
    // The id is needed after the record is freed, so it is read first.
    const HWND id = id_of(w);
    record(id, "destroy");
    auto& h = hl();
    {
        // A picker goes with its window, unanswered.
        std::lock_guard lk(h.mu);
        std::erase_if(h.picks, [id](const OpenPick& p) { return p.owner == id; });
        // Must leave the list before the delete below, since drop_files reads each listed record.
        std::erase(h.fakes, static_cast<Fake*>(w));
    }
    delete static_cast<Fake*>(w);
}

void set_title(void* w, std::string_view title) { record(id_of(w), "title", {}, std::string(title)); }

void show(void* w, HWND id, int cmd, const Rect& maximised) {
    record(id, "show:" + std::to_string(cmd), maximised);
    // The reports run the window's handlers inside this call. A window is made visible before its
    // new state is reported, and minimising leaves its visibility alone.
    switch (cmd) {
        case SW_HIDE: detail::on_visible(id, false); break;
        case SW_MAXIMIZE:
            detail::on_visible(id, true);
            detail::on_state(id, ShowState::Maximised, &maximised);
            break;
        case SW_MINIMIZE: detail::on_state(id, ShowState::Minimised, nullptr); break;
        case SW_RESTORE:
            detail::on_visible(id, true);
            detail::on_state(id, ShowState::Normal, nullptr);
            break;
        default: detail::on_visible(id, true); break;
    }
}

void move(void* w, HWND id, const Rect& r) { record(id, "move", r); }

void set_limits(void* w, Point min_track, Point max_track) {
    // Two points packed in one rectangle: left and top hold the minimum, right and bottom the
    // maximum.
    record(id_of(w), "limits", {min_track.x, min_track.y, max_track.x, max_track.y});
}

void invalidate(void* w) { record(id_of(w), "invalidate"); }
void set_icon(void* w, int resource_id) { record(id_of(w), "icon:" + std::to_string(resource_id)); }
void raise(void* w) { record(id_of(w), "raise"); }
void set_enabled(void* w, bool enabled) { record(id_of(w), enabled ? "enable" : "disable"); }
void set_topmost(void* w, bool topmost) { record(id_of(w), topmost ? "topmost" : "notopmost"); }
bool begin_move_drag(void* w) {
    record(id_of(w), "movedrag");
    return true;
}
void* web_host(void* w) { return w; }

Rect work_area(const Rect&) {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    return h.screen.work_area;
}

int metric(int index) {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    const headless::Screen& s = h.screen;
    switch (index) {
        case SM_CYFULLSCREEN: return s.cy_fullscreen;
        case SM_CYCAPTION: return s.cy_caption;
        case SM_CYDLGFRAME: return s.cy_dlgframe;
        case SM_CYMENU: return s.cy_menu;
        case SM_CXICON: return s.cx_icon;
        case SM_CYICON: return s.cy_icon;
        default: return 0;
    }
}

// Returns IDOK without waiting, whatever buttons were asked for.
int message_box(void*, std::string_view text, std::string_view caption, UINT) {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    h.boxes.emplace_back(std::string(text), std::string(caption));
    return IDOK;
}

std::optional<std::string> clipboard_text() {
    auto& h = hl();
    std::lock_guard lk(h.mu);
    return h.clipboard;
}

// The colour is logged in decimal: 0xFF0000 becomes "16711680".
void paint_fill(void* w, Rect r, std::uint32_t rgb) { record(id_of(w), "fill", r, std::to_string(rgb)); }

// Logs the byte count only; the data is not decoded, so any bytes succeed.
bool paint_image(void* w, Rect r, const std::uint8_t*, std::size_t len) {
    record(id_of(w), "image", r, std::to_string(len));
    return true;
}

void set_accept_drops(void* w, bool accept) {
    if (w == nullptr) return;
    {
        auto& h = hl();
        std::lock_guard lk(h.mu);
        static_cast<Fake*>(w)->accept = accept;
    }
    record(id_of(w), accept ? "accept:1" : "accept:0");
}

bool pick(void* w, HWND id, const PickRequest& req, PickDone done) {
    if (w == nullptr) return false;
    record(id, req.folder ? "pick:folder" : "pick:files");
    auto& h = hl();
    std::lock_guard lk(h.mu);
    // The completion is kept until answer_pick, destroy or reset removes the entry.
    h.picks.push_back({id, req, std::move(done)});
    return true;
}

void wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto& h = hl();
    std::unique_lock lk(h.wmu);
    if (deadline) {
        // The flag covers a wake() that came before the wait, and spurious wake-ups.
        h.wcv.wait_until(lk, *deadline, [&] { return h.woken; });
    } else {
        h.wcv.wait(lk, [&] { return h.woken; });
    }
    // Several wakes before one wait merge into one, so the caller must look through all its queues
    // after returning.
    h.woken = false;
}

void wake() {
    auto& h = hl();
    {
        std::lock_guard lk(h.wmu);
        h.woken = true;
    }
    h.wcv.notify_all();
}

}  // namespace native

}  // namespace host::plat
