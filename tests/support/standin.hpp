// The cloud stand-in (tools/cloud serve) for C++ tests: started on a free
// port over a fresh root folder, reached through its control endpoint for
// faults, the request log, tickets and upload requests, stopped with the
// object. For HTTP/2, put start_nghttpx(cert, port(), workdir) in front; the
// log and the faults stay the stand-in's. Fault objects and the root's layout
// are described by `tools/cloud --help`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/peers.hpp"

namespace vask::testsupport {

class Standin {
public:
    struct Options {
        const CertFiles* tls = nullptr;    // TLS with this certificate (control stays plain)
        std::string alpn = "http/1.1";
        std::vector<std::string> extra;    // more `serve` options, e.g. {"--app-pkg", "up.zip"}
    };

    // Serves root (created when missing) from workdir's logs.
    Standin(const fs::path& root, const fs::path& workdir, Options o);
    Standin(const fs::path& root, const fs::path& workdir) : Standin(root, workdir, Options{}) {}

    int port() const { return peer_.port(); }
    // The plain port where the control endpoint answers (port() without TLS).
    int control_port() const { return control_port_; }
    // scheme://host:port of the serving port.
    std::string base(const std::string& host = "127.0.0.1") const;

    const fs::path& root() const { return root_; }
    fs::path files() const { return root_ / "files"; }
    fs::path packages() const { return root_ / "packages"; }

    // One call of the control endpoint; throws on a status other than 200.
    nlohmann::json control(const std::string& method, const std::string& name, const std::string& body = "") const;

    void fault(const nlohmann::json& spec) const;   // one fault object or an array of them
    void clear_faults() const;
    std::vector<nlohmann::json> log() const;        // every request received so far
    std::vector<nlohmann::json> log_for(const std::string& path_prefix) const;
    void clear_log() const;
    // A download ticket (DowntaskTns) of files()/rel for the base downhost.
    nlohmann::json ticket(const std::string& rel, const std::string& downhost) const;
    // A signed upload request (UpcheckReqInfo) of a local file for the base uphosts.
    nlohmann::json upreq(const fs::path& file, const std::string& uphosts) const;
    // What the version check offers: {"app": {"file": ...}|null, "ui": ..., "mustup": bool}.
    void offer(const nlohmann::json& value) const;

private:
    fs::path root_;
    bool tls_ = false;
    int control_port_ = 0;
    Peer peer_;
};

}  // namespace vask::testsupport
