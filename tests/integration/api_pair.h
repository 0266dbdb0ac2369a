// A server side and a client side that run the exported functions' logic
// (the export twins of api/interface_table.h) inside one process, each with
// its own directory and Net.ini, on loopback. The host callback queues what
// it gets in a process-wide inbox (the callback has no context of its own);
// host threads answer from there, as the protocol wants.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/interface_table.h"
#include "node_fixture.h"

namespace blockwire::testing {

struct HostInbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Delivered::Msg> msgs;

  void Clear() {
    std::lock_guard<std::mutex> g(m);
    msgs.clear();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return msgs.size();
  }
  // The oldest message the host got, waiting (bounded) for one.
  std::optional<Delivered::Msg> Take(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, limit, [&] { return !msgs.empty(); })) return std::nullopt;
    Delivered::Msg first = msgs.front();
    msgs.erase(msgs.begin());
    return first;
  }
};
inline HostInbox g_inbox;

inline int32_t BLOCKWIRE_CALL InboxCallback(const uint8_t* d, uint32_t n, uint32_t peer,
                                            uint32_t block, uint32_t type) {
  std::lock_guard<std::mutex> g(g_inbox.m);
  g_inbox.msgs.push_back(Delivered::Msg{std::vector<uint8_t>(d, d + n), static_cast<uint16_t>(peer),
                                        static_cast<uint16_t>(block), static_cast<uint8_t>(type)});
  g_inbox.cv.notify_all();
  return 0;
}

inline void WriteIni(const std::string& dir, const std::string& body) {
  std::ofstream(dir + "/Net.ini", std::ios::binary) << body;
}

// A file's bytes, or nothing when it cannot be read (a log, say).
inline std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class ApiPair : public ::testing::Test {
 protected:
  void SetUp() override {
    g_inbox.Clear();
    WriteIni(sdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(server_port()) +
                               "\r\nCountSockets=3\r\n");
    WriteIni(cdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(ports_.port(8)) +
                               "\r\nCountSockets=2\r\nServerHost=127.0.0.1\r\nServerPort=" +
                               std::to_string(server_port()) + "\r\n");
  }
  void TearDown() override {
    WaitCloseNetClient(client_);
    CloseNetServer(server_);
  }

  uint16_t server_port() const { return ports_.port(0); }

  // Answers the next message the host got with `answer` (from this thread);
  // the message, or nothing when none came.
  std::optional<Delivered::Msg> Answer(const std::vector<uint8_t>& answer) {
    std::optional<Delivered::Msg> m = g_inbox.Take();
    EXPECT_TRUE(m.has_value());
    if (!m) return m;
    EXPECT_EQ(SendFromServer(server_, answer.data(), static_cast<uint32_t>(answer.size()), m->peer,
                             m->block, m->type),
              1);
    return m;
  }

  // Starts the server and registers the client with it ("1ok" back).
  void StartBoth() {
    ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);
    TNetResult reg{nullptr, 0, 0};
    TNetResult* preg = &reg;
    std::thread host([&] { Answer(BytesOf("ok")); });
    const uint8_t hello[] = {'h', 'i'};
    WaitInitNetClient(client_, hello, 2, &preg);
    host.join();
    ASSERT_GE(reg.Status, 0);
    FreeMem(reg.Data);
  }

  // One request from the client and what came back.
  TNetResult Request(const std::vector<uint8_t>& req) {
    TNetResult r{nullptr, 0, 0};
    TNetResult* pr = &r;
    WaitSendToServer(client_, req.data(), static_cast<uint32_t>(req.size()), &pr);
    return r;
  }

  PortBlock ports_{16};
  TempDir sdir_, cdir_;
  ApiSide server_{sdir_.path()}, client_{cdir_.path()};
};

}  // namespace blockwire::testing
