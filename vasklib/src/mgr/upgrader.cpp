#include "vasklib/src/mgr/upgrader.hpp"

#include "vasklib/src/mgr/webzip.hpp"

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

boost::asio::awaitable<qentutil::io::Result<qentutil::bytes::Bytes>> Upgrader::read_webui_zip_files(std::string path) {
    auto files = webui_files();
    if (!files) co_return qentutil::io::IoError::other(webzip::kNotReadFiles);
    co_return co_await files->read_webui_zip_files(std::move(path));
}

}  // namespace vasklib::mgr::upgrader
