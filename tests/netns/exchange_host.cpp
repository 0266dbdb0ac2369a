// exchange_host: a server and a client on the public C API whose every byte
// can be checked, for runs across a lossy, delaying, duplicating path.
//
//   exchange_host server --dir DIR --listen HOST:PORT [--sockets N] [--fast]
//                        [--seconds N] [--workers N] [--log-events]
//   exchange_host client --dir DIR --server HOST:PORT --listen HOST:PORT
//                        [--sockets N] [--fast] [--log-events]
//                        --tag T --requests M --max-size BYTES --seed S
//
// Each request starts with a header: magic, client tag, sequence number, the
// reply size wanted, and a seed. The rest of the request and the whole reply
// are pseudo-random bytes drawn from (tag, seq, seed), so either side can
// check what it got without keeping a copy of what the other sent. The
// server counts deliveries per (tag, seq): the library promises each message
// once, so a second delivery is a fault it reports at exit. Tags must
// therefore be unique among the clients of one server run, also across a
// client's restarts.
//
// The server answers each message inside the library's callback, or with
// --workers N on N threads that take the messages from an inbox (several
// answers computed at once).
//
// The server says "ready: server pid=PID ..." once it serves. It stops on
// SIGINT or SIGTERM, after --seconds, or when its stdin is a pipe or socket
// that reaches its end (so that it dies with the script that feeds it);
// /dev/null or a terminal on stdin does not stop it. It
// prints one line per key (and per client name registered) delivered more
// than once and then
//   server: delivered=N duplicates=D errors=E registrations=R registered=G
//           reg_duplicates=X
// (D and X count the deliveries beyond the first; G counts the registrations
// delivered, by client name, R those answered). Exit 0 once it served and
// closed, 1 when it could not start or close, 2 on bad usage.
//
// The client prints one line per request and then
//   client T: ok=K failed=F mismatched=X p50_ms=... max_ms=...
// and exits 0 only when it registered, every reply came back byte for byte
// and it unregistered.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blockwire.h"
#include "host_kit.h"

