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
// "icon:<id>", "raise", "invalidate", "limits", "destroy", "fill", "image".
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

}  // namespace host::plat::headless
