#include "vasklib/src/mgr/upgrader.hpp"

namespace vasklib::mgr::upgrader {

std::optional<std::string> Upgrader::webui_ident() const {
    std::lock_guard lk(mu_);
    return webui_;
}

std::shared_ptr<route::WebuiFiles> Upgrader::webui_files() const {
    std::lock_guard lk(mu_);
    return files_;
}

void Upgrader::set_webui(std::shared_ptr<route::WebuiFiles> files, std::string ident) {
    std::lock_guard lk(mu_);
    files_ = std::move(files);
    webui_ = std::move(ident);
}

}  // namespace vasklib::mgr::upgrader
