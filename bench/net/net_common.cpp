#include "net_common.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace bwbench {

// Lowest byte first, whatever the host's byte order: 100 becomes 100, 0, 0, 0. GetU32 and GetU64
// read the same order back.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  // From the highest byte down, so that p[0] ends up in the low eight bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Bytes 0 to 3 hold the reply size wanted, bytes 4 to 11 the sequence number, and the rest stays
// zero. A request_size below the header is raised to it, so both writes fit.
std::vector<uint8_t> MakeRequest(uint32_t request_size, uint32_t reply_size, uint64_t seq) {
  std::vector<uint8_t> r(std::max(request_size, kRequestHeader), 0);
  PutU32(r.data(), reply_size);
  PutU64(r.data() + 4, seq);
  return r;
}

// False for a message shorter than the header, with the outputs untouched, and for a reply size
// out of range, with the outputs already set. The upper limit also bounds the buffer a server
// grows for one request.
bool ParseRequest(const uint8_t* data, size_t size, uint32_t& reply_size, uint64_t& seq) {
  if (size < kRequestHeader) return false;
  reply_size = GetU32(data);
  seq = GetU64(data + 4);
  return reply_size >= kReplyHeader && reply_size <= kMaxReply;
}

// The pattern depends on the offset alone, so one buffer serves every size and only growth costs
// work: after a reply of 1000 bytes, one of 64 rewrites just the sequence number. The pointer
// leads into buf_ and the next call overwrites or moves the data, so a maker shared by threads
// needs a lock held until the reply has been handed over.
uint8_t* ReplyMaker::Make(uint32_t size, uint64_t seq) {
  // Reply bytes already patterned, without the prefix_ bytes kept in front; the test keeps the
  // unsigned subtraction from wrapping while the buffer is still empty.
  const size_t old = buf_.size() > prefix_ ? buf_.size() - prefix_ : 0;
  if (size > old) {
    buf_.resize(prefix_ + size);
    // The header is left out, since the sequence number is written there on every call.
    for (size_t i = std::max<size_t>(old, kReplyHeader); i < size; ++i)
      buf_[prefix_ + i] = PatternByte(i);
  }
  PutU64(buf_.data() + prefix_, seq);
  return buf_.data() + prefix_;
}

// Returns an empty string for a correct reply, otherwise the text that may become first_error. The
// size comes first, because the later steps read data on the strength of it.
std::string CheckReply(const uint8_t* data, size_t size, uint32_t want_size, uint64_t seq) {
  if (size != want_size) {
    return "size " + std::to_string(size) + " instead of " + std::to_string(want_size);
  }
  if (size < kReplyHeader || !data) return "reply too short";
  if (GetU64(data) != seq) {
    return "reply to request " + std::to_string(GetU64(data)) + " instead of " +
           std::to_string(seq);
  }
  // One period of the pattern, compared with memcmp a period at a time: a
  // 16 MiB reply is checked in a few milliseconds, outside the timed part,
  // and the client holds no second copy of it (its peak memory is measured).
  static const std::vector<uint8_t> ref = [] {
    // Two periods, because a comparison may start at any phase: from the last one, kPatternPeriod
    // - 1, a full period still ends inside the table.
    std::vector<uint8_t> r(2 * kPatternPeriod);
    for (size_t i = 0; i < r.size(); ++i) r[i] = PatternByte(i);
    return r;
  }();
  // After a full period the phase is the same again; only the last piece can be shorter.
  for (size_t i = kReplyHeader; i < size;) {
    const size_t phase = i % kPatternPeriod;
    const size_t n = std::min(size - i, kPatternPeriod);
    // memcmp tells only that the piece differs. The scan for the exact offset needs no bound of
    // its own, as a differing byte is known to lie ahead within these n bytes.
    if (std::memcmp(data + i, ref.data() + phase, n) != 0) {
      while (data[i] == ref[i % kPatternPeriod]) ++i;
      return "wrong byte at offset " + std::to_string(i);
    }
    i += n;
  }
  return {};
}

