// The simulated network: delivery, the link models (delay, jitter, loss,
// bursts, duplication, reordering, rate, queue), the clock and its tick,
// participants' deadlines, the tap, the run bounds, and that a seed fixes the
// run byte for byte.
#include "sim_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace blockwire::sim {
namespace {

using platform::NetToHost16;

struct Got {
  uint64_t at_us;
  SockAddrIn from, to;
  std::vector<uint8_t> data;
};

// A datagram of `size` bytes (at least 12) carrying a sequence number and
// its send time.
std::vector<uint8_t> Numbered(uint32_t seq, uint64_t sent_us, uint32_t size = 12) {
  std::vector<uint8_t> d(std::max<uint32_t>(size, 12), 0xAB);
  std::memcpy(d.data(), &seq, 4);
  std::memcpy(d.data() + 4, &sent_us, 8);
  return d;
}
uint32_t SeqOf(const std::vector<uint8_t>& d) {
  uint32_t s;
  std::memcpy(&s, d.data(), 4);
  return s;
}
uint64_t SentOf(const std::vector<uint8_t>& d) {
  uint64_t t;
  std::memcpy(&t, d.data() + 4, 8);
  return t;
}
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<uint8_t>& d) { return {d.begin(), d.end()}; }

// Binds `at` and keeps what arrives.
void Collect(Network& net, const SockAddrIn& at, std::vector<Got>& got) {
  ASSERT_TRUE(net.Bind(at, [&net, &got](const uint8_t* d, uint32_t len, const SockAddrIn& from,
                                        const SockAddrIn& to) {
    got.push_back(Got{net.now_us(), from, to, std::vector<uint8_t>(d, d + len)});
  }));
}

const SockAddrIn kA = Addr("10.0.0.1", 1000);
const SockAddrIn kB = Addr("10.0.0.2", 2000);
const SockAddrIn kC = Addr("10.0.0.3", 3000);

TEST(SimAddrTest, ParsesDottedQuadsIntoNetworkOrder) {
  const SockAddrIn a = Addr("192.168.1.20", 4000);
  EXPECT_EQ(a.family, platform::kAfInet);
  EXPECT_EQ(NetToHost16(a.port_be), 4000);
  uint8_t b[4];
  std::memcpy(b, &a.addr_be, 4);
  EXPECT_EQ(b[0], 192);
  EXPECT_EQ(b[1], 168);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(b[3], 20);
  EXPECT_EQ(AddrText(a), "192.168.1.20:4000");
  EXPECT_TRUE(SameAddr(AddrOfHost(0xC0A80114u, 4000), a));
  EXPECT_THROW(Addr("1.2.3", 1), std::invalid_argument);
  EXPECT_THROW(Addr("1.2.3.256", 1), std::invalid_argument);
  EXPECT_THROW(Addr("1.2.3.4x", 1), std::invalid_argument);
  EXPECT_THROW(Addr("", 1), std::invalid_argument);
}

TEST(SimNetTest, DeliversAfterTheDelayInSendOrder) {
  Network net(1);
  LinkModel m;
  m.delay_us = 5000;
  net.SetDefaultLink(m);
  std::vector<Got> got;
  Collect(net, kB, got);

  net.Send(kA, kB, Bytes("x"));
  net.Send(kA, kB, Bytes("y"));
  net.Send(kA, kB, Bytes("z"));
  EXPECT_TRUE(got.empty()) << "never delivered inside Send";
  EXPECT_EQ(net.in_flight(), 3u);

  EXPECT_FALSE(net.RunUntil(4999));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(net.now_us(), 4999u);
  net.Send(kA, kB, Bytes("w"));  // at 4999

  EXPECT_FALSE(net.RunUntil(5000));  // events at until_us itself run
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Text(got[0].data), "x");
  EXPECT_EQ(Text(got[1].data), "y");
  EXPECT_EQ(Text(got[2].data), "z");
  for (const Got& g : got) {
    EXPECT_EQ(g.at_us, 5000u);
    EXPECT_TRUE(SameAddr(g.from, kA));
    EXPECT_TRUE(SameAddr(g.to, kB));
  }
  EXPECT_FALSE(net.RunFor(100'000));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Text(got[3].data), "w");
  EXPECT_EQ(got[3].at_us, 9999u);
  EXPECT_EQ(net.now_us(), 105'000u) << "out of events, the clock ends at until_us";
  EXPECT_EQ(net.tick(), 105u);
  EXPECT_EQ(net.counters().sent, 4u);
  EXPECT_EQ(net.counters().delivered, 4u);
  EXPECT_EQ(net.counters().events, 4u);
}

TEST(SimNetTest, ZeroDelaySendsArriveAtTheSameMicrosecondAfterTheCurrentEvent) {
  Network net(1);
  std::vector<std::string> log;
  ASSERT_TRUE(net.Bind(kB, [&](const uint8_t* d, uint32_t len, const SockAddrIn& from,
                               const SockAddrIn&) {
    const std::string s(d, d + len);
    log.push_back("B got " + s);
    if (s == "ping") net.Send(kB, from, Bytes("pong"));
    log.push_back("B done " + s);
  }));
  ASSERT_TRUE(net.Bind(kA, [&](const uint8_t* d, uint32_t len, const SockAddrIn&,
                               const SockAddrIn&) {
    log.push_back("A got " + std::string(d, d + len));
  }));
  net.RunFor(7);
  net.Send(kA, kB, Bytes("ping"));
  net.RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"B got ping", "B done ping", "A got pong"}));
  EXPECT_EQ(net.now_us(), 7u) << "RunUntilIdle leaves the clock at the last event";
}