namespace {

namespace fs = std::filesystem;
using blockwire::tools::Clock;
using blockwire::tools::Inbox;
using blockwire::tools::Message;
using blockwire::tools::MillisSince;
using blockwire::tools::Reply;
using blockwire::tools::Say;

constexpr char kMagic[4] = {'B', 'W', 'X', '1'};
constexpr size_t kHeaderSize = 20;
// A wilder reply size than this in a header is taken as damage, not a wish.
constexpr uint32_t kMaxReply = 256u << 20;
constexpr uint32_t kPortLimit = 3000;  // the library binds no port from here up

const char kUsage[] =
    "usage: exchange_host server --dir DIR --listen HOST:PORT [--sockets N] [--fast]\n"
    "                            [--seconds N] [--workers N] [--log-events]\n"
    "         (--workers N: answers on N threads; 0, the default, inside the callback)\n"
    "       exchange_host client --dir DIR --server HOST:PORT --listen HOST:PORT\n"
    "                            [--sockets N] [--fast] [--log-events]\n"
    "                            --tag T --requests M --max-size BYTES --seed S\n";

// ---- the byte patterns ----

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Request bodies and replies come from different streams, so a server that
// echoed the request back would not pass for one that answered.
enum class Stream : uint64_t { kRequestBody = 1, kReply = 2 };

uint64_t PatternKey(uint32_t tag, uint32_t seq, uint32_t seed, Stream s) {
  uint64_t st = (static_cast<uint64_t>(tag) << 32) ^ seq;
  uint64_t k = SplitMix(st);
  st = k ^ (static_cast<uint64_t>(seed) << 8) ^ static_cast<uint64_t>(s);
  return SplitMix(st);
}

void FillPattern(uint8_t* out, size_t n, uint64_t key) {
  uint64_t st = key;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = SplitMix(st);
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  if (i < n) {
    const uint64_t v = SplitMix(st);
    for (int b = 0; i < n; ++i, ++b) out[i] = static_cast<uint8_t>(v >> (8 * b));
  }
}

// The offset of the first byte that differs from the pattern, or nullopt.
std::optional<size_t> FirstDifference(const uint8_t* data, size_t n, uint64_t key) {
  std::vector<uint8_t> want(n);
  FillPattern(want.data(), n, key);
  for (size_t i = 0; i < n; ++i) {
    if (data[i] != want[i]) return i;
  }
  return std::nullopt;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(p[b]) << (8 * b);
  return v;
}

struct Header {
  uint32_t tag = 0, seq = 0, reply_size = 0, seed = 0;
};

std::vector<uint8_t> MakeRequest(const Header& h, size_t size) {
  std::vector<uint8_t> r(std::max(size, kHeaderSize));
  std::memcpy(r.data(), kMagic, sizeof kMagic);
  Put32(r.data() + 4, h.tag);
  Put32(r.data() + 8, h.seq);
  Put32(r.data() + 12, h.reply_size);
  Put32(r.data() + 16, h.seed);
  FillPattern(r.data() + kHeaderSize, r.size() - kHeaderSize,
              PatternKey(h.tag, h.seq, h.seed, Stream::kRequestBody));
  return r;
}

std::optional<Header> ReadHeader(const uint8_t* m, size_t size) {
  if (size < kHeaderSize || std::memcmp(m, kMagic, sizeof kMagic) != 0) return std::nullopt;
  Header h{Get32(m + 4), Get32(m + 8), Get32(m + 12), Get32(m + 16)};
  if (h.reply_size > kMaxReply) return std::nullopt;
  return h;
}

// ---- command line ----

struct HostPort {
  std::string host;
  uint32_t port = 0;
};

std::optional<uint64_t> Number(const std::string& t, uint64_t min, uint64_t max) {
  uint64_t v = 0;
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data(), end, v);
  if (t.empty() || ec != std::errc() || p != end || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<HostPort> ParseHostPort(const std::string& t) {
  const size_t colon = t.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  auto port = Number(t.substr(colon + 1), 1, kPortLimit - 1);
  if (!port) return std::nullopt;
  return HostPort{t.substr(0, colon), static_cast<uint32_t>(*port)};
}

struct Options {
  std::string dir;
  std::optional<HostPort> listen, server;
  uint32_t sockets = 3;
  bool fast = false;
  bool log_events = false;
  // server
  std::optional<uint64_t> seconds;
  unsigned workers = 0;  // 0: answers inside the callback
  // client
  std::optional<uint32_t> tag, requests, max_size, seed;
};

[[noreturn]] void UsageError(const std::string& why) {
  std::fprintf(stderr, "exchange_host: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

Options Parse(int argc, char** argv, bool client) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i], v;
    const size_t eq = a.find('=');
    std::optional<std::string> inline_value;
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = a.substr(eq + 1);
      a.resize(eq);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) UsageError(a + " needs a value");
      return argv[++i];
    };
    auto u32 = [&](uint64_t min, uint64_t max) -> uint32_t {
      const std::string t = value();
      auto n = Number(t, min, max);
      if (!n) {
        UsageError(a + " needs a number from " + std::to_string(min) + " to " +
                   std::to_string(max) + ", not '" + t + "'");
      }
      return static_cast<uint32_t>(*n);
    };
    auto hostport = [&]() {
      const std::string t = value();
      auto hp = ParseHostPort(t);
      if (!hp) UsageError(a + " needs HOST:PORT with a port below 3000, not '" + t + "'");
      return *hp;
    };
    if (a == "--dir") {
      o.dir = value();
    } else if (a == "--listen") {
      o.listen = hostport();
    } else if (a == "--sockets") {
      o.sockets = u32(1, 64);
    } else if (a == "--fast") {
      o.fast = true;
    } else if (a == "--log-events") {
      o.log_events = true;
    } else if (!client && a == "--seconds") {
      o.seconds = u32(1, UINT32_MAX);
    } else if (!client && a == "--workers") {
      o.workers = u32(0, 64);
    } else if (client && a == "--server") {
      o.server = hostport();
    } else if (client && a == "--tag") {
      o.tag = u32(0, UINT32_MAX);
    } else if (client && a == "--requests") {
      o.requests = u32(1, UINT32_MAX);
    } else if (client && a == "--max-size") {
      o.max_size = u32(0, kMaxReply);
    } else if (client && a == "--seed") {
      o.seed = u32(0, UINT32_MAX);
    } else {
      UsageError("unknown argument '" + std::string(argv[i]) + "'");
    }
  }
  if (o.dir.empty()) UsageError("--dir is required");
  if (!o.listen) UsageError("--listen is required");
  if (o.listen->port + o.sockets > kPortLimit) UsageError("--listen port + --sockets passes 2999");
  if (client && (!o.server || !o.tag || !o.requests || !o.max_size || !o.seed)) {
    UsageError("a client needs --server, --tag, --requests, --max-size and --seed");
  }
  return o;
}

