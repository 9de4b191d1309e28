// The GTK 3 backend of the window layer: undecorated top-level windows with
// a drawing area, the GLib main loop as the thread's message wait.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/plat/native.hpp"

namespace host::plat {

namespace {

// The native side of one window, handed to the window layer as an untyped pointer by create and
// freed by destroy. The widgets form one tree under window, so destroying window takes overlay and
// area with it; the pointers hold no references of their own. Signal handlers get this struct as
// their data and use id to address messages.
struct GWin {
    HWND id = 0;
    GtkWidget* window = nullptr;
    GtkWidget* overlay = nullptr;  // holds the area and, above it, a web view
    GtkWidget* area = nullptr;
    cairo_t* cr = nullptr;  // set while WM_PAINT runs
};

// Set once GTK has a display, by init or by the first message_box that gets one, and not cleared
// again.
bool g_inited = false;
// True while a pump source waits in the main loop, so that many wakes share one source.
std::atomic<bool> g_pump_queued{false};

// An open picker; it ends with its response or with its window.
struct GPick {
    // Holds one reference, given up either in on_pick_response or in destroy.
    GtkFileChooserNative* dlg = nullptr;
    // Not owned; destroy compares it to find the pickers that belong to the closing window.
    GWin* w = nullptr;
    PickDone done;
};
// Each entry is owned by this list until its response comes or its window is destroyed, whichever
// is first.
std::vector<GPick*> g_picks;  // UI thread

// Idle callback that drops one reference and removes itself, so the object goes away only after
// the signal that queued it has returned.
gboolean unref_later(gpointer obj) {
    g_object_unref(obj);
    return G_SOURCE_REMOVE;
}

// Ends a picker: collects the paths, takes the entry out of the list, and calls the completion
// last. The completion may destroy the window or open another picker, so by then nothing here may
// still depend on p. Any response other than accept reports an empty list.
void on_pick_response(GtkNativeDialog* d, gint response, gpointer data) {
    auto* p = static_cast<GPick*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Both the list and its file objects belong to the caller, hence the full free below.
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
        for (GSList* l = files; l != nullptr; l = l->next) {
            // Only local files have a path; others are skipped.
            if (gchar* path = g_file_get_path(G_FILE(l->data))) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_slist_free_full(files, g_object_unref);
    }
    std::erase(g_picks, p);
    g_signal_handlers_disconnect_by_data(d, p);
    // Not freed inside its own signal.
    g_idle_add(unref_later, p->dlg);
    // Moved out first, because deleting p would destroy the function before it could be called.
    PickDone done = std::move(p->done);
    delete p;
    if (done) done(std::move(paths));
}

// Files dropped on the window, as local paths in the drop's order.
void on_drop_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* sel, guint, guint, gpointer data) {
    auto* w = static_cast<GWin*>(data);
    DropList list;
    if (gchar** uris = gtk_selection_data_get_uris(sel)) {
        for (gchar** u = uris; *u != nullptr; ++u) {
            // Gives null for a URI that is not a local file, so such entries are left out and the
            // rest keep their order.
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                list.paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    // The list lives on this stack frame, so the address in the message is good only while deliver
    // runs; a handler that needs the paths later has to copy them. A drop without local paths
    // sends no message.
    if (!list.paths.empty()) detail::deliver(w->id, WM_DROPFILES, reinterpret_cast<WPARAM>(&list), 0);
}

// Packs the position, relative to the drawing area, as y in the high and x in the low 16 bits:
// x=300, y=20 gives (20 << 16) | 300 = 1311020. The masks keep a negative x from spilling into y;
// -5 becomes 0xFFFB, so a reader has to sign-extend each half.
gboolean on_motion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
    const auto x = static_cast<long>(ev->x);
    const auto y = static_cast<long>(ev->y);
    detail::deliver(static_cast<GWin*>(data)->id, WM_MOUSEMOVE, 0, static_cast<LPARAM>(((y & 0xFFFF) << 16) | (x & 0xFFFF)));
    return FALSE;
}

// Lends the cairo context to the window for the length of WM_PAINT. It is valid only during this
// signal, so it is cleared afterwards and paint_fill and paint_image do nothing outside a paint.
// TRUE stops further draw handlers.
gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* w = static_cast<GWin*>(data);
    w->cr = cr;
    detail::deliver(w->id, WM_PAINT, 0, 0);
    w->cr = nullptr;
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // The window decides: as the system close command.
    detail::deliver(static_cast<GWin*>(data)->id, WM_SYSCOMMAND, SC_CLOSE, 0);
    // TRUE keeps GTK from destroying the window itself, which would leave the GWin pointing at
    // dead widgets; destroy is the way out.
    return TRUE;
}

// Reports moves and resizes as one screen rectangle, with the position from the window and the
// size from the event: a window at (100, 50) sized 800 by 500 gives {100, 50, 900, 550}.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* ev, gpointer data) {
    auto* w = static_cast<GWin*>(data);
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    detail::on_geometry(w->id, Rect{x, y, x + ev->width, y + ev->height});
    return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<GWin*>(data);
    const auto s = ev->new_window_state;
    // Minimised is tested first because a window can carry both flags at once: a maximised window
    // that is iconified counts as minimised.
    detail::on_state(w->id,
                     (s & GDK_WINDOW_STATE_ICONIFIED) != 0   ? ShowState::Minimised
                     : (s & GDK_WINDOW_STATE_MAXIMIZED) != 0 ? ShowState::Maximised
                                                             : ShowState::Normal,
                     nullptr);
    return FALSE;
}

