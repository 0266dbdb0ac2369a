// The exported functions' logic end to end inside one process: a server side
// and a client side, each with its own directory and Net.ini, on loopback.
// The host callback queues what it gets; a host thread answers, as the
// protocol wants (never from inside the callback).
#include <gtest/gtest.h>

#include <fstream>

#include "api/interface_table.h"
#include "node_fixture.h"

namespace blockwire::testing {
namespace {

struct HostInbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Delivered::Msg> msgs;
};
HostInbox g_inbox;

int32_t BLOCKWIRE_CALL HostCallback(const uint8_t* d, uint32_t n, uint32_t peer, uint32_t block,
                                    uint32_t type) {
  std::lock_guard<std::mutex> g(g_inbox.m);
  g_inbox.msgs.push_back(Delivered::Msg{std::vector<uint8_t>(d, d + n), static_cast<uint16_t>(peer),
                                        static_cast<uint16_t>(block), static_cast<uint8_t>(type)});
  g_inbox.cv.notify_all();
  return 0;
}

void WriteIni(const std::string& dir, const std::string& body) {
  std::ofstream(dir + "/Net.ini", std::ios::binary) << body;
}

class ApiPair : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_inbox.m);
      g_inbox.msgs.clear();
    }
    WriteIni(sdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(ports_.port(0)) +
                               "\r\nCountSockets=3\r\n");
    WriteIni(cdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(ports_.port(8)) +
                               "\r\nCountSockets=2\r\nServerHost=127.0.0.1\r\nServerPort=" +
                               std::to_string(ports_.port(0)) + "\r\n");
  }

  // Answers the next message the host got with `answer` (from this thread).
  Delivered::Msg Answer(const std::vector<uint8_t>& answer) {
    std::unique_lock<std::mutex> g(g_inbox.m);
    EXPECT_TRUE(
        g_inbox.cv.wait_for(g, std::chrono::seconds(20), [] { return !g_inbox.msgs.empty(); }));
    if (g_inbox.msgs.empty()) return {};
    Delivered::Msg m = g_inbox.msgs.front();
    g_inbox.msgs.erase(g_inbox.msgs.begin());
    g.unlock();
    EXPECT_EQ(SendFromServer(server_, answer.data(), static_cast<uint32_t>(answer.size()), m.peer,
                             m.block, m.type),
              1);
    return m;
  }

  PortBlock ports_{16};
  TempDir sdir_, cdir_;
  ApiSide server_{sdir_.path()}, client_{cdir_.path()};
};

TEST_F(ApiPair, RegisterRequestUnregister) {
  ASSERT_EQ(InitNetServer(server_, &HostCallback), 1);

  TNetResult reg{nullptr, 0, 0};
  TNetResult* preg = &reg;
  const uint8_t hello[] = {'h', 'i'};
  std::thread host([&] {
    Delivered::Msg m = Answer({'o', 'k'});
    EXPECT_EQ(m.type, 'R');
    EXPECT_EQ(m.data, std::vector<uint8_t>(hello, hello + 2));
    EXPECT_EQ(m.peer, 1);  // the provisional record's id
  });
  uint8_t* data = WaitInitNetClient(client_, hello, 2, &preg);
  host.join();
  ASSERT_NE(data, nullptr);
  ASSERT_GE(reg.Status, 0);
  ASSERT_EQ(reg.Size, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reg.Data), 3), "1ok");
  EXPECT_EQ(FreeMem(reg.Data), 1);
  EXPECT_EQ(client_.node.client.server_peer()->Id, 2);

  for (size_t size : {size_t{0}, size_t{1}, size_t{1007}, size_t{1008}, size_t{70000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> req = Pattern(size, 5), ans = Pattern(size + 3, 6);
    std::thread answerer([&] {
      Delivered::Msg m = Answer(ans);
      EXPECT_EQ(m.type, 'Q');
      EXPECT_EQ(m.data, req);
      EXPECT_EQ(m.peer, 2);
    });
    TNetResult r{nullptr, 0, 0};
    TNetResult* pr = &r;
    WaitSendToServer(client_, req.data(), static_cast<uint32_t>(req.size()), &pr);
    answerer.join();
    ASSERT_GE(r.Status, 0);
    ASSERT_EQ(r.Size, ans.size());
    EXPECT_EQ(0, std::memcmp(r.Data, ans.data(), ans.size()));
    FreeMem(r.Data);
  }
  EXPECT_EQ(WaitCloseNetClient(client_), 1);
  EXPECT_EQ(WaitCloseNetClient(client_), BLOCKWIRE_E_FAILED);
  EXPECT_EQ(CloseNetServer(server_), 1);
}

}  // namespace
}  // namespace blockwire::testing