// The status is negative, which Loop counts as failed; fatal also makes it stop instead of trying
// the next exchange.
ExchangeResult ExchangeFailure(std::string error, bool fatal) {
  ExchangeResult r;
  r.status = -1;
  r.fatal = fatal;
  r.error = std::move(error);
  return r;
}

// ---- options ---------------------------------------------------------------

const char kWorkloadUsage[] =
    "Workload (client):\n"
    "  --workload rtt|bulk  rtt: 64-byte requests and replies; bulk: 100-byte requests\n"
    "  --count N            exchanges (default 100)\n"
    "  --size BYTES         reply size (rtt 64, bulk 1048576 unless given)\n"
    "  --request-size BYTES request size (rtt 64, bulk 100 unless given)\n"
    "  --max-seconds S      start no exchange after S seconds (at least one runs)\n"
    "  --deadline S         give up after S seconds in all, print what was measured\n"
    "  --start-at MS        begin the exchanges at this wall-clock time (ms since 1970)\n"
    "  --samples FILE       write each exchange's time in microseconds to FILE\n"
    "  --snmp FILE          read the UDP and TCP counters of FILE (a /proc/PID/net/snmp)\n"
    "                       before and after the exchanges; repeatable\n"
    "  --peer-pid PID       read the CPU time and peak memory of process PID (a server)\n"
    "                       before and after the exchanges; repeatable\n"
    "  --label TEXT         the system's name in the result line\n";

const char kServerUsage[] =
    "  --seconds N          server: stop by itself after N seconds (default 900)\n"
    "  --pid-file FILE      server: write the process id there once serving\n"
    "  --cpu-file FILE      server: rewrite FILE with this process's CPU time at each\n"
    "                       SIGUSR1 (\"N USER SYSTEM\", N counting the readings)\n";

// Plain decimal digits only: no sign, space or suffix. The limit of 19 digits rules out overflow,
// since even 9999999999999999999 fits in 64 bits.
std::optional<uint64_t> ParseUint(const std::string& text, uint64_t min, uint64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

namespace {

std::optional<double> ParseSeconds(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // An empty text would pass the end test, so it is refused by itself; a suffix as in "5s" fails
  // at *end. Written as !(v >= 0), the test refuses NaN along with negative numbers.
  if (text.empty() || *end != '\0' || !(v >= 0) || v > 1e6) return std::nullopt;
  return v;
}

// Returns false so that a parser can report and fail in one statement.
bool Bad(const std::string& what) {
  std::fprintf(stderr, "bad or missing value for %s\n", what.c_str());
  return false;
}

}  // namespace

int TakeSharedOption(std::vector<std::string>& args, size_t& i, bool client, SharedOptions& o,
                     const char* program) {
  const std::string a = args[i];
  const bool has = i + 1 < args.size();
  if (!client && a == "--seconds") {
    auto n = has ? ParseUint(args[i + 1], 1, 86400) : std::nullopt;
    if (!n) {
      std::fprintf(stderr, "%s: bad or missing value for %s\n", program, a.c_str());
      return -1;
    }
    o.seconds = static_cast<unsigned>(*n);
    i += 2;
    return 1;
  }
  if (!client && (a == "--pid-file" || a == "--cpu-file") && has) {
    (a == "--pid-file" ? o.pid_file : o.cpu_file) = args[i + 1];
    i += 2;
    return 1;
  }
  if (!client) return 0;
  bool taken = false;
  size_t j = i;
  if (!TakeWorkloadOption(args, j, o.w, taken)) return -1;
  if (!taken) return 0;
  o.request_size_given |= a == "--request-size";
  o.reply_size_given |= a == "--size";
  i = j;
  return 1;
}

bool ParseCommandLine(int argc, char** argv, const char* program, const char* usage,
                      const OwnOption& own, CommandLine& cl) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0] != "server" && args[0] != "client")) {
    std::fputs(usage, stderr);
    std::fputs(kServerUsage, stderr);
    std::fputs(kWorkloadUsage, stderr);
    return false;
  }
  cl.client = args[0] == "client";
  auto bad = [program](const std::string& what) {
    std::fprintf(stderr, "%s: bad or missing value for %s\n", program, what.c_str());
    return false;
  };
  for (size_t i = 1; i < args.size();) {
    const std::string& a = args[i];
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (own) {
      const int n = own(a, value);
      if (n < 0) return bad(a);
      if (n > 0) {
        i += static_cast<size_t>(n);
        continue;
      }
    }
    if (const int r = TakeSharedOption(args, i, cl.client, cl.o, program)) {
      if (r < 0) return false;
      continue;
    }
    if ((a == "--listen" && !cl.client) || (a == "--server" && cl.client)) {
      if (!value || !SplitHostPort(*value, cl.host, cl.port)) return bad(a);
      i += 2;
      continue;
    }
    return bad(a);
  }
  if (cl.client) FinishWorkload(cl.o.w, cl.o.request_size_given, cl.o.reply_size_given);
  return true;
}

