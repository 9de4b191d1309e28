// The GTK backend on a real X server (Xvfb, started here): a frameless
// window appears, paints, a screenshot of it is not blank, and a message
// posted from a core thread reaches it on the UI thread.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "host/app.hpp"
#include "host/callbacks.hpp"
#include "host/wnd.hpp"
#include "tests/host/hosttest.hpp"
#include "tests/support/xvfb.hpp"
#include "vaskc.h"

namespace {

namespace plat = host::plat;
using namespace plat::wintypes;

using vask::testsupport::Xvfb;

constexpr UINT kShot = plat::WM_USER + 401;
constexpr std::uint64_t kWatchdog = 1;
// Timer ids are told apart by WPARAM in WM_TIMER, so this must differ from the watchdog's id.
constexpr std::uint64_t kRetry = 2;
constexpr std::uint32_t kRed = 0xD03030;

// Filled in while the message loop runs and checked by the test only after qentcpp_main has
// returned. The defaults stand for failure, so a step that never ran fails its check.
struct Outcome {
    bool painted = false;
    int colours = 0;
    double lit = 0;  // share of pixels that are not black
    bool shot_ok = false;
    bool got_post = false;
    bool post_on_ui = false;
    WPARAM post_wparam = 0;
    bool timed_out = false;
    std::string clip_text;
    bool clip_image_only_null = false;
};
Outcome g_out;

void clipboard();

// Drives the run by messages: the first paint posts kShot, a good screenshot leads to the
// clipboard check and starts the core thread, and that thread's message closes the window, which
// ends the loop.
class ShotWnd : public CQentBaseWindow {
public:
    ShotWnd() : CQentBaseWindow("gtk-shot", 1) {}

protected:
    void OnInit() override {
        // The core thread later posts with a null window, so the main frame must be registered by
        // then for the message to arrive here.
        QentApplication::instance()->set_main_frame(this);
        // Ends the run after 20 seconds if a step never happens; otherwise the loop would wait
        // forever.
        plat::set_timer(m_hWnd, kWatchdog, 20000);
    }
    LRESULT OnPaint(UINT, WPARAM, LPARAM, bool&) override {
        const plat::Rect rc = plat::get_client_rect(m_hWnd);
        plat::paint_fill(m_hWnd, rc, kRed);
        VaskBytes img{};
        if (vaskc_img_bytes(1, &img) == VASKC_OK) {
            plat::paint_image(m_hWnd, {0, 0, rc.width() / 2, rc.height()}, img.ptr, img.len);
        }
        // Posted, not called, so that painting finishes before the screen is read. The painted
        // flag keeps later repaints from starting the sequence again.
        if (!g_out.painted) PostMessageW(kShot);
        g_out.painted = true;
        return 0;
    }
    LRESULT HandleMessage(UINT msg, WPARAM w, LPARAM l) override {
        switch (msg) {
            case kShot:
                shoot();
                return 0;
            case plat::WM_TIMER:
                if (w == kRetry) {
                    shoot();
                } else if (w == kWatchdog) {
                    g_out.timed_out = true;
                    Close(1);
                }
                return 0;
            case QENT_WM_MAIN_VASKC_INIT:
                g_out.got_post = true;
                g_out.post_on_ui = plat::is_ui_thread();
                g_out.post_wparam = w;
                // Closing comes first, then the break still hands the message to the base class.
                Close(1);
                break;
            default: break;
        }
        return CQentBaseWindow::HandleMessage(msg, w, l);
    }
    void OnFinalMessage(HWND) override {
        QentApplication::instance()->set_main_frame(nullptr);
        plat::post_quit_message(0);
    }

private:
    // A screenshot of the screen where the window is; tried again until the
    // server shows what was painted.
    void shoot() {
        // Waits until the X server has handled the drawing requests sent so far.
        gdk_display_sync(gdk_display_get_default());
        const plat::Rect r = plat::get_window_rect(m_hWnd);
        // Reads the root window, so it captures what the screen shows at that place. A null result
        // leaves the earlier values, and the retry below follows.
        GdkPixbuf* pix = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), static_cast<int>(r.left),
                                                    static_cast<int>(r.top), static_cast<int>(r.width()),
                                                    static_cast<int>(r.height()));
        if (pix != nullptr) {
            std::set<std::uint32_t> colours;
            long lit = 0;
            const int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
            const guchar* px = gdk_pixbuf_read_pixels(pix);
            const int wd = gdk_pixbuf_get_width(pix), ht = gdk_pixbuf_get_height(pix);
            for (int y = 0; y < ht; y += 2) {
                for (int x = 0; x < wd; x += 2) {
                    // Rows can be padded, so the row offset comes from the stride and not from
                    // width times channels.
                    const guchar* p = px + y * stride + x * n;
                    const std::uint32_t c = (p[0] << 16) | (p[1] << 8) | p[2];
                    if (colours.size() < 1000) colours.insert(c);
                    if (c != 0) ++lit;
                }
            }
            g_out.colours = static_cast<int>(colours.size());
            // The divisor is the number of sampled pixels, rounded up per axis: 400x300 gives 200
            // * 150 = 30000, and a width of 5 samples x = 0, 2, 4, which is 2 + 1.
            g_out.lit = static_cast<double>(lit) / ((wd / 2 + wd % 2) * (ht / 2 + ht % 2));
            g_object_unref(pix);
        }
        // The right half is the plain red ground, the left half the picture.
        g_out.shot_ok = g_out.lit > 0.95 && g_out.colours > 50;
        // Red alone would give a lit share of 1.0 but a single colour, so the colour count is what
        // proves the picture was drawn.
        if (!g_out.shot_ok) {
            plat::set_timer(m_hWnd, kRetry, 50);
            return;
        }
        // Stopped before going on, so that no later tick repeats the clipboard step and starts a
        // second posting thread.
        plat::kill_timer(m_hWnd, kRetry);
        clipboard();
        // Now a core thread posts to the frame through the host callback.
        vaskc_thread_start([](void*) { qentcpp_sendwndmsg(nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 42, 0); }, nullptr);
    }
};

