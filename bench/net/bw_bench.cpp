// bw_bench: the blockwire side of the network benchmark, on the public C API
// only (blockwire.h and the shared library), as a host application uses it.
//
//   bw_bench server --dir DIR [--listen HOST:PORT] [--sockets N] [--fast] [--set KEY=VALUE]
//                   [--workers N] [--seconds N] [--pid-file FILE]
//   bw_bench client --dir DIR [--listen HOST:PORT] [--server HOST:PORT] [--sockets N]
//                   [--fast] [--set KEY=VALUE] WORKLOAD...
//
// Both write their own Net.ini in DIR and work there (the library reads
// Net.ini from the current directory and writes its log beside it). The
// server's callback copies each message into an inbox and returns; worker
// threads answer with SendFromServer, a reply of the size the request asks
// for. The client registers, runs one workload and prints its result line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
    const uint8_t* reply = maker.Make(size, seq);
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

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0] != "server" && args[0] != "client")) {
    std::fputs(kUsage, stderr);
    std::fputs(kWorkloadUsage, stderr);
    return 2;
  }
  const bool client = args[0] == "client";
  Config c;
  c.local_port = client ? 2500 : 2000;
  SharedOptions o;
  Workload& w = o.w;
  w.label = "blockwire";
  unsigned workers = 4;
  auto bad = [](const std::string& what) {
    std::fprintf(stderr, "bw_bench: bad or missing value for %s\n", what.c_str());
    return 2;
  };
  for (size_t i = 1; i < args.size();) {
    if (const int r = TakeSharedOption(args, i, client, o, "bw_bench")) {
      if (r < 0) return 2;
      continue;
    }
    const std::string a = args[i];
    const bool has = i + 1 < args.size();
    const std::string v = has ? args[i + 1] : "";
    if (a == "--dir" && has) {
      c.dir = v;
    } else if (a == "--listen" || a == "--server") {
      std::string host;
      uint16_t port = 0;
      if (!has || !SplitHostPort(v, host, port) || port >= 3000) return bad(a);
      (a == "--listen" ? c.local_host : c.server_host) = host;
      (a == "--listen" ? c.local_port : c.server_port) = port;
    } else if (a == "--sockets") {
      auto n = ParseUint(v, 1, 64);
      if (!n) return bad(a);
      c.sockets = static_cast<unsigned>(*n);
    } else if (a == "--fast") {
      c.extra.push_back("SendWindow=1024");
      c.extra.push_back("FastResend=1");
      w.label = "blockwire-fast";
      i += 1;
      continue;
    } else if (a == "--set") {
      if (!has || v.find('=') == std::string::npos || v.find('\r') != std::string::npos ||
          v.find('\n') != std::string::npos)
        return bad(a);
      c.extra.push_back(v);
    } else if (!client && a == "--workers") {
      auto n = ParseUint(v, 1, 64);
      if (!n) return bad(a);
      workers = static_cast<unsigned>(*n);
    } else {
      return bad(a);
    }
    i += 2;
  }
  if (c.dir.empty()) return bad("--dir");
  if (chdir(c.dir.c_str()) != 0) {
    std::fprintf(stderr, "bw_bench: cannot enter %s\n", c.dir.c_str());
    return 2;
  }
  if (!WriteNetIni(c, client)) {
    std::fprintf(stderr, "bw_bench: cannot write Net.ini in %s\n", c.dir.c_str());
    return 2;
  }
  if (!client) return Serve(workers, o.seconds, o.pid_file);

  FinishWorkload(w, o.request_size_given, o.reply_size_given);
  if (!Register()) return 1;
  int rc;
  {
    BlockwireTransport t;
    rc = RunWorkload(t, w);
  }
  if (WaitCloseNetClient() != 1) std::fprintf(stderr, "bw_bench client: unregistration failed\n");
  return rc;
}

}  // namespace
}  // namespace bwbench

int main(int argc, char** argv) { return bwbench::Run(argc, argv); }