TEST(SimNetTest, JitterStaysWithinItsBounds) {
  Network net(11);
  LinkModel m;
  m.delay_us = 1000;
  m.jitter_us = 500;
  net.SetDefaultLink(m);
  std::vector<Got> got;
  Collect(net, kB, got);
  const uint32_t n = 20000;
  for (uint32_t i = 0; i < n; ++i) net.Send(kA, kB, Numbered(i, 0));
  net.RunUntilIdle();
  ASSERT_EQ(got.size(), n);
  std::set<uint64_t> seen;
  double sum = 0;
  for (const Got& g : got) {
    ASSERT_GE(g.at_us, 1000u);
    ASSERT_LE(g.at_us, 1500u);
    seen.insert(g.at_us);
    sum += static_cast<double>(g.at_us);
  }
  EXPECT_EQ(seen.size(), 501u) << "every value of 0..jitter inclusive occurs";
  EXPECT_NEAR(sum / n, 1250.0, 5.0);
  // Arrivals come in time order; those of one microsecond in send order.
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_LE(got[i - 1].at_us, got[i].at_us);
    if (got[i - 1].at_us == got[i].at_us) {
      ASSERT_LT(SeqOf(got[i - 1].data), SeqOf(got[i].data));
    }
  }
}

TEST(SimNetTest, LossIsNearItsRate) {
  Network net(12);
  LinkModel m;
  m.loss = 0.1;
  m.delay_us = 10;
  net.SetDefaultLink(m);
  std::vector<Got> got;
  Collect(net, kB, got);
  const uint32_t n = 100'000;
  for (uint32_t i = 0; i < n; ++i) net.Send(kA, kB, Numbered(i, 0));
  net.RunUntilIdle();
  const auto& c = net.counters();
  EXPECT_EQ(c.sent, n);
  EXPECT_EQ(c.delivered + c.lost, n);
  EXPECT_EQ(c.delivered, got.size());
  EXPECT_NEAR(static_cast<double>(c.lost) / n, 0.1, 0.005);
}

// Mean length of the runs of consecutive losses, from the sequence numbers
// that arrived.
double MeanLossRun(const std::vector<Got>& got, uint32_t n, double* loss_rate) {
  std::vector<bool> arrived(n, false);
  for (const Got& g : got) arrived[SeqOf(g.data)] = true;
  uint64_t runs = 0, lost = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (arrived[i]) continue;
    ++lost;
    if (i == 0 || arrived[i - 1]) ++runs;
  }
  *loss_rate = static_cast<double>(lost) / n;
  return runs == 0 ? 0 : static_cast<double>(lost) / static_cast<double>(runs);
}

TEST(SimNetTest, BurstsMakeLongerRunsOfLossThanIndependentLossOfTheSameMean) {
  const uint32_t n = 200'000;
  const double enter = 0.025, leave = 0.25;
  const double mean = enter / (enter + leave);  // ~0.0909

  LinkModel bursty;
  bursty.burst_enter = enter;
  bursty.burst_leave = leave;
  bursty.burst_loss = 1.0;
  LinkModel independent;
  independent.loss = mean;

  double rate_b = 0, rate_i = 0, run_b = 0, run_i = 0;
  for (int pass = 0; pass < 2; ++pass) {
    Network net(13);
    net.SetDefaultLink(pass == 0 ? bursty : independent);
    std::vector<Got> got;
    Collect(net, kB, got);
    for (uint32_t i = 0; i < n; ++i) net.Send(kA, kB, Numbered(i, 0));
    net.RunUntilIdle();
    EXPECT_EQ(net.counters().delivered + net.counters().lost, n);
    (pass == 0 ? run_b : run_i) = MeanLossRun(got, n, pass == 0 ? &rate_b : &rate_i);
  }
  EXPECT_NEAR(rate_b, mean, 0.01);
  EXPECT_NEAR(rate_i, mean, 0.005);
  // A run of the bad state lasts 1/leave = 4 datagrams on average; runs of
  // independent losses 1/(1-p) ~ 1.1.
  EXPECT_NEAR(run_b, 1 / leave, 0.3);
  EXPECT_NEAR(run_i, 1 / (1 - mean), 0.05);
  EXPECT_GT(run_b, 3 * run_i);
}

