// What a running side costs in threads: the server's I/O loop and delivery
// thread, the client's loop, and nothing more after exchanges (no look-up
// helper, no per-name thread); the resolver only once a name is looked up.
#include <gtest/gtest.h>

#include <thread>

#include "process_threads.h"
#include "transport_fixture.h"

namespace blockwire::testing::transport {
namespace {

TEST(SideThreads, AServerRunsTwoAClientOne) {
  // A sanitizer starts a thread of its own with the process's second one.
  std::thread([] {}).join();
  const size_t before = ThreadsOfThisProcess();
  ASSERT_GT(before, 0u);
  NodePair pair(3);
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  EXPECT_EQ(ThreadsOfThisProcess(), before + 3);
  for (int k = 0; k < 20; ++k) {
    std::vector<uint8_t> req = Pattern(3000 + 100 * k, k);
    req[0] = 'Q';
    ASSERT_EQ(Ask(pair, req), 1);
    uint16_t peer = 0, block = 0;
    ASSERT_TRUE(WaitDelivery(pair, req, peer, block));
    ASSERT_NO_FATAL_FAILURE(ExpectReply(pair, peer, block, {1, 2, 3}));
  }
  EXPECT_EQ(ThreadsOfThisProcess(), before + 3);
  // A name: the resolver's thread, once.
  uint32_t addr = 0;
  EXPECT_TRUE(pair.server().ctx.resolver.Resolve("localhost", 3000, addr));
  EXPECT_EQ(ThreadsOfThisProcess(), before + 4);
  pair.client().Stop();
  pair.server().Stop();
  EXPECT_EQ(ThreadsOfThisProcess(), before);
}

}  // namespace
}  // namespace blockwire::testing::transport
