// The pickers on a real X server: GTK's file chooser opens over the window
// and select_files returns at once; the window's loop goes on while it is
// open; the chosen files and folder come back as local paths.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "host/pickers.hpp"
#include "host/wnd.hpp"
#include "tests/host/hosttest.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace plat = host::plat;
namespace pickers = host::pickers;
namespace fs = std::filesystem;
using namespace plat::wintypes;

// The window's queue and GTK's own events (the chooser loads its folder
// through the main loop) until pred holds; false after the deadline.
template <class Pred>
bool spin_until(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (!hosttest::pump()) return false;
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

constexpr UINT kPing = plat::WM_USER + 77;

class PickWnd : public CQentBaseWindow {
public:
    PickWnd() : CQentBaseWindow("gtk-pick", 1) {}
    int pings = 0;

protected:
    LRESULT HandleMessage(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == kPing) ++pings;
        return CQentBaseWindow::HandleMessage(msg, w, l);
    }
};

// The open file chooser (GTK's own dialog: no desktop portal here).
GtkFileChooser* open_chooser() {
    GtkFileChooser* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
            found = GTK_FILE_CHOOSER(l->data);
        }
    }
    g_list_free(all);
    return found;
}

std::vector<std::string> chosen(GtkFileChooser* fc) {
    std::vector<std::string> out;
    GSList* names = gtk_file_chooser_get_filenames(fc);
    for (GSList* l = names; l != nullptr; l = l->next) out.emplace_back(static_cast<const char*>(l->data));
    g_slist_free_full(names, g_free);
    std::sort(out.begin(), out.end());
    return out;
}

std::string current(GtkFileChooser* fc) {
    gchar* c = gtk_file_chooser_get_current_folder(fc);
    std::string out = c != nullptr ? c : "";
    g_free(c);
    return out;
}

TEST(GtkPick, FilesAndAFolderThroughTheChooserWithoutANestedLoop) {
    vask::testsupport::Xvfb x;
    std::string err;
    ASSERT_TRUE(x.start(&err)) << err;
    testsupport::EnvGuard display("DISPLAY", x.display().c_str());
    testsupport::EnvGuard wayland("WAYLAND_DISPLAY", nullptr);
    testsupport::EnvGuard portal("GTK_USE_PORTAL", "0");
    ASSERT_TRUE(plat::init(&err)) << err;

    vask::testsupport::TempDir dir;
    std::vector<std::string> files;
    for (const char* n : {"Makefile", "b.bin", "c.txt"}) {
        files.push_back((dir.path() / n).string());
        std::ofstream(files.back()) << n;
    }
    const fs::path folder = dir.path() / "目录";
    fs::create_directory(folder);

    PickWnd w;
    ASSERT_NE(w.Create(0, "t", plat::WS_POPUP, 0, 0, 0, 640, 480), 0u);
    w.ShowWindow(true, true);

    std::vector<std::string> got;
    const auto push = [&](const std::string& p) { got.push_back(p); };
    ASSERT_TRUE(pickers::select_files(w, false, push));
    GtkFileChooser* fc = nullptr;
    ASSERT_TRUE(spin_until([&] { return (fc = open_chooser()) != nullptr; }));
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(fc));
    EXPECT_EQ(gtk_file_chooser_get_action(fc), GTK_FILE_CHOOSER_ACTION_OPEN);

    // The picker is open and the window's loop still takes messages from other threads.
    std::thread([&] { plat::post_message(w, kPing, 0, 0); }).join();
    ASSERT_TRUE(spin_until([&] { return w.pings == 1; }));
    EXPECT_TRUE(got.empty());

    // Only the two files to pick are in its folder.
    fs::remove(files[1]);
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(fc, dir.path().c_str()));
    ASSERT_TRUE(spin_until([&] { return current(fc) == dir.path().string() && !chosen(fc).empty(); }));
    // All that the filter shows: "Makefile" has no dot and must be among them.
    gtk_file_chooser_select_all(fc);
    const std::vector<std::string> want{files[0], files[2]};
    ASSERT_TRUE(spin_until([&] { return chosen(fc) == want; })) << chosen(fc).size();
    gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spin_until([&] { return got.size() == 2; }));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);

    // The folder picker: one folder.
    got.clear();
    ASSERT_TRUE(pickers::select_files(w, true, push));
    ASSERT_TRUE(spin_until([&] { return (fc = open_chooser()) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(fc), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(fc, folder.c_str()));
    ASSERT_TRUE(spin_until([&] { return current(fc) == folder.string(); }));
    ASSERT_TRUE(spin_until([&] { return chosen(fc) == std::vector<std::string>{folder.string()}; }));
    gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spin_until([&] { return !got.empty(); }));
    EXPECT_EQ(got, std::vector<std::string>{folder.string()});

    // A cancel reports nothing; a picker open when its window goes ends with it.
    got.clear();
    ASSERT_TRUE(pickers::select_files(w, false, push));
    ASSERT_TRUE(spin_until([&] { return (fc = open_chooser()) != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return open_chooser() == nullptr; }));
    ASSERT_TRUE(pickers::select_files(w, false, push));
    ASSERT_TRUE(spin_until([&] { return open_chooser() != nullptr; }));
    plat::destroy_window(w);
    ASSERT_TRUE(spin_until([&] { return open_chooser() == nullptr; }));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(hosttest::live_boxes(), 0u);
}

}  // namespace
