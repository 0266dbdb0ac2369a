// Peers that die: a server killed while its client waits for a reply, and a
// client killed in the middle of a large reply, as processes. They run with a
// block time-out of 3 s from Net.ini (BlockTimeout); the same at the real
// 120000 ms runs on the simulated network (tests/sim/behaviour_test.cpp).
#include "bytes.h"
#include "e2e_driver.h"
#include "wait_until.h"

namespace blockwire::e2e {
namespace {

constexpr uint32_t kShort = 3000;

class PeersThatDie : public E2E, public ::testing::WithParamInterface<uint32_t> {
 protected:
  uint32_t timeout_ms() const { return GetParam(); }
  // Net.ini lines with this case's time-out.
  std::vector<std::string> With(std::vector<std::string> lines) const {
    lines.push_back("BlockTimeout=" + std::to_string(timeout_ms()));
    return lines;
  }
  // Long enough for the time-out, the send thread's walk after it, and a
  // loaded machine.
  milliseconds Past() const { return milliseconds(timeout_ms()) + seconds(30); }
};

// The client learns of the dead server by its time-out, unregisters (which
// no one confirms) and, once a server is back on the same ports, registers
// and is served again.
TEST_P(PeersThatDie, ServerKilledWhileItsClientWaits) {
  const std::string sdir = Dir(IniBody(With(ServerIniLines())));
  HostProcess& first = StartServerIn(sdir, {"--hold-requests"});
  HostProcess& c = StartClient(
      Dir(IniBody(With(ClientIniLines(0)))), 40,
      {"reg=before", "req=3000", "close", "pause=3000", "reg=after", "req=3000", "close"});
  ASSERT_TRUE(first.WaitFor("held", kClientLimit)) << first.Output();
  first.Kill();
  auto failed = c.WaitFor("req", Past());
  ASSERT_TRUE(failed) << c.Output();
  const long status = std::stol((*failed)["status"]);
  EXPECT_TRUE(status == BLOCKWIRE_E_UNACKED || status == BLOCKWIRE_E_UNANSWERED) << failed->raw;
  // From the last sign of life (a progress report at most a second before
  // the kill) to the give-up.
  EXPECT_GE(std::stol((*failed)["ms"]), static_cast<long>(timeout_ms()) - 1500) << failed->raw;
  std::fprintf(stderr, "request to a killed server given up after %s ms\n",
               (*failed)["ms"].c_str());
  ASSERT_TRUE(c.WaitFor("close", Past())) << c.Output();
  HostProcess& second = StartServerIn(sdir);
  EXPECT_EQ(c.Wait(Past() + kClientLimit), 0) << c.Output();
  const std::vector<Event> regs = c.Events("reg"), reqs = c.Events("req"),
                           closes = c.Events("close");
  ASSERT_EQ(regs.size(), 2u) << c.Output();
  ASSERT_EQ(reqs.size(), 2u) << c.Output();
  ASSERT_EQ(closes.size(), 2u) << c.Output();
  EXPECT_EQ(closes[0]["r"], kFailed) << "no one confirmed the first unregistration";
  EXPECT_GE(std::stol(regs[1]["status"]), 0) << regs[1].raw;
  EXPECT_EQ(regs[1].Data(), testing::Hex("1okafter")) << regs[1].raw;
  EXPECT_GE(std::stol(reqs[1]["status"]), 0) << reqs[1].raw;
  EXPECT_EQ(reqs[1]["match"], "1") << reqs[1].raw;
  EXPECT_EQ(closes[1]["r"], "1");
  StopServer(second);
}

// The server gives its reply up once the client has been silent for the
// time-out, and the 16 MiB it held go with it.
TEST_P(PeersThatDie, ClientKilledInTheMiddleOfALargeReply) {
  std::vector<std::string> lines = With(ServerIniLines());
  lines.push_back("lEvent=1");
  const std::string sdir = Dir(IniBody(lines));
  HostProcess& s = StartServerIn(sdir);
  const long start_kib = s.ResidentKiB();
  HostProcess& c =
      StartClient(Dir(IniBody(With(ClientIniLines(1)))), 41, {"reg", "req=16777216", "close"});
  auto answered =
      s.WaitFor("answer", kClientLimit, [](const Event& e) { return e["type"] == "Q"; });
  ASSERT_TRUE(answered) << s.Output();
  ASSERT_EQ((*answered)["r"], "1");
  c.Kill();
  const long busy_kib = s.ResidentKiB();
  const std::string expired = testing::Cp1251("Превышен таймаут при отправке блока Id");
  const auto log_has_expiry = [&] {
    const std::optional<std::string> log = ReadFile(sdir + "/LogS.txt");
    return log && log->find(expired) != std::string::npos;
  };
  const auto t0 = Clock::now();
  ASSERT_TRUE(testing::WaitUntil(log_has_expiry, Past(), milliseconds(100)))
      << "the reply to the dead client was never given up";
  const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(waited, static_cast<long>(timeout_ms()) - 1000);
  // Given a moment to return the memory.
  long end_kib = s.ResidentKiB();
  testing::WaitUntil([&] { return (end_kib = s.ResidentKiB()) < start_kib + 8 * 1024; }, seconds(5),
                     milliseconds(100));
  std::fprintf(stderr, "server resident: %ld KiB at start, %ld while replying, %ld after\n",
               start_kib, busy_kib, end_kib);
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer keeps freed memory in quarantine.)
  EXPECT_LT(end_kib, start_kib + 8 * 1024) << "the reply's memory stayed";
#endif
  StopServer(s);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, PeersThatDie, ::testing::Values(kShort),
                         [](const ::testing::TestParamInfo<uint32_t>&) {
                           return std::string("Short3s");
                         });

}  // namespace
}  // namespace blockwire::e2e
