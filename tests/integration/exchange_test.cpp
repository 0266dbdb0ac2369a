// Blocks of every size class carried between two Nodes over loopback, as a
// request to the server and as its reply, byte for byte.
#include <gtest/gtest.h>

#include "node_fixture.h"

namespace blockwire::testing {
namespace {

TEST(Exchange, RequestAndReplyOfEverySizeArriveByteForByte) {
  NodePair pair;
  pair.Start();
  const size_t sizes[] = {1, 2, 1006, 1007, 1008, 1009, 65536, 1 << 20};
  size_t n = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // The first byte is the message type the server's delivery step splits off.
    std::vector<uint8_t> req = Pattern(size, static_cast<uint32_t>(size));
    req[0] = 'Q';
    ASSERT_EQ(pair.client().send.SendBlock(req.data(), static_cast<uint32_t>(req.size()),
                                           pair.to_server(), 0, kKindRequest, 1000, 5),
              1);
    ASSERT_TRUE(pair.delivered.WaitFor(++n));
    const Delivered::Msg got = pair.delivered.last();
    EXPECT_EQ(got.type, 'Q');
    EXPECT_EQ(got.peer, NodePair::kClientId);
    ASSERT_EQ(got.data.size(), size - 1);
    EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), req.begin() + 1));

    std::vector<uint8_t> reply = Pattern(size + 5, static_cast<uint32_t>(size) + 99);
    ASSERT_EQ(pair.server().server.SendToClient(reply.data(), static_cast<uint32_t>(reply.size()),
                                                got.peer, got.block),
              1);
    TAnswer r;
    int32_t status = pair.WaitReply(r);
    ASSERT_EQ(status, static_cast<int32_t>(MakeBlockKey(NodePair::kClientId, got.block)));
    ASSERT_EQ(r.Size, reply.size());
    EXPECT_EQ(0, std::memcmp(r.Data, reply.data(), reply.size()));
    std::free(r.Data);
  }
}

}  // namespace
}  // namespace blockwire::testing
