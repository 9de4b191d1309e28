// What a backend of the window layer provides (native), and what it calls
// back when the toolkit reports something (detail). Only host/plat includes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/plat/plat.hpp"

namespace host::plat {

enum class ShowState { Normal, Minimised, Maximised };

namespace native {

bool init(std::string* err);
bool has_display() noexcept;

// A hidden top-level window; nullptr when it cannot be made.
void* create(HWND id, const Rect& r, UINT style, std::string_view title);
void destroy(void* w);
void set_title(void* w, std::string_view title);
// Applies a show command; the outcome comes back through detail::on_state
// and detail::on_visible (at once or later, as the toolkit reports it).
void show(void* w, HWND id, int cmd, const Rect& maximised);
void move(void* w, HWND id, const Rect& r);
void set_limits(void* w, Point min_track, Point max_track);
void invalidate(void* w);
void set_icon(void* w, int resource_id);
void raise(void* w);
void set_enabled(void* w, bool enabled);
void set_topmost(void* w, bool topmost);
bool begin_move_drag(void* w);
// The backend's container that a web view of the window goes into.
void* web_host(void* w);

Rect work_area(const Rect& near);
int metric(int index);
int message_box(void* owner, std::string_view text, std::string_view caption, UINT type);
std::optional<std::string> clipboard_text();
void paint_fill(void* w, Rect r, std::uint32_t rgb);
bool paint_image(void* w, Rect r, const std::uint8_t* data, std::size_t len);
// File drops on the window: delivered as WM_DROPFILES with a DropList.
void set_accept_drops(void* w, bool accept);
// Opens a picker over the window and returns at once; done runs later on the
// UI thread (not after destroy(w)). false when none could be opened.
bool pick(void* w, HWND id, const PickRequest& req, PickDone done);

// The UI thread waits until wake() or the deadline (none: no deadline).
void wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);
// Any thread: ends a wait_until, and makes pending sends run even inside a
// nested loop of the toolkit (detail::pump_sends).
void wake();

}  // namespace native

namespace detail {

// The backend's own window of a live window; nullptr when there is none.
void* native_of(HWND hwnd);

// UI thread, called by the backend.
LRESULT deliver(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
void on_geometry(HWND hwnd, const Rect& r);
// r: the new window rectangle when the backend knows it already.
void on_state(HWND hwnd, ShowState s, const Rect* r);
void on_visible(HWND hwnd, bool visible);
// Runs the sends that other threads are waiting on.
void pump_sends();

}  // namespace detail

}  // namespace host::plat
