/*
 * Plays the GUI host for tests: it implements the C callbacks with in-memory windows, shared
 * memory, clipboard and requests, and records every call. Each extern "C" function forwards to the
 * single host() object, whose cb_ method opens a Record, applies a scripted failure if one is due,
 * does the work and stores the record. Window messages are handled on one dedicated UI thread fed
 * by a queue; a post returns at once, a send waits for the delivery. Mutex mu guards the recorded
 * and configured state and qmu the queue. Hooks and test functions are copied out and called
 * without mu, so they may call back into the host.
 */
#include "tests/fakehost/fakehost.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <strings.h>

#include "qentutil/src/plat/namedshm.hpp"
#include "vasklib/src/utils/boxptr.hpp"

namespace fakehost {

// The switch has no default, so compilers can warn when an enumerator is added without a name. The
// question mark covers a value outside the enum.
const char* cb_name(Cb cb) noexcept {
    switch (cb) {
        case Cb::Main: return "qentcpp_main";
        case Cb::ShmOpen: return "qentcpp_sharemem_open";
        case Cb::ShmCreate: return "qentcpp_sharemem_create";
        case Cb::ShmClose: return "qentcpp_sharemem_close";
        case Cb::SendWndMsg: return "qentcpp_sendwndmsg";
        case Cb::CallLocalServ: return "qentcpp_call_localserv";
        case Cb::GetReqCont: return "qentcpp_get_req_contbts";
        case Cb::GetReqHead: return "qentcpp_get_req_headbts";
        case Cb::Clipboard: return "qentcpp_get_clipboard_txtbts";
        case Cb::ExecShell: return "qentcpp_exec_shell_file";
    }
    return "?";
}

namespace {

// The address of a Window is the handle given out as void*. Closing only clears alive and keeps
// the object, so a late message to a closed window is still recognised and refused.
struct Window {
    bool alive = true;
    void* parent = nullptr;
};

// Failure plan for one callback. While always is set, remaining is neither looked at nor used up.
struct Script {
    int remaining = 0;
    bool always = false;
    std::int32_t rc = -1;
};

struct Segment {
    std::array<std::uint8_t, kShmSize> bytes{};
};

// One is allocated per open, so each handle can be closed on its own. The shared pointer keeps the
// bytes mapped for as long as this handle lives, even after the host has dropped its own
// reference.
struct Mapping {
    std::shared_ptr<Segment> seg;
};

// Relies on ExecShell being the last enumerator. One added after it would index past the scripts
// array.
constexpr std::size_t kCbCount = static_cast<std::size_t>(Cb::ExecShell) + 1;

}  // namespace

// There are two locks, mu for state and qmu for the queue, and neither is taken while the other is
// held. Both are non-recursive, so a helper that locks mu must be called without it.
struct FakeHost::Impl {
    // ---- state (under mu) ----
    mutable std::mutex mu;
    mutable std::condition_variable delivered_cv;
    Window frame;
    Window web;
    // A list, because its elements never move: the handles from make_window stay valid while more
    // windows are added.
    std::list<Window> windows;
    std::array<Script, kCbCount> scripts{};
    LocalServFn localserv_fn;
    MessageHook hook;
    std::function<std::int32_t(const MainArgs*)> main_fn;
    std::optional<std::string> clipboard;
    std::int32_t shell_rc = 0;
    std::vector<Record> records;
    std::vector<Delivered> delivered;
    std::vector<OpenedWindow> opened;
    std::vector<void*> closed;
    // An empty entry means the page was sent a null box or one without text, which differs from no
    // call at all.
    std::vector<std::optional<std::string>> parent_jsons;
    std::vector<std::pair<std::string, std::string>> boxes_shown;
    std::size_t boxes_freed = 0;
    bool quit_requested = false;
    std::condition_variable quit_cv;
    std::shared_ptr<Segment> seg;
    std::size_t shm_handles = 0;
    // The mapping kept by shm_hold on behalf of a test, or null. It counts as an open handle like
    // any other.
    Mapping* held = nullptr;
    // Non-empty: the block is the real per-user named block of that name,
    // shared with other processes (for process-level tests).
    std::string system_shm;

    // ---- the UI thread (under qmu) ----
    std::mutex qmu;
    std::condition_variable qcv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::thread ui;
    std::thread::id ui_id;

    // The thread starts in the body, when the mutex, condition and queue it uses exist. It finds
    // the queue empty at first, and no task can be posted before the constructor has returned, so
    // tasks see ui_id already set.
    Impl() {
        ui = std::thread([this] { loop(); });
        ui_id = ui.get_id();
    }

