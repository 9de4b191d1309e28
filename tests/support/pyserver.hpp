// Starts one of the scripted python3 servers of tests/servers on 127.0.0.1
// and stops it when the object goes away (closing its stdin ends it).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class PyServer {
public:
    explicit PyServer(const std::string& script, std::vector<std::string> args = {});
    ~PyServer();
    PyServer(const PyServer&) = delete;
    PyServer& operator=(const PyServer&) = delete;

    int port() const { return port_; }

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