// An unknown name is no error: the result is true with taken false and i unmoved. False means a
// known option with a bad or missing value.
bool TakeWorkloadOption(std::vector<std::string>& args, size_t& i, Workload& w, bool& taken) {
  taken = true;
  const std::string name = args[i];
  // Moves i past the name and the value together, and leaves it alone when the value is missing.
  auto value = [&](std::string& out) {
    if (i + 1 >= args.size()) return false;
    out = args[i + 1];
    i += 2;
    return true;
  };
  std::string v;
  if (name == "--workload") {
    if (!value(v) || (v != "rtt" && v != "bulk")) return Bad(name);
    w.kind = v == "rtt" ? Workload::kRtt : Workload::kBulk;
  } else if (name == "--count") {
    auto n = value(v) ? ParseUint(v, 1, 10000000) : std::nullopt;
    if (!n) return Bad(name);
    w.count = static_cast<uint32_t>(*n);
  } else if (name == "--size") {
    auto n = value(v) ? ParseUint(v, kReplyHeader, kMaxReply) : std::nullopt;
    if (!n) return Bad(name);
    w.reply_size = static_cast<uint32_t>(*n);
  } else if (name == "--request-size") {
    auto n = value(v) ? ParseUint(v, kRequestHeader, kMaxReply) : std::nullopt;
    if (!n) return Bad(name);
    w.request_size = static_cast<uint32_t>(*n);
  } else if (name == "--max-seconds" || name == "--deadline") {
    auto s = value(v) ? ParseSeconds(v) : std::nullopt;
    if (!s) return Bad(name);
    (name == "--deadline" ? w.deadline_seconds : w.max_seconds) = *s;
  } else if (name == "--start-at") {
    // The bound keeps the number within int64_t.
    auto n = value(v) ? ParseUint(v, 0, UINT64_C(1) << 62) : std::nullopt;
    if (!n) return Bad(name);
    w.start_at_ms = static_cast<int64_t>(*n);
  } else if (name == "--samples") {
    if (!value(w.samples_file)) return Bad(name);
  } else if (name == "--snmp") {
    if (!value(v)) return Bad(name);
    w.snmp_files.push_back(v);
  } else if (name == "--peer-pid") {
    auto n = value(v) ? ParseUint(v, 1, 1u << 30) : std::nullopt;
    if (!n) return Bad(name);
    w.peer_pids.push_back(static_cast<pid_t>(*n));
  } else if (name == "--label") {
    if (!value(w.label)) return Bad(name);
  } else {
    taken = false;
  }
  return true;
}

// Fills in just the sizes that were not given: --workload bulk --request-size 500 keeps the 500
// and gets replies of 1048576 bytes.
void FinishWorkload(Workload& w, bool request_size_given, bool reply_size_given) {
  if (!request_size_given) w.request_size = w.kind == Workload::kRtt ? 64 : 100;
  if (!reply_size_given) w.reply_size = w.kind == Workload::kRtt ? 64 : 1u << 20;
}

