// Connection options the HTTP benchmarks share: a test CA read from a PEM
// file and a fixed address in place of name resolution.
#pragma once

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vasklib/src/https/httpcli/newconn.hpp"

namespace benchopts {

// Empty ca: the built-in roots; empty connect_to: normal resolution.
// Prints the reason and gives nothing when the CA file cannot be used.
inline std::optional<vasklib::https::httpcli::EstablishOptions> establish_options(const std::string& ca,
                                                                                  const std::string& connect_to) {
    using namespace vasklib::https::httpcli;
    EstablishOptions opts;
    if (!ca.empty()) {
        std::ifstream in(ca);
        std::stringstream ss;
        ss << in.rdbuf();
        auto roots = TlsRoots::from_pem(ss.str());
        if (!roots) {
            std::fprintf(stderr, "CA file: %s\n", roots.error().msg.c_str());
            return std::nullopt;
        }
        opts.roots = *roots;
    }
    if (!connect_to.empty()) {
        auto addr = boost::asio::ip::make_address(connect_to);
        opts.resolver = [addr](std::string_view) -> qentutil::io::Result<std::vector<boost::asio::ip::address>> {
            return std::vector<boost::asio::ip::address>{addr};
        };
    }
    return opts;
}

}  // namespace benchopts
