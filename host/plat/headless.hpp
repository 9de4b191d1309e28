// The headless backend of the window layer: a fake screen, a fake clipboard
// and a record of what the windows asked the screen to do. Deterministic,
// needs no display; for the tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/plat/plat.hpp"

namespace host::plat::headless {

struct Screen {
    bool display = true;                     // false: init fails as without a display
    Rect work_area{0, 0, 1920, 1040};
    int cy_fullscreen = 1017;
    int cy_caption = 23;
    int cy_dlgframe = 3;
    int cy_menu = 20;
    int cx_icon = 32;
    int cy_icon = 32;
};

// One native call of a window: "create", "show:<cmd>", "move", "title",
// "icon:<id>", "raise", "invalidate", "limits", "destroy", "fill", "image",
// "accept:<0|1>", "pick:folder", "pick:files".
struct Call {
    HWND hwnd = 0;
    std::string what;
    Rect rect;
    std::string text;
};

// Clears the record, the message boxes and the clipboard; sets the screen.
void reset(const Screen& screen = {});
std::vector<Call> calls();
std::vector<Call> calls(HWND hwnd);
std::vector<std::pair<std::string, std::string>> message_boxes();  // text, caption
// nullopt: the clipboard holds no text (nothing, or only a picture).
void set_clipboard(std::optional<std::string> text);
// Runs one paint of the window (WM_PAINT), as an exposure would.
void expose(HWND hwnd);

// Files dropped on the window: WM_DROPFILES when it takes drops; false when not.
bool drop_files(HWND hwnd, std::vector<std::string> paths);
// The pointer moves over the window (WM_MOUSEMOVE, client coordinates).
void mouse_move(HWND hwnd, Point p);

// The pickers that are open, oldest first.
struct Pick {
    HWND owner = 0;
    PickRequest req;
};
std::vector<Pick> picks();
// The user ends the oldest open picker of the window (empty: cancel); false
// when it has none. Runs its completion on the calling (UI) thread.
bool answer_pick(HWND owner, std::vector<std::string> paths);

}  // namespace host::plat::headless
