// A test suite base that makes a test CA and one server certificate in a
// temp dir once for the whole suite (the openssl runs take a while) and
// shares them with its tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peers.hpp"

namespace vask::testsupport {

// Derived is the fixture itself, so that every suite has its own PKI. Its
// SetUpTestSuite calls make_pki(); the base tears it down.
template <class Derived, class Base = ::testing::Test>
class PkiSuite : public Base {
public:
    static void TearDownTestSuite() {
        delete cert_;
        delete pki_;
        delete dir_;
        cert_ = nullptr;
        pki_ = nullptr;
        dir_ = nullptr;
    }

protected:
    // The certificate for names, signed by the suite's CA.
    static void make_pki(const std::string& tag, const std::vector<std::string>& names) {
        dir_ = new TempDir();
        pki_ = new TestPki(dir_->path());
        cert_ = new CertFiles(pki_->leaf(tag, names));
    }

    inline static TempDir* dir_ = nullptr;
    inline static TestPki* pki_ = nullptr;
    inline static CertFiles* cert_ = nullptr;
};

}  // namespace vask::testsupport
