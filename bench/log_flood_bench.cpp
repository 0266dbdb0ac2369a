// What a flood of junk does to a server's log file: a server Node on
// loopback with its log in a file, and one plain UDP socket that sends it
// datagrams too short for any header and empty ones, as fast as it can.
// Prints the datagrams sent, the entries they caused (lines written plus the
// counts of the lines that say how many were left out), the log's size and
// what that size comes to per day at the flood's rate.
//
//   log_flood_bench [datagrams (300000)] [mix: junk | empty | both (both)]
//
// The kernel may drop datagrams the server does not read in time; "caused"
// counts those it read.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "node.h"
#include "support/log.h"
#include "temp_dir.h"
#include "test_ports.h"
#include "test_socket.h"

namespace {

using namespace blockwire;
using Clock = std::chrono::steady_clock;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// The machine's count of UDP datagrams dropped for a full receive buffer
// (Linux: RcvbufErrors in /proc/net/snmp); -1 where there is none. Other
// programs' drops count too.
long long RcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp: ", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::atoll(value.c_str());
  }
  return -1;
}

struct Tally {
  uint64_t lines = 0, parse = 0, recvfrom = 0, summaries = 0, left_out = 0, other = 0;
};

// Lines end in CR LF; a "recvfrom" entry whose code has no text ended in its
// code bytes before the limit came, and the next line ran into it, so those
// are looked for inside lines too.
Tally Count(const std::string& bytes) {
  std::string opening;
  AppendCp1251(opening, "Пропущено повторов ");
  Tally t;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + at, end - at);
    at = end + 2;
    ++t.lines;
    if (line.substr(0, opening.size()) == opening) {
      ++t.summaries;
      const size_t colon = line.rfind(": ");
      if (colon != std::string_view::npos)
        t.left_out += std::strtoull(std::string(line.substr(colon + 2)).c_str(), nullptr, 10);
      continue;
    }
    bool known = false;
    while (line.substr(0, 8) == "recvfrom" && line.size() >= 12) {
      ++t.recvfrom;
      known = true;
      // The system's text, if any, ends the line; none: another entry may follow.
      line.remove_prefix(12);
      if (!line.empty() && line.substr(0, 8) != "recvfrom" && line != "ParseDatagram") line = {};
    }
    if (line == "ParseDatagram") {
      ++t.parse;
    } else if (!line.empty() || !known) {
      ++t.other;
    }
  }
  return t;
}

int Run(uint64_t count, std::string_view mix) {
  testing::TempDir dir("blockwire-bench-");
  testing::PortBlock ports(16);
  const std::string log_path = (std::filesystem::path(dir.path()) / "LogS.txt").string();

  Node server(dir.path());
  server.ctx.net_mode.store('S');
  if (server.ctx.log.OpenLog(log_path) != 1) {
    std::fprintf(stderr, "cannot open %s\n", log_path.c_str());
    return 1;
  }
  if (server.pool.Open("127.0.0.1", ports.port(0), 1) != 1 ||
      server.StartTransport(true) != 1) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  server.ctx.set_stage(kStageRunning);

  testing::RawUdpSocket sender;
  if (!sender.Bind(ports.port(12))) {
    std::fprintf(stderr, "cannot bind the sender\n");
    return 1;
  }
  const uint8_t junk[3] = {'Q', 1, 2};
  uint64_t sent = 0, failed = 0;
  const long long drops_before = RcvbufErrors();
  const auto start = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    const bool empty = mix == "empty" || (mix == "both" && i % 2 == 1);
    if (sender.SendTo(ports.port(0), junk, empty ? 0 : sizeof junk))
      ++sent;
    else
      ++failed;
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - start).count();

  // Done once the log has not grown for 1.5 s (the last burst's count comes
  // a second after the burst began); at most 60 s.
  uintmax_t size = FileSize(log_path);
  auto still_since = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(60) &&
         Clock::now() - still_since < std::chrono::milliseconds(1500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uintmax_t now_size = FileSize(log_path);
    if (now_size != size) {
      size = now_size;
      still_since = Clock::now();
    }
  }
  const double flood_s = std::chrono::duration<double>(still_since - start).count();
  const long long drops_after = RcvbufErrors();
  server.Stop();
  server.ctx.log.CloseLog();

  const std::string bytes = FileBytes(log_path);
  const Tally t = Count(bytes);
  const uint64_t caused = t.parse + t.recvfrom + t.left_out;
  const double per_day = flood_s > 0 ? static_cast<double>(bytes.size()) / flood_s * 86400.0 : 0;
  std::printf("datagrams sent      %llu (%s; %llu sends refused) in %.2f s\n",
              static_cast<unsigned long long>(sent), std::string(mix).c_str(),
              static_cast<unsigned long long>(failed), send_s);
  if (drops_before >= 0 && drops_after >= 0)
    std::printf("receive buffer full %lld datagrams dropped (the machine's count)\n",
                drops_after - drops_before);
  std::printf(
      "entries caused      %llu (ParseDatagram %llu, recvfrom %llu written; %llu left out)\n",
      static_cast<unsigned long long>(caused), static_cast<unsigned long long>(t.parse),
      static_cast<unsigned long long>(t.recvfrom), static_cast<unsigned long long>(t.left_out));
  std::printf("log lines           %llu (%llu counts of left-out entries, %llu other)\n",
              static_cast<unsigned long long>(t.lines),
              static_cast<unsigned long long>(t.summaries),
              static_cast<unsigned long long>(t.other));
  std::printf("log size            %zu bytes, last growth %.2f s after the first send\n",
              bytes.size(), flood_s);
  std::printf("per day at the rate %.3g bytes\n", per_day);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
  const std::string_view mix = argc > 2 ? argv[2] : "both";
  if (count == 0 || (mix != "junk" && mix != "empty" && mix != "both")) {
    std::fprintf(stderr, "usage: %s [datagrams] [junk|empty|both]\n", argv[0]);
    return 2;
  }
  return Run(count, mix);
}
