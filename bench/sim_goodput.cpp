// Goodput of one large reply on the simulated network (tests/sim), across a
// grid of paths: round trip x loss x link rate. Each cell is a fresh network
// with its own seed, a server and a client side, a registration, and then
// one timed exchange: a 1-byte request answered by a large reply (16 MiB by
// default). Goodput is the reply's bytes over the simulated time from the
// request's first send to the reply's arrival at the client, as a share of
// the link's rate (which counts datagram payload only, so headers keep it
// below 1005/1024 of the rate).
//
// Both directions get the same link: half the round trip as delay, the
// loss (independent, each way), the rate, and a queue of one
// bandwidth-delay product (at least 64 KiB) behind the serialisation.
//
// Simulated time costs only its events, so a 600 s give-up is cheap; what
// bounds the run is the engine's own CPU per datagram. Each cell is cut at
// --sim-limit seconds of simulated time and at --cell-cpu seconds of CPU,
// and no cell starts once --budget seconds of wall time have passed, so a
// path where today's engine crawls is reported, not waited for.
//
//   sim_goodput [--quick] [--out FILE] [--reply-mib N] [--no-default]
//               [--seeds N] [--rtts MS,..] [--losses PCT,..] [--rates MBIT,..]
//               [--sim-limit S] [--cell-cpu S] [--budget S]
//
// --rtts, --losses and --rates replace the grid's lists (to look at a few
// cells closely); the default settings run the round trips up to 40 ms.
// Each cell runs with --seeds seeds (5: the cell's own and the 4 after it)
// and shows the median with the lowest and highest: at 0.1 % loss a cell
// sees only a dozen or two losses, and where they fall moves its figure by
// up to five times from one seed to another.
//
// Writes Markdown to bench/results/sim-goodput-YYYY-MM-DD.md (-2, -3, ...
// when taken) or FILE, with a gnuplot PNG beside it, and prints it.
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "connect/messages.h"
#include "sim_side.h"
#include "support/context.h"
#include "transport/datagram.h"

#ifndef BLOCKWIRE_SOURCE_DIR
#define BLOCKWIRE_SOURCE_DIR "."
#endif

namespace blockwire::sim {
namespace {

using Role = SimSide::Role;
using WallClock = std::chrono::steady_clock;

constexpr const char* kServerIp = "10.0.0.1";
constexpr const char* kClientIp = "10.0.0.2";
constexpr uint32_t kMinQueueBytes = 64 * 1024;

struct Options {
  bool quick = false;
  bool with_default = true;
  std::string out;
  uint32_t reply_mib = 16;
  double sim_limit_s = 600;
  uint32_t seeds = 5;
  double cell_cpu_s = 20;
  double budget_s = 180;
  std::string command;
};

struct Cell {
  bool fast = true;
  uint32_t rtt_ms = 0;
  double loss_pct = 0;
  uint32_t mbit = 0;
  // Readable and independent of the grid's order, so that --quick and a
  // full run draw the same path for the same cell: rtt, loss in hundredths
  // of a percent, rate.
  uint64_t base_seed() const {
    return uint64_t{rtt_ms} * 1'000'000'000 +
           static_cast<uint64_t>(std::lround(loss_pct * 100)) * 10'000 + mbit;
  }
  uint64_t rate_bytes_per_s() const { return uint64_t{mbit} * 125'000; }
  uint32_t queue_bytes() const {
    const uint64_t bdp = rate_bytes_per_s() * rtt_ms / 1000;
    return static_cast<uint32_t>(std::max<uint64_t>(bdp, kMinQueueBytes));
  }
  // The share the pacing allows at best, before any loss, or the link less
  // the headers: arithmetic, to read the measured share against. Fast: a
  // window of 1024 packets per round trip. Default: a burst of 5 that waits
  // for its report, so the burst's own serialisation is part of its round.
  double window_bound() const {
    const double rate = static_cast<double>(rate_bytes_per_s());
    const double rtt_s = rtt_ms / 1000.0;
    const double per_s = fast ? kMaxSendWindow * kMaxPayload / rtt_s
                              : kBurst * kMaxPayload / (rtt_s + kBurst * kDatagramSize / rate);
    return std::min(per_s, rate * kMaxPayload / kDatagramSize) / rate;
  }
};

enum class Outcome {
  kDone,
  kSimLimit,
  kCpuLimit,
  kEventLimit,
  kFailed,
  kWrongReply,
  kNoRegistration,
  kNotRun
};

struct Direction {
  uint64_t lost = 0, queue_drops = 0;
};

struct Result {
  Outcome outcome = Outcome::kNotRun;
  int32_t status = 0;
  double sim_s = 0;
  double share = 0;
  double cpu_s = 0;
  uint64_t server_sent = 0, server_resent = 0, client_sent = 0, client_resent = 0;
  Direction to_client, to_server;
  uint64_t reply_on_wire = 0;  // reply datagrams the server put on the wire
  uint64_t needless = 0;       // of those, packets that had crossed before
  uint32_t reply_packets = 0;
  uint32_t packets_across = 0;  // distinct reply packets that survived the link
};

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// What the links did to each direction. The network counts losses and
// queue drops for all links together; each Send settles its datagram's fate
// before it returns, so the change in those counters seen at the next
// datagram (or at the end) belongs to the one before it.
class WireCount {
 public:
  WireCount(Network& net, const SockAddrIn& server, uint32_t reply_size)
      : net_(net),
        server_be_(server.addr_be),
        reply_size_(reply_size),
        across_(PacketCount(reply_size, kKindReply), 0) {
    net_.SetTap([this](std::vector<uint8_t>& d, const SockAddrIn& from, const SockAddrIn&) {
      Settle();
      Note(d, from);
      return true;
    });
  }
  ~WireCount() { net_.SetTap({}); }
  WireCount(const WireCount&) = delete;
  WireCount& operator=(const WireCount&) = delete;

