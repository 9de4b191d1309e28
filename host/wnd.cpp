/*
 * Ties C++ objects to native windows and works out the resize zones, limits and placement of
 * frameless ones. Messages enter at StaticWndProc, which finds the object in the window's user
 * data and calls the virtual HandleMessage; CQentBaseWindow picks a handler there, and what it
 * declines goes on to CWindowWnd::HandleMessage and the default procedure. Creation has a fixed
 * order: WM_NCCREATE links the object, WM_CREATE runs OnCreate, then default processing, then
 * OnInit through QENT_WM_ONINIT, before Create returns. WM_NCDESTROY cuts the link and calls
 * OnFinalMessage last.
 */
#include "host/wnd.hpp"

#include <algorithm>

#include "host/utils.hpp"

namespace plat = host::plat;
using namespace plat::wintypes;

namespace frame {

// The bands include their edge, and top and left win where opposite bands overlap in a tiny
// window. In an 800 by 600 client, (5, 5) gives HTTOPLEFT, (795, 300) gives HTRIGHT because 795 >=
// 791, and (10, 300) is already HTCLIENT. A maximised window has no bands, so it cannot be dragged
// by its edges.
LRESULT hit_test(const Rect& c, Point p, bool maximised) {
    if (maximised) return plat::HTCLIENT;
    const bool top = p.y <= c.top + kResizeBorder;
    const bool bottom = !top && p.y >= c.bottom - kResizeBorder;
    const bool left = p.x <= c.left + kResizeBorder;
    const bool right = !left && p.x >= c.right - kResizeBorder;
    if (top) return left ? plat::HTTOPLEFT : right ? plat::HTTOPRIGHT : plat::HTTOP;
    if (bottom) return left ? plat::HTBOTTOMLEFT : right ? plat::HTBOTTOMRIGHT : plat::HTBOTTOM;
    return left ? plat::HTLEFT : right ? plat::HTRIGHT : plat::HTCLIENT;
}

// Limits of 0 or less are skipped, which leaves the value already in mi; only the maximised height
// is written unconditionally.
void fill_minmax(plat::MinMaxInfo& mi, const Limits& l, long maximised_height) {
    mi.max_size.y = maximised_height;
    if (l.minWidth > 0) mi.min_track.x = l.minWidth;
    if (l.minHeight > 0) mi.min_track.y = l.minHeight;
    if (l.maxWidth > 0) mi.max_track.x = l.maxWidth;
    if (l.maxHeight > 0) mi.max_track.y = l.maxHeight;
}

bool fixed_size(const Limits& l) { return l.maxWidth > 0 && l.maxHeight > 0; }

bool swallows(const Limits& l, plat::WPARAM command) {
    // The system uses the low four bits of a WM_SYSCOMMAND wparam itself, so they are masked off
    // before comparing: 0xF012 is compared as 0xF010.
    const plat::WPARAM c = command & 0xFFF0;
    return fixed_size(l) && (c == plat::SC_MINIMIZE || c == plat::SC_MAXIMIZE || c == plat::SC_RESTORE);
}

// An 800 wide window centred on an owner spanning 1500 to 1900 would start at 1700 - 400 = 1300
// and end at 2100; in an area ending at 1920 it is moved back to 1120.
Point center_pos(const Rect& w, const Rect& centre, const Rect& area) {
    const long W = w.width();
    const long H = w.height();
    long left = (centre.left + centre.right) / 2 - W / 2;
    long top = (centre.top + centre.bottom) / 2 - H / 2;
    if (left < area.left) {
        left = area.left;
    } else if (left + W > area.right) {
        left = area.right - W;
    }
    if (top < area.top) {
        top = area.top;
    } else if (top + H > area.bottom) {
        top = area.bottom - H;
    }
    return {left, top};
}

}  // namespace frame

