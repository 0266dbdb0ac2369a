// bw_bench: the blockwire side of the network benchmark, on the public C API
// only (blockwire.h and the shared library), as a host application uses it.
//
//   bw_bench server --dir DIR [--listen HOST:PORT] [--sockets N] [--fast] [--set KEY=VALUE]
//                   [--workers N | --take N | --answer-inside] [--seconds N]
//                   [--pid-file FILE]
//                   [--cpu-file FILE]
//   bw_bench client --dir DIR [--listen HOST:PORT] [--server HOST:PORT] [--sockets N]
//                   [--fast] [--set KEY=VALUE] WORKLOAD...
//   bw_bench client --dir DIR ... --hold SECONDS
//
// Both write their own Net.ini in DIR and work there (the library reads
// Net.ini from the current directory and writes its log beside it). The
// server answers each message with SendFromServer, a reply of the size the
// request asks for, in one of three ways: by default its callback copies the
// message into an inbox and returns, and N host threads (--workers) take it
// from there and answer; with --take N there is no callback, and N host
// threads take each message from the library (blockwire_server_take) and
// answer; with --answer-inside the callback answers before it returns, on
// the library's thread. An answer SendFromServer refuses is not
// left for the client's time-out: the host thread sends an "ERR ..." reply
// that names the refusal, and the client counts that exchange as failed with
// that text and stops. The client registers, runs one workload and prints
// its result line; with --hold it stays registered without traffic instead
// (an idle client).
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blockwire.h"
#include "host_kit.h"
#include "net_common.h"