// Resize borders of a frameless window: the window's own hit test decides.
gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* w = static_cast<GWin*>(data);
    // Only a single press of the left button can start a resize; GDK reports double and triple
    // clicks as other event types.
    if (ev->button != 1 || ev->type != GDK_BUTTON_PRESS) return FALSE;
    // Root coordinates, unlike on_motion: the hit test works in screen terms, and so does the
    // resize drag below.
    const long x = static_cast<long>(ev->x_root);
    const long y = static_cast<long>(ev->y_root);
    const LPARAM lp = static_cast<LPARAM>(((y & 0xFFFF) << 16) | (x & 0xFFFF));
    GdkWindowEdge edge;
    switch (detail::deliver(w->id, WM_NCHITTEST, 0, lp)) {
        case HTLEFT: edge = GDK_WINDOW_EDGE_WEST; break;
        case HTRIGHT: edge = GDK_WINDOW_EDGE_EAST; break;
        case HTTOP: edge = GDK_WINDOW_EDGE_NORTH; break;
        case HTTOPLEFT: edge = GDK_WINDOW_EDGE_NORTH_WEST; break;
        case HTTOPRIGHT: edge = GDK_WINDOW_EDGE_NORTH_EAST; break;
        case HTBOTTOM: edge = GDK_WINDOW_EDGE_SOUTH; break;
        case HTBOTTOMLEFT: edge = GDK_WINDOW_EDGE_SOUTH_WEST; break;
        case HTBOTTOMRIGHT: edge = GDK_WINDOW_EDGE_SOUTH_EAST; break;
        // Not on a border: the press is left to other handlers.
        default: return FALSE;
    }
    // From here the window manager runs the resize; the new sizes come back through on_configure.
    gtk_window_begin_resize_drag(GTK_WINDOW(w->window), edge, static_cast<gint>(ev->button),
                                 static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root), ev->time);
    return TRUE;
}

gboolean pump(gpointer) {
    // Cleared before the sends run: a wake that comes while pump_sends is working then queues a
    // fresh source. Cleared afterwards, that wake could be lost and its send left waiting.
    g_pump_queued.store(false);
    detail::pump_sends();
    return G_SOURCE_REMOVE;
}

// Timeout callback of wait_until; the flag tells it that the source has already removed itself.
gboolean deadline_hit(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

// Picks the monitor at the rectangle's centre, so {100, 100, 900, 600} asks for the point (500,
// 350). An empty rectangle means no preference: the primary monitor, or the first one where none
// is marked primary. The result may be null.
GdkMonitor* monitor_near(const Rect& r) {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return nullptr;
    if (r.width() > 0 || r.height() > 0) {
        return gdk_display_get_monitor_at_point(d, static_cast<int>((r.left + r.right) / 2),
                                                static_cast<int>((r.top + r.bottom) / 2));
    }
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    return m != nullptr ? m : gdk_display_get_monitor(d, 0);
}

}  // namespace