  // From here on only: the registration's datagrams are not the exchange's.
  void Reset() {
    Settle();
    to_client = to_server = Direction{};
    reply_on_wire = needless = 0;
    std::fill(across_.begin(), across_.end(), 0);
  }
  void Settle() {
    const Network::Counters& c = net_.counters();
    const uint64_t lost = c.lost - seen_lost_, dropped = c.dropped_queue - seen_dropped_;
    seen_lost_ = c.lost;
    seen_dropped_ = c.dropped_queue;
    if (last_ == nullptr) return;
    last_->lost += lost;
    last_->queue_drops += dropped;
    if (lost + dropped == 0 && last_reply_index_ < across_.size()) across_[last_reply_index_] = 1;
    last_ = nullptr;
  }
  uint32_t PacketsAcross() const {
    return static_cast<uint32_t>(std::count(across_.begin(), across_.end(), 1));
  }

  Direction to_client, to_server;
  uint64_t reply_on_wire = 0, needless = 0;

 private:
  void Note(const std::vector<uint8_t>& d, const SockAddrIn& from) {
    last_ = from.addr_be == server_be_ ? &to_client : &to_server;
    last_reply_index_ = UINT32_MAX;
    DatagramHeader h;
    if (last_ == &to_client && ParseHeader(d.data(), static_cast<uint32_t>(d.size()), h) &&
        h.Kind == kKindReply && h.Size == reply_size_) {
      ++reply_on_wire;
      if (h.Index < across_.size() && across_[h.Index]) ++needless;
      last_reply_index_ = h.Index;
    }
  }

