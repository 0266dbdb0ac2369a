// Sizes a host passes that no block can hold, through the exports' logic on
// a server side and a client side of the test's own on loopback. Each call
// gets a small heap buffer and a size far beyond it: it must fail with -1
// before reading the buffer (ASan reports any byte read past it), log what
// refused it, and leave the side working for the next normal call.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "api_pair.h"
#include "connect/messages.h"

namespace blockwire::testing {
namespace {

constexpr uint32_t kHuge = 0xFFFFFFFFu;

class ApiSizes : public ApiPair {
 protected:
  void SetUp() override {
    ApiPair::SetUp();
    small_[0] = 's';
    small_[1] = 'm';
  }

  // The next message the host got.
  Delivered::Msg Next() {
    std::optional<Delivered::Msg> m = g_inbox.Take();
    EXPECT_TRUE(m.has_value());
    return m.value_or(Delivered::Msg{});
  }
  int32_t Reply(const Delivered::Msg& m, const std::string& text) {
    return SendFromServer(server_, reinterpret_cast<const uint8_t*>(text.data()),
                          static_cast<uint32_t>(text.size()), m.peer, m.block, m.type);
  }
  // A normal exchange on the registered client: the request arrives and its
  // reply comes back.
  void ExpectExchangeWorks() {
    std::thread answerer([&] {
      const Delivered::Msg m = Next();
      EXPECT_EQ(m.type, 'Q');
      EXPECT_EQ(m.data, std::vector<uint8_t>(small_.get(), small_.get() + 2));
      EXPECT_EQ(Reply(m, "answer"), 1);
    });
    TNetResult r{nullptr, 0, -7};
    TNetResult* pr = &r;
    WaitSendToServer(client_, small_.get(), 2, &pr);
    answerer.join();
    ASSERT_GE(r.Status, 0);
    ASSERT_EQ(r.Size, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.Data), r.Size), "answer");
    FreeMem(r.Data);
  }

  // Two bytes on the heap of their own: a read past them is an ASan error.
  std::unique_ptr<uint8_t[]> small_{new uint8_t[2]};
};

TEST_F(ApiSizes, OversizedAnswersAndRequestsAreRefusedAndTheSidesGoOn) {
  ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);
  // The registration reply carries 8 bytes and the server's description
  // before the host's answer: the first size that cannot follow them, and
  // the largest a host can pass.
  const uint32_t reply_fixed =
      8 + static_cast<uint32_t>(DescribeEndpoint(server_.node.pool).size());
  const uint32_t first_too_long = kHuge - reply_fixed + 1;

  TNetResult reg{nullptr, 0, -7};
  TNetResult* preg = &reg;
  uint8_t* reg_data = nullptr;
  std::thread client([&] { reg_data = WaitInitNetClient(client_, small_.get(), 2, &preg); });
  const Delivered::Msg m = Next();
  EXPECT_EQ(m.type, 'R');
  for (uint32_t size : {first_too_long, kHuge}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(SendFromServer(server_, small_.get(), size, m.peer, m.block, m.type), -1);
  }
  // The refusals took nothing off: the registration still waits for its
  // answer, and the client is registered by it.
  EXPECT_EQ(Reply(m, "ok"), 1);
  client.join();
  ASSERT_GE(reg.Status, 0);
  ASSERT_EQ(reg.Size, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reg.Data), 3), "1ok");
  EXPECT_EQ(reg_data, reg.Data);
  FreeMem(reg.Data);

  // A request of 0xFFFFFFFF bytes cannot have its type byte in front.
  TNetResult r{small_.get(), 77, 5};
  TNetResult* pr = &r;
  WaitSendToServer(client_, small_.get(), kHuge, &pr);
  EXPECT_EQ(r.Status, -1);
  EXPECT_EQ(r.Data, nullptr);
  EXPECT_EQ(r.Size, 0u);

  ExpectExchangeWorks();
  EXPECT_EQ(g_inbox.count(), 0u) << "the refused request reached the server";
  EXPECT_EQ(WaitCloseNetClient(client_), 1);
  EXPECT_EQ(CloseNetServer(server_), 1);

  EXPECT_NE(ReadFileText(sdir_.path() + "/LogS.txt").find("SendFromServer"), std::string::npos);
  EXPECT_NE(ReadFileText(cdir_.path() + "/LogC.txt").find("WaitSendToServer"), std::string::npos);
}

TEST_F(ApiSizes, OversizedRegistrationFailsAndTheNextOneRegisters) {
  ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);

  TNetResult reg{small_.get(), 77, 5};
  TNetResult* preg = &reg;
  EXPECT_EQ(WaitInitNetClient(client_, small_.get(), kHuge, &preg), nullptr);
  EXPECT_EQ(reg.Status, -1);
  EXPECT_EQ(reg.Data, nullptr);
  EXPECT_EQ(reg.Size, 0u);
  EXPECT_NE(ReadFileText(cdir_.path() + "/LogC.txt").find("WaitInitNetClient"), std::string::npos);

  // Nothing reached the server, and the same side registers next time.
  std::thread host([&] {
    const Delivered::Msg m = Next();
    EXPECT_EQ(m.type, 'R');
    EXPECT_EQ(m.data, std::vector<uint8_t>(small_.get(), small_.get() + 2));
    EXPECT_EQ(Reply(m, "ok"), 1);
  });
  reg = TNetResult{nullptr, 0, -7};
  ASSERT_NE(WaitInitNetClient(client_, small_.get(), 2, &preg), nullptr);
  host.join();
  ASSERT_GE(reg.Status, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reg.Data), reg.Size), "1ok");
  FreeMem(reg.Data);

  ExpectExchangeWorks();
  EXPECT_EQ(WaitCloseNetClient(client_), 1);
  EXPECT_EQ(CloseNetServer(server_), 1);
}

}  // namespace
}  // namespace blockwire::testing