namespace cliCore {

HWND CWindowWnd::Create(HWND parent, const char* title, UINT style, UINT exStyle, int x, int y, int cx, int cy,
                        void*) {
    // A class that names a superclass gets 0 here, since RegisterSuperclass returns false. The
    // menu argument is ignored.
    if (GetSuperClassName() != nullptr ? !RegisterSuperclass() : !RegisterWindowClass()) return 0;
    // m_hWnd is set at WM_NCCREATE; the object may be gone when this returns
    // (a window that closes itself while being created deletes itself).
    return plat::create_window(exStyle, GetWindowClassName(), title != nullptr ? title : "", style, x, y, cx, cy,
                               parent, this);
}

HWND CWindowWnd::Create(HWND parent, const char* title, UINT style, UINT exStyle, const plat::Rect& rc, void* menu) {
    return Create(parent, title, style, exStyle, rc.left, rc.top, rc.width(), rc.height(), menu);
}

// The window starts with zero position and size, so the caller has to size and place it
// afterwards.
HWND CWindowWnd::CreateDuiWindow(HWND parent, const char* title, UINT style, UINT exStyle) {
    return Create(parent, title, style, exStyle, 0, 0, 0, 0, nullptr);
}

// All classes share StaticWndProc, as the object is found per window and not per class. Any result
// but Failed lets Create go on.
bool CWindowWnd::RegisterWindowClass() {
    plat::WndClass wc;
    wc.style = GetClassStyle();
    wc.proc = StaticWndProc;
    wc.name = GetWindowClassName() != nullptr ? GetWindowClassName() : "";
    return plat::register_class(wc) != plat::RegResult::Failed;
}

void CWindowWnd::ShowWindow(bool show, bool takeFocus) {
    if (!plat::is_window(m_hWnd)) return;
    plat::show_window(m_hWnd, !show ? plat::SW_HIDE : takeFocus ? plat::SW_SHOWNORMAL : plat::SW_SHOWNOACTIVATE);
}

// Posts the message, so the window still exists when this returns; code travels as the wparam of
// WM_CLOSE.
void CWindowWnd::Close(UINT code) {
    if (!plat::is_window(m_hWnd)) return;
    PostMessageW(plat::WM_CLOSE, code, 0);
}

// Centres on the owner but stays within the work area of the owner's monitor; without a live
// owner, the work area of the window's own monitor serves as both.
void CWindowWnd::CenterWindow() {
    if (!plat::is_window(m_hWnd)) return;
    const plat::Rect rc = plat::get_window_rect(m_hWnd);
    const HWND owner = plat::get_owner(m_hWnd);
    const bool has_owner = owner != 0 && plat::is_window(owner);
    const plat::Rect area = plat::monitor_work_area(has_owner ? owner : m_hWnd);
    const plat::Rect centre = has_owner ? plat::get_window_rect(owner) : area;
    const plat::Point p = frame::center_pos(rc, centre, area);
    plat::set_window_pos(m_hWnd, static_cast<int>(p.x), static_cast<int>(p.y), 0, 0,
                         plat::SWP_NOSIZE | plat::SWP_NOZORDER | plat::SWP_NOACTIVATE);
}

void CWindowWnd::SetIcon(int resource_id) { plat::set_icon(m_hWnd, resource_id); }

LRESULT CWindowWnd::SendMessageW(UINT msg, WPARAM wparam, LPARAM lparam) {
    // A send that yields no result reads as 0, which callers cannot tell from a handler's own 0.
    return plat::send_message(m_hWnd, msg, wparam, lparam).value_or(0);
}

bool CWindowWnd::PostMessageW(UINT msg, WPARAM wparam, LPARAM lparam) {
    return plat::post_message(m_hWnd, msg, wparam, lparam);
}

// Frameless windows: the client area is the window.
void CWindowWnd::ResizeClient(int cx, int cy) {
    // -1 keeps that dimension: ResizeClient(1200, -1) changes the width alone.
    const plat::Rect rc = plat::get_client_rect(m_hWnd);
    if (cx == -1) cx = static_cast<int>(rc.width());
    if (cy == -1) cy = static_cast<int>(rc.height());
    plat::set_window_pos(m_hWnd, 0, 0, cx, cy, plat::SWP_NOMOVE | plat::SWP_NOZORDER | plat::SWP_NOACTIVATE);
}

LRESULT CWindowWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
    const LRESULT r = m_OldWndProc(m_hWnd, msg, wparam, lparam);
    // Sent, not posted, so OnInit has finished before WM_CREATE returns. OnInit may end the window
    // and with it the object, so only the local r is used afterwards.
    if (msg == plat::WM_CREATE) SendMessageW(QENT_WM_ONINIT, 0, 0);
    return r;
}