  Network& net_;
  uint32_t server_be_;
  uint32_t reply_size_;
  std::vector<uint8_t> across_;
  uint64_t seen_lost_ = 0, seen_dropped_ = 0;
  Direction* last_ = nullptr;
  uint32_t last_reply_index_ = UINT32_MAX;
};

Result RunCell(const Cell& cell, uint64_t seed, const std::vector<uint8_t>& reply,
               const Options& o) {
  Result r;
  const double cpu0 = CpuSeconds();
  r.reply_packets = PacketCount(static_cast<uint32_t>(reply.size()), kKindReply);

  Network net(seed);
  LinkModel link;
  link.delay_us = cell.rtt_ms * 500;
  link.loss = cell.loss_pct / 100.0;
  link.rate_bytes_per_s = cell.rate_bytes_per_s();
  link.queue_bytes = cell.queue_bytes();
  net.SetDefaultLink(link);
  WireCount wire(net, Addr(kServerIp, 2000), static_cast<uint32_t>(reply.size()));

  SimSide server(net, Role::kServer, kServerIp, 2000);
  SimSide client(net, Role::kClient, kClientIp, 2100);
  if (cell.fast) {
    // What Net.ini's SendWindow=1024 and FastResend=1 set, on both sides.
    for (SimSide* s : {&server, &client})
      s->node().ctx.pacing = PacingSettings{kMaxSendWindow, true};
  }
  server.on_message = [&reply](SimSide& s, const Delivered& d) {
    s.Answer(d, d.type == kMsgRequest ? reply : d.data);
  };
  if (client.Register(server, 120'000'000) != 1) {
    r.outcome = Outcome::kNoRegistration;
    r.cpu_s = CpuSeconds() - cpu0;
    return r;
  }

  wire.Reset();
  Stats& ss = server.node().ctx.stats;
  Stats& cs = client.node().ctx.stats;
  const uint64_t ss_sent = Read(ss.datagrams_sent), ss_resent = Read(ss.packets_resent);
  const uint64_t cs_sent = Read(cs.datagrams_sent), cs_resent = Read(cs.packets_resent);
  const uint64_t t0 = net.now_us();
  if (!client.BeginRequest({1})) {
    r.outcome = Outcome::kFailed;
    r.cpu_s = CpuSeconds() - cpu0;
    return r;
  }
  // The CPU clock is read now and then, not after every event.
  bool out_of_cpu = false;
  uint64_t checks = 0;
  const bool stopped = net.RunFor(static_cast<uint64_t>(o.sim_limit_s * 1e6), [&] {
    if (client.Answered()) return true;
    if ((++checks & 1023) == 0 && CpuSeconds() - cpu0 > o.cell_cpu_s) out_of_cpu = true;
    return out_of_cpu;
  });
  const uint64_t t1 = net.now_us();
  wire.Settle();
  r.sim_s = static_cast<double>(t1 - t0) / 1e6;
  r.server_sent = Read(ss.datagrams_sent) - ss_sent;
  r.server_resent = Read(ss.packets_resent) - ss_resent;
  r.client_sent = Read(cs.datagrams_sent) - cs_sent;
  r.client_resent = Read(cs.packets_resent) - cs_resent;
  r.to_client = wire.to_client;
  r.to_server = wire.to_server;
  r.reply_on_wire = wire.reply_on_wire;
  r.needless = wire.needless;
  r.packets_across = wire.PacketsAcross();

  if (!stopped) {
    r.outcome = net.hit_event_limit() ? Outcome::kEventLimit : Outcome::kSimLimit;
  } else if (out_of_cpu) {
    r.outcome = Outcome::kCpuLimit;
  } else {
    std::vector<uint8_t> answer;
    r.status = client.Finish(&answer);
    if (r.status <= 0) {
      r.outcome = Outcome::kFailed;
    } else if (answer != reply) {
      r.outcome = Outcome::kWrongReply;
    } else {
      r.outcome = Outcome::kDone;
      r.share = static_cast<double>(reply.size()) / r.sim_s /
                static_cast<double>(cell.rate_bytes_per_s());
    }
  }
  r.cpu_s = CpuSeconds() - cpu0;
  return r;
}

// ---------------------------------------------------------------------------
// Report

std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string LossText(double pct) { return pct == 0 ? "0" : Fmt("%g", pct); }

std::string Across(const Result& r) {
  return Fmt("%.0f%%", 100.0 * r.packets_across / std::max<uint32_t>(r.reply_packets, 1));
}

// One table cell: the share, or why there is none.
std::string ShareText(const Result& r) {
  switch (r.outcome) {
    case Outcome::kDone:
      return Fmt("%.3g", r.share);
    case Outcome::kSimLimit:
      return "n/c (" + Across(r) + ")";
    case Outcome::kCpuLimit:
      return "cpu cut (" + Across(r) + ")";
    case Outcome::kEventLimit:
      return "event cut (" + Across(r) + ")";
    case Outcome::kFailed:
      return "failed " + std::to_string(r.status);
    case Outcome::kWrongReply:
      return "WRONG REPLY";
    case Outcome::kNoRegistration:
      return "no registration";
    case Outcome::kNotRun:
      return "not run";
  }
  return "?";
}

const char* OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::kDone:
      return "done";
    case Outcome::kSimLimit:
      return "not completed (simulated time)";
    case Outcome::kCpuLimit:
      return "cut (CPU)";
    case Outcome::kEventLimit:
      return "cut (events)";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kWrongReply:
      return "wrong reply";
    case Outcome::kNoRegistration:
      return "no registration";
    case Outcome::kNotRun:
      return "not run (time budget)";
  }
  return "?";
}

struct Grid {
  std::vector<uint32_t> rtts, mbits;
  std::vector<double> losses;
  std::vector<uint32_t> default_rtts;
};

struct Run {
  Cell cell;
  uint64_t seed = 0;
  Result result;
};

std::vector<const Result*> Find(const std::vector<Run>& runs, bool fast, uint32_t mbit,
                                uint32_t rtt, double loss) {
  std::vector<const Result*> rs;
  for (const Run& x : runs)
    if (x.cell.fast == fast && x.cell.mbit == mbit && x.cell.rtt_ms == rtt &&
        x.cell.loss_pct == loss)
      rs.push_back(&x.result);
  return rs;
}

// A cell over its seeds, sorted by share, with the runs that did not finish
// below every finished one (they took longer than the limit). The median is
// the lower middle one.
std::vector<double> Ranked(const std::vector<const Result*>& rs) {
  std::vector<double> v;
  for (const Result* r : rs) v.push_back(r->outcome == Outcome::kDone ? r->share : -1);
  std::sort(v.begin(), v.end());
  return v;
}

// NaN when the median run did not finish.
double MedianShare(const std::vector<const Result*>& rs) {
  const std::vector<double> v = Ranked(rs);
  if (v.empty() || v[(v.size() - 1) / 2] < 0) return std::nan("");
  return v[(v.size() - 1) / 2];
}

// One table cell: the share, or why there is none; over several seeds the
// median with the lowest and the highest.
std::string CellText(const std::vector<const Result*>& rs) {
  if (rs.empty()) return "not run";
  if (rs.size() == 1) return ShareText(*rs[0]);
  size_t broken = 0, unrun = 0, unfinished = 0;
  for (const Result* r : rs) {
    broken += r->outcome == Outcome::kFailed || r->outcome == Outcome::kWrongReply ||
              r->outcome == Outcome::kNoRegistration;
    unrun += r->outcome == Outcome::kNotRun;
    unfinished += r->outcome != Outcome::kDone;
  }
  const std::string of = " of " + std::to_string(rs.size());
  if (broken) return "FAILED " + std::to_string(broken) + of;
  if (unrun) return "not run " + std::to_string(unrun) + of;
  const std::vector<double> v = Ranked(rs);
  const double median = v[(v.size() - 1) / 2];
  if (median < 0) {
    // How far the unfinished ones got, lowest and highest.
    double lo = 100, hi = 0;
    for (const Result* r : rs) {
      if (r->outcome == Outcome::kDone) continue;
      const double pct = 100.0 * r->packets_across / std::max<uint32_t>(r->reply_packets, 1);
      lo = std::min(lo, pct);
      hi = std::max(hi, pct);
    }
    return "n/c " + std::to_string(unfinished) + of + " (" + Fmt("%.0f", lo) + "–" +
           Fmt("%.0f%%", hi) + ")";
  }
  if (v.front() == v.back()) return Fmt("%.3g", median);  // a path with nothing to draw
  return Fmt("%.3g", median) + " (" +
         (v.front() < 0 ? std::string("n/c") : Fmt("%.3g", v.front())) + "–" +
         Fmt("%.3g", v.back()) + ")";
}

void ShareTables(std::string& md, const std::vector<Run>& runs, const Grid& g, bool fast) {
  for (uint32_t mbit : g.mbits) {
    md += "\n**" + std::to_string(mbit) + " Mbit/s**, " +
          (fast ? "fast settings" : "default settings") + "\n\n| RTT |";
    // append(), not " " + string: g++ 12 warns falsely (-Wrestrict) on the latter.
    for (double loss : g.losses) md.append(" ").append(LossText(loss)).append(" % |");
    md += " window bound |\n|---|";
    for (size_t i = 0; i < g.losses.size(); ++i) md += "---|";
    md += "---|\n";
    for (uint32_t rtt : fast ? g.rtts : g.default_rtts) {
      md += "| " + std::to_string(rtt) + " ms |";
      for (double loss : g.losses) {
        md.append(" ").append(CellText(Find(runs, fast, mbit, rtt, loss))).append(" |");
      }
      md.append(" ").append(Fmt("%.3g", Cell{fast, rtt, 0, mbit}.window_bound())).append(" |\n");
    }
  }
}

std::string Details(const std::vector<Run>& runs) {
  std::string md =
      "| settings | Mbit/s | RTT ms | loss % | seed | result | simulated s | goodput Mbit/s | "
      "share | server sent | server re-sent | client sent | client re-sent | lost to client | "
      "lost to server | queue drops to client / server | reply datagrams on the wire | "
      "of those, already across | reply packets across | CPU s |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Run& x : runs) {
    const Cell& c = x.cell;
    const Result& r = x.result;
    const bool ran = r.outcome != Outcome::kNotRun && r.outcome != Outcome::kNoRegistration;
    md += "| " + std::string(c.fast ? "fast" : "default") + " | " + std::to_string(c.mbit) + " | " +
          std::to_string(c.rtt_ms) + " | " + LossText(c.loss_pct) + " | " + std::to_string(x.seed) +
          " | " + OutcomeText(r.outcome) +
          (r.outcome == Outcome::kFailed ? " " + std::to_string(r.status) : "") + " | ";
    if (!ran) {
      for (int k = 0; k < 13; ++k) md += " |";
      md += " " + Fmt("%.3f", r.cpu_s) + " |\n";
      continue;
    }
    const bool done = r.outcome == Outcome::kDone;
    md += Fmt("%.3f", r.sim_s) + " | " + (done ? Fmt("%.3g", r.share * c.mbit) : std::string()) +
          " | " + (done ? Fmt("%.3g", r.share) : std::string()) + " | " +
          std::to_string(r.server_sent) + " | " + std::to_string(r.server_resent) + " | " +
          std::to_string(r.client_sent) + " | " + std::to_string(r.client_resent) + " | " +
          std::to_string(r.to_client.lost) + " | " + std::to_string(r.to_server.lost) + " | " +
          std::to_string(r.to_client.queue_drops) + " / " +
          std::to_string(r.to_server.queue_drops) + " | " + std::to_string(r.reply_on_wire) +
          " | " + std::to_string(r.needless) + " | " + std::to_string(r.packets_across) + " / " +
          std::to_string(r.reply_packets) + " | " + Fmt("%.3f", r.cpu_s) + " |\n";
  }
  return md;
}