    ~Impl() {
        {
            std::lock_guard lk(qmu);
            // Set under qmu so that the thread cannot miss it between testing its condition and
            // going to sleep. Tasks still queued are run before the thread ends.
            stopping = true;
        }
        qcv.notify_all();
        ui.join();
    }

    void loop() {
        std::unique_lock lk(qmu);
        for (;;) {
            qcv.wait(lk, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;  // stopping and drained
            auto task = std::move(queue.front());
            queue.pop_front();
            // The task runs unlocked so that it can post further tasks. If task A posts B, B goes
            // to the back of the queue and runs after what was already waiting.
            lk.unlock();
            task();
            lk.lock();
        }
    }

    bool on_ui() const noexcept { return std::this_thread::get_id() == ui_id; }

    void post(std::function<void()> fn) {
        {
            std::lock_guard lk(qmu);
            queue.push_back(std::move(fn));
        }
        qcv.notify_one();
    }

    // Runs fn on the UI thread and returns when it is done. A call already on that thread runs at
    // once, ahead of queued tasks: waiting for the queue there would mean waiting for itself.
    void run(std::function<void()> fn) {
        if (on_ui()) {
            fn();
            return;
        }
        // The packaged task also carries an exception from fn back to the caller, where fut.get
        // rethrows it. Without it the exception would end the UI thread and the process.
        std::packaged_task<void()> task(std::move(fn));
        auto fut = task.get_future();
        // The task is captured by reference because a packaged_task cannot be copied, as
        // std::function requires. The local outlives its use since get below waits for it to run.
        post([&task] { task(); });
        fut.get();
    }

    // Asking uses up one planned failure, so call it once per callback. With a count of 2 the
    // first two calls get the code and the third gets nothing.
    std::optional<std::int32_t> take_failure(Cb cb) {
        std::lock_guard lk(mu);
        auto& s = scripts[static_cast<std::size_t>(cb)];
        if (s.always) return s.rc;
        if (s.remaining > 0) {
            --s.remaining;
            return s.rc;
        }
        return std::nullopt;
    }

    // Thread and time are taken on entry, before any waiting, so they describe the caller and the
    // start of the call.
    Record begin(Cb cb) const {
        Record r;
        r.cb = cb;
        r.thread = std::this_thread::get_id();
        r.on_ui = on_ui();
        r.at = Clock::now();
        return r;
    }

    // Records are stored when calls end, so their order is that of completion. A callback made
    // from inside a delivery comes before the send that caused it; the at field gives the order of
    // the starts.
    void finish(Record r) {
        std::lock_guard lk(mu);
        records.push_back(std::move(r));
    }

    // Turns a handle into a live window, or null if it is unknown or closed. Foreign pointers are
    // only compared, never dereferenced, so a test may pass a made-up one.
    Window* resolve(void* window, std::uint32_t msg) {
        std::lock_guard lk(mu);
        Window* w = nullptr;
        if (window == nullptr) {
            // A null handle stands for the start-up frame with the init message and for the main
            // web window with any other.
            w = msg == QENT_WM_MAIN_VASKC_INIT ? &frame : &web;
        } else if (window == &frame || window == &web) {
            w = static_cast<Window*>(window);
        } else {
            for (auto& x : windows) {
                if (&x == window) w = &x;
            }
        }
        return (w != nullptr && w->alive) ? w : nullptr;
    }

    // Reads a box the host was handed and releases it, as the real windows do.
    std::optional<std::string> take_box(bytebox box) {
        if (box == nullptr) return std::nullopt;
        VaskBytes v{};
        std::optional<std::string> text;
        if (vaskc_get_bytebox(box, &v) == VASKC_OK && v.len > 0) {
            std::string s(reinterpret_cast<const char*>(v.ptr), v.len);
            // Text ends at the first zero byte: a box of "ab", zero, "cd" yields "ab". Without a
            // zero byte find returns npos and substr keeps everything.
            s = s.substr(0, s.find('\0'));
            if (!s.empty()) text = std::move(s);
        }
        // Released even when the read failed or the box was empty. The text was copied out above
        // because the bytes must not be used after this.
        vaskc_free_bytebox(box);
        std::lock_guard lk(mu);
        ++boxes_freed;
        return text;
    }

    std::int32_t localserv_default(Window* w, std::uint32_t code, std::int64_t wparam, const void* param) {
        switch (code) {
            case QENT_LSV_OPEN_WND: {
                if (param == nullptr) return -1;
                OpenedWindow o;
                o.parent = w;
                // The structure is copied, but its uri pointer still refers to the caller's
                // memory, which need not outlive the call. Tests should read the copied text in
                // o.uri.
                o.param = *static_cast<const OpenWndParam*>(param);
                if (o.param.uri != nullptr) o.uri.assign(reinterpret_cast<const char*>(o.param.uri), o.param.uri_len);
                std::lock_guard lk(mu);
                opened.push_back(std::move(o));
                return 0;
            }
            case QENT_LSV_CLOSE_WND: {
                std::lock_guard lk(mu);
                closed.push_back(w);
                w->alive = false;
                return 0;
            }
            case QENT_LSV_SEND_PARENT: {
                void* parent;
                {
                    // The lock covers only this read, because take_box below locks mu itself and
                    // would deadlock.
                    std::lock_guard lk(mu);
                    parent = w->parent;
                }
                // Returns before the box is touched, so after this -1 it still belongs to the
                // caller.
                if (parent == nullptr) return -1;
                // The parent window's page gets the JSON; the box is freed there.
                auto text = take_box(static_cast<bytebox>(const_cast<void*>(param)));
                std::lock_guard lk(mu);
                parent_jsons.push_back(std::move(text));
                return 0;
            }
            // Codes without behaviour here are accepted with 0. A test that needs another answer
            // installs its own function.
            default:
                return 0;
        }
    }

    std::int32_t localserv(Window* w, std::uint32_t code, std::int64_t wparam, const void* param) {
        LocalServFn fn;
        {
            std::lock_guard lk(mu);
            // Copied so that it runs without the lock. It replaces the default handling entirely,
            // including the release of the box that a send to the parent carries.
            fn = localserv_fn;
        }
        if (fn) return fn(w, code, wparam, param);
        return localserv_default(w, code, wparam, param);
    }

    // The main web window closing ends the application (the GUI main returns).
    void close_and_quit(Window* w) {
        {
            std::lock_guard lk(mu);
            w->alive = false;
            // Only the main web window ends the application. Closing any other window wakes the
            // waiters too, but their condition stays false.
            if (w == &web) quit_requested = true;
        }
        quit_cv.notify_all();
    }

    // Handling of one message by its window, on the UI thread.
    void deliver(Window* w, std::uint32_t msg, std::uint64_t wparam, std::uint64_t lparam, bool posted) {
        Delivered d;
        d.window = w;
        d.msg = msg;
        d.wparam = wparam;
        d.lparam = lparam;
        d.posted = posted;
        d.at = Clock::now();
        MessageHook h;
        {
            std::lock_guard lk(mu);
            h = hook;
        }
        // A hook that returns true takes over the message: nothing below handles it, and a box in
        // lparam is then not released here. The delivery is recorded either way.
        bool skip = h && h(d);
        if (!skip) {
            switch (msg) {
                case QENT_WM_SEND_WEB2MSG:
                case QENT_WM_CHILD_WEB2MSG:
                    // The message carries the box handle as an integer in lparam. Delivery takes
                    // ownership, so the sender must not free it after a successful call.
                    d.box_text = take_box(reinterpret_cast<bytebox>(static_cast<std::uintptr_t>(lparam)));
                    break;
                case QENT_WM_MAIN_VASKC_INIT:
                    // The start-up frame answers by creating the main web window.
                    if (w == &frame) {
                        // Only the frame creates the web window. The same message to another
                        // window changes nothing but is still recorded as delivered.
                        std::lock_guard lk(mu);
                        web.alive = true;
                    }
                    break;
                case QENT_WM_APP_QUIT:
                    close_and_quit(w);
                    break;
                case QENT_WM_COMMFUN:
                    if (wparam == QENT_COMMFUN_CLOSE) close_and_quit(w);
                    break;
                case QENT_WM_CALL_LOCALSERV: {
                    auto* call = reinterpret_cast<LocalServCall*>(static_cast<std::uintptr_t>(lparam));
                    // The answer is written into the caller's own structure. A sender that posts
                    // this message instead of sending it must keep the structure alive until
                    // delivery.
                    if (call != nullptr) call->result = localserv(w, call->code, call->wparam, call->param);
                    break;
                }
                default:
                    break;
            }
        }
        {
            std::lock_guard lk(mu);
            // Stored after the handling, so once wait_delivered has seen a message, its effects
            // are visible as well.
            delivered.push_back(std::move(d));
        }
        delivered_cv.notify_all();
    }

    std::int32_t shm_open(void** mapping, std::uint8_t** view, bool create) {
        std::lock_guard lk(mu);
        if (!system_shm.empty()) {
            namespace ns = qentutil::plat::namedshm;
            // The named block belongs to the system and is shared between processes. Here only the
            // handles are counted, and seg stays null.
            ns::Mapping* m = create ? ns::create(system_shm, kShmSize) : ns::open(system_shm, kShmSize);
            if (m == nullptr) return -1;
            ++shm_handles;
            *mapping = m;
            *view = ns::view(m);
            return 0;
        }
        if (!seg) {
            // Opening needs an existing block, while creating also succeeds when there is one and
            // then joins it. All views point at the same bytes, which start as zeros.
            if (!create) return -1;
            seg = std::make_shared<Segment>();
        }
        auto* m = new Mapping{seg};
        ++shm_handles;
        *mapping = m;
        *view = seg->bytes.data();
        return 0;
    }

    // The kind of mapping is judged by system_shm at the time of closing, so the name must not
    // change while handles are open.
    void shm_close(void* mapping) {
        std::lock_guard lk(mu);
        if (mapping == nullptr) return;
        if (!system_shm.empty()) {
            qentutil::plat::namedshm::close(static_cast<qentutil::plat::namedshm::Mapping*>(mapping));
            if (shm_handles > 0) --shm_handles;
            return;
        }
        delete static_cast<Mapping*>(mapping);
        // The block disappears with its last handle: with two open, the first close leaves 1 and
        // the second drops it, after which a plain open fails. The test for zero keeps the count
        // from wrapping when a handle from before a reset is closed late.
        if (shm_handles > 0 && --shm_handles == 0) seg.reset();
    }
};

FakeHost::FakeHost() : impl_(std::make_unique<Impl>()) { impl_->web.parent = nullptr; }

// Lets the tasks queued so far finish while the host is still whole.
FakeHost::~FakeHost() { ui_flush(); }

void FakeHost::reset() {
    // Must come before the lock: queued deliveries take mu themselves, and waiting for them while
    // holding it would never end.
    ui_flush();
    std::lock_guard lk(impl_->mu);
    auto& m = *impl_;
    m.frame = Window{};
    m.web = Window{};
    // This destroys the windows, so handles from make_window are invalid from here on. The frame
    // and the web window keep their addresses and are open again.
    m.windows.clear();
    m.scripts = {};
    m.localserv_fn = nullptr;
    m.hook = nullptr;
    m.main_fn = nullptr;
    m.clipboard.reset();
    m.shell_rc = 0;
    m.records.clear();
    m.delivered.clear();
    m.opened.clear();
    m.closed.clear();
    m.parent_jsons.clear();
    m.boxes_shown.clear();
    m.boxes_freed = 0;
    m.quit_requested = false;
    if (m.held != nullptr) {
        // Deleted directly because shm_close would lock mu a second time. Handles that others
        // still hold keep their bytes through their own share of the segment.
        delete m.held;
        m.held = nullptr;
    }
    m.seg.reset();
    m.shm_handles = 0;
}

void* FakeHost::main_frame() noexcept { return &impl_->frame; }
void* FakeHost::main_web() noexcept { return &impl_->web; }

void FakeHost::set_main_frame(bool exists) {
    std::lock_guard lk(impl_->mu);
    impl_->frame.alive = exists;
}

void FakeHost::set_main_web(bool exists) {
    std::lock_guard lk(impl_->mu);
    impl_->web.alive = exists;
}

// The only possible parent is the main web window. Without one, the default handling of a send to
// the parent answers -1.
void* FakeHost::make_window(bool has_parent) {
    std::lock_guard lk(impl_->mu);
    auto& w = impl_->windows.emplace_back();
    w.parent = has_parent ? &impl_->web : nullptr;
    return &w;
}

void FakeHost::close_window(void* window) {
    std::lock_guard lk(impl_->mu);
    if (window == &impl_->frame || window == &impl_->web) {
        static_cast<Window*>(window)->alive = false;
        return;
    }
    for (auto& x : impl_->windows) {
        // The entry stays in the list, so the handle is refused from now on but never reused for
        // another window.
        if (&x == window) x.alive = false;
    }
}

bool FakeHost::on_ui_thread() const noexcept { return impl_->on_ui(); }
std::thread::id FakeHost::ui_thread_id() const noexcept { return impl_->ui_id; }
void FakeHost::ui_post(std::function<void()> fn) { impl_->post(std::move(fn)); }
void FakeHost::ui_run(std::function<void()> fn) { impl_->run(std::move(fn)); }

void FakeHost::ui_flush() {
    // On the UI thread itself there is nothing to wait for, since run would execute the empty task
    // at once without draining the queue.
    if (impl_->on_ui()) return;
    // The empty task goes in behind what is queued now, so its end means those tasks are done.
    // Tasks which they post in turn land behind it and may still be waiting.
    impl_->run([] {});
}

// Replaces an earlier plan for this callback, including fail_always. A count of 0 therefore also
// lifts a failure.
void FakeHost::fail_next(Cb cb, int count, std::int32_t rc) {
    std::lock_guard lk(impl_->mu);
    auto& s = impl_->scripts[static_cast<std::size_t>(cb)];
    s.remaining = count;
    s.always = false;
    s.rc = rc;
}

void FakeHost::fail_always(Cb cb, std::int32_t rc) {
    std::lock_guard lk(impl_->mu);
    auto& s = impl_->scripts[static_cast<std::size_t>(cb)];
    s.always = true;
    s.rc = rc;
}

void FakeHost::clear_failures() {
    std::lock_guard lk(impl_->mu);
    impl_->scripts = {};
}

// An empty function brings the default handling back.
void FakeHost::set_localserv(LocalServFn fn) {
    std::lock_guard lk(impl_->mu);
    impl_->localserv_fn = std::move(fn);
}

void FakeHost::set_message_hook(MessageHook hook) {
    std::lock_guard lk(impl_->mu);
    impl_->hook = std::move(hook);
}

void FakeHost::set_main(std::function<std::int32_t(const MainArgs*)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->main_fn = std::move(fn);
}

void FakeHost::set_clipboard(std::optional<std::string> text) {
    std::lock_guard lk(impl_->mu);
    impl_->clipboard = std::move(text);
}

void FakeHost::set_shell_result(std::int32_t rc) {
    std::lock_guard lk(impl_->mu);
    impl_->shell_rc = rc;
}

// Returns a copy, so the test can walk it without the lock while the host keeps recording.
std::vector<Record> FakeHost::records() const {
    std::lock_guard lk(impl_->mu);
    return impl_->records;
}

std::vector<Record> FakeHost::records(Cb cb) const {
    std::lock_guard lk(impl_->mu);
    std::vector<Record> out;
    for (const auto& r : impl_->records) {
        if (r.cb == cb) out.push_back(r);
    }
    return out;
}

std::size_t FakeHost::count(Cb cb) const {
    std::lock_guard lk(impl_->mu);
    return static_cast<std::size_t>(
        std::count_if(impl_->records.begin(), impl_->records.end(), [cb](const Record& r) { return r.cb == cb; }));
}

std::vector<Delivered> FakeHost::delivered() const {
    std::lock_guard lk(impl_->mu);
    return impl_->delivered;
}

std::vector<Delivered> FakeHost::delivered(std::uint32_t msg) const {
    std::lock_guard lk(impl_->mu);
    std::vector<Delivered> out;
    for (const auto& d : impl_->delivered) {
        if (d.msg == msg) out.push_back(d);
    }
    return out;
}

bool FakeHost::wait_delivered(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // n counts all deliveries since the last reset, not those after this call. With three already
    // recorded, waiting for one more means passing 4. The result is false on a timeout.
    return impl_->delivered_cv.wait_for(lk, timeout, [&] { return impl_->delivered.size() >= n; });
}

std::vector<OpenedWindow> FakeHost::opened_windows() const {
    std::lock_guard lk(impl_->mu);
    return impl_->opened;
}

std::vector<void*> FakeHost::closed_by_localserv() const {
    std::lock_guard lk(impl_->mu);
    return impl_->closed;
}

std::vector<std::optional<std::string>> FakeHost::parent_jsons() const {
    std::lock_guard lk(impl_->mu);
    return impl_->parent_jsons;
}

std::vector<std::pair<std::string, std::string>> FakeHost::message_boxes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->boxes_shown;
}

// Closes the web window directly on the calling thread. No message is involved, so nothing appears
// among the deliveries.
void FakeHost::quit() { impl_->close_and_quit(&impl_->web); }

bool FakeHost::wait_quit(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // The flag stays set until reset, so a wait that begins after the quit returns at once.
    return impl_->quit_cv.wait_for(lk, timeout, [&] { return impl_->quit_requested; });
}

std::size_t FakeHost::boxes_freed() const {
    std::lock_guard lk(impl_->mu);
    return impl_->boxes_freed;
}

void FakeHost::use_system_shm(std::string name) {
    std::lock_guard lk(impl_->mu);
    // An empty name switches back to the private in-process block. Call it before any handle is
    // opened, since closing relies on the same mode.
    impl_->system_shm = std::move(name);
}

bool FakeHost::shm_exists() const {
    std::lock_guard lk(impl_->mu);
    return impl_->seg != nullptr;
}

std::size_t FakeHost::shm_open_handles() const {
    std::lock_guard lk(impl_->mu);
    return impl_->shm_handles;
}

std::uint8_t* FakeHost::shm_hold() {
    void* mapping = nullptr;
    std::uint8_t* view = nullptr;
    {
        std::lock_guard lk(impl_->mu);
        // Holding twice gives the same view and no second handle, so one release is enough.
        if (impl_->held != nullptr) return impl_->seg->bytes.data();
    }
    // Called without the lock because shm_open takes mu itself. Creating, and not opening, makes
    // the hold work when no block exists yet, and it then keeps the block alive while others close
    // theirs.
    impl_->shm_open(&mapping, &view, true);
    std::lock_guard lk(impl_->mu);
    impl_->held = static_cast<Mapping*>(mapping);
    return view;
}

void FakeHost::shm_release() {
    Mapping* m;
    {
        std::lock_guard lk(impl_->mu);
        // The exchange leaves null behind, so a second release does nothing. Closing then happens
        // outside the lock, which shm_close needs.
        m = std::exchange(impl_->held, nullptr);
    }
    if (m != nullptr) impl_->shm_close(m);
}

// Unlike boxes_freed, these two counts come from the library and cover every live box or buffer in
// the process, not only those the host has handled.
std::size_t FakeHost::live_byteboxes() noexcept { return vasklib::utils::live_bytebox_count(); }
std::size_t FakeHost::live_bytebufs() noexcept { return vasklib::utils::live_bytebuf_count(); }

// ---- callback bodies ---------------------------------------------------------

std::int32_t FakeHost::cb_main(const MainArgs* args) {
    auto r = impl_->begin(Cb::Main);
    r.param = args;
    if (args == nullptr) {
        {
            std::lock_guard lk(impl_->mu);
            // Missing arguments are answered with a recorded message box and -1, and the installed
            // main function is not called.
            impl_->boxes_shown.emplace_back(kMainParamErrText, kMainParamErrCaption);
        }
        r.result = -1;
    } else {
        std::function<std::int32_t(const MainArgs*)> fn;
        {
            std::lock_guard lk(impl_->mu);
            // Copied so that the main function runs unlocked. It may stay inside for long, for
            // example in wait_quit, while other threads use the host.
            fn = impl_->main_fn;
        }
        r.result = fn ? fn(args) : 0;
    }
    impl_->finish(r);
    return r.result;
}

std::int32_t FakeHost::cb_shm_open(void** mapping, std::uint8_t** view, bool create) {
    auto r = impl_->begin(create ? Cb::ShmCreate : Cb::ShmOpen);
    // Open and create have separate failure plans, chosen through r.cb. After a scripted failure
    // neither mapping nor view has been written.
    if (auto f = impl_->take_failure(r.cb)) {
        r.result = *f;
        r.scripted_failure = true;
    } else {
        r.result = impl_->shm_open(mapping, view, create);
    }
    impl_->finish(r);
    return r.result;
}

void FakeHost::cb_shm_close(void* mapping, std::uint8_t* view) {
    auto r = impl_->begin(Cb::ShmClose);
    r.param = mapping;
    // The mapping alone identifies what to close. The view plays no part and ends with it.
    impl_->shm_close(mapping);
    impl_->finish(r);
}

std::int32_t FakeHost::cb_sendwndmsg(void* window, std::uint8_t post, std::uint32_t msg, std::uint64_t wparam,
                                     std::uint64_t lparam) {
    auto r = impl_->begin(Cb::SendWndMsg);
    r.window = window;
    r.post = post;
    r.msg = msg;
    r.wparam = wparam;
    r.lparam = lparam;
    // A planned failure is used up even if the window would have been refused anyway. On this path
    // and for a missing window nothing is delivered, so a box in lparam stays with the sender.
    if (auto f = impl_->take_failure(Cb::SendWndMsg)) {
        r.result = *f;
        r.scripted_failure = true;
    } else if (Window* w = impl_->resolve(window, msg); w == nullptr) {
        r.result = -1;
    } else if (post == 1) {
        // The 0 only means queued. The window was looked up before, so the message still arrives
        // if the window closes in the meantime. Only the value 1 posts; any other value sends.
        impl_->post([this, w, msg, wparam, lparam] { impl_->deliver(w, msg, wparam, lparam, true); });
        r.result = 0;
    } else {
        // Waits until the window has handled the message, so sending while holding a lock that the
        // handler needs would hang. The 0 says nothing about the outcome; a local-service call
        // reports it through its own structure.
        impl_->run([this, w, msg, wparam, lparam] { impl_->deliver(w, msg, wparam, lparam, false); });
        r.result = 0;
    }
    impl_->finish(r);
    return r.result;
}

// Runs on the calling thread, unlike the message that leads to the same service, which is handled
// on the UI thread.
std::int32_t FakeHost::cb_call_localserv(void* window, std::uint32_t code, std::int64_t wparam, const void* param) {
    auto r = impl_->begin(Cb::CallLocalServ);
    r.window = window;
    r.msg = code;
    r.wparam = static_cast<std::uint64_t>(wparam);
    r.param = param;
    if (auto f = impl_->take_failure(Cb::CallLocalServ)) {
        r.result = *f;
        // The 0 passed as the message below is not the init message, so a null window means the
        // main web window here.
        r.scripted_failure = true;
    } else if (Window* w = impl_->resolve(window, 0); w == nullptr) {
        r.result = -1;
    } else {
        r.result = impl_->localserv(w, code, wparam, param);
    }
    impl_->finish(r);
    return r.result;
}

std::int32_t FakeHost::cb_get_req_contbts(void* request, bytebuf buf) {
    auto r = impl_->begin(Cb::GetReqCont);
    r.param = request;
    auto* req = static_cast<Request*>(request);
    if (auto f = impl_->take_failure(Cb::GetReqCont)) {
        r.result = *f;
        r.scripted_failure = true;
    } else if (req == nullptr) {
        r.result = -1;
    } else if (req->stream_fail) {
        // A different code from the -1 for a missing request, so tests can tell the two apart.
        // Nothing has been pushed at this point.
        r.result = -2;
    } else {
        r.result = 0;
        // A request without a body succeeds with nothing pushed. An empty body does the same after
        // making and freeing one unused box.
        if (req->body) {
            const std::string& body = *req->body;
            std::size_t off = 0;
            for (;;) {
                bytebox box = vaskc_make_bytebox(kBodyPiece);
                VaskBytes v{};
                vaskc_get_bytebox(box, &v);
                // Copies at most one piece per round. A body of two and a half pieces gives two
                // full pushes, one half push and a last round with n = 0 that ends the loop.
                std::size_t n = std::min<std::size_t>(v.len, body.size() - off);
                // The host may fill a zero-filled box it made before handing it on.
                if (n > 0) std::memcpy(const_cast<std::uint8_t*>(v.ptr), body.data() + off, n);
                // n is passed separately because the last box is only partly filled, and its
                // zero-filled rest must not become body data.
                if (n > 0) vaskc_push_bytebuf(buf, box, static_cast<std::uint32_t>(n));
                // Pushing leaves the box with the host, so it is freed in every round, including
                // the last one that pushed nothing.
                vaskc_free_bytebox(box);
                {
                    std::lock_guard lk(impl_->mu);
                    ++impl_->boxes_freed;
                }
                off += n;
                if (n == 0) break;
                // The record keeps the size of each pushed piece, so a test can check how the body
                // was split.
                r.texts.push_back(std::to_string(n));
            }
        }
    }
    impl_->finish(r);
    return r.result;
}

bytebox FakeHost::cb_get_req_headbts(void* request, const char* name) {
    auto r = impl_->begin(Cb::GetReqHead);
    r.param = request;
    r.texts.push_back(name ? std::optional<std::string>(name) : std::nullopt);
    bytebox out = nullptr;
    auto* req = static_cast<Request*>(request);
    // Only whether a failure is due matters here. The function returns a box, so the scripted code
    // has nowhere to go and the failure appears as null, recorded as -1.
    if (impl_->take_failure(Cb::GetReqHead)) {
        r.scripted_failure = true;
    } else if (req != nullptr && name != nullptr && !req->headers_fail) {
        for (const auto& [k, v] : req->headers) {
            // HTTP header names ignore case, so content-type finds Content-Type. With repeated
            // headers the first in the list wins.
            if (strcasecmp(k.c_str(), name) == 0) {
                // The caller owns the returned box and has to free it; this side does not count it
                // in boxes_freed.
                out = vaskc_make_byteboxs(reinterpret_cast<const std::uint8_t*>(v.data()),
                                          static_cast<std::uint32_t>(v.size()));
                break;
            }
        }
    }
    r.result = out != nullptr ? 0 : -1;
    impl_->finish(r);
    return out;
}

bytebox FakeHost::cb_get_clipboard() {
    auto r = impl_->begin(Cb::Clipboard);
    bytebox out = nullptr;
    std::optional<std::string> text;
    {
        std::lock_guard lk(impl_->mu);
        text = impl_->clipboard;
    }
    if (impl_->take_failure(Cb::Clipboard)) {
        r.scripted_failure = true;
    } else if (text) {
        // The box is a new one for each call and belongs to the caller. With no clipboard text set
        // the result is null, just as for a scripted failure; the record tells the two apart.
        out = vaskc_make_byteboxs(reinterpret_cast<const std::uint8_t*>(text->data()),
                                  static_cast<std::uint32_t>(text->size()));
    }
    r.result = out != nullptr ? 0 : -1;
    impl_->finish(r);
    return out;
}

std::int32_t FakeHost::cb_exec_shell(const char* verb, const char* file, const char* params, const char* dir) {
    auto r = impl_->begin(Cb::ExecShell);
    for (const char* s : {verb, file, params, dir}) {
        // A null argument is kept as an empty optional, distinct from an empty string. Building a
        // std::string from null would be undefined behaviour.
        r.texts.push_back(s ? std::optional<std::string>(s) : std::nullopt);
    }
    if (auto f = impl_->take_failure(Cb::ExecShell)) {
        r.result = *f;
        r.scripted_failure = true;
    } else {
        std::lock_guard lk(impl_->mu);
        r.result = impl_->shell_rc;
    }
    impl_->finish(r);
    return r.result;
}

FakeHost& host() {
    // Created on first use, which C++ makes safe even if several threads call at once, and kept
    // until the process ends. All callbacks and tests share it, so tests separate themselves with
    // reset.
    static FakeHost h;
    return h;
}

}  // namespace fakehost

