// The C++ side of the cloud stand-in: start, control endpoint, request log
// and faults, over TLS with the control endpoint on its plain twin.
#include "tests/support/standin.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/pkisuite.hpp"

namespace ts = vask::testsupport;

class StandinHelper : public ts::PkiSuite<StandinHelper> {
protected:
    static void SetUpTestSuite() { make_pki("standin", {"cloud.test", "127.0.0.1"}); }
};

TEST_F(StandinHelper, ServesTicketsOverTlsAndLogsAndFaultsThem) {
    ts::TempDir work;
    ts::Standin::Options o;
    o.tls = cert_;
    ts::Standin s(work.path() / "root", work.path(), o);
    // With TLS the control endpoint must have a port of its own; equal ports would send plain HTTP
    // to the TLS listener.
    ASSERT_NE(s.port(), s.control_port());
    ts::write_pattern_file(s.files() / "f.bin", 5000);

    auto t = s.ticket("f.bin", s.base("cloud.test"));
    EXPECT_EQ(t["flsz"], 5000);
    EXPECT_EQ(t["downhost"], "https://cloud.test:" + std::to_string(s.port()));
    // The offset skips the first 1000 of the 5000 bytes, so the download must be the 4000 bytes
    // that pattern_text(1000, 4000) describes.
    const std::string url = s.base("cloud.test") + "/app/down/download?tid=" + t["tid"].get<std::string>() +
                            "&tms=" + t["tms"].get<std::string>() + "&sign=" + t["sign"].get<std::string>() +
                            "&offset=1000";
    // Returns curl's exit status. --resolve maps cloud.test to loopback without DNS, while the
    // certificate check and the Host header still see cloud.test.
    auto fetch = [&](const std::string& out) {
        return ts::run_command({"curl", "-s", "-o", out, "--cacert", pki_->ca_file().string(), "--resolve",
                                "cloud.test:" + std::to_string(s.port()) + ":127.0.0.1", url},
                               work.path() / "curl.log");
    };
    const auto out = (work.path() / "got").string();
    ASSERT_EQ(fetch(out), 0);
    std::ifstream in(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, ts::pattern_text(1000, 4000));

    // The connection is cut after 100 body bytes, so curl fails but keeps what it got. The second
    // fetch overwrites the first file, which is why its size is exactly 100.
    s.fault({{"kind", "close"}, {"after", 100}, {"path", "/app/down/"}});
    EXPECT_NE(fetch(out), 0);  // curl: the body ended early
    EXPECT_EQ(ts::fs::file_size(out), 100u);

    auto log = s.log_for("/app/down/download");
    // The successful fetch and the cut one are both logged; the control calls fall outside the
    // prefix.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["host"], "cloud.test:" + std::to_string(s.port()));
    EXPECT_FALSE(log[0]["headers"].contains("authorization"));
    s.clear_log();
    EXPECT_TRUE(s.log().empty());
    // An unknown fault kind is refused with a status other than 200, which control() turns into
    // the exception.
    EXPECT_THROW(s.control("POST", "faults", R"({"kind":"nonsense"})"), std::runtime_error);
}