TEST(SimNetTest, DuplicatesArriveTwiceWithTheirOwnDelay) {
  Network net(14);
  LinkModel m;
  m.delay_us = 1000;
  m.jitter_us = 1000;
  m.duplicate = 0.2;
  net.SetDefaultLink(m);
  std::vector<Got> got;
  Collect(net, kB, got);
  const uint32_t n = 10'000;
  for (uint32_t i = 0; i < n; ++i) net.Send(kA, kB, Numbered(i, 0, 40));
  net.RunUntilIdle();
  const auto& c = net.counters();
  EXPECT_NEAR(static_cast<double>(c.duplicated) / n, 0.2, 0.015);
  EXPECT_EQ(c.delivered, n + c.duplicated);
  ASSERT_EQ(got.size(), c.delivered);
  std::map<uint32_t, std::vector<uint64_t>> times;
  for (const Got& g : got) {
    EXPECT_EQ(g.data, Numbered(SeqOf(g.data), 0, 40));
    times[SeqOf(g.data)].push_back(g.at_us);
  }
  EXPECT_EQ(times.size(), n);
  uint64_t twice = 0, apart = 0;
  for (const auto& [seq, ts] : times) {
    ASSERT_LE(ts.size(), 2u);
    if (ts.size() == 2) {
      ++twice;
      if (ts[0] != ts[1]) ++apart;
    }
  }
  EXPECT_EQ(twice, c.duplicated);
  EXPECT_GT(apart, twice * 9 / 10) << "the copy draws its own jitter";
}

TEST(SimNetTest, ReorderingHoldsSomeBack) {
  const uint32_t n = 5000;
  for (double chance : {0.0, 0.1}) {
    Network net(15);
    LinkModel m;
    m.delay_us = 5000;
    m.reorder = chance;
    m.reorder_us = 3500;
    net.SetDefaultLink(m);
    std::vector<Got> got;
    Collect(net, kB, got);
    for (uint32_t i = 0; i < n; ++i) {
      net.Send(kA, kB, Numbered(i, net.now_us()));
      net.RunFor(1000);
    }
    net.RunUntilIdle();
    ASSERT_EQ(got.size(), n);
    uint32_t held = 0, late = 0, highest = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const uint64_t took = got[i].at_us - SentOf(got[i].data);
      ASSERT_TRUE(took == 5000 || took == 8500) << took;
      if (took == 8500) ++held;
      const uint32_t seq = SeqOf(got[i].data);
      if (i > 0 && seq < highest) ++late;
      highest = std::max(highest, seq);
    }
    if (chance == 0) {
      EXPECT_EQ(held, 0u);
      EXPECT_EQ(late, 0u);
    } else {
      EXPECT_NEAR(static_cast<double>(held) / n, 0.1, 0.015);
      EXPECT_GT(late, held * 9 / 10) << "a held one comes after three later ones";
    }
  }
}

TEST(SimNetTest, RateSpreadsABurstOverItsSerialisationTime) {
  Network net(16);
  LinkModel m;
  m.delay_us = 2000;
  m.rate_bytes_per_s = 1'000'000;  // a byte per microsecond
  net.SetDefaultLink(m);
  std::vector<Got> got;
  Collect(net, kB, got);
  const uint32_t n = 50, size = 1000;
  for (uint32_t i = 0; i < n; ++i) net.Send(kA, kB, Numbered(i, 0, size));
  net.Send(kC, kB, Numbered(999, 0, size));  // another link: its own FIFO
  net.RunUntilIdle();
  ASSERT_EQ(got.size(), n + 1);
  EXPECT_EQ(SeqOf(got[0].data), 0u);
  EXPECT_EQ(SeqOf(got[1].data), 999u);
  EXPECT_EQ(got[0].at_us, 3000u);
  EXPECT_EQ(got[1].at_us, 3000u);
  for (uint32_t i = 1; i < n; ++i) {
    EXPECT_EQ(SeqOf(got[i + 1].data), i);
    EXPECT_EQ(got[i + 1].at_us, (i + 1) * 1000u + 2000u);
  }
  EXPECT_EQ(got.back().at_us, uint64_t{n} * size * 1'000'000 / m.rate_bytes_per_s + m.delay_us);

  // An idle link starts again from now.
  got.clear();
  net.RunUntil(1'000'000);
  net.Send(kA, kB, Numbered(0, 0, size));
  net.RunUntilIdle();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at_us, 1'003'000u);
}

TEST(SimNetTest, RateKeepsFractionsOfAMicrosecond) {
  Network net(17);
  LinkModel m;
  m.rate_bytes_per_s = 3'000'000;  // 1000 bytes: 333.33 us
  net.SetDefaultLink(m);
  std::vector<Got> got;
  Collect(net, kB, got);
  for (uint32_t i = 0; i < 3000; ++i) net.Send(kA, kB, Numbered(i, 0, 1000));
  net.RunUntilIdle();
  ASSERT_EQ(got.size(), 3000u);
  EXPECT_EQ(got[0].at_us, 334u) << "arrives at the first microsecond after its last byte";
  EXPECT_EQ(got[1].at_us, 667u);
  EXPECT_EQ(got[2].at_us, 1000u);
  EXPECT_EQ(got[2999].at_us, 1'000'000u) << "no drift";
}