namespace bwbench {
namespace {

const char kUsage[] =
    "usage: bw_bench server|client --dir DIR [options]\n"
    "  --dir DIR            Net.ini is written there and the library works there\n"
    "  --listen HOST:PORT   local address and first port (below 3000; default\n"
    "                       127.0.0.1:2000 for the server, 127.0.0.1:2500 for a client)\n"
    "  --server HOST:PORT   the server's address and first port (client; default 127.0.0.1:2000)\n"
    "  --sockets N          CountSockets, 1 to 64 (default 3)\n"
    "  --fast               add SendWindow=1024 and FastResend=1 to Net.ini\n"
    "  --set KEY=VALUE      add a line to Net.ini; repeatable\n"
    "Client:\n"
    "  --hold SECONDS       no workload: register, print \"registered pid=N\", stay\n"
    "                       registered until then or SIGTERM, unregister\n"
    "Server:\n"
    "  --workers N          host threads that answer what the callback queues (default 4)\n"
    "  --answer-threads N   the same as --workers\n"
    "  --take N             no callback: N host threads take the messages from the library\n"
    "                       (blockwire_server_take) and answer\n"
    "  --answer-inside      the callback answers before it returns; one host thread stays\n"
    "                       for the replies that tell a client about a refused answer\n";

struct Config {
  std::string dir;
  std::string local_host = "127.0.0.1";
  uint16_t local_port = 0;
  std::string server_host = "127.0.0.1";
  uint16_t server_port = 2000;
  unsigned sockets = 3;
  std::vector<std::string> extra;  // KEY=VALUE lines
};

bool WriteNetIni(const Config& c, bool client) {
  std::string t;
  auto line = [&t](const std::string& kv) { t += kv + "\r\n"; };
  line("LocalHost=" + c.local_host);
  line("LocalPort=" + std::to_string(c.local_port));
  line("CountSockets=" + std::to_string(c.sockets));
  if (client) {
    line("ServerHost=" + c.server_host);
    line("ServerPort=" + std::to_string(c.server_port));
  }
  for (const std::string& kv : c.extra) line(kv);
  FILE* f = std::fopen("Net.ini", "wb");
  if (!f) return false;
  const bool ok = std::fwrite(t.data(), 1, t.size(), f) == t.size();
  return std::fclose(f) == 0 && ok;
}

// ---- server --------------------------------------------------------------------

using blockwire::tools::Inbox;
using blockwire::tools::Message;
using blockwire::tools::MillisSince;

// Static: the library may call back until CloseNetServerM returns.
Inbox g_inbox;

// Large replies come from one buffer that all answering threads share, as
// they would from one copy of a large answer in a real host, so that the
// server's memory figure holds that copy once (as the other systems' servers
// do) and not once per thread.
constexpr uint32_t kSharedReplyAtLeast = 1u << 20;
std::mutex g_large_m;
ReplyMaker g_large;

const char kWelcome[] = "ok";
const char kBadRequest[] = "ERR bad request";

int32_t Reply(const char* text, uint32_t peer, uint32_t block, uint32_t type) {
  return SendFromServer(reinterpret_cast<const uint8_t*>(text),
                        static_cast<uint32_t>(std::strlen(text)), peer, block, type);
}

// One message's answer, as SendFromServer returns it (1 when it went).
int32_t Answer(const uint8_t* data, size_t size, uint32_t peer, uint32_t block, uint32_t type,
               ReplyMaker& maker) {
  if (type == 'R') return Reply(kWelcome, peer, block, 'R');
  uint32_t reply_size = 0;
  uint64_t seq = 0;
  if (!ParseRequest(data, size, reply_size, seq)) return Reply(kBadRequest, peer, block, 'Q');
  std::unique_lock<std::mutex> large(g_large_m, std::defer_lock);
  if (reply_size >= kSharedReplyAtLeast) large.lock();
  const uint8_t* reply = (large.owns_lock() ? g_large : maker).Make(reply_size, seq);
  return SendFromServer(reply, reply_size, peer, block, 'Q');
}

// The first refused answer, as the ERR reply that tells the clients from
// then on. Set once; the flag is raised after the text is written.
std::mutex g_refusal_m;
std::string g_refusal;
std::atomic<bool> g_refused{false};

void NoteRefusal(const char* where, int32_t result, double ms, uint32_t type) {
  std::lock_guard<std::mutex> g(g_refusal_m);
  if (g_refused.load(std::memory_order_relaxed)) return;
  char text[160];
  std::snprintf(text, sizeof text, "ERR SendFromServer %s returned %d after %.0f ms (%s)", where,
                static_cast<int>(result), ms, type == 'R' ? "registration" : "request");
  g_refusal = text;
  std::fprintf(stderr, "bw_bench server: %s\n", text + 4);
  g_refused.store(true, std::memory_order_release);
}

int32_t BLOCKWIRE_CALL OnMessage(const uint8_t* data, uint32_t size, uint32_t peer_id,
                                 uint32_t block_no, uint32_t type) {
  return g_inbox.PushFromCallback(data, size, peer_id, block_no, type);
}

// --answer-inside. After a refusal every message goes to the host thread
// instead: the delivery thread is not held up again, and the clients learn
// why their exchanges fail at once.
int32_t BLOCKWIRE_CALL OnMessageAnswerInside(const uint8_t* data, uint32_t size, uint32_t peer_id,
                                             uint32_t block_no, uint32_t type) {
  if (!g_refused.load(std::memory_order_acquire)) {
    thread_local ReplyMaker maker;
    const auto t0 = std::chrono::steady_clock::now();
    // The ids and the type keep their low bits, as in Message::From.
    const int32_t r = Answer(data, size, peer_id & 0xffff, block_no & 0xffff, type & 0xff, maker);
    if (r == 1) return 0;
    NoteRefusal("inside the callback", r, MillisSince(t0), type & 0xff);
  }
  return g_inbox.PushFromCallback(data, size, peer_id, block_no, type);
}

void Worker() {
  ReplyMaker maker;
  while (std::optional<Message> m = g_inbox.Pop()) {
    // A registration is answered as usual, so that the client gets as far
    // as the request that tells it.
    if (m->type == 'Q' && g_refused.load(std::memory_order_acquire)) {
      Reply(g_refusal.c_str(), m->peer, m->block, 'Q');
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t r = Answer(m->data.data(), m->data.size(), m->peer, m->block, m->type, maker);
    if (r == 1) continue;
    NoteRefusal("from a host thread", r, MillisSince(t0), m->type);
    // A refused answer stays queued in the library, so a second answer may
    // still go; when it does not either, the client's time-out tells it.
    if (m->type == 'Q') Reply(g_refusal.c_str(), m->peer, m->block, 'Q');
  }
}

// --take: a host thread that takes its messages from the library itself
// until the server closes.
void Taker() {
  ReplyMaker maker;
  blockwire_message m{};
  for (;;) {
    const int32_t got = blockwire_server_take(&m, 1000);
    if (got < 0) return;
    if (got == 0) continue;
    if (m.type == 'Q' && g_refused.load(std::memory_order_acquire)) {
      Reply(g_refusal.c_str(), m.peer_id, m.block_no, 'Q');
    } else {
      const auto t0 = std::chrono::steady_clock::now();
      const int32_t r = Answer(m.data, m.size, m.peer_id, m.block_no, m.type, maker);
      if (r != 1) {
        NoteRefusal("from a taking thread", r, MillisSince(t0), m.type);
        if (m.type == 'Q') Reply(g_refusal.c_str(), m.peer_id, m.block_no, 'Q');
      }
    }
    FreeMem_DK(m.data);
  }
}

int Serve(unsigned workers, unsigned takers, bool inside, unsigned seconds,
          const std::string& pid_file) {
  InstallStopHandlers();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < (takers ? 0 : inside ? 1 : workers); ++i) pool.emplace_back(Worker);
  auto stop_workers = [&pool] {
    g_inbox.Close();
    for (std::thread& t : pool) t.join();
  };
  const int32_t started = takers ? blockwire_server_start()
                                 : InitNetServerM(inside ? &OnMessageAnswerInside : &OnMessage);
  if (started != 1) {
    std::fprintf(stderr, "bw_bench server: the server did not start (see LogS.txt)\n");
    stop_workers();
    return 1;
  }
  for (unsigned i = 0; i < takers; ++i) pool.emplace_back(Taker);
  if (!WritePidFile(pid_file)) std::fprintf(stderr, "bw_bench server: cannot write pid file\n");
  std::printf("ready\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Takers leave when the close sends them away; the inbox's workers
  // before the close, which waits for the callback that feeds them.
  if (takers) {
    const bool closed = CloseNetServerM() == 1;
    stop_workers();
    return closed ? 0 : 1;
  }
  stop_workers();
  return CloseNetServerM() == 1 ? 0 : 1;
}

// ---- client --------------------------------------------------------------------

class BlockwireTransport : public Transport {
 public:
  ~BlockwireTransport() override { Release(); }
  ExchangeResult Exchange(const uint8_t* request, uint32_t size) override {
    Release();
    TNetResult* p = &rec_;
    rec_ = TNetResult{nullptr, 0, -1};
    WaitSendToServer(request, size, &p);
    ExchangeResult r;
    r.status = rec_.Status;
    if (rec_.Status < 0) {
      r.error = "WaitSendToServer status " + std::to_string(rec_.Status);
    } else if (rec_.Data && rec_.Size >= 4 && std::memcmp(rec_.Data, "ERR ", 4) == 0) {
      // The server's word that it could not answer (see Worker): every
      // exchange after it would fail the same way.
      return ExchangeFailure(
          "the server answered: " +
              std::string(reinterpret_cast<const char*>(rec_.Data) + 4, rec_.Size - 4),
          true);
    } else {
      r.data = rec_.Data;
      r.size = rec_.Data ? rec_.Size : 0;
    }
    return r;
  }

 private:
  void Release() {
    if (rec_.Data) FreeMem_DK(rec_.Data);
    rec_.Data = nullptr;
  }
  TNetResult rec_{nullptr, 0, -1};
};

// Ends the process with the reason on stderr when the registration has no
// answer within `seconds` (none when 0): the workload's deadline begins only
// after it, and the runner should learn why rather than wait for its own
// time limit.
class RegistrationGuard {
 public:
  explicit RegistrationGuard(double seconds) {
    if (seconds <= 0) return;
    watch_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> g(m_);
      if (cv_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return done_; })) return;
      std::fprintf(stderr, "bw_bench client: no answer to the registration in %.0f s\n", seconds);
      std::fflush(nullptr);
      std::_Exit(3);
    });
  }
  ~RegistrationGuard() {
    {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
    }
    cv_.notify_all();
    if (watch_.joinable()) watch_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

bool Register() {
  static const char kName[] = "bw_bench";
  TNetResult rec{nullptr, 0, -1};
  TNetResult* p = &rec;
  WaitInitNetClient(reinterpret_cast<const uint8_t*>(kName), sizeof kName - 1, &p);
  // The first byte is the server's verdict: '1' registered.
  const bool ok = rec.Status >= 0 && rec.Data && rec.Size >= 1 && rec.Data[0] == '1';
  if (!ok) std::fprintf(stderr, "bw_bench client: registration failed, status %d\n", rec.Status);
  if (rec.Data) FreeMem_DK(rec.Data);
  return ok;
}

// An idle registered client: what the server and the client spend on a
// peer with no traffic, and a server's cost of many such peers.
// The wait takes no wake-ups of its own, so the CPU time measured is the
// library's: SIGINT and SIGTERM are blocked in every thread (BlockStopSignals,
// before the library starts its threads) and taken here.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
int Hold(unsigned seconds) {
  std::printf("registered pid=%ld\n", static_cast<long>(getpid()));
  std::fflush(stdout);
  const sigset_t set = StopSignals();
  timespec ts{static_cast<time_t>(seconds), 0};
  while (sigtimedwait(&set, nullptr, &ts) < 0 && errno == EINTR) {
  }
  return WaitCloseNetClient() == 1 ? 0 : 1;
}

int Run(int argc, char** argv) {
  CommandLine cl;
  // The role decides the default local port, before the options are read.
  const bool client = argc > 1 && std::strcmp(argv[1], "client") == 0;
  Config c;
  c.local_port = client ? 2500 : 2000;
  cl.o.w.label = "blockwire";
  unsigned workers = 4;
  unsigned takers = 0;
  bool inside = false;
  unsigned hold = 0;
  // Blockwire's own addresses (ports below 3000, a client's local one too)
  // and Net.ini come before the shared options.
  auto own = [&](const std::string& a, const std::string* value) {
    const std::string v = value ? *value : "";
    if (!client && a == "--answer-inside") {
      inside = true;
      return 1;
    }
    if (a == "--fast") {
      c.extra.push_back("SendWindow=1024");
      c.extra.push_back("FastResend=1");
      cl.o.w.label = "blockwire-fast";
      return 1;
    }
    if (a == "--dir") {
      c.dir = v;
      return value ? 2 : -1;
    }
    if (a == "--listen" || a == "--server") {
      std::string host;
      uint16_t port = 0;
      if (!value || !SplitHostPort(v, host, port) || port >= 3000) return -1;
      (a == "--listen" ? c.local_host : c.server_host) = host;
      (a == "--listen" ? c.local_port : c.server_port) = port;
      return 2;
    }
    if (a == "--set") {
      if (v.find('=') == std::string::npos || v.find_first_of("\r\n") != std::string::npos)
        return -1;
      c.extra.push_back(v);
      return 2;
    }
    const bool threads = a == "--workers" || a == "--answer-threads";
    unsigned* number = a == "--sockets"           ? &c.sockets
                       : !client && threads       ? &workers
                       : !client && a == "--take" ? &takers
                       : client && a == "--hold"  ? &hold
                                                  : nullptr;
    if (!number) return 0;
    auto n = ParseUint(v, 1, a == "--hold" ? 86400 : 64);
    if (!n) return -1;
    *number = static_cast<unsigned>(*n);
    return 2;
  };
  if (!ParseCommandLine(argc, argv, "bw_bench", kUsage, own, cl)) return 2;
  // Before the library's threads and any chdir (the path means what it
  // means to the other programs).
  if (!client && !StartCpuProbe(cl.o.cpu_file)) {
    std::fprintf(stderr, "bw_bench server: cannot write %s\n", cl.o.cpu_file.c_str());
    return 1;
  }
  if (c.dir.empty()) {
    std::fputs("bw_bench: --dir is needed\n", stderr);
    return 2;
  }
  if (chdir(c.dir.c_str()) != 0) {
    std::fprintf(stderr, "bw_bench: cannot enter %s\n", c.dir.c_str());
    return 2;
  }
  if (!WriteNetIni(c, client)) {
    std::fprintf(stderr, "bw_bench: cannot write Net.ini in %s\n", c.dir.c_str());
    return 2;
  }
  if (!client) return Serve(workers, takers, inside, cl.o.seconds, cl.o.pid_file);

  if (hold > 0) BlockStopSignals();
  bool registered;
  {
    RegistrationGuard guard(std::min(cl.o.w.deadline_seconds, 30.0));
    registered = Register();
  }
  if (!registered) return 1;
  if (hold > 0) return Hold(hold);
  int rc;
  {
    BlockwireTransport t;
    rc = RunWorkload(t, cl.o.w);
  }
  if (WaitCloseNetClient() != 1) std::fprintf(stderr, "bw_bench client: unregistration failed\n");
  return rc;
}

}  // namespace
}  // namespace bwbench

int main(int argc, char** argv) { return bwbench::Run(argc, argv); }