namespace native {

bool init(std::string* err) {
    if (g_inited) return true;
    // The checking form reports a missing display instead of ending the process. A failure leaves
    // g_inited false, so a later call tries again.
    if (!gtk_init_check(nullptr, nullptr)) {
        if (err != nullptr) {
            const char* disp = std::getenv("DISPLAY");
            *err = std::string("no display") + (disp != nullptr ? std::string(" at DISPLAY=") + disp : std::string(", DISPLAY is not set"));
        }
        return false;
    }
    g_inited = true;
    return true;
}

bool has_display() noexcept { return g_inited; }

// Builds the widget tree and connects its signals but shows nothing; show does that later. Returns
// null before a successful init, otherwise a GWin that lives until destroy.
void* create(HWND id, const Rect& r, UINT, std::string_view title) {
    if (!g_inited) return nullptr;
    auto* w = new GWin{id};
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(w->window), FALSE);
    // The copy supplies the terminating zero that a string_view need not have.
    gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
    // Without a positive width and height GTK is left to choose the size.
    if (r.width() > 0 && r.height() > 0) {
        gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(r.width()), static_cast<int>(r.height()));
    }
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(r.left), static_cast<int>(r.top));
    w->overlay = gtk_overlay_new();
    w->area = gtk_drawing_area_new();
    // A drawing area does not receive button or pointer motion events unless they are asked for,
    // and on_press and on_motion depend on them.
    gtk_widget_add_events(w->area, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
    gtk_container_add(GTK_CONTAINER(w->overlay), w->area);
    gtk_container_add(GTK_CONTAINER(w->window), w->overlay);
    g_signal_connect(w->area, "draw", G_CALLBACK(on_draw), w);
    g_signal_connect(w->area, "button-press-event", G_CALLBACK(on_press), w);
    g_signal_connect(w->area, "motion-notify-event", G_CALLBACK(on_motion), w);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_state), w);
    return w;
}

// Tears down in a fixed order: pickers first, as they point at this GWin and are transient for its
// window, then the signal handlers, the widgets, and the struct last. Null is accepted.
void destroy(void* p) {
    auto* w = static_cast<GWin*>(p);
    if (w == nullptr) return;
    // Its pickers end unanswered.
    for (auto it = g_picks.begin(); it != g_picks.end();) {
        GPick* p = *it;
        if (p->w != w) {
            ++it;
            continue;
        }
        it = g_picks.erase(it);
        g_signal_handlers_disconnect_by_data(p->dlg, p);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(p->dlg));
        g_object_unref(p->dlg);
        // The completion is dropped without being called, so no path is reported for a window that
        // is gone.
        delete p;
    }
    // GTK may emit signals while it destroys widgets; with the handlers gone none of them reaches
    // the GWin. The second call also covers the drop handler, which is connected to the window
    // with the same data.
    g_signal_handlers_disconnect_by_data(w->area, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    gtk_widget_destroy(w->window);
    delete w;
}

void set_title(void* p, std::string_view title) {
    if (auto* w = static_cast<GWin*>(p)) gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
}

// Maps the show commands to GTK calls and tells the window layer about visibility. Commands
// without a case of their own count as a plain show with focus.
void show(void* p, HWND id, int cmd, const Rect&) {
    auto* w = static_cast<GWin*>(p);
    if (w == nullptr) return;
    GtkWindow* win = GTK_WINDOW(w->window);
    switch (cmd) {
        case SW_HIDE:
            gtk_widget_hide(w->window);
            detail::on_visible(id, false);
            return;
        // Returns without a visibility report; the change arrives through on_state instead.
        case SW_MINIMIZE: gtk_window_iconify(win); return;
        case SW_MAXIMIZE: gtk_window_maximize(win); break;
        case SW_RESTORE:
            gtk_window_unmaximize(win);
            gtk_window_deiconify(win);
            break;
        // Focus on map is read when the window is mapped, so it has to be set before the show call
        // below.
        case SW_SHOWNOACTIVATE: gtk_window_set_focus_on_map(win, FALSE); break;
        default: gtk_window_set_focus_on_map(win, TRUE); break;
    }
    // Shows the children too, except a web view, which is marked to be left out and has its own
    // visibility.
    gtk_widget_show_all(w->window);
    detail::on_visible(id, true);
}

// Moves always, but resizes only for a positive width and height, so a rectangle without a size
// just changes the position.
void move(void* p, HWND, const Rect& r) {
    auto* w = static_cast<GWin*>(p);
    if (w == nullptr) return;
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(r.left), static_cast<int>(r.top));
    if (r.width() > 0 && r.height() > 0) {
        gtk_window_resize(GTK_WINDOW(w->window), static_cast<int>(r.width()), static_cast<int>(r.height()));
    }
}

