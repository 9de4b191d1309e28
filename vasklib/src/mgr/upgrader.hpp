// The self-updater, as far as start-up needs it: whether the web UI package
// in use has been loaded. The package store and the version check replace
// this with the full upgrader.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vasklib::mgr::upgrader {

class Upgrader {
public:
    // Identity of the web UI package in use; absent until one has been loaded.
    std::optional<std::string> webui_ident() const;
    bool webui_ready() const { return webui_ident().has_value(); }
    void set_webui_ident(std::string ident);

private:
    mutable std::mutex mu_;
    std::optional<std::string> webui_;
};

}  // namespace vasklib::mgr::upgrader
