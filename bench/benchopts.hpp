// What the HTTP benchmarks share: connection options (a test CA read from a
// PEM file, a fixed address in place of name resolution) and the peak memory.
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

// Peak resident memory of this program in MiB, from VmHWM: getrusage's
// ru_maxrss keeps the peak of the process before exec (the Python script
// that started this one).
inline double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1.0;
}

}  // namespace benchopts