// Writes DIR/Net.ini and enters DIR; false after printing why.
bool EnterDir(const Options& o) {
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  fs::current_path(o.dir, ec);
  if (ec) {
    std::fprintf(stderr, "exchange_host: cannot enter %s: %s\n", o.dir.c_str(),
                 ec.message().c_str());
    return false;
  }
  std::string t;
  auto line = [&t](const char* key, const std::string& value) {
    t += std::string(key) + "=" + value + "\r\n";
  };
  line("LocalHost", o.listen->host);
  line("LocalPort", std::to_string(o.listen->port));
  line("CountSockets", std::to_string(o.sockets));
  if (o.server) {
    line("ServerHost", o.server->host);
    line("ServerPort", std::to_string(o.server->port));
  }
  if (o.log_events) line("lEvent", "1");
  if (o.fast) {
    line("SendWindow", "1024");
    line("FastResend", "1");
  }
  std::ofstream f("Net.ini", std::ios::binary | std::ios::trunc);
  f << t;
  f.close();
  if (!f) {
    std::fprintf(stderr, "exchange_host: cannot write Net.ini in %s\n", o.dir.c_str());
    return false;
  }
  return true;
}

// ---- server ----

// Static: the library may call back until CloseNetServerM returns.
Inbox g_inbox;
bool g_to_workers = false;  // set before the server starts
volatile std::sig_atomic_t g_signal = 0;
std::mutex g_count_mutex;
std::map<std::pair<uint32_t, uint32_t>, uint32_t> g_deliveries;
// Registrations by the client's name (its registration data): a client
// process registers once, so a second delivery of a name is a fault.
std::map<std::string, uint32_t> g_registered;
std::atomic<uint64_t> g_errors{0}, g_registrations{0};

void OnSignal(int sig) { g_signal = sig; }

// One message's answer; the ids and the type with their low bits only.
void Answer(const uint8_t* data, size_t size, uint32_t peer, uint32_t block, uint32_t type) {
  if (type == 'R') {
    static const char kWelcome[] = "welcome";
    if (SendFromServer(reinterpret_cast<const uint8_t*>(kWelcome), sizeof kWelcome - 1, peer, block,
                       'R') != 1) {
      ++g_errors;
      Say("error: registration peer=%u block=%u: SendFromServer refused the answer\n", peer, block);
    }
    ++g_registrations;
    return;
  }
  if (type != 'Q') {
    ++g_errors;
    Say("error: peer=%u block=%u: message of type %u\n", peer, block, type);
    return;
  }
  const std::optional<Header> h = ReadHeader(data, size);
  if (!h) {
    ++g_errors;
    Say("error: peer=%u block=%u: request of %zu bytes without a valid header\n", peer, block,
        size);
    static const char kBad[] = "ERR bad header";
    SendFromServer(reinterpret_cast<const uint8_t*>(kBad), sizeof kBad - 1, peer, block, 'Q');
    return;
  }
  const auto diff = FirstDifference(data + kHeaderSize, size - kHeaderSize,
                                    PatternKey(h->tag, h->seq, h->seed, Stream::kRequestBody));
  if (diff) {
    ++g_errors;
    Say("error: tag=%u seq=%u: request body of %zu bytes differs at byte %zu\n", h->tag, h->seq,
        size, kHeaderSize + *diff);
  }
  std::vector<uint8_t> reply(h->reply_size);
  FillPattern(reply.data(), reply.size(), PatternKey(h->tag, h->seq, h->seed, Stream::kReply));
  // An empty reply still gets a valid pointer, as a host's buffer would be.
  static const uint8_t kNothing = 0;
  const uint8_t* bytes = reply.empty() ? &kNothing : reply.data();
  if (SendFromServer(bytes, static_cast<uint32_t>(reply.size()), peer, block, 'Q') != 1) {
    ++g_errors;
    Say("error: tag=%u seq=%u: SendFromServer refused the reply\n", h->tag, h->seq);
  }
}

