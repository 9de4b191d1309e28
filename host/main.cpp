// Process entry of the desktop client: the core runs the process and calls
// back qentcpp_main once it is ready.
#include <cstdio>
#include <string>

#include "host/app.hpp"
#include "host/mainframe.hpp"
#include "host/plat/plat.hpp"
#include "host/webwnd.hpp"
#include "vaskc.h"

int main(int argc, char** argv) {
    std::fputs("hello\n", stdout);
    std::fflush(stdout);
    host::gui_env().open_start_frame = host::open_main_frame;
    host::frame_env().engine_version = host::plat::web_engine_version;
    host::frame_env().create_web_env = host::make_web_env;
    host::frame_env().open_main_web = host::open_main_web;
    std::string cmdline;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) cmdline += ' ';
        cmdline += argv[i];
    }
    MainArgs args{nullptr, nullptr, cmdline.c_str(), host::plat::SW_SHOWNORMAL};
    return vaskc_run_sig(&args);
}
