// The window framework: cliCore::CWindowWnd binds an object to one window of
// the window layer and routes its messages to HandleMessage; CQentBaseWindow,
// the base of the program's windows, turns messages into handlers and gives
// frameless windows resize borders, size limits and an icon.
#pragma once

#include <cstdint>

#include "host/plat/plat.hpp"
#include "vaskc.h"

namespace frame {

using host::plat::LRESULT;
using host::plat::Point;
using host::plat::Rect;

inline constexpr long kResizeBorder = 9;
inline constexpr int kIconResource = 101;
inline constexpr long kMaxHeightTrim = 10;

struct Limits {
    long minWidth = 500;
    long minHeight = 300;
    long maxWidth = 0;  // 0: no limit
    long maxHeight = 0;
};

// The answer to WM_NCHITTEST for a point in client coordinates.
LRESULT hit_test(const Rect& client, Point p, bool maximised);
// Fills the limits of a frameless window; maxHeight is the maximised height.
void fill_minmax(host::plat::MinMaxInfo& mi, const Limits& l, long maximised_height);
// A window with both maxima set keeps its size.
bool fixed_size(const Limits& l);
// Minimise, maximise and restore do nothing on a window of fixed size.
bool swallows(const Limits& l, host::plat::WPARAM command);
// Top-left corner that centres a window of rectangle w on centre, kept inside area.
Point center_pos(const Rect& w, const Rect& centre, const Rect& area);

}  // namespace frame

namespace cliCore {

using namespace host::plat::wintypes;

class CWindowWnd {
public:
    using HWND = host::plat::HWND;
    using UINT = host::plat::UINT;
    using WPARAM = host::plat::WPARAM;
    using LPARAM = host::plat::LPARAM;
    using LRESULT = host::plat::LRESULT;

    CWindowWnd() = default;
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    HWND GetHWND() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    HWND Create(HWND parent, const char* title, UINT style, UINT exStyle, int x, int y, int cx, int cy,
                void* menu = nullptr);
    HWND Create(HWND parent, const char* title, UINT style, UINT exStyle, const host::plat::Rect& rc,
                void* menu = nullptr);
    HWND CreateDuiWindow(HWND parent, const char* title, UINT style = 0, UINT exStyle = 0);

    void ShowWindow(bool show = true, bool takeFocus = true);
    void Close(UINT code = 0);
    void CenterWindow();
    void SetIcon(int resource_id);
    LRESULT SendMessageW(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);
    bool PostMessageW(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);
    void ResizeClient(int cx = -1, int cy = -1);

protected:
    ~CWindowWnd() = default;

    virtual const char* GetWindowClassName() const = 0;
    virtual const char* GetSuperClassName() const { return nullptr; }
    virtual UINT GetClassStyle() const { return 0; }
    virtual LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam);
    virtual void OnFinalMessage(HWND hwnd) {}

    bool RegisterWindowClass();
    // The window layer has no classes of its own to build on.
    bool RegisterSuperclass() { return false; }

    // The procedure of every class the framework registers.
    static LRESULT StaticWndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

    HWND m_hWnd = 0;
    host::plat::WndProc m_OldWndProc = host::plat::def_window_proc;
    bool m_bSubclassed = false;
};

}  // namespace cliCore

class CQentBaseWindow : public cliCore::CWindowWnd {
public:
    explicit CQentBaseWindow(const char* className);
    CQentBaseWindow(const char* className, int frameless);
    virtual ~CQentBaseWindow();

    void SetLimitSize(long minW, long minH, long maxW, long maxH);
    void RefreshUI();
    void SetTitle(const char* text);
    void SetTitleW(const wchar_t* text);

    const frame::Limits& limits() const { return limits_; }

protected:
    const char* GetWindowClassName() const override { return className; }
    UINT GetClassStyle() const override;
    LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
    void OnFinalMessage(HWND hwnd) override {}

    virtual void OnInit() {}
    virtual LRESULT OnCommFun(UINT msg, WPARAM wparam, LPARAM lparam);
    virtual LRESULT OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
    virtual int OnSysClose() { return 0; }
    virtual LRESULT OnClose(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
    virtual LRESULT OnDestroy(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
    virtual LRESULT OnPaint(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
    virtual LRESULT OnNcPaint(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
    virtual LRESULT OnNcHitTest(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
    virtual LRESULT OnSize(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
    virtual LRESULT OnNcActivate(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
    virtual LRESULT OnGetMinMaxInfo(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
    virtual LRESULT OnSysCommand(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
    virtual LRESULT OnNcCalcSize(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);

    // The shared default of the handlers that leave a message to default processing.
    LRESULT Unhandled(bool& handled) {
        handled = false;
        return 0;
    }

    frame::Limits limits_;
    const char* className;
    int frameless = 0;
};