TEST(SimNetTest, AFullQueueDropsNewDatagrams) {
  Network net(18);
  LinkModel m;
  m.rate_bytes_per_s = 1'000'000;
  m.queue_bytes = 10'000;
  net.SetDefaultLink(m);
  std::vector<Got> got;
  Collect(net, kB, got);
  for (uint32_t i = 0; i < 30; ++i) net.Send(kA, kB, Numbered(i, 0, 1000));
  EXPECT_EQ(net.counters().dropped_queue, 20u) << "ten fit, the one on the wire included";
  EXPECT_EQ(net.in_flight(), 10u);

  net.RunUntil(5000);  // five have gone: 5000 bytes wait
  EXPECT_EQ(got.size(), 5u);
  for (uint32_t i = 100; i < 110; ++i) net.Send(kA, kB, Numbered(i, 0, 1000));
  EXPECT_EQ(net.counters().dropped_queue, 25u);
  net.RunUntilIdle();
  ASSERT_EQ(got.size(), 15u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(SeqOf(got[i].data), i);
  for (uint32_t i = 10; i < 15; ++i) EXPECT_EQ(SeqOf(got[i].data), 90 + i);
  EXPECT_EQ(got.back().at_us, 15'000u);

  // An idle link takes even a datagram larger than the queue.
  net.Send(kA, kB, Numbered(7, 0, 20'000));
  EXPECT_EQ(net.counters().dropped_queue, 25u);
  EXPECT_EQ(net.in_flight(), 1u);
}

// A run that uses every part of the model, with replies and a participant,
// logged delivery by delivery.
struct Ticker : Network::Participant {
  Network& net;
  uint64_t next = 1500;
  uint32_t n = 0;
  explicit Ticker(Network& nt) : net(nt) {}
  std::optional<uint64_t> NextDueUs() override {
    return n < 400 ? std::optional<uint64_t>(next) : std::nullopt;
  }
  void OnDue() override {
    std::vector<uint8_t> d = Numbered(n, net.now_us(), 20 + n % 200);
    net.Send(kA, n % 2 ? kB : kC, d);
    if (n % 10 == 0) {  // now and then a burst, more than the queue holds
      for (int i = 0; i < 25; ++i) net.Send(kA, kB, d);
    }
    ++n;
    next += 700 + n % 5;
  }
};

std::string Scenario(uint64_t seed, Network::Counters* counters) {
  Network net(seed, 0xFFFF0000u);
  LinkModel m;
  m.delay_us = 3000;
  m.jitter_us = 2000;
  m.loss = 0.05;
  m.burst_enter = 0.02;
  m.burst_leave = 0.3;
  m.burst_loss = 0.8;
  m.duplicate = 0.05;
  m.reorder = 0.05;
  m.reorder_us = 4000;
  m.rate_bytes_per_s = 200'000;
  m.queue_bytes = 3000;
  net.SetDefaultLink(m);
  LinkModel fast;
  fast.delay_us = 500;
  fast.jitter_us = 300;
  fast.loss = 0.1;
  net.SetLink(kB.addr_be, kA.addr_be, fast);

  std::string log;
  auto record = [&](const char* who, const uint8_t* d, uint32_t len, const SockAddrIn& from) {
    char head[96];
    std::snprintf(head, sizeof head, "%s t=%llu tick=%u from=%s len=%u :", who,
                  static_cast<unsigned long long>(net.now_us()), net.tick(),
                  AddrText(from).c_str(), len);
    log += head;
    for (uint32_t i = 0; i < len; ++i) {
      char h[4];
      std::snprintf(h, sizeof h, "%02x", d[i]);
      log += h;
    }
    log += '\n';
  };
  auto echo = [&](const char* who, const SockAddrIn& self) {
    return [&, who, self](const uint8_t* d, uint32_t len, const SockAddrIn& from,
                          const SockAddrIn&) {
      record(who, d, len, from);
      net.Send(self, from, d, len);
    };
  };
  EXPECT_TRUE(net.Bind(kB, echo("B", kB)));
  EXPECT_TRUE(net.Bind(kC, echo("C", kC)));
  EXPECT_TRUE(net.Bind(kA, [&](const uint8_t* d, uint32_t len, const SockAddrIn& from,
                               const SockAddrIn&) { record("A", d, len, from); }));
  Ticker t(net);
  net.Add(&t);
  net.RunFor(2'000'000);
  *counters = net.counters();
  return log;
}

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

TEST(SimNetTest, ASeedFixesTheRunByteForByte) {
  Network::Counters c1, c2, c3;
  const std::string first = Scenario(7, &c1);
  const std::string again = Scenario(7, &c2);
  const std::string other = Scenario(8, &c3);
  EXPECT_GT(c1.delivered, 500u);
  EXPECT_GT(c1.lost, 0u);
  EXPECT_GT(c1.duplicated, 0u);
  EXPECT_GT(c1.dropped_queue, 0u);
  std::printf("delivered %llu lost %llu duplicated %llu dropped_queue %llu\n",
              static_cast<unsigned long long>(c1.delivered), static_cast<unsigned long long>(c1.lost),
              static_cast<unsigned long long>(c1.duplicated),
              static_cast<unsigned long long>(c1.dropped_queue));
  EXPECT_EQ(first, again);
  EXPECT_EQ(std::memcmp(&c1, &c2, sizeof c1), 0);
  EXPECT_NE(first, other);
  // The same on every standard library and platform (the Windows cross build
  // runs this too). Changing the PRNG or the order of the model's draws
  // changes this number on purpose; everywhere else it must not move.
  EXPECT_EQ(Fnv1a(first), 0x2789bc1e99b26c36u) << std::hex << Fnv1a(first);
}

// Deadlines from a list; each OnDue logs and takes the first.
struct Scripted : Network::Participant {
  Network& net;
  std::string name;
  std::deque<uint64_t> dues;
  std::vector<std::string>* log;
  std::function<void()> on_due;
  Scripted(Network& n, std::string nm, std::deque<uint64_t> d, std::vector<std::string>* l)
      : net(n), name(std::move(nm)), dues(std::move(d)), log(l) {}
  std::optional<uint64_t> NextDueUs() override {
    if (dues.empty()) return std::nullopt;
    return dues.front();
  }
  void OnDue() override {
    log->push_back(name + "@" + std::to_string(net.now_us()));
    dues.pop_front();
    if (on_due) on_due();
  }
};

TEST(SimNetTest, ParticipantsDeadlinesInterleaveWithArrivals) {
  Network net(19);
  LinkModel m;
  m.delay_us = 50;
  net.SetDefaultLink(m);
  std::vector<std::string> log;
  ASSERT_TRUE(net.Bind(kB, [&](const uint8_t* d, uint32_t len, const SockAddrIn&,
                               const SockAddrIn&) {
    log.push_back("B:" + std::string(d, d + len) + "@" + std::to_string(net.now_us()));
  }));
  Scripted p(net, "P", {100, 250, 400, 550}, &log);
  Scripted q(net, "Q", {550}, &log);
  p.on_due = [&] {
    if (net.now_us() == 250) net.Send(kA, kB, Bytes("from-P"));  // arrives at 300
    if (net.now_us() == 400) p.dues.push_front(450);            // a deadline of its own making
  };
  net.Add(&p);
  net.Add(&q);
  net.Add(&p);  // twice: nothing
  net.SetLink(kC.addr_be, kB.addr_be, LinkModel{.delay_us = 150});
  net.Send(kC, kB, Bytes("early"));  // arrives at 150
  net.RunFor(500);
  net.Send(kC, kB, Bytes("tie"));  // arrives at 650
  q.dues.push_back(650);
  p.dues.push_back(650);
  net.RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"P@100", "B:early@150", "P@250", "B:from-P@300",
                                           "P@400", "P@450", "P@550", "Q@550", "B:tie@650",
                                           "P@650", "Q@650"}))
      << "ties: arrivals first, then participants in the order they were added";
  net.Remove(&p);
  net.Remove(&q);
}

TEST(SimNetTest, AParticipantDueInThePastRunsNow) {
  Network net(20);
  std::vector<std::string> log;
  net.RunFor(1000);
  Scripted p(net, "P", {10}, &log);
  net.Add(&p);
  net.RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"P@1000"}));
}