void set_limits(void* p, Point min_track, Point max_track) {
    auto* w = static_cast<GWin*>(p);
    if (w == nullptr) return;
    GdkGeometry g{};
    g.min_width = static_cast<int>(min_track.x);
    g.min_height = static_cast<int>(min_track.y);
    g.max_width = static_cast<int>(max_track.x);
    g.max_height = static_cast<int>(max_track.y);
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Only queues a redraw; WM_PAINT follows later from the main loop through on_draw.
void invalidate(void* p) {
    if (auto* w = static_cast<GWin*>(p)) gtk_widget_queue_draw(w->area);
}

// The icon comes from the icon theme by name, so the index is ignored.
void set_icon(void* p, int) {
    if (auto* w = static_cast<GWin*>(p)) gtk_window_set_icon_name(GTK_WINDOW(w->window), "tovaro");
}

void raise(void* p) {
    if (auto* w = static_cast<GWin*>(p)) gtk_window_present(GTK_WINDOW(w->window));
}

void set_enabled(void* p, bool enabled) {
    if (auto* w = static_cast<GWin*>(p)) gtk_widget_set_sensitive(w->window, enabled ? TRUE : FALSE);
}

void set_topmost(void* p, bool topmost) {
    if (auto* w = static_cast<GWin*>(p)) gtk_window_set_keep_above(GTK_WINDOW(w->window), topmost ? TRUE : FALSE);
}

// Hands a window move to the window manager. There is no button event at hand, so the pointer is
// asked for its root position and the left button (1) is taken as the one held. False when the
// window is not realized yet or the seat has no pointer.
bool begin_move_drag(void* p) {
    auto* w = static_cast<GWin*>(p);
    if (w == nullptr || !gtk_widget_get_realized(w->window)) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return false;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return true;
}

// The overlay is the container a web view is added to, which puts the view above the drawing area.
void* web_host(void* p) {
    auto* w = static_cast<GWin*>(p);
    return w != nullptr ? w->overlay : nullptr;
}

// The monitor's area without panels and docks, in screen coordinates. With no display or no
// monitor it falls back to 1024 by 768, so callers that centre a window still get a usable
// rectangle.
Rect work_area(const Rect& near) {
    GdkMonitor* m = g_inited ? monitor_near(near) : nullptr;
    if (m == nullptr) return Rect{0, 0, 1024, 768};
    GdkRectangle a{};
    gdk_monitor_get_workarea(m, &a);
    return Rect{a.x, a.y, a.x + a.width, a.y + a.height};
}

int metric(int index) {
    switch (index) {
        case SM_CYCAPTION: return 23;
        case SM_CYDLGFRAME: return 3;
        case SM_CYMENU: return 20;
        case SM_CXICON:
        case SM_CYICON: return 32;
        // The work area's height less the caption height above: the 768 fallback gives 745. The
        // empty rectangle selects the primary monitor.
        case SM_CYFULLSCREEN: return static_cast<int>(work_area(Rect{}).height()) - 23;
        default: return 0;
    }
}

int message_box(void* owner, std::string_view text, std::string_view caption, UINT) {
    // Works before init as well, so start-up errors can be shown; with no display the text goes to
    // stderr and counts as confirmed.
    if (!g_inited && !gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                     static_cast<int>(text.size()), text.data());
        return IDOK;
    }
    g_inited = true;
    auto* o = static_cast<GWin*>(owner);
    // The text is passed through "%s" so that percent signs in it are not read as formats.
    GtkWidget* dlg = gtk_message_dialog_new(o != nullptr ? GTK_WINDOW(o->window) : nullptr, GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), std::string(caption).c_str());
    // Runs a nested main loop until the dialog closes. Other sources, the pump among them, go on
    // running, so window state may have changed on return.
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    return IDOK;
}

// Both wait calls run the main loop until the clipboard's owner answers, so other handlers can run
// in between. No value means no text, which differs from an empty string.
std::optional<std::string> clipboard_text() {
    if (!g_inited) return std::nullopt;
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!gtk_clipboard_wait_is_text_available(cb)) return std::nullopt;
    gchar* t = gtk_clipboard_wait_for_text(cb);
    if (t == nullptr) return std::nullopt;
    std::string out(t);
    g_free(t);
    return out;
}