// The clipboard through the host callback: text, then only a picture.
void clipboard() {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, "剪贴板 text", -1);
    if (bytebox box = qentcpp_get_clipboard_txtbts()) {
        VaskBytes v{};
        vaskc_get_bytebox(box, &v);
        // Copied by length, and before the box that owns the bytes is freed.
        g_out.clip_text.assign(reinterpret_cast<const char*>(v.ptr), v.len);
        vaskc_free_bytebox(box);
    }
    GdkPixbuf* img = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
    gdk_pixbuf_fill(img, 0xff0000ffu);
    // Replaces the text set above, so a non-null answer below cannot be explained by text still on
    // offer.
    gtk_clipboard_set_image(cb, img);
    g_object_unref(img);
    bytebox none = qentcpp_get_clipboard_txtbts();
    g_out.clip_image_only_null = none == nullptr;
    // An unexpected box is still freed, so only the flag reports the failure and not the live box
    // count too.
    if (none != nullptr) vaskc_free_bytebox(none);
}

TEST(GtkWindow, AppearsPaintsAndGetsAPostFromACoreThread) {
    Xvfb x;
    std::string err;
    ASSERT_TRUE(x.start(&err)) << err;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");

    plat::HWND shown = 0;
    host::gui_env().open_start_frame = [&shown] {
        auto* w = new ShotWnd();
        // A zero handle means that no window was made, and false reports the failed start.
        if (w->Create(0, "gtk test", plat::WS_POPUPWINDOW, 0, 0, 0, 400, 300) == 0) return false;
        w->CenterWindow();
        w->ShowWindow(true, true);
        shown = w->GetHWND();
        return true;
    };
    MainArgs args{};
    // Blocks until the final message posts quit code 0. A watchdog close ends with 0 as well,
    // hence the separate timed_out check.
    EXPECT_EQ(qentcpp_main(&args), 0);
    EXPECT_NE(shown, 0u);
    EXPECT_FALSE(g_out.timed_out);
    EXPECT_TRUE(g_out.painted);
    EXPECT_TRUE(g_out.shot_ok) << "colours=" << g_out.colours << " lit=" << g_out.lit;
    EXPECT_TRUE(g_out.got_post);
    EXPECT_TRUE(g_out.post_on_ui);
    EXPECT_EQ(g_out.post_wparam, 42u);
    EXPECT_EQ(g_out.clip_text, "剪贴板 text");
    EXPECT_TRUE(g_out.clip_image_only_null);
    EXPECT_FALSE(plat::is_window(shown));
    EXPECT_EQ(hosttest::live_boxes(), 0u);
    // The stored lambda refers to the local variable shown, so it must not outlive this test.
    host::gui_env() = {};
}

}  // namespace
