// Files dragged from another window and dropped on a window that takes drops
// (a real drag and drop on a real X server, the pointer moved by XTest): the
// window gets WM_DROPFILES with the local paths in the drag's order; a
// window that does not take drops gets nothing.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <fstream>
#include <thread>

#include "host/drop.hpp"
#include "host/wnd.hpp"
#include "tests/host/hosttest.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/xvfb.hpp"

// Last: Xlib's macros (None, Status, ...) would clash with the names above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace {

namespace plat = host::plat;
namespace fs = std::filesystem;
using namespace plat::wintypes;

class DropWnd : public CQentBaseWindow {
public:
    DropWnd() : CQentBaseWindow("gtk-drop", 1) {}
    std::vector<std::vector<std::string>> drops;

protected:
    LRESULT HandleMessage(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == plat::WM_DROPFILES) {
            drops.emplace_back();
            host::drop::on_drop_files(w, [this](const std::string& p) { drops.back().push_back(p); });
        }
        return CQentBaseWindow::HandleMessage(msg, w, l);
    }
};

void spin(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    do {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        hosttest::pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < until);
}

template <class Pred>
bool spin_until(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        spin(std::chrono::milliseconds(5));
    }
    return true;
}

// A plain GTK window whose whole area is a drag source of the given URIs.
struct Source {
    GtkWidget* window = nullptr;
    std::vector<std::string> uris;

    static void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer data) {
        auto* s = static_cast<Source*>(data);
        std::vector<gchar*> v;
        for (auto& u : s->uris) v.push_back(u.data());
        v.push_back(nullptr);
        gtk_selection_data_set_uris(sel, v.data());
    }

    void show(int x, int y) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
        gtk_window_move(GTK_WINDOW(window), x, y);
        GtkWidget* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_source_add_uri_targets(box);
        g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), this);
        gtk_widget_show_all(window);
    }
    ~Source() {
        if (window != nullptr) gtk_widget_destroy(window);
    }
};

// Presses at from, moves in steps to to, releases there.
void drag(Display* d, plat::Point from, plat::Point to) {
    XTestFakeMotionEvent(d, -1, static_cast<int>(from.x), static_cast<int>(from.y), CurrentTime);
    XFlush(d);
    spin(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    spin(std::chrono::milliseconds(100));
    constexpr int kSteps = 20;
    for (int i = 1; i <= kSteps; ++i) {
        XTestFakeMotionEvent(d, -1, static_cast<int>(from.x + (to.x - from.x) * i / kSteps),
                             static_cast<int>(from.y + (to.y - from.y) * i / kSteps), CurrentTime);
        XFlush(d);
        spin(std::chrono::milliseconds(30));
    }
    spin(std::chrono::milliseconds(200));
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

TEST(GtkDrop, FilesDroppedFromAnotherWindowArriveInTheirOrder) {
    vask::testsupport::Xvfb x;
    std::string err;
    ASSERT_TRUE(x.start(&err)) << err;
    testsupport::EnvGuard display("DISPLAY", x.display().c_str());
    testsupport::EnvGuard wayland("WAYLAND_DISPLAY", nullptr);
    ASSERT_TRUE(plat::init(&err)) << err;
    Display* xd = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    int ev = 0, er = 0, maj = 0, min = 0;
    ASSERT_TRUE(XTestQueryExtension(xd, &ev, &er, &maj, &min));

    vask::testsupport::TempDir dir;
    std::vector<std::string> paths;
    for (const char* n : {"第一.txt", "b c.bin", "Makefile"}) {
        paths.push_back((dir.path() / n).string());
        std::ofstream(paths.back()) << n;
    }
    Source src;
    for (const auto& p : paths) {
        gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        src.uris.emplace_back(u);
        g_free(u);
    }
    src.uris.emplace_back("https://example.invalid/not-a-file");  // not local: skipped
    src.show(20, 20);

    DropWnd takes, refuses;
    ASSERT_NE(takes.Create(0, "takes", plat::WS_POPUP, plat::WS_EX_ACCEPTFILES, 400, 20, 300, 200), 0u);
    ASSERT_NE(refuses.Create(0, "refuses", plat::WS_POPUP, 0, 400, 400, 300, 200), 0u);
    takes.ShowWindow(true, false);
    refuses.ShowWindow(true, false);
    ASSERT_TRUE(spin_until([&] {
        return gtk_widget_get_mapped(src.window) && plat::is_visible(takes) && plat::is_visible(refuses);
    }));
    spin(std::chrono::milliseconds(300));

    drag(xd, {120, 120}, {550, 120});
    ASSERT_TRUE(spin_until([&] { return !takes.drops.empty(); }));
    ASSERT_EQ(takes.drops.size(), 1u);
    EXPECT_EQ(takes.drops[0], paths);

    // The same drag onto the window that takes no drops: nothing arrives, and
    // the drag ends there (a later drop on the other window still works).
    drag(xd, {120, 120}, {550, 500});
    spin(std::chrono::milliseconds(300));
    drag(xd, {120, 120}, {550, 120});
    ASSERT_TRUE(spin_until([&] { return takes.drops.size() == 2; }));
    EXPECT_TRUE(refuses.drops.empty());

    plat::destroy_window(takes);
    plat::destroy_window(refuses);
    EXPECT_EQ(hosttest::live_boxes(), 0u);
}

}  // namespace