// Goodput share against loss, one line per RTT x rate; cells without a
// finished reply are gaps. False (with the reason) when no chart was made.
bool Plot(const std::vector<Run>& runs, const Grid& g, bool with_default, const std::string& png,
          std::string& why) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
    why = "gnuplot is not installed (Debian gnuplot-nox)";
    return false;
  }
  std::string s = "set terminal pngcairo size " + std::string(with_default ? "1400" : "750") +
                  ",750 font \",10\"\nset output \"" + png + "\"\n";
  auto block = [&](bool fast, const std::vector<uint32_t>& rtts) {
    std::string plots;
    int n = 0;
    for (uint32_t mbit : g.mbits) {
      for (uint32_t rtt : rtts) {
        const std::string name = "$d" + std::string(fast ? "f" : "d") + std::to_string(n);
        s += name + " << EOD\n";
        for (size_t i = 0; i < g.losses.size(); ++i) {
          const double share = MedianShare(Find(runs, fast, mbit, rtt, g.losses[i]));
          s += std::to_string(i) + " \"" + LossText(g.losses[i]) + "\" " +
               (share > 0 ? Fmt("%.6g", share) : std::string("NaN")) + "\n";
        }
        s += "EOD\n";
        const size_t ri =
            static_cast<size_t>(std::find(rtts.begin(), rtts.end(), rtt) - rtts.begin());
        const size_t mi =
            static_cast<size_t>(std::find(g.mbits.begin(), g.mbits.end(), mbit) - g.mbits.begin());
        plots += std::string(plots.empty() ? "plot " : ", \\\n     ") + name +
                 " using 1:3:xtic(2) with linespoints lc " + std::to_string(ri + 1) + " dt " +
                 std::to_string(mi + 1) + " pt " + std::to_string(mi * 2 + 5) + " lw 1.5 title \"" +
                 std::to_string(rtt) + " ms, " + std::to_string(mbit) + " Mbit/s\"";
        ++n;
      }
    }
    return plots + "\n";
  };
  const std::string fast_plot = block(true, g.rtts);
  const std::string default_plot = with_default ? block(false, g.default_rtts) : "";
  s += "set logscale y\nset yrange [1e-5:1.5]\nset format y \"10^{%L}\"\nset grid\n"
       "set xlabel \"loss each way (%)\"\nset ylabel \"goodput / link rate\"\n"
       "set key below font \",9\"\nset xrange [-0.3:" +
       std::to_string(g.losses.size() - 1) + ".3]\n";
  if (with_default) s += "set multiplot layout 1,2\n";
  s += "set title \"fast settings (SendWindow 1024, FastResend)\"\n" + fast_plot;
  if (with_default) {
    s += "set title \"default settings\"\n" + default_plot + "unset multiplot\n";
  }
  std::FILE* p = popen("gnuplot 2>&1", "w");
  if (p == nullptr) {
    why = "gnuplot could not be started";
    return false;
  }
  std::fwrite(s.data(), 1, s.size(), p);
  const int rc = pclose(p);
  if (rc != 0 || !std::filesystem::exists(png)) {
    why = "gnuplot failed (exit " + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

std::string Capture(const std::string& cmd) {
  std::string out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
  return b;
}

std::string DefaultOut() {
  const std::string dir = std::string(BLOCKWIRE_SOURCE_DIR) + "/bench/results";
  std::filesystem::create_directories(dir);
  const std::string stem = dir + "/sim-goodput-" + Today();
  for (int k = 1; k < 1000; ++k) {
    const std::string f = k == 1 ? stem + ".md" : stem + "-" + std::to_string(k) + ".md";
    if (!std::filesystem::exists(f)) return f;
  }
  return stem + "-last.md";
}

// "2,40,200": false on anything else, or on a value outside [lo, hi].
template <class T>
bool ParseList(const char* text, double lo, double hi, std::vector<T>& out) {
  out.clear();
  const char* p = text;
  for (;;) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p || !(v >= lo && v <= hi)) return false;
    if constexpr (std::is_integral_v<T>) {
      if (v != std::floor(v)) return false;
    }
    out.push_back(static_cast<T>(v));
    if (*end == '\0') return true;
    if (*end != ',') return false;
    p = end + 1;
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: sim_goodput [--quick] [--out FILE] [--reply-mib N] [--no-default]\n"
               "                   [--seeds N] [--rtts MS,..] [--losses PCT,..] [--rates MBIT,..]\n"
               "                   [--sim-limit S] [--cell-cpu S] [--budget S]\n");
  return 2;
}