LRESULT CWindowWnd::StaticWndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    CWindowWnd* self = nullptr;
    if (msg == plat::WM_NCCREATE) {
        auto* cs = reinterpret_cast<const plat::CreateStruct*>(lparam);
        self = static_cast<CWindowWnd*>(cs->create_params);
        self->m_hWnd = hwnd;
        // The link must be stored before HandleMessage runs, because messages sent from inside it
        // look the object up here again.
        plat::set_user_data(hwnd, self);
        return self->HandleMessage(msg, wparam, lparam);
    }
    self = static_cast<CWindowWnd*>(plat::get_user_data(hwnd));
    // Messages that arrive before WM_NCCREATE or after the link is cut have no object and get
    // default processing.
    if (self == nullptr) return plat::def_window_proc(hwnd, msg, wparam, lparam);
    // WM_NCDESTROY bypasses HandleMessage, so overrides never see it. The members are reset before
    // OnFinalMessage, which therefore gets the old handle as its argument, and nothing may touch
    // self after that call.
    if (msg == plat::WM_NCDESTROY) {
        const LRESULT r = self->m_OldWndProc(hwnd, msg, wparam, lparam);
        plat::set_user_data(hwnd, nullptr);
        self->m_bSubclassed = false;
        self->m_OldWndProc = plat::def_window_proc;
        self->m_hWnd = 0;
        // The object may delete itself here.
        self->OnFinalMessage(hwnd);
        return r;
    }
    return self->HandleMessage(msg, wparam, lparam);
}

}  // namespace cliCore

CQentBaseWindow::CQentBaseWindow(const char* name) : CQentBaseWindow(name, 0) {}

// Keeps the pointer, not a copy, so the name must outlive the object; string literals do.
CQentBaseWindow::CQentBaseWindow(const char* name, int frameless_) : className(name), frameless(frameless_) {}

CQentBaseWindow::~CQentBaseWindow() = default;

// The minima are always replaced, while a negative maximum keeps the old one and 0 lifts it. May
// be called before the window exists: the limits are stored and read at WM_GETMINMAXINFO.
void CQentBaseWindow::SetLimitSize(long minW, long minH, long maxW, long maxH) {
    limits_.minWidth = minW;
    limits_.minHeight = minH;
    if (maxW >= 0) limits_.maxWidth = maxW;
    if (maxH >= 0) limits_.maxHeight = maxH;
    if (plat::is_window(m_hWnd)) plat::update_limits(m_hWnd);
}

void CQentBaseWindow::RefreshUI() { plat::invalidate(m_hWnd, false); }

void CQentBaseWindow::SetTitle(const char* text) {
    if (text != nullptr) plat::set_window_text(m_hWnd, text);
}

void CQentBaseWindow::SetTitleW(const wchar_t* text) {
    if (text != nullptr) plat::set_window_text(m_hWnd, cliCore::Utils::wchar2Utf8(text, 0));
}

UINT CQentBaseWindow::GetClassStyle() const { return plat::CS_VREDRAW | plat::CS_HREDRAW | plat::CS_DBLCLKS; }

LRESULT CQentBaseWindow::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
    // Starts true, so a handler that leaves the flag alone consumes the message and its result is
    // the answer; it must clear the flag to get default processing.
    bool handled = true;
    LRESULT r = 0;
    switch (msg) {
        case plat::WM_CREATE: r = OnCreate(msg, wparam, lparam, handled); break;
        case plat::WM_DESTROY: r = OnDestroy(msg, wparam, lparam, handled); break;
        case plat::WM_SIZE: r = OnSize(msg, wparam, lparam, handled); break;
        case plat::WM_PAINT: r = OnPaint(msg, wparam, lparam, handled); break;
        case plat::WM_CLOSE: r = OnClose(msg, wparam, lparam, handled); break;
        case plat::WM_GETMINMAXINFO: r = OnGetMinMaxInfo(msg, wparam, lparam, handled); break;
        case plat::WM_NCCALCSIZE: r = OnNcCalcSize(msg, wparam, lparam, handled); break;
        case plat::WM_NCHITTEST: r = OnNcHitTest(msg, wparam, lparam, handled); break;
        case plat::WM_NCPAINT: r = OnNcPaint(msg, wparam, lparam, handled); break;
        case plat::WM_NCACTIVATE: r = OnNcActivate(msg, wparam, lparam, handled); break;
        case plat::WM_SYSCOMMAND: r = OnSysCommand(msg, wparam, lparam, handled); break;
        case QENT_WM_ONINIT: OnInit(); r = 0; break;
        case QENT_WM_COMMFUN: r = OnCommFun(msg, wparam, lparam); break;
        default: handled = false; break;
    }
    if (handled) return r;
    return CWindowWnd::HandleMessage(msg, wparam, lparam);
}

