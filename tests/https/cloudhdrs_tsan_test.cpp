// Standard headers built on many threads while the services are replaced:
// request identifiers stay unique and every request sees one whole token.
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vasklib/src/https.hpp"

namespace {

using namespace vasklib::https;

// The lambda keeps its own copy of the string, so each installed service answers with one fixed
// token for as long as it exists.
Services with_token(std::string tok) {
    return Services{nullptr, [tok] { return Result<std::string>(tok); }};
}

TEST(CloudHeadersConcurrent, IdsUniqueAndTokensWhole) {
    install_services(with_token("token-a"));
    constexpr int kThreads = 4, kEach = 500;
    std::mutex mu;
    std::set<std::string> ids;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&] {
            // Each thread gathers into its own vector and takes the mutex once for the merge, so
            // the lock does not serialise the requests under test.
            std::vector<std::string> mine;
            for (int i = 0; i < kEach; ++i) {
                auto b = request_builder(boost::beast::http::verb::get, "https://h.example/x", ACCEPT_OCTET);
                ASSERT_TRUE(b);
                auto auth = header_string(b->headers(), "authorization");
                ASSERT_TRUE(auth);
                ASSERT_TRUE(*auth == "Bearer token-a" || *auth == "Bearer token-b") << *auth;
                mine.push_back(*header_string(b->headers(), "x-request-id"));
            }
            std::lock_guard lk(mu);
            ids.insert(mine.begin(), mine.end());
        });
    }
    std::thread swapper([] {
        for (int i = 0; i < 200; ++i) install_services(with_token(i % 2 ? "token-a" : "token-b"));
    });
    for (auto& t : ts) t.join();
    swapper.join();
    // Runs after both joins, so no thread here still builds requests when the tokens go away.
    install_services(Services{});
    // The set drops duplicates: 4 threads of 500 give 2000 entries only if no identifier repeats
    // and no thread left early on a failed assertion.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
