#include "vasklib/src/mgr/upgrader.hpp"

namespace vasklib::mgr::upgrader {

std::optional<std::string> Upgrader::webui_ident() const {
    std::lock_guard lk(mu_);
    return webui_;
}

void Upgrader::set_webui_ident(std::string ident) {
    std::lock_guard lk(mu_);
    webui_ = std::move(ident);
}

}  // namespace vasklib::mgr::upgrader