LRESULT CQentBaseWindow::OnCommFun(UINT, WPARAM wparam, LPARAM) {
    if (wparam == QENT_COMMFUN_CLOSE) Close(1);
    return 0;
}

LRESULT CQentBaseWindow::OnCreate(UINT, WPARAM, LPARAM, bool& handled) {
    SetIcon(frame::kIconResource);
    if (frameless != 0) {
        // This is a class style, so other windows of the same class share the shadow.
        plat::set_class_style(m_hWnd, plat::get_class_style(m_hWnd) | plat::CS_DROPSHADOW);
        // SWP_FRAMECHANGED makes the system work out the frame again; the other flags keep
        // position, size and order, so the zeros are not used.
        plat::set_window_pos(m_hWnd, 0, 0, 0, 0,
                             plat::SWP_FRAMECHANGED | plat::SWP_NOZORDER | plat::SWP_NOMOVE | plat::SWP_NOSIZE);
        plat::invalidate(m_hWnd, false);
    }
    // Must stay unhandled: CWindowWnd::HandleMessage sends QENT_WM_ONINIT after WM_CREATE, and
    // OnInit would not run otherwise.
    handled = false;
    return 0;
}

LRESULT CQentBaseWindow::OnClose(UINT, WPARAM, LPARAM, bool& handled) { return Unhandled(handled); }
LRESULT CQentBaseWindow::OnDestroy(UINT, WPARAM, LPARAM, bool& handled) { return Unhandled(handled); }
LRESULT CQentBaseWindow::OnPaint(UINT, WPARAM, LPARAM, bool& handled) { return Unhandled(handled); }
LRESULT CQentBaseWindow::OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) { return Unhandled(handled); }
LRESULT CQentBaseWindow::OnSize(UINT, WPARAM, LPARAM, bool& handled) { return Unhandled(handled); }
LRESULT CQentBaseWindow::OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) { return Unhandled(handled); }

// The sign matters on monitors left of or above the primary one: a low word of 0xFFF6 is x = -10,
// not 65526.
LRESULT CQentBaseWindow::OnNcHitTest(UINT, WPARAM, LPARAM lparam, bool&) {
    // Signed low and high words: the cursor may be left of or above the screen's origin.
    const plat::Point screen{static_cast<std::int16_t>(lparam & 0xFFFF),
                             static_cast<std::int16_t>((lparam >> 16) & 0xFFFF)};
    return frame::hit_test(plat::get_client_rect(m_hWnd), plat::screen_to_client(m_hWnd, screen),
                           plat::is_zoomed(m_hWnd));
}

// Default processing would draw the caption, so it is kept out. The 1 on deactivation lets the
// change go ahead; the system ignores the result on activation.
LRESULT CQentBaseWindow::OnNcActivate(UINT, WPARAM wparam, LPARAM, bool&) { return wparam == 0 ? 1 : 0; }

LRESULT CQentBaseWindow::OnGetMinMaxInfo(UINT, WPARAM, LPARAM lparam, bool&) {
    // The size limits take effect on frameless windows only; for others the structure is left as
    // it came.
    if (frameless == 0) return 0;
    const long maxh = plat::get_system_metrics(plat::SM_CYFULLSCREEN) + plat::get_system_metrics(plat::SM_CYCAPTION) +
                      plat::get_system_metrics(plat::SM_CYDLGFRAME) + plat::get_system_metrics(plat::SM_CYMENU) -
                      frame::kMaxHeightTrim;
    frame::fill_minmax(*reinterpret_cast<plat::MinMaxInfo*>(lparam), limits_, maxh);
    return 0;
}

// Returning with handled still true drops the command. Fixed size never blocks SC_CLOSE, but a
// nonzero OnSysClose does.
LRESULT CQentBaseWindow::OnSysCommand(UINT, WPARAM wparam, LPARAM, bool& handled) {
    if (frame::swallows(limits_, wparam)) return 0;
    if ((wparam & 0xFFF0) == plat::SC_CLOSE && OnSysClose() != 0) return 0;
    handled = false;
    return 0;
}