// Answer, with what it throws (memory for the reply) counted and told: none
// of it may reach the library's thread.
void AnswerCaught(const uint8_t* data, size_t size, uint32_t peer, uint32_t block,
                  uint32_t type) noexcept {
  try {
    Answer(data, size, peer, block, type);
  } catch (const std::exception& e) {
    ++g_errors;
    Say("error: peer=%u block=%u: %s\n", peer, block, e.what());
  } catch (...) {
    ++g_errors;
  }
}

int32_t BLOCKWIRE_CALL OnMessage(const uint8_t* data, uint32_t size, uint32_t peer_id,
                                 uint32_t block_no, uint32_t type) {
  // Counted here rather than by the workers so that a delivery that comes
  // in while the server stops is counted too.
  try {
    if ((type & 0xff) == 'Q') {
      if (const std::optional<Header> h = ReadHeader(data, size)) {
        std::lock_guard<std::mutex> g(g_count_mutex);
        ++g_deliveries[{h->tag, h->seq}];
      }
    } else if ((type & 0xff) == 'R') {
      std::lock_guard<std::mutex> g(g_count_mutex);
      ++g_registered[std::string(data, data + size)];
    }
    if (g_to_workers) {
      g_inbox.Push(Message::From(data, size, peer_id, block_no, type));
      return 0;
    }
  } catch (...) {
    ++g_errors;
    return -1;
  }
  // Nothing of the library is held here: the answer goes out at once.
  AnswerCaught(data, size, peer_id & 0xffff, block_no & 0xffff, type & 0xff);
  return 0;
}

void Worker() {
  while (std::optional<Message> m = g_inbox.Pop())
    AnswerCaught(m->data.data(), m->data.size(), m->peer, m->block, m->type);
}

