// The files of the web UI package in use, as the router reads them. The
// package store implements it; the router and the upgrader only name it.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/bytes.hpp"
#include "qentutil/src/io.hpp"

namespace vasklib::route {

class WebuiFiles {
public:
    virtual ~WebuiFiles() = default;
    // The bytes of the package entry "dist" followed by the path.
    virtual boost::asio::awaitable<qentutil::io::Result<qentutil::bytes::Bytes>> read_webui_zip_files(
        std::string path) = 0;
};

}  // namespace vasklib::route