int Main(int argc, char** argv) {
  Options o;
  std::vector<uint32_t> rtts, mbits;
  std::vector<double> losses;
  for (int i = 0; i < argc; ++i) o.command += (i ? " " : "") + std::string(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--quick") {
      o.quick = true;
    } else if (a == "--no-default") {
      o.with_default = false;
    } else if (a == "--out" && (v = value())) {
      o.out = v;
    } else if (a == "--reply-mib" && (v = value())) {
      o.reply_mib = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      if (o.reply_mib == 0 || o.reply_mib > 1024) return Usage();
    } else if (a == "--seeds" && (v = value())) {
      o.seeds = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      if (o.seeds == 0 || o.seeds > 100) return Usage();
    } else if (a == "--rtts" && (v = value())) {
      if (!ParseList(v, 1, 10000, rtts)) return Usage();
    } else if (a == "--losses" && (v = value())) {
      if (!ParseList(v, 0, 99, losses)) return Usage();
    } else if (a == "--rates" && (v = value())) {
      if (!ParseList(v, 1, 9999, mbits)) return Usage();
    } else if (a == "--sim-limit" && (v = value())) {
      o.sim_limit_s = std::atof(v);
    } else if (a == "--cell-cpu" && (v = value())) {
      o.cell_cpu_s = std::atof(v);
    } else if (a == "--budget" && (v = value())) {
      o.budget_s = std::atof(v);
    } else {
      return Usage();
    }
  }
  if (o.sim_limit_s <= 0 || o.cell_cpu_s <= 0 || o.budget_s <= 0) return Usage();

  Grid g;
  if (o.quick) {
    g = Grid{{2, 40, 200}, {100}, {0, 1}, {2, 40}};
  } else {
    g = Grid{{2, 40, 200}, {10, 100, 1000}, {0, 0.1, 1, 3, 10}, {2, 40}};
  }
  if (!rtts.empty()) {
    g.rtts = rtts;
    g.default_rtts.clear();
    for (uint32_t r : rtts)
      if (r <= 40) g.default_rtts.push_back(r);
  }
  if (!losses.empty()) g.losses = losses;
  if (!mbits.empty()) g.mbits = mbits;
  std::vector<Run> runs;
  for (bool fast : {true, false}) {
    if (!fast && !o.with_default) continue;
    for (uint32_t mbit : g.mbits)
      for (uint32_t rtt : fast ? g.rtts : g.default_rtts)
        for (double loss : g.losses)
          for (uint32_t k = 0; k < o.seeds; ++k) {
            const Cell c{fast, rtt, loss, mbit};
            runs.push_back(Run{c, c.base_seed() + k, Result{}});
          }
  }

  // A pattern, so that a packet stored in the wrong place shows.
  std::vector<uint8_t> reply(size_t{o.reply_mib} << 20);
  Rng fill(12345);
  for (size_t i = 0; i + 8 <= reply.size(); i += 8) {
    const uint64_t x = fill.Next();
    std::memcpy(reply.data() + i, &x, 8);
  }

  const std::string out = o.out.empty() ? DefaultOut() : o.out;
  const auto wall0 = WallClock::now();
  const double cpu0 = CpuSeconds();
  auto wall = [&] { return std::chrono::duration<double>(WallClock::now() - wall0).count(); };
  for (Run& x : runs) {
    const Cell& c = x.cell;
    if (wall() > o.budget_s) {
      std::printf("%-7s %4u Mbit/s %3u ms %4s %%  seed %-12llu  not run: past the %g s budget\n",
                  c.fast ? "fast" : "default", c.mbit, c.rtt_ms, LossText(c.loss_pct).c_str(),
                  static_cast<unsigned long long>(x.seed), o.budget_s);
      continue;
    }
    x.result = RunCell(c, x.seed, reply, o);
    const Result& r = x.result;
    std::printf(
        "%-7s %4u Mbit/s %3u ms %4s %%  seed %-12llu  %-30s %9.3f s sim  share %-12s "
        "sent %llu re-sent %llu (%llu already across) lost %llu+%llu queue %llu  "
        "%.3f s CPU\n",
        c.fast ? "fast" : "default", c.mbit, c.rtt_ms, LossText(c.loss_pct).c_str(),
        static_cast<unsigned long long>(x.seed), OutcomeText(r.outcome), r.sim_s,
        ShareText(r).c_str(), static_cast<unsigned long long>(r.server_sent),
        static_cast<unsigned long long>(r.server_resent),
        static_cast<unsigned long long>(r.needless),
        static_cast<unsigned long long>(r.to_client.lost),
        static_cast<unsigned long long>(r.to_server.lost),
        static_cast<unsigned long long>(r.to_client.queue_drops), r.cpu_s);
    std::fflush(stdout);
  }
  const double wall_s = wall(), cpu_s = CpuSeconds() - cpu0;

  std::string md = "# Goodput on the simulated network, " + Today() + "\n\n";
  utsname u{};
  uname(&u);
  const std::string src = BLOCKWIRE_SOURCE_DIR;
  const std::string rev = Capture("git -C '" + src + "' rev-parse --short HEAD 2>/dev/null");
  const bool dirty =
      !Capture("git -C '" + src + "' status --porcelain -- src include 2>/dev/null").empty();
  md += "`" + o.command + "`: " + std::to_string(std::thread::hardware_concurrency()) + " CPUs, " +
        u.sysname + " " + u.release + ", g++ " + __VERSION__ +