// ---- kernel counters ---------------------------------------------------------

namespace {

// ok stays false when the file cannot be read or its lines do not pair up; PrintResult then marks
// the file unreadable instead of printing differences.
struct Counters {
  bool ok = false;
  std::map<std::string, int64_t> v;  // "Udp.OutDatagrams" and the like
};

// /proc/net/snmp holds pairs of lines: "Udp: names..." then "Udp: values...".
Counters ReadSnmp(const std::string& path) {
  Counters c;
  std::ifstream f(path);
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    std::istringstream n(names), v(values);
    std::string proto, proto2, key;
    n >> proto;
    v >> proto2;
    // Names and values out of step would give counters under wrong keys, so reading ends with ok
    // still false.
    if (proto != proto2) return c;
    proto.pop_back();  // the ':'
    int64_t x;
    while (n >> key && v >> x) c.v[proto + "." + key] = x;
  }
  c.ok = !c.v.empty();
  return c;
}

// The counters reported, and their short names in the result line. A key missing from either
// reading is skipped.
const struct {
  const char* key;
  const char* name;
} kCounterNames[] = {
    {"Udp.OutDatagrams", "udp_out"},    {"Udp.InDatagrams", "udp_in"},
    {"Udp.RcvbufErrors", "udp_rcvbuf"}, {"Udp.SndbufErrors", "udp_sndbuf"},
    {"Udp.InErrors", "udp_inerr"},      {"Tcp.OutSegs", "tcp_out"},
    {"Tcp.InSegs", "tcp_in"},           {"Tcp.RetransSegs", "tcp_retrans"},
};

}  // namespace

// ---- processes -----------------------------------------------------------------