TEST(SimNetTest, TouchedRequeryAsksOnlyWhatAnEventTouched) {
  for (Network::Requery mode : {Network::Requery::kEveryEvent, Network::Requery::kTouched}) {
    Network net(21);
    net.SetRequery(mode);
    std::vector<std::string> log;
    Scripted owner(net, "O", {}, &log);
    Scripted other(net, "X", {}, &log);
    net.Add(&owner);
    net.Add(&other);
    int arrivals = 0;
    // Each arrival gives its owner a deadline 10 us on and, behind the
    // network's back, the other participant one 5 us on; the second arrival
    // tells the network with Reschedule.
    ASSERT_TRUE(net.Bind(kB,
                         [&](const uint8_t*, uint32_t, const SockAddrIn&, const SockAddrIn&) {
                           ++arrivals;
                           owner.dues.push_back(net.now_us() + 10);
                           other.dues.push_back(net.now_us() + 5);
                           if (arrivals == 2) net.Reschedule(&other);
                         },
                         &owner));
    net.Send(kA, kB, Bytes("x"));
    net.RunFor(100);
    net.RunFor(100);  // a Run starts by asking everyone
    net.Send(kA, kB, Bytes("y"));
    net.RunFor(100);
    if (mode == Network::Requery::kEveryEvent) {
      EXPECT_EQ(log, (std::vector<std::string>{"X@5", "O@10", "X@205", "O@210"}));
    } else {
      EXPECT_EQ(log, (std::vector<std::string>{"O@10", "X@100", "X@205", "O@210"}));
    }
  }
}