// ---- the callbacks ------------------------------------------------------------

namespace fakehost {
namespace {
// Kept per thread and as a depth, because callbacks can nest. A message sent from another thread
// is handled on the UI thread, whose own depth is still 0 unless it too is inside a callback.
thread_local int g_callback_depth = 0;
// The destructor lowers the depth on each way out, so the callbacks below can return directly.
struct InCallback {
    InCallback() noexcept { ++g_callback_depth; }
    ~InCallback() { --g_callback_depth; }
};
}  // namespace
bool in_callback() noexcept { return g_callback_depth > 0; }
}  // namespace fakehost

extern "C" {

// Has no InCallback guard, since the whole main function runs inside this call and in_callback
// would be true on that thread all along.
int32_t qentcpp_main(const MainArgs* args) noexcept { return fakehost::host().cb_main(args); }

// noexcept matters at this C boundary: an exception that got this far, such as a failed assertion
// helper that throws, ends the process and does not unwind into the caller.
int32_t qentcpp_sharemem_open(void** mapping_out, uint8_t** view_out) noexcept {
    fakehost::InCallback in;
    return fakehost::host().cb_shm_open(mapping_out, view_out, false);
}

int32_t qentcpp_sharemem_create(void** mapping_out, uint8_t** view_out) noexcept {
    fakehost::InCallback in;
    return fakehost::host().cb_shm_open(mapping_out, view_out, true);
}

void qentcpp_sharemem_close(void* mapping, uint8_t* view) noexcept {
    fakehost::InCallback in;
    fakehost::host().cb_shm_close(mapping, view);
}

int32_t qentcpp_sendwndmsg(void* window, uint8_t post, uint32_t msg, uint64_t wparam, uint64_t lparam) noexcept {
    fakehost::InCallback in;
    return fakehost::host().cb_sendwndmsg(window, post, msg, wparam, lparam);
}

int32_t qentcpp_call_localserv(void* window, uint32_t code, int64_t wparam, const void* param) noexcept {
    fakehost::InCallback in;
    return fakehost::host().cb_call_localserv(window, code, wparam, param);
}

int32_t qentcpp_get_req_contbts(void* request, bytebuf buf) noexcept {
    fakehost::InCallback in;
    return fakehost::host().cb_get_req_contbts(request, buf);
}

bytebox qentcpp_get_req_headbts(void* request, const char* name) noexcept {
    fakehost::InCallback in;
    return fakehost::host().cb_get_req_headbts(request, name);
}

bytebox qentcpp_get_clipboard_txtbts(void) noexcept {
    fakehost::InCallback in;
    return fakehost::host().cb_get_clipboard(); }

int32_t qentcpp_exec_shell_file(const char* verb, const char* file, const char* params, const char* dir) noexcept {
    fakehost::InCallback in;
    return fakehost::host().cb_exec_shell(verb, file, params, dir);
}

}  // extern "C"