#ifdef NDEBUG
        ", optimised build" +
#else
        ", debug build (asserts on: times are not representative)" +
#endif
        (rev.empty() ? std::string() : ", commit " + rev) +
        (dirty ? " with uncommitted changes in src/ or include/" : "") +
        ". Whole run: " + Fmt("%.1f", wall_s) + " s wall, " + Fmt("%.1f", cpu_s) + " s CPU.\n\n";
  md +=
      "Each run: a fresh simulated network (`tests/sim`) seeded as listed, a server and a "
      "client side (3 sockets each), a registration, then one 1-byte request answered inside "
      "the server's callback by a " +
      std::to_string(o.reply_mib) +
      " MiB reply. Both directions: delay half the round trip, the loss independent on each "
      "datagram each way, the rate, and a queue of one bandwidth-delay product, at least 64 "
      "KiB (drop-tail). **Share** = reply bytes / simulated time from the request's first "
      "send to the reply's arrival / the link rate (payload bytes; a reply datagram carries "
      "1005 of 1024, so 0.981 is the top). **Window bound**: the share that a window of "
      "1024 packets per round trip (fast) or one burst of 5 per round trip plus the burst's "
      "serialisation (default) allows, or the link less the headers, whichever is lower; "
      "arithmetic, not measured. Fast settings: "
      "`SendWindow=1024`, `FastResend=1` on both sides; default: neither key.\n\n"
      "A run is given up at " +
      Fmt("%g", o.sim_limit_s) + " s of simulated time (**n/c**) or " + Fmt("%g", o.cell_cpu_s) +
      " s of CPU (**cpu cut**); the percentage is the reply's packets that had crossed the "
      "link at least once by then (the last window may still have been in flight). No run "
      "starts after " +
      Fmt("%g", o.budget_s) + " s of wall time (**not run**). " +
      (o.seeds == 1
           ? std::string("One seed per cell.\n")
           : std::to_string(o.seeds) +
                 " seeds per cell: the median share (the lower middle one; a run that did not "
                 "finish counts below every finished one) and, in brackets, the lowest and "
                 "the highest.\n");
  md += "\n## Goodput share, fast settings\n";
  ShareTables(md, runs, g, true);
  if (o.with_default) {
    md += "\n## Goodput share, default settings\n";
    ShareTables(md, runs, g, false);
  }
  md += "\n## Plot\n\n";
  const std::string png = std::filesystem::path(out).replace_extension(".png").string();
  std::string why;
  if (Plot(runs, g, o.with_default, png, why)) {
    md += "![goodput share against loss](" + std::filesystem::path(png).filename().string() +
          ")\n\nCells whose (median) run did not finish are gaps.\n";
  } else {
    md += "No chart: " + why + ".\n";
  }
  md +=
      "\n## Every cell\n\nDatagrams are those of the timed exchange only (the registration "
      "is left out): *sent* and *re-sent* are each side's own counters (`datagrams_sent`, "
      "`packets_resent`); *lost* and *queue drops* are the links' (random loss, and the "
      "full queue), by direction; *reply datagrams on the wire* counts the server's reply "
      "datagrams as they entered the link, re-sends included, and *of those, already "
      "across* the ones whose packet had got through the link before (re-sends that the "
      "client did not need); *reply packets across*: distinct reply packets that got "
      "through at least once, of all. The network counts losses for all links together; "
      "each datagram's fate is settled inside its send, so a tap attributes them.\n\n";
  md += Details(runs);

  std::FILE* f = std::fopen(out.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    std::fputs(md.c_str(), stdout);
    return 1;
  }
  std::fputs(md.c_str(), f);
  std::fclose(f);
  std::printf("\n%s\nwritten to %s\n", md.c_str(), out.c_str());
  return 0;
}

}  // namespace
}  // namespace blockwire::sim

int main(int argc, char** argv) { return blockwire::sim::Main(argc, argv); }