TEST(SimNetTest, TheTickWraps) {
  Network net(22, 0xFFFFFF00u);
  EXPECT_EQ(net.tick(), 0xFFFFFF00u);
  net.RunFor(255'999);
  EXPECT_EQ(net.tick(), 0xFFFFFFFFu);
  net.RunFor(1);
  EXPECT_EQ(net.tick(), 0u);
  net.RunFor(300'500);
  EXPECT_EQ(net.tick(), 300u);
  EXPECT_EQ(net.now_us(), 556'500u);

  // A deadline tick across the wrap, and one behind.
  Network w(23, 0xFFFFFFF0u);
  w.RunFor(2500);  // tick 0xFFFFFFF2
  EXPECT_EQ(w.UsAtTick(0x10u), (2 + 14 + 16) * 1000u);  // 14 ticks to the wrap, 16 after
  EXPECT_EQ(w.UsAtTick(0xFFFFFFF3u), 3000u);
  EXPECT_EQ(w.UsAtTick(0xFFFFFFF2u), 2500u);
  EXPECT_EQ(w.UsAtTick(0xFFFFFF00u), 2500u);
  std::vector<std::string> log;
  Scripted p(w, "P", {w.UsAtTick(0x10u)}, &log);
  w.Add(&p);
  w.RunUntilIdle();
  EXPECT_EQ(w.tick(), 0x10u);
}

TEST(SimNetTest, UnboundAddressesAreCountedAndDropped) {
  Network net(24);
  LinkModel m;
  m.delay_us = 100;
  net.SetDefaultLink(m);
  std::vector<Got> got;
  net.Send(kA, kB, Bytes("nobody"));
  Collect(net, kB, got);  // bound in time: arrival decides
  net.Send(kA, kC, Bytes("gone"));
  net.RunUntilIdle();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(net.counters().undeliverable, 1u);

  EXPECT_FALSE(net.Bind(kB, [](const uint8_t*, uint32_t, const SockAddrIn&, const SockAddrIn&) {}))
      << "taken";
  net.Send(kA, kB, Bytes("late"));
  net.Unbind(kB);
  EXPECT_FALSE(net.IsBound(kB));
  net.RunUntilIdle();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(net.counters().undeliverable, 2u);

  // A wildcard binding takes what no exact binding does, on its port.
  std::vector<Got> any;
  Collect(net, Addr("0.0.0.0", 2000), any);
  net.Send(kA, kB, Bytes("to-any"));
  net.Send(kA, Addr("10.9.9.9", 2000), Bytes("to-any-2"));
  net.Send(kA, Addr("10.0.0.2", 2001), Bytes("wrong-port"));
  net.RunUntilIdle();
  ASSERT_EQ(any.size(), 2u);
  EXPECT_TRUE(SameAddr(any[1].to, Addr("10.9.9.9", 2000)));
  EXPECT_EQ(net.counters().undeliverable, 3u);
}

TEST(SimNetTest, TheTapDropsAndChangesDatagrams) {
  Network net(25);
  std::vector<Got> got;
  Collect(net, kB, got);
  net.SetTap([](std::vector<uint8_t>& d, const SockAddrIn&, const SockAddrIn& to) {
    if (!d.empty() && d[0] == 'D') return false;
    if (SameAddr(to, kB)) {
      d[0] = 'M';
      d.push_back('!');
    }
    return true;
  });
  net.Send(kA, kB, Bytes("Drop me"));
  net.Send(kA, kB, Bytes("keep"));
  net.RunUntilIdle();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(got[0].data), "Meep!");
  EXPECT_EQ(net.counters().tapped_out, 1u);
  net.SetTap({});
  net.Send(kA, kB, Bytes("Drop me"));
  net.RunUntilIdle();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Text(got[1].data), "Drop me");
}

TEST(SimNetTest, TheStopPredicateEndsTheRunAtItsEvent) {
  Network net(26);
  std::vector<Got> got;
  Collect(net, kB, got);
  for (uint32_t i = 0; i < 100; ++i) {
    net.SetLink(kA.addr_be, kB.addr_be, LinkModel{.delay_us = 1000 * (i + 1)});
    net.Send(kA, kB, Numbered(i, 0));
  }
  EXPECT_TRUE(net.RunFor(1'000'000, [&] { return got.size() == 10; }));
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(net.now_us(), 10'000u) << "the clock stays at the stopping event";
  EXPECT_TRUE(net.RunFor(1'000'000, [&] { return got.size() >= 10; }))
      << "already true: returns before any event";
  EXPECT_EQ(got.size(), 10u);
  EXPECT_FALSE(net.RunUntil(50'500, [&] { return got.size() == 1000; }));
  EXPECT_EQ(got.size(), 50u);
  EXPECT_EQ(net.now_us(), 50'500u);
  EXPECT_FALSE(net.RunUntil(20'000)) << "a time in the past runs nothing";
  EXPECT_EQ(net.now_us(), 50'500u) << "the clock never goes backwards";
}

// Always due now, never making progress.
struct Stuck : Network::Participant {
  Network& net;
  uint64_t calls = 0;
  explicit Stuck(Network& n) : net(n) {}
  std::optional<uint64_t> NextDueUs() override { return net.now_us(); }
  void OnDue() override { ++calls; }
};

TEST(SimNetTest, MaxEventsBoundsAParticipantThatIsAlwaysDue) {
  Network net(27);
  Stuck s(net);
  net.Add(&s);
  EXPECT_FALSE(net.RunFor(1'000'000, {}, 1000));
  EXPECT_TRUE(net.hit_event_limit());
  EXPECT_EQ(s.calls, 1000u);
  EXPECT_EQ(net.now_us(), 0u);
  net.Remove(&s);
  EXPECT_FALSE(net.RunFor(1'000'000, {}, 1000));
  EXPECT_FALSE(net.hit_event_limit());
  EXPECT_EQ(s.calls, 1000u);
  EXPECT_EQ(net.now_us(), 1'000'000u);
}

TEST(SimNetTest, AReceiverMaySendBindAndUnbindInsideItsCall) {
  Network net(28);
  LinkModel m;
  m.delay_us = 10;
  net.SetDefaultLink(m);
  std::vector<std::string> log;
  const SockAddrIn next = Addr("10.0.0.2", 2001);
  // A capture too large for std::function's inline buffer, so that a
  // receiver destroyed inside its own call would show under ASan.
  std::array<uint64_t, 16> big{};
  big[15] = 42;
  ASSERT_TRUE(net.Bind(kB, [&, big, next](const uint8_t* d, uint32_t len, const SockAddrIn& from,
                                          const SockAddrIn&) {
    net.Unbind(kB);  // itself
    for (uint16_t p = 0; p < 200; ++p) {  // enough to rehash the bindings
      net.Bind(Addr("10.1.0.1", static_cast<uint16_t>(5000 + p)),
               [](const uint8_t*, uint32_t, const SockAddrIn&, const SockAddrIn&) {});
    }
    net.Bind(next, [&](const uint8_t* d2, uint32_t len2, const SockAddrIn&, const SockAddrIn&) {
      log.push_back("next:" + std::string(d2, d2 + len2));
    });
    for (int i = 0; i < 100; ++i) net.Send(kB, kC, d, len);  // records grow under it
    log.push_back("B:" + std::string(d, d + len) + ":" + std::to_string(big[15]) + ":" +
                  AddrText(from));
    net.Send(kB, from, d, len);
  }));
  std::vector<Got> at_a;
  Collect(net, kA, at_a);
  net.Send(kA, kB, Bytes("hello"));
  net.Send(kA, kB, Bytes("again"));  // arrives after the unbinding
  net.Send(kA, next, Bytes("there"));
  net.RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"B:hello:42:10.0.0.1:1000", "next:there"}));
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(Text(at_a[0].data), "hello");
  EXPECT_EQ(net.counters().undeliverable, 101u);  // "again" and the 100 to C
}

TEST(SimNetTest, LinksAreDirectedAndFollowTheDefaultUntilSet) {
  Network net(29);
  std::vector<Got> at_a, at_b;
  Collect(net, kA, at_a);
  Collect(net, kB, at_b);
  net.SetDefaultLink(LinkModel{.delay_us = 10});
  net.Send(kB, kA, Bytes("1"));  // makes the link B->A with the default
  net.SetLink(kA.addr_be, kB.addr_be, LinkModel{.delay_us = 1000});
  net.Send(kA, kB, Bytes("2"));
  net.RunUntilIdle();
  EXPECT_EQ(at_a.at(0).at_us, 10u);
  EXPECT_EQ(at_b.at(0).at_us, 1000u);

  net.SetDefaultLink(LinkModel{.delay_us = 20});  // B->A follows, A->B keeps its own
  EXPECT_EQ(net.LinkOf(kB.addr_be, kA.addr_be).delay_us, 20u);
  EXPECT_EQ(net.LinkOf(kA.addr_be, kB.addr_be).delay_us, 1000u);
  EXPECT_EQ(net.LinkOf(kC.addr_be, kA.addr_be).delay_us, 20u);
  net.ClearLink(kA.addr_be, kB.addr_be);
  EXPECT_EQ(net.LinkOf(kA.addr_be, kB.addr_be).delay_us, 20u);
  net.SetLinkBoth(kA.addr_be, kC.addr_be, LinkModel{.delay_us = 7});
  EXPECT_EQ(net.LinkOf(kC.addr_be, kA.addr_be).delay_us, 7u);
}

TEST(SimNetTest, CountersAccountForEveryDatagram) {
  Network net(30);
  LinkModel m;
  m.delay_us = 1000;
  m.jitter_us = 5000;
  m.loss = 0.1;
  m.burst_enter = 0.05;
  m.duplicate = 0.1;
  m.rate_bytes_per_s = 500'000;
  m.queue_bytes = 20'000;
  net.SetDefaultLink(m);
  std::vector<Got> got;
  Collect(net, kB, got);
  net.SetTap([](std::vector<uint8_t>& d, const SockAddrIn&, const SockAddrIn&) {
    return SeqOf(d) % 17 != 0;
  });
  auto balance = [&] {
    const auto& c = net.counters();
    return c.sent + c.duplicated - (c.delivered + c.lost + c.dropped_queue + c.undeliverable +
                                    c.tapped_out + net.in_flight());
  };
  for (uint32_t i = 0; i < 3000; ++i) {
    net.Send(kA, i % 10 ? kB : kC, Numbered(i, 0, 100 + i % 900));
    if (i % 7 == 0) net.RunFor(300);
    ASSERT_EQ(balance(), 0u);
  }
  net.RunUntilIdle();
  EXPECT_EQ(balance(), 0u);
  EXPECT_EQ(net.in_flight(), 0u);
  const auto& c = net.counters();
  EXPECT_GT(c.lost, 0u);
  EXPECT_GT(c.duplicated, 0u);
  EXPECT_GT(c.dropped_queue, 0u);
  EXPECT_GT(c.undeliverable, 0u);
  EXPECT_GT(c.tapped_out, 0u);
  EXPECT_EQ(c.delivered, got.size());
}

// A peer that pings a server every 10 ms until it has sent `want`, and counts
// the pongs; its deadline changes only in its own calls.
struct Peer : Network::Participant {
  Network& net;
  SockAddrIn self, server;
  uint64_t next;
  uint32_t sent = 0, want, pongs = 0;
  Peer(Network& n, SockAddrIn s, SockAddrIn srv, uint64_t first, uint32_t w)
      : net(n), self(s), server(srv), next(first), want(w) {}
  std::optional<uint64_t> NextDueUs() override {
    return sent < want ? std::optional<uint64_t>(next) : std::nullopt;
  }
  void OnDue() override {
    uint8_t d[64] = {};
    std::memcpy(d, &sent, 4);
    net.Send(self, server, d, sizeof d);
    ++sent;
    next += 10'000;
  }
};

TEST(SimNetTest, AThousandPeersRunFast) {
  Network net(31);
  net.SetRequery(Network::Requery::kTouched);
  LinkModel m;
  m.delay_us = 20'000;
  m.jitter_us = 5'000;
  m.loss = 0.01;
  net.SetDefaultLink(m);
  const SockAddrIn server = Addr("10.255.0.1", 9000);
  ASSERT_TRUE(net.Bind(server, [&](const uint8_t* d, uint32_t len, const SockAddrIn& from,
                                   const SockAddrIn& to) { net.Send(to, from, d, len); }));
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t i = 0; i < 1000; ++i) {
    peers.push_back(std::make_unique<Peer>(net, AddrOfHost(0x0A010000u + i, 7000), server,
                                           i * 10, 100));
    Peer* p = peers.back().get();
    ASSERT_TRUE(net.Bind(p->self,
                         [p](const uint8_t*, uint32_t, const SockAddrIn&, const SockAddrIn&) {
                           ++p->pongs;
                         },
                         p));
    net.Add(p);
  }
  const auto t0 = std::chrono::steady_clock::now();
  net.RunFor(120'000'000);  // the two minutes of a give-up time
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t pongs = 0;
  for (const auto& p : peers) {
    EXPECT_EQ(p->sent, 100u);
    pongs += p->pongs;
  }
  EXPECT_NEAR(static_cast<double>(pongs) / 100'000, 0.99 * 0.99, 0.005);
  EXPECT_EQ(net.now_us(), 120'000'000u);
  std::printf("1000 peers, %llu events in %.3f s (%.2f M events/s)\n",
              static_cast<unsigned long long>(net.counters().events), secs,
              static_cast<double>(net.counters().events) / secs / 1e6);
}

TEST(SimNetTest, MovesMillionsOfDatagrams) {
  Network net(32);
  LinkModel m;
  m.delay_us = 1000;
  m.jitter_us = 1000;
  net.SetDefaultLink(m);
  uint64_t got = 0;
  ASSERT_TRUE(net.Bind(kB, [&](const uint8_t*, uint32_t, const SockAddrIn&, const SockAddrIn&) {
    ++got;
  }));
  uint8_t d[200] = {};
  const auto t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 10'000; ++i) net.Send(kA, kB, d, sizeof d);
    net.RunFor(1000);
  }
  net.RunUntilIdle();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(got, 2'000'000u);
  std::printf("2M datagrams in %.3f s (%.2f M/s)\n", secs, 2.0 / secs);
}

}  // namespace
}  // namespace blockwire::sim