// True when stdin is a pipe or socket: only then does its end mean the
// feeding script is gone.
bool StdinIsPipe() {
  struct stat st {};
  return fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Waits up to `ms` for stdin; true when it has reached its end. Bytes that
// arrive are read and ignored.
bool StdinEnded(int ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  char buf[256];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

int RunServer(const Options& o) {
  if (!EnterDir(o)) return 1;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  // Running before the server: a registration may arrive at once.
  g_to_workers = o.workers > 0;
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < o.workers; ++i) workers.emplace_back(Worker);
  auto stop_workers = [&workers] {
    g_inbox.Close();
    for (std::thread& t : workers) t.join();
  };
  if (InitNetServerM(&OnMessage) != 1) {
    std::fprintf(stderr, "exchange_host: InitNetServerM failed; see LogS.txt in %s\n",
                 o.dir.c_str());
    stop_workers();
    return 1;
  }
  // The pid is for a script that samples the server's memory: it starts
  // the server through wrappers (ip netns exec, timeout).
  Say("ready: server pid=%ld on %s:%u, %u sockets, %s settings\n", static_cast<long>(getpid()),
      o.listen->host.c_str(), o.listen->port, o.sockets, o.fast ? "fast" : "default");

  const bool watch_stdin = StdinIsPipe();
  const auto start = Clock::now();
  const char* why = nullptr;
  while (!why) {
    if (watch_stdin) {
      if (StdinEnded(50)) why = "end of stdin";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (g_signal) {
      why = g_signal == SIGINT ? "SIGINT" : "SIGTERM";
    } else if (o.seconds && Clock::now() - start >= std::chrono::seconds(*o.seconds)) {
      why = "time limit";
    }
  }
  Say("stopping: %s\n", why);
  stop_workers();
  const int32_t closed = CloseNetServerM();

  uint64_t delivered = 0, duplicates = 0;
  std::lock_guard<std::mutex> g(g_count_mutex);
  for (const auto& [key, count] : g_deliveries) {
    delivered += count;
    if (count > 1) {
      duplicates += count - 1;
      Say("duplicate: tag=%u seq=%u delivered=%u\n", key.first, key.second, count);
    }
  }
  uint64_t registered = 0, reg_duplicates = 0;
  for (const auto& [name, count] : g_registered) {
    registered += count;
    if (count > 1) {
      reg_duplicates += count - 1;
      Say("registration duplicate: '%s' delivered=%u\n", name.c_str(), count);
    }
  }
  Say("server: delivered=%llu duplicates=%llu errors=%llu registrations=%llu registered=%llu "
      "reg_duplicates=%llu\n",
      static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(duplicates),
      static_cast<unsigned long long>(g_errors.load()),
      static_cast<unsigned long long>(g_registrations.load()),
      static_cast<unsigned long long>(registered), static_cast<unsigned long long>(reg_duplicates));
  if (closed != 1) {
    std::fprintf(stderr, "exchange_host: CloseNetServerM returned %d\n", static_cast<int>(closed));
    return 1;
  }
  return 0;
}

// ---- client ----

int RunClient(const Options& o) {
  if (!EnterDir(o)) return 1;
  const uint32_t tag = *o.tag;
  {
    const std::string name = "exchange_host client " + std::to_string(tag);
    Reply r;
    const double ms = blockwire::tools::Register(name, r);
    // The first byte is the server's verdict: '1' registered.
    if (r.rec().Status < 0 || !r.rec().Data || r.rec().Size < 1 || r.rec().Data[0] != '1') {
      Say("client %u: registration failed: status=%d size=%u after %.1f ms\n", tag,
          static_cast<int>(r.rec().Status), r.rec().Data ? r.rec().Size : 0, ms);
      return 1;
    }
    Say("client %u: registered at %s:%u in %.1f ms\n", tag, o.server->host.c_str(), o.server->port,
        ms);
  }

  // Sizes from (seed, tag): the same run again asks for the same messages.
  uint64_t rng = (static_cast<uint64_t>(*o.seed) << 32) ^ tag ^ 0x5eedull;
  const uint64_t span = static_cast<uint64_t>(*o.max_size) + 1;
  unsigned ok = 0, failed = 0, mismatched = 0;
  std::vector<double> times;
  for (uint32_t seq = 1; seq <= *o.requests; ++seq) {
    const size_t req_size = SplitMix(rng) % span;
    const Header h{tag, seq, static_cast<uint32_t>(SplitMix(rng) % span), *o.seed};
    const std::vector<uint8_t> req = MakeRequest(h, req_size);

    Reply r;
    TNetResult* rec = &r.rec();
    const auto t0 = Clock::now();
    WaitSendToServer(req.data(), static_cast<uint32_t>(req.size()), &rec);
    const double ms = MillisSince(t0);
    times.push_back(ms);
    const TNetResult& got = r.rec();
    const uint32_t got_size = got.Data ? got.Size : 0;
    std::string verdict;
    if (got.Status < 0) {
      ++failed;
      verdict = " FAILED";
    } else if (got_size != h.reply_size) {
      ++mismatched;
      verdict = " MISMATCH: wanted " + std::to_string(h.reply_size) + " bytes";
    } else if (auto d = FirstDifference(got.Data, got_size,
                                        PatternKey(tag, seq, h.seed, Stream::kReply))) {
      ++mismatched;
      verdict = " MISMATCH: differs at byte " + std::to_string(*d);
    } else {
      ++ok;
    }
    Say("req seq=%u req_bytes=%zu reply_bytes=%u ms=%.1f status=%d%s\n", seq, req.size(), got_size,
        ms, static_cast<int>(got.Status), verdict.c_str());
  }

  std::sort(times.begin(), times.end());
  Say("client %u: ok=%u failed=%u mismatched=%u p50_ms=%.1f max_ms=%.1f\n", tag, ok, failed,
      mismatched, times[(times.size() - 1) / 2], times.back());
  const int32_t closed = WaitCloseNetClient();
  if (closed != 1) {
    Say("client %u: unregistration failed (%d)\n", tag, static_cast<int>(closed));
    return 1;
  }
  return ok == *o.requests ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server") return RunServer(Parse(argc, argv, false));
  if (mode == "client") return RunClient(Parse(argc, argv, true));
  if (mode == "--help" || mode == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  UsageError(mode.empty() ? "no mode given" : "unknown mode '" + mode + "'");
}
