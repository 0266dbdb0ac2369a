// bw_bench: the blockwire side of the network benchmark, on the public C API
// only (blockwire.h and the shared library), as a host application uses it.
//
//   bw_bench server --dir DIR [--listen HOST:PORT] [--sockets N] [--fast] [--set KEY=VALUE]
//                   [--workers N] [--seconds N] [--pid-file FILE]
//   bw_bench client --dir DIR [--listen HOST:PORT] [--server HOST:PORT] [--sockets N]
//                   [--fast] [--set KEY=VALUE] WORKLOAD...
//   bw_bench client --dir DIR ... --hold SECONDS
//
// Both write their own Net.ini in DIR and work there (the library reads
// Net.ini from the current directory and writes its log beside it). The
// server's callback copies each message into an inbox and returns; worker
// threads answer with SendFromServer, a reply of the size the request asks
// for. The client registers, runs one workload and prints its result line;
// with --hold it stays registered without traffic instead (an idle client).
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
    "  --workers N          answering threads (default 4)\n"
    "  --seconds N          stop by itself after N seconds (default 900)\n"
    "  --pid-file FILE      write the process id there once serving\n";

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

// Static: the library may call back until CloseNetServerM returns.
Inbox g_inbox;

int32_t BLOCKWIRE_CALL OnMessage(const uint8_t* data, uint32_t size, uint32_t peer_id,
                                 uint32_t block_no, uint32_t type) {
  return g_inbox.PushFromCallback(data, size, peer_id, block_no, type);
}

// Large replies come from one buffer that the workers share, as they would
// from one copy of a large answer in a real host, so that the server's
// memory figure holds that copy once (as the other systems' servers do)
// and not once per worker.
constexpr uint32_t kSharedReplyAtLeast = 1u << 20;
std::mutex g_large_m;
ReplyMaker g_large;

void Worker() {
  ReplyMaker maker;
  static const char kWelcome[] = "ok";
  static const char kRefused[] = "ERR bad request";
  while (std::optional<Message> m = g_inbox.Pop()) {
    if (m->type == 'R') {
      SendFromServer(reinterpret_cast<const uint8_t*>(kWelcome), 2, m->peer, m->block, 'R');
      continue;
    }
    uint32_t size = 0;
    uint64_t seq = 0;
    if (!ParseRequest(m->data.data(), m->data.size(), size, seq)) {
      SendFromServer(reinterpret_cast<const uint8_t*>(kRefused), sizeof kRefused - 1, m->peer,
                     m->block, 'Q');
      continue;
    }
    std::unique_lock<std::mutex> large(g_large_m, std::defer_lock);
    if (size >= kSharedReplyAtLeast) large.lock();
    const uint8_t* reply = (large.owns_lock() ? g_large : maker).Make(size, seq);
    if (SendFromServer(reply, size, m->peer, m->block, 'Q') != 1) {
      std::fprintf(stderr, "bw_bench server: SendFromServer refused a reply of %u bytes\n", size);
    }
  }
}

int Serve(unsigned workers, unsigned seconds, const std::string& pid_file) {
  InstallStopHandlers();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < workers; ++i) pool.emplace_back(Worker);
  auto stop_workers = [&pool] {
    g_inbox.Close();
    for (std::thread& t : pool) t.join();
  };
  if (InitNetServerM(&OnMessage) != 1) {
    std::fprintf(stderr, "bw_bench server: InitNetServerM failed (see LogS.txt)\n");
    stop_workers();
    return 1;
  }
  if (!WritePidFile(pid_file)) std::fprintf(stderr, "bw_bench server: cannot write pid file\n");
  std::printf("ready\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  unsigned hold = 0;
  // Blockwire's own addresses (ports below 3000, a client's local one too)
  // and Net.ini come before the shared options.
  auto own = [&](const std::string& a, const std::string* value) {
    const std::string v = value ? *value : "";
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
    unsigned* number = a == "--sockets"              ? &c.sockets
                       : !client && a == "--workers" ? &workers
                       : client && a == "--hold"     ? &hold
                                                     : nullptr;
    if (!number) return 0;
    auto n = ParseUint(v, 1, a == "--hold" ? 86400 : 64);
    if (!n) return -1;
    *number = static_cast<unsigned>(*n);
    return 2;
  };
  if (!ParseCommandLine(argc, argv, "bw_bench", kUsage, own, cl)) return 2;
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
  if (!client) return Serve(workers, cl.o.seconds, cl.o.pid_file);

  if (hold > 0) BlockStopSignals();
  if (!Register()) return 1;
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
