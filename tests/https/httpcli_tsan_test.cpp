// Many tasks sending at once through one client; the pool under concurrent pushes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/asyncrun.hpp"
#include "tests/support/h1plain.hpp"
#include "tests/support/pyserver.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace vasklib::https::httpcli;
using namespace std::chrono_literals;

namespace {

// Fills pool entries for tests that push and look up but do not send. An offer would come back as
// unsent.
class NullH2 : public H2Handle {
public:
    asio::awaitable<TrySendResult> try_send_request(Request req) override {
        co_return TrySendError{qentutil::io::IoError::other("unused"), std::move(req)};
    }
};

// A shared HTTP/2 connection rotates inside the queue: a request never finds
// the queue empty because another one is rotating it.
TEST(ClientConcurrency, RotationNeverHidesTheSharedConnection) {
    testsupport::IoThreads io{1};
    Context root;
    // No factory is needed, because the threads just look up the connection pushed below.
    auto client = Client::create(root, io.ex(), nullptr);
    Destination d{"api.example.test", "https", 443};
    client->push_conn(d, CliConn::h2(H2ReqSender(client->ctx().child(), std::make_shared<NullH2>(), H2ConnInfo::make())));
    std::atomic<int> misses{0};
    std::vector<std::thread> ts;
    // Six threads make 12000 lookups of a single entry. If a lookup took the entry out and put it
    // back in two separate steps, another thread could see an empty queue in between and count a
    // miss.
    for (int t = 0; t < 6; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                if (!client->get_sender(d, false).ok()) ++misses;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(misses.load(), 0);
    // The entry was neither lost nor duplicated by the concurrent rotations.
    EXPECT_EQ(client->conns()->find(d)->size(), 1u);
}

TEST(ClientConcurrency, ManyTasksShareThePool) {
    testsupport::PyServer srv{"h1_server.py"};
    testsupport::IoThreads io{4};
    Context root;
    auto factory = std::make_shared<testsupport::PlainH1Factory>();
    auto client = Client::create(root, io.ex(), factory);
    // 16 tasks with 6 requests each make 96 requests. For each i, 4 of the 16 tasks hit the
    // closing path, so 24 connections close and 72 answers leave theirs reusable.
    constexpr int kTasks = 16, kEach = 6;
    std::atomic<int> ok{0}, bad{0};
    auto task = [&](int t) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
            Request r;
            // Every fourth request closes its connection; the rest keep it alive.
            std::string path = (i + t) % 4 == 0 ? "/close/300" : "/len/3000";
            r.uri = boost::urls::url("http://127.0.0.1:" + std::to_string(srv.port()) + path);
            auto res = co_await client->send(std::move(r), 60s);
            if (!res.ok()) {
                ++bad;
                continue;
            }
            // A request counts as good if its body ends without an error and has one of the two
            // lengths on offer. A body cut short or joined with bytes of another answer would miss
            // both.
            std::size_t n = 0;
            bool clean = false;
            for (;;) {
                FrameResult f = co_await res->body.poll_frame();
                if (!f.ok()) break;
                if (!f.value()) {
                    clean = true;
                    break;
                }
                n += f.value()->data_ref().size();
            }
            if (clean && (n == 300 || n == 3000))
                ++ok;
            else
                ++bad;
        }
    };
    std::vector<std::future<void>> futs;
    // Each task gets its own strand: its own steps do not overlap, while different tasks run in
    // parallel on the four threads and compete for the pool.
    for (int t = 0; t < kTasks; ++t)
        futs.push_back(asio::co_spawn(asio::make_strand(io.io()), task(t), asio::use_future));
    // An exception thrown by a task stays in its future, which is not read here. It shows up as
    // requests missing from ok.
    for (auto& f : futs) ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(ok.load(), kTasks * kEach);
    EXPECT_EQ(bad.load(), 0);
    // How many connections are open at once depends on scheduling, so the check asks for no more
    // than one reuse.
    EXPECT_LT(factory->opened(), kTasks * kEach);  // kept-alive connections were reused
    root.cancel();
}

TEST(ClientConcurrency, ConcurrentFirstPushesKeepEveryConnection) {
    testsupport::IoThreads io{1};
    Context root;
    auto client = Client::create(root, io.ex(), nullptr);
    constexpr int kThreads = 8, kDests = 20, kEach = 5;
    // One list per thread, sized before the threads start, so they can append without a lock.
    std::vector<std::vector<Context>> ctxs(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> ths;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        ths.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // All threads walk the hosts in the same order, so their first pushes for a host tend
            // to coincide. If two threads each created the queue, one queue and its connections
            // would be lost. A host gets 8 * 5 = 40 connections, below the 200 at which eviction
            // starts.
            for (int d = 0; d < kDests; ++d) {
                for (int i = 0; i < kEach; ++i) {
                    Context c = client->ctx().child();
                    ctxs[t].push_back(c);
                    client->push_conn({"h" + std::to_string(d), "https", 443},
                                      CliConn::h2(H2ReqSender(c, std::make_shared<NullH2>(), H2ConnInfo::make())));
                }
                // Readers at the same time as the writers.
                auto s = client->get_sender({"h" + std::to_string((d + t) % kDests), "https", 443}, true);
                (void)s;
            }
        });
    }
    // Releases the waiting threads together, so that the first pushes overlap.
    go = true;
    for (auto& th : ths) th.join();
    std::size_t total = 0;
    for (int d = 0; d < kDests; ++d) total += client->conns()->find({"h" + std::to_string(d), "https", 443})->size();
    EXPECT_EQ(total, std::size_t(kThreads * kDests * kEach));
    // A cancelled context would mean that the pool closed a connection although no queue was full.
    for (auto& v : ctxs)
        for (auto& c : v) EXPECT_FALSE(c.cancelled());
    root.cancel();
}

}  // namespace