void paint_fill(void* p, Rect r, std::uint32_t rgb) {
    auto* w = static_cast<GWin*>(p);
    if (w == nullptr || w->cr == nullptr) return;
    // Splits 0xRRGGBB into cairo's 0 to 1 range: 0xCCCCCC has 204 in each channel, and 204 / 255 =
    // 0.8.
    cairo_set_source_rgb(w->cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
    cairo_rectangle(w->cr, static_cast<double>(r.left), static_cast<double>(r.top), static_cast<double>(r.width()),
                    static_cast<double>(r.height()));
    cairo_fill(w->cr);
}

// Decodes the image bytes anew on each call and stretches them to fill the rectangle, without
// keeping the aspect ratio. Returns false, with nothing drawn, outside WM_PAINT, for an empty
// rectangle or for data that does not decode.
bool paint_image(void* p, Rect r, const std::uint8_t* data, std::size_t len) {
    auto* w = static_cast<GWin*>(p);
    if (w == nullptr || w->cr == nullptr || r.width() <= 0 || r.height() <= 0) return false;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool ok = gdk_pixbuf_loader_write(loader, data, len, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // A loader has to be closed before its last reference goes, also when the write failed.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    bool drawn = false;
    if (pix != nullptr) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pix, static_cast<int>(r.width()), static_cast<int>(r.height()),
                                                    GDK_INTERP_BILINEAR);
        if (scaled != nullptr) {
            gdk_cairo_set_source_pixbuf(w->cr, scaled, static_cast<double>(r.left), static_cast<double>(r.top));
            cairo_paint(w->cr);
            g_object_unref(scaled);
            drawn = true;
        }
    }
    // The pixbuf belongs to the loader, so this comes only after the scaled copy has been drawn.
    g_object_unref(loader);
    return drawn;
}

void set_accept_drops(void* p, bool accept) {
    auto* w = static_cast<GWin*>(p);
    if (w == nullptr) return;
    // On the top-level window: a drop that no child (the web view) takes
    // comes here, the drop picture's area included.
    if (accept) {
        // With all defaults GTK answers the drag motion and finishes the drop itself, so
        // on_drop_data only has to read the data. The target list starts empty and gets the URI
        // types next.
        gtk_drag_dest_set(w->window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_dest_add_uri_targets(w->window);
        g_signal_connect(w->window, "drag-data-received", G_CALLBACK(on_drop_data), w);
    } else {
        gtk_drag_dest_unset(w->window);
        g_signal_handlers_disconnect_by_func(w->window, reinterpret_cast<gpointer>(on_drop_data), w);
    }
}

// Opens a native file chooser and returns at once. A false return means that done will not be
// called; after true it is called at most once, and not at all if the window is destroyed first.
bool pick(void* p, HWND, const PickRequest& req, PickDone done) {
    auto* w = static_cast<GWin*>(p);
    if (w == nullptr) return false;
    const GtkFileChooserAction action = req.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(req.title.empty() ? nullptr : req.title.c_str(),
                                                            GTK_WINDOW(w->window), action, nullptr, nullptr);
    if (dlg == nullptr) return false;
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_local_only(fc, TRUE);
    gtk_file_chooser_set_select_multiple(fc, req.multiple ? TRUE : FALSE);
    if (!req.filter_name.empty()) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, req.filter_name.c_str());
        gtk_file_filter_add_pattern(f, req.filter_pattern.c_str());
        gtk_file_chooser_add_filter(fc, f);  // takes the floating reference
        gtk_file_chooser_set_filter(fc, f);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    // Takes over the reference from the constructor. The entry is listed before the dialog shows,
    // so destroy can find it from then on.
    auto* pk = new GPick{dlg, w, std::move(done)};
    g_picks.push_back(pk);
    g_signal_connect(dlg, "response", G_CALLBACK(on_pick_response), pk);
    // Shown, not run: the answer comes through the main loop.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    return true;
}

// Runs one round of the main loop, blocking until something is dispatched or the deadline passes.
// It may return early for any event, so the caller has to check its own condition again.
void wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) {
        g_main_context_iteration(nullptr, TRUE);
        return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // Less than a millisecond truncates to 0 and takes this branch too: 0.4 ms left means one
    // round without blocking.
    if (left.count() <= 0) {
        g_main_context_iteration(nullptr, FALSE);
        return;
    }
    bool hit = false;
    const guint src = g_timeout_add(static_cast<guint>(left.count()), deadline_hit, &hit);
    g_main_context_iteration(nullptr, TRUE);
    // The timer points at a local variable, so it must not outlive this call. If it has fired it
    // is already removed, and removing it twice would be an error.
    if (!hit) g_source_remove(src);
}

// May be called from any thread: the flag is atomic and GLib allows adding idle sources from other
// threads. Only the caller that turns the flag from false to true adds a source.
void wake() {
    // An idle source wakes the loop and runs pending sends in any loop,
    // nested ones (dialogs, clipboard waits) included.
    if (!g_pump_queued.exchange(true)) g_idle_add(pump, nullptr);
}

}  // namespace native

}  // namespace host::plat
