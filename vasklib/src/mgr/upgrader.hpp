// The self-updater, as far as start-up and the router need it: the web UI
// package in use (its identity and its files). The package store and the
// version check of the full upgrader fill it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vasklib/src/route/webuifiles.hpp"

namespace vasklib::mgr::upgrader {

class Upgrader final : public route::WebuiFiles {
public:
    // The page's files ("dist" followed by the path), read from the package
    // in use; "not read files" while none is loaded.
    boost::asio::awaitable<qentutil::io::Result<qentutil::bytes::Bytes>> read_webui_zip_files(
        std::string path) override;

    // Identity of the web UI package in use; absent until one has been loaded.
    std::optional<std::string> webui_ident() const;
    bool webui_ready() const { return webui_ident().has_value(); }
    // The files of the package in use; null while none is loaded.
    std::shared_ptr<route::WebuiFiles> webui_files() const;
    // Installs a loaded package: from now on the router reads its files.
    void set_webui(std::shared_ptr<route::WebuiFiles> files, std::string ident);

private:
    mutable std::mutex mu_;
    std::optional<std::string> webui_;
    std::shared_ptr<route::WebuiFiles> files_;
};

}  // namespace vasklib::mgr::upgrader