double ProcessCpuSeconds(pid_t pid) {
  // Returns -1 when the process is gone or its line cannot be read; PrintResult then shows -1 as
  // the CPU time used.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(f, text)) return -1;
  // The command name, in parentheses, may hold spaces: count from after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space after it: from "77 (my app) S 1 ..." the stream starts at
  // "S", which is field 3.
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 (state .. cmajflt) come before utime and stime.
  for (int i = 3; i <= 13 && in >> field; ++i) {
  }
  if (!(in >> utime >> stime)) return -1;
  // The kernel counts in clock ticks: 150 of them at 100 ticks a second are 1.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long PeakRssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // VmHWM is the peak resident set in kB. strtol skips the blanks after the six characters of
    // the key and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

namespace {

// Written beside and renamed over, so that a reader never sees half a line.
bool WriteCpuLine(const std::string& path, uint64_t n) {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return false;
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "%llu %ld.%06ld %ld.%06ld\n", static_cast<unsigned long long>(n),
               static_cast<long>(ru.ru_utime.tv_sec), static_cast<long>(ru.ru_utime.tv_usec),
               static_cast<long>(ru.ru_stime.tv_sec), static_cast<long>(ru.ru_stime.tv_usec));
  return std::fclose(f) == 0 && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

bool StartCpuProbe(const std::string& path) {
  if (path.empty()) return true;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0 || !WriteCpuLine(path, 0)) return false;
  try {
    // Detached: it sleeps in sigwait until the process ends.
    std::thread([path, set] {
      uint64_t n = 0;
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) WriteCpuLine(path, ++n);
      }
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

namespace {
// This process's CPU time at nanosecond resolution (the /proc figure counts
// in ticks of 10 ms).
double ThisProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

// ---- the workload ------------------------------------------------------------

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // Nearest rank, so the result is a measured value and not an interpolated one: q 0.5 of 5
  // samples gives 2.5, rank 3, index 2; q 0.99 of 10 samples gives rank 10, the largest.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  // Rank 0, which q = 0 gives, would make the index below wrap.
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

// Wall-clock time, so that --start-at can line up several processes; durations are taken from the
// steady clock, which is never set back.
int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

using Clock = std::chrono::steady_clock;

// What the loop has measured so far; the deadline path prints it from the
// main thread while the loop may still be stuck in an exchange.
struct Tally {
  // Guards the fields below. Loop does not hold it during an exchange, so the deadline path can
  // take it while one hangs.
  std::mutex m;
  std::vector<double> ms;  // successful exchanges
  // failed counts exchanges with a negative status, bad those whose reply arrived but did not pass
  // CheckReply.
  uint32_t failed = 0, bad = 0;
  std::map<int32_t, uint32_t> statuses;
  std::string first_error;
  double busy_seconds = 0;                // sum of the successful exchanges' times
  // cpu_after at -1 means not read yet; PrintResult then takes the present figure.
  double cpu_before = 0, cpu_after = -1;  // this process, over the exchanges
  std::vector<double> peer_before, peer_after;
  int64_t t_start_ms = 0, t_end_ms = 0;
  Clock::time_point start, end;
  bool started = false, finished = false, fatal = false;
  std::vector<Counters> before, after;
};

// Keeps a value in one piece in a line of key=value words: "reply too short" becomes
// "reply_too_short".
std::string Words(std::string s) {
  for (char& c : s) {
    if (c == ' ' || c == '=' || c == '\t' || c == '\n') c = '_';
  }
  return s;
}

// " n<k>_<name>", appended piece by piece: GCC 12 at -O3 warns falsely
// (-Wrestrict) about "literal" + std::string&&.
std::string NumberedKey(size_t k, const char* name) {
  std::string s = " n";
  s += std::to_string(k);
  s += '_';
  s += name;
  return s;
}

void PrintResult(const Workload& w, Tally& t, bool incomplete) {
  std::vector<double> sorted = t.ms;
  std::sort(sorted.begin(), sorted.end());
  const Clock::time_point end = t.finished ? t.end : Clock::now();
  const double span = t.started ? std::chrono::duration<double>(end - t.start).count() : 0.0;
  double mean = 0;
  for (double x : sorted) mean += x;
  if (!sorted.empty()) mean /= static_cast<double>(sorted.size());
  const double bytes = static_cast<double>(sorted.size()) * w.reply_size;

  std::string line = "result system=" + (w.label.empty() ? std::string("?") : Words(w.label));
  char buf[256];
  std::snprintf(buf, sizeof buf,
                " workload=%s request=%u reply=%u asked=%u done=%zu failed=%u bad=%u"
                " incomplete=%d fatal=%d seconds=%.3f",
                w.kind == Workload::kRtt ? "rtt" : "bulk", w.request_size, w.reply_size, w.count,
                sorted.size(), t.failed, t.bad, incomplete ? 1 : 0, t.fatal ? 1 : 0, span);
  line += buf;
  std::snprintf(
      buf, sizeof buf, " p50_ms=%.3f p99_ms=%.3f max_ms=%.3f mean_ms=%.3f rate=%.1f mb_per_s=%.3f",
      Percentile(sorted, 0.50), Percentile(sorted, 0.99), sorted.empty() ? 0.0 : sorted.back(),
      mean, span > 0 ? static_cast<double>(sorted.size()) / span : 0.0,
      t.busy_seconds > 0 ? bytes / t.busy_seconds / 1e6 : 0.0);
  line += buf;
  std::snprintf(buf, sizeof buf, " t_start_ms=%lld t_end_ms=%lld",
                static_cast<long long>(t.t_start_ms),
                static_cast<long long>(t.finished ? t.t_end_ms : WallMillis()));
  line += buf;
  // CPU seconds over the exchanges and the peak resident set so far, of this
  // process and of each --peer-pid (peer<k>_...).
  const double cpu_now = t.cpu_after >= 0 ? t.cpu_after : ThisProcessCpuSeconds();
  std::snprintf(buf, sizeof buf, " cpu_s=%.4f hwm_kb=%ld", t.started ? cpu_now - t.cpu_before : 0.0,
                PeakRssKb(getpid()));
  line += buf;
  for (size_t k = 0; k < t.peer_before.size(); ++k) {
    const double after =
        k < t.peer_after.size() ? t.peer_after[k] : ProcessCpuSeconds(w.peer_pids[k]);
    const double used = t.peer_before[k] >= 0 && after >= 0 ? after - t.peer_before[k] : -1.0;
    std::snprintf(buf, sizeof buf, " peer%zu_cpu_s=%.4f peer%zu_hwm_kb=%ld", k, used, k,
                  PeakRssKb(w.peer_pids[k]));
    line += buf;
  }
  if (!t.statuses.empty()) {
    line += " statuses=";
    bool first = true;
    for (auto [status, n] : t.statuses) {
      if (!first) line += ',';
      line += std::to_string(status);
      line += ':';
      line += std::to_string(n);
      first = false;
    }
  }
  // Counters: n<k>_<name>, the change over the exchanges of file k. A file
  // not read after (deadline) gives none.
  for (size_t k = 0; k < t.before.size(); ++k) {
    Counters after = k < t.after.size() ? t.after[k] : ReadSnmp(w.snmp_files[k]);
    if (!t.before[k].ok || !after.ok) {
      line += NumberedKey(k, "unreadable");
      line += "=1";
      continue;
    }
    for (const auto& c : kCounterNames) {
      auto b = t.before[k].v.find(c.key), a = after.v.find(c.key);
      if (b == t.before[k].v.end() || a == after.v.end()) continue;
      line += NumberedKey(k, c.name);
      line += '=';
      line += std::to_string(a->second - b->second);
    }
  }
  if (!t.first_error.empty()) line += " first_error=" + Words(t.first_error);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs on the thread RunWorkload starts. Each outcome is recorded under t.m as soon as it is
// known, so that a result printed at the deadline holds every exchange completed so far.
void Loop(Transport& tr, const Workload& w, Tally& t) {
  if (w.start_at_ms > 0) {
    // A start time already past gives no wait.
    const int64_t wait = w.start_at_ms - WallMillis();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  {
    std::lock_guard<std::mutex> g(t.m);
    // The counter files are read before the clock and the CPU time are taken, so the cost of
    // reading them stays out of the figures.
    for (const std::string& f : w.snmp_files) t.before.push_back(ReadSnmp(f));
    for (pid_t p : w.peer_pids) t.peer_before.push_back(ProcessCpuSeconds(p));
    t.cpu_before = ThisProcessCpuSeconds();
    t.start = Clock::now();
    t.t_start_ms = WallMillis();
    t.started = true;
  }
  for (uint32_t i = 0; i < w.count; ++i) {
    // Checked between exchanges only, so one that runs past the limit is still finished and
    // counted. Zero means no limit.
    if (i > 0 && w.max_seconds > 0 &&
        std::chrono::duration<double>(Clock::now() - t.start).count() >= w.max_seconds)
      break;
    // Counts from 1, so a reply with an all-zero header matches no request.
    const uint64_t seq = i + 1;
    const std::vector<uint8_t> req = MakeRequest(w.request_size, w.reply_size, seq);
    const auto t0 = Clock::now();
    ExchangeResult r = tr.Exchange(req.data(), static_cast<uint32_t>(req.size()));
    const auto t1 = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    std::string wrong;
    // Done after t1 and before the lock. The transports here keep the reply's memory only until
    // their next Exchange, so it has to be checked in this pass.
    if (r.status >= 0) wrong = CheckReply(r.data, r.size, w.reply_size, seq);
    // Released at the end of each pass, also on break; otherwise the lock after the loop would
    // wait for its own thread.
    std::lock_guard<std::mutex> g(t.m);
    if (r.status < 0) {
      ++t.failed;
      ++t.statuses[r.status];
      if (t.first_error.empty()) t.first_error = r.error;
      if (r.fatal) {
        t.fatal = true;
        break;
      }
    } else if (!wrong.empty()) {
      ++t.bad;
      if (t.first_error.empty()) t.first_error = wrong;
    } else {
      // Only correct replies enter the percentiles and the busy time.
      t.ms.push_back(ms);
      t.busy_seconds += ms / 1000.0;
    }
  }
  std::lock_guard<std::mutex> g(t.m);
  // The clocks come before the files again, mirroring the start.
  t.end = Clock::now();
  t.t_end_ms = WallMillis();
  t.cpu_after = ThisProcessCpuSeconds();
  for (pid_t p : w.peer_pids) t.peer_after.push_back(ProcessCpuSeconds(p));
  for (const std::string& f : w.snmp_files) t.after.push_back(ReadSnmp(f));
  t.finished = true;
}

// Whole microseconds in the order of the exchanges, successful ones only: 0.1234 ms is written as
// 123. PrintResult sorts a copy, so the order here does not depend on it.
void WriteSamples(const Workload& w, const Tally& t) {
  if (w.samples_file.empty()) return;
  FILE* f = std::fopen(w.samples_file.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", w.samples_file.c_str());
    return;
  }
  for (double ms : t.ms) std::fprintf(f, "%.0f\n", ms * 1000.0);
  std::fclose(f);
}

}  // namespace

// Call it once per process: the tally and the done flag are static and are not reset. Returns 1
// after a fatal failure and otherwise 0, even if some exchanges failed or were bad; those show in
// the result line.
int RunWorkload(Transport& tr, const Workload& w) {
  // Static: on the deadline path the loop's thread is left running while
  // the process ends, and must not find its tally destroyed.
  static Tally t;
  static std::mutex done_m;
  static std::condition_variable done_cv;
  static bool done = false;
  std::thread loop([&tr, &w] {
    Loop(tr, w, t);
    std::lock_guard<std::mutex> g(done_m);
    done = true;
    done_cv.notify_all();
  });
  // The loop may have finished before this thread starts to wait; the test of done catches that,
  // as its notification would be lost.
  std::unique_lock<std::mutex> g(done_m);
  bool in_time = true;
  // The deadline counts from this call, a wait for --start-at included.
  if (w.deadline_seconds > 0) {
    in_time =
        done_cv.wait_for(g, std::chrono::duration<double>(w.deadline_seconds), [] { return done; });
  } else {
    done_cv.wait(g, [] { return done; });
  }
  g.unlock();
  if (!in_time) {
    {
      std::lock_guard<std::mutex> tg(t.m);
      WriteSamples(w, t);
      PrintResult(w, t, true);
    }
    // The exchange in progress may never return; end here, the caller's
    // library state and all.
    std::fflush(nullptr);
    // Runs no destructors or exit handlers, which could block on the exchange still running or
    // pull state from under it. Streams need not be flushed by it, hence the fflush first. Status
    // 3 marks the deadline.
    std::_Exit(3);
  }
  loop.join();
  WriteSamples(w, t);
  PrintResult(w, t, false);
  return t.fatal ? 1 : 0;
}

// ---- helpers -------------------------------------------------------------------

bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  auto p = ParseUint(text.substr(colon + 1), 1, 65535);
  if (!p) return false;
  host = text.substr(0, colon);
  port = static_cast<uint16_t>(*p);
  return true;
}

// Takes a numeric IPv4 address only; a name such as "localhost" is not looked up and gives false.
bool MakeSockaddr(const std::string& host, uint16_t port, sockaddr_in& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  return inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

// No path means nothing to write and counts as success. The result of fclose is checked because
// buffered output may fail only there.
bool WritePidFile(const std::string& path) {
  if (path.empty()) return true;
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
  return std::fclose(f) == 0;
}

namespace {
// The type a signal handler may set; volatile makes the polling loops read it afresh.
volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }
}  // namespace

void InstallStopHandlers() {
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  // Without this, writing to a connection the peer has closed would end the process; ignored, the
  // write fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return g_stop != 0; }

}  // namespace bwbench
