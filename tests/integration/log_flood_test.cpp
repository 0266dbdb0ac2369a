// A sender that floods a running server with junk (datagrams too short for
// any header) and empty datagrams: the server's log must stay a few lines a
// second for each of the two entries, every line must end with CR LF, and
// the lines that close each burst must count exactly what was left out.
//
// The flood goes in rounds, each followed by a request of the real client
// that the server must deliver: once it is delivered, every datagram sent
// before it has been read, and no round is large enough to overflow the
// server socket's receive buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "error_entry.h"
#include "raw_wire.h"

namespace blockwire::testing {
namespace {

// "Пропущено повторов " in CP1251, spelled out here rather than converted.
const std::string kLeftOutOpening =
    "\xCF\xF0\xEE\xEF\xF3\xF9\xE5\xED\xEE \xEF\xEE\xE2\xF2\xEE\xF0\xEE\xE2 ";

// What one log line is: an entry (by its name), a left-out count of one
// (name and count), or neither.
struct LineKind {
  std::string name;
  bool summary = false;
  uint64_t left_out = 0;
};

// "recvfrom", its code as four bytes and the system's text for the code (the
// text ends in the line end that was split off).
bool IsRecvfromEntry(const std::string& line) {
  if (line.size() < 12 || line.compare(0, 8, "recvfrom") != 0) return false;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(line[i])); };
  const auto code = static_cast<int32_t>(b(8) | b(9) << 8 | b(10) << 16 | b(11) << 24);
  std::string want = ErrorEntry("recvfrom", code);
  if (want.size() >= 2 && want.compare(want.size() - 2, 2, "\r\n") == 0)
    want.resize(want.size() - 2);
  return line == want;
}

// "<opening><name>: <count> "
bool ParseLeftOut(const std::string& line, LineKind& k) {
  if (line.compare(0, kLeftOutOpening.size(), kLeftOutOpening) != 0) return false;
  const size_t colon = line.find(": ", kLeftOutOpening.size());
  if (colon == std::string::npos || line.size() < colon + 4 || line.back() != ' ') return false;
  k.name = line.substr(kLeftOutOpening.size(), colon - kLeftOutOpening.size());
  const std::string digits = line.substr(colon + 2, line.size() - colon - 3);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  k.summary = true;
  k.left_out = std::stoull(digits);
  return true;
}

struct LogTally {
  bool all_lines_end = true;  // nothing after the last CR LF
  std::vector<std::string> strange;
  size_t lines = 0;
  std::map<std::string, uint64_t> written, left_out;
  uint64_t Caused(const std::string& name) const {
    const auto w = written.find(name);
    const auto l = left_out.find(name);
    return (w == written.end() ? 0 : w->second) + (l == left_out.end() ? 0 : l->second);
  }
};

LogTally Tally(const std::string& bytes) {
  LogTally t;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      t.all_lines_end = false;
      t.strange.push_back(bytes.substr(at));
      break;
    }
    const std::string line = bytes.substr(at, end - at);
    at = end + 2;
    ++t.lines;
    LineKind k;
    if (line == "ParseDatagram") {
      ++t.written["ParseDatagram"];
    } else if (IsRecvfromEntry(line)) {
      ++t.written["recvfrom"];
    } else if (ParseLeftOut(line, k)) {
      t.left_out[k.name] += k.left_out;
    } else {
      t.strange.push_back(line);
    }
  }
  return t;
}

// Sends one datagram, again after a pause when the socket layer refuses it
// for a moment; false when it never went.
bool SendSoon(RawUdpSocket& s, uint16_t port, const void* d, size_t n) {
  for (int tries = 0; tries < 200; ++tries) {
    if (s.SendTo(port, d, n)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(LogFlood, JunkAndEmptyDatagramsLeaveAFewLinesASecondThatCountTheRest) {
  WiredPair w;
  w.Start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  RawUdpSocket stranger;
  ASSERT_TRUE(stranger.Bind(w.pair.ports().port(12)));

  // At least 3000 of each, and for longer than one window, so that a count
  // also goes out with the first entry of the next.
  constexpr int kMinRounds = 60, kMaxRounds = 2000;
  constexpr int kPerRound = 50;  // of each: well inside a receive buffer
  const auto min_time = std::chrono::milliseconds(1500);
  const uint8_t junk[3] = {'Q', 1, 2};
  uint64_t junk_sent = 0, empty_sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0;
       r < kMaxRounds && (r < kMinRounds || std::chrono::steady_clock::now() - start < min_time);
       ++r) {
    for (int i = 0; i < kPerRound; ++i) {
      ASSERT_TRUE(SendSoon(stranger, w.server_port(), junk, sizeof junk));
      ++junk_sent;
      ASSERT_TRUE(SendSoon(stranger, w.server_port(), junk, 0));
      ++empty_sent;
    }
    ASSERT_TRUE(w.ServerSentinel(static_cast<uint16_t>(100 + r))) << "round " << r;
  }

  // The last burst's count comes once its second is over, without any
  // further datagram.
  LogTally t;
  const bool balanced = WaitUntil(
      [&] {
        t = Tally(w.pair.server_log().Bytes());
        return t.Caused("ParseDatagram") >= junk_sent && t.Caused("recvfrom") >= empty_sent;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  t = Tally(w.pair.server_log().Bytes());
  EXPECT_TRUE(balanced);
  EXPECT_EQ(t.Caused("ParseDatagram"), junk_sent);
  EXPECT_EQ(t.Caused("recvfrom"), empty_sent);
  EXPECT_TRUE(t.all_lines_end) << "the log does not end with CR LF";
  EXPECT_EQ(t.strange.size(), 0u) << "lines that are none of the flood's, the first: "
                                  << (t.strange.empty() ? "" : Hex(t.strange.front()));
  EXPECT_GT(t.left_out["ParseDatagram"], 0u);
  EXPECT_GT(t.left_out["recvfrom"], 0u);

  // Each second at most 5 entries of each and the line after them; the
  // seconds are counted generously (the first and the one that closes).
  const auto seconds = static_cast<size_t>(elapsed_ms / 1000 + 2);
  const size_t max_lines = 2 * 6 * seconds;
  EXPECT_LE(t.lines, max_lines) << "over " << elapsed_ms << " ms";
  EXPECT_LE(w.pair.server_log().Bytes().size(), max_lines * 80) << "over " << elapsed_ms << " ms";
  EXPECT_GT(t.written["ParseDatagram"], 0u);
  EXPECT_LE(t.written["ParseDatagram"], 5 * seconds);
  EXPECT_LE(t.written["recvfrom"], 5 * seconds);
}

}  // namespace
}  // namespace blockwire::testing
