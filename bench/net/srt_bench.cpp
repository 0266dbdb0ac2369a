// srt_bench: the same requests and replies over one SRT connection (Debian
// libsrt-openssl-dev) in file mode, stream API, each message behind a 4-byte
// little-endian length as in tcp_bench. File mode gives SRT's own congestion
// control for bulk data ("file") and re-sends every lost packet, with no
// latency budget and no packet ever dropped as too late.
//
//   srt_bench server [--listen HOST:PORT] [--seconds N] [--pid-file FILE] [--cpu-file FILE]
//   srt_bench client [--server HOST:PORT] WORKLOAD...
//
// The server's main thread accepts (srt_epoll_wait on the listener, 50 ms
// at a time, to see a stop) and gives each connection a thread of its own,
// as tcp_bench does, which waits on its socket's epoll (100 ms at a time),
// reads with srt_recv and answers with one srt_send per reply. Beneath them
// SRT moves the datagrams of every connection of the listener's port
// through one receiving and one sending thread of its own.
//
// SRT's limits are raised so that they do not decide the result: send and
// receive buffers 64 MiB, the flow-control window (SRTO_FC, in packets) as
// many packets as 64 MiB fills, so that a whole 16 MiB reply may be in
// flight, and UDP socket buffers 64 MiB asked (the kernel grants at most
// net.core.rmem_max / wmem_max). A peer counts as gone after 30 s of silence
// instead of 5 and a connect may take 10 s instead of 3, as for ENet's
// time-outs: a lossy path must not end a connection that would recover.
//
// SRT's own counters: after the workload the client prints, below the result
// line, one "srt side=client ..." line with its srt_bstats totals and one
// "srt side=server ..." line with the server's, which it asks for with an
// empty message (no request is empty). Each side reads its counters before
// it sends that last message or its answer, so the packets sent are the
// workload's only (the server's received ones include the question). A
// connection that ends without the question (the client was cut at its
// deadline) has its server print its own line, with own=1, on its standard
// output when it stops.
#include <srt/srt.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_common.h"

namespace bwbench {
namespace {

const char kUsage[] =
    "usage: srt_bench server|client [options]\n"
    "  --listen HOST:PORT   server address (default 127.0.0.1:2030)\n"
    "  --server HOST:PORT   client: the server (default 127.0.0.1:2030)\n";

constexpr int kBuffer = 64 << 20;
// Payload of a full data packet: the default 1500-byte MSS less the IP and
// UDP headers (28) and SRT's (16). The window counts packets, as many as
// 64 MiB fills, rounded up: the receive buffer may not exceed it.
constexpr int kPayload = 1500 - 28 - 16;
constexpr int kWindowPackets = (kBuffer + kPayload - 1) / kPayload;
// The server's blocking calls wake this often to see a stop.
constexpr int kServerWakeMs = 100;

std::string LastError() { return srt_getlasterror_str(); }

// A blocking send that ran out of its time (SRTO_SNDTIMEO).
bool TimedOut() {
  const int e = srt_getlasterror(nullptr);
  return e == SRT_EASYNCSND || e == SRT_ETIMEOUT;
}

template <typename T>
bool Set(SRTSOCKET s, SRT_SOCKOPT opt, T value, const char* name) {
  if (srt_setsockflag(s, opt, &value, sizeof value) == 0) return true;
  std::fprintf(stderr, "srt_bench: cannot set %s: %s\n", name, LastError().c_str());
  return false;
}

// The options before bind or connect; an accepted socket takes the
// listener's. The transfer type comes first: it resets the others to its
// own defaults. The window before the receive buffer, which must fit it.
bool Configure(SRTSOCKET s) {
  linger no_linger{0, 0};
  return Set(s, SRTO_TRANSTYPE, SRTT_FILE, "SRTO_TRANSTYPE") &&
         Set(s, SRTO_MESSAGEAPI, false, "SRTO_MESSAGEAPI") &&
         Set(s, SRTO_FC, kWindowPackets, "SRTO_FC") &&
         Set(s, SRTO_SNDBUF, kBuffer, "SRTO_SNDBUF") &&
         Set(s, SRTO_RCVBUF, kBuffer, "SRTO_RCVBUF") &&
         Set(s, SRTO_UDP_SNDBUF, kBuffer, "SRTO_UDP_SNDBUF") &&
         Set(s, SRTO_UDP_RCVBUF, kBuffer, "SRTO_UDP_RCVBUF") &&
         Set(s, SRTO_PEERIDLETIMEO, 30000, "SRTO_PEERIDLETIMEO") &&
         Set(s, SRTO_CONNTIMEO, 10000, "SRTO_CONNTIMEO") &&
         // A reply is done when the client has it; nothing is left to wait
         // for at close (file mode would otherwise linger up to 180 s).
         Set(s, SRTO_LINGER, no_linger, "SRTO_LINGER");
}

// The counters of one side as key=value words. Totals since the connection
// began: data packets only (control packets have counters of their own).
// sent counts re-sends too; snd_loss is what the receiver reported lost to
// this side, rcv_loss the gaps this side found in what it received.
bool StatsWords(SRTSOCKET s, std::string& out) {
  SRT_TRACEBSTATS st;
  if (srt_bstats(s, &st, 0) != 0) return false;
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "sent=%lld retrans=%d snd_loss=%d recv=%lld rcv_loss=%d acks_sent=%d"
                " naks_sent=%d snd_drop=%d rtt_ms=%.2f",
                static_cast<long long>(st.pktSentTotal), st.pktRetransTotal, st.pktSndLossTotal,
                static_cast<long long>(st.pktRecvTotal), st.pktRcvLossTotal, st.pktSentACKTotal,
                st.pktSentNAKTotal, st.pktSndDropTotal, st.msRTT);
  out = buf;
  return true;
}

// Blocks until n bytes came. The server's reads (`eid` not -1) first wait
// for data on the socket's epoll, kServerWakeMs at a time, to see a stop; a
// timed-out srt_recv would do the same but logs an error at each wake. The
// client's block: its workload has a deadline of its own.
bool ReadAll(SRTSOCKET s, uint8_t* p, size_t n, int eid = -1) {
  while (n > 0) {
    if (eid >= 0) {
      if (StopRequested()) return false;
      SRTSOCKET ready[1];
      int nready = 1;
      if (srt_epoll_wait(eid, ready, &nready, nullptr, nullptr, kServerWakeMs, nullptr, nullptr,
                         nullptr, nullptr) <= 0)
        continue;
    }
    const int chunk = n > (1u << 30) ? 1 << 30 : static_cast<int>(n);
    const int r = srt_recv(s, reinterpret_cast<char*>(p), chunk);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// In stream mode srt_send may take less than it was given (what the send
// buffer has room for); the rest follows. The server's sends (`server`) time
// out every kServerWakeMs to see a stop; with a send buffer four times the
// largest reply they seldom wait at all.
bool WriteAll(SRTSOCKET s, const uint8_t* p, size_t n, bool server) {
  while (n > 0) {
    const int chunk = n > (1u << 30) ? 1 << 30 : static_cast<int>(n);
    const int r = srt_send(s, reinterpret_cast<const char*>(p), chunk);
    if (r == SRT_ERROR) {
      if (server && TimedOut() && !StopRequested()) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool SendMessage(SRTSOCKET s, const std::string& text, bool server) {
  std::vector<uint8_t> m(4 + text.size());
  PutU32(m.data(), static_cast<uint32_t>(text.size()));
  std::memcpy(m.data() + 4, text.data(), text.size());
  return WriteAll(s, m.data(), m.size(), server);
}

// ---- server --------------------------------------------------------------------

std::mutex g_out;

void ServeConnection(SRTSOCKET s) {
  const int wake = kServerWakeMs;
  srt_setsockflag(s, SRTO_SNDTIMEO, &wake, sizeof wake);
  const int eid = srt_epoll_create();
  const int in = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  if (eid < 0 || srt_epoll_add_usock(eid, s, &in) != 0) {
    std::fprintf(stderr, "srt_bench server: epoll: %s\n", LastError().c_str());
    if (eid >= 0) srt_epoll_release(eid);
    srt_close(s);
    return;
  }
  // The length prefix goes in front of the reply in one buffer: one send
  // per reply, so that a small reply leaves as one packet.
  ReplyMaker maker(4);
  std::vector<uint8_t> req;
  uint8_t len[4];
  bool asked_stats = false;
  while (ReadAll(s, len, 4, eid)) {
    const uint32_t n = GetU32(len);
    if (n == 0) {
      // The client's last message: the counters, read before answering.
      std::string words;
      if (!StatsWords(s, words)) words = "unreadable=1";
      asked_stats = true;
      if (!SendMessage(s, words, true)) break;
      continue;
    }
    if (n > kMaxReply) break;
    req.resize(n);
    if (!ReadAll(s, req.data(), n, eid)) break;
    uint32_t size = 0;
    uint64_t seq = 0;
    if (!ParseRequest(req.data(), req.size(), size, seq)) break;
    maker.Make(size, seq);
    PutU32(maker.data(), size);
    if (!WriteAll(s, maker.data(), size + 4u, true)) break;
  }
  std::string words;
  // Only a connection still up has counters; one the client left without
  // asking (it was cut) is still up until the server stops.
  if (!asked_stats && StatsWords(s, words)) {
    std::lock_guard<std::mutex> g(g_out);
    std::printf("srt side=server own=1 %s\n", words.c_str());
    std::fflush(stdout);
  }
  srt_epoll_release(eid);
  srt_close(s);
}

int Serve(const std::string& host, uint16_t port, unsigned seconds, const std::string& pid_file) {
  InstallStopHandlers();
  sockaddr_in sa;
  if (!MakeSockaddr(host, port, sa)) {
    std::fprintf(stderr, "srt_bench server: bad address %s\n", host.c_str());
    return 2;
  }
  const SRTSOCKET ls = srt_create_socket();
  if (ls == SRT_INVALID_SOCK || !Configure(ls)) return 1;
  if (srt_bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || srt_listen(ls, 128) != 0) {
    std::fprintf(stderr, "srt_bench server: cannot listen on %s:%u: %s\n", host.c_str(), port,
                 LastError().c_str());
    srt_close(ls);
    return 1;
  }
  const int eid = srt_epoll_create();
  const int in = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  if (eid < 0 || srt_epoll_add_usock(eid, ls, &in) != 0) {
    std::fprintf(stderr, "srt_bench server: epoll: %s\n", LastError().c_str());
    srt_close(ls);
    return 1;
  }
  if (!WritePidFile(pid_file)) std::fprintf(stderr, "srt_bench server: cannot write pid file\n");
  {
    std::lock_guard<std::mutex> g(g_out);
    std::printf("ready\n");
    std::fflush(stdout);
  }
  std::vector<std::thread> conns;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    SRTSOCKET ready[1];
    int nready = 1;
    if (srt_epoll_wait(eid, ready, &nready, nullptr, nullptr, 50, nullptr, nullptr, nullptr,
                       nullptr) <= 0)
      continue;
    const SRTSOCKET s = srt_accept(ls, nullptr, nullptr);
    if (s == SRT_INVALID_SOCK) continue;
    conns.emplace_back(ServeConnection, s);
  }
  srt_epoll_release(eid);
  srt_close(ls);
  // Each connection thread sees the stop within kServerWakeMs and closes
  // its own socket.
  for (std::thread& t : conns) t.join();
  return 0;
}

// ---- client --------------------------------------------------------------------

class SrtTransport : public Transport {
 public:
  explicit SrtTransport(SRTSOCKET s) : s_(s) {}
  ExchangeResult Exchange(const uint8_t* request, uint32_t size) override {
    ExchangeResult r;
    if (!LengthPrefixedExchange(
            request, size, out_, in_,
            [this](const uint8_t* d, size_t n) { return WriteAll(s_, d, n, false); },
            [this](uint8_t* d, size_t n) { return ReadAll(s_, d, n); }))
      return Lost();
    r.data = in_.data();
    r.size = static_cast<uint32_t>(in_.size());
    return r;
  }

 private:
  static ExchangeResult Lost() { return ExchangeFailure("connection lost: " + LastError(), true); }
  SRTSOCKET s_;
  std::vector<uint8_t> out_, in_;
};

// Prints both sides' counter lines; the server's is asked for last, after
// this side has read its own.
void PrintStats(SRTSOCKET s) {
  std::string mine;
  if (!StatsWords(s, mine)) {
    std::printf("srt side=client unreadable=1\n");
    return;
  }
  std::printf("srt side=client %s\n", mine.c_str());
  uint8_t len[4] = {0, 0, 0, 0};
  std::string theirs;
  if (WriteAll(s, len, 4, false) && ReadAll(s, len, 4) && GetU32(len) <= 4096) {
    theirs.resize(GetU32(len));
    if (!ReadAll(s, reinterpret_cast<uint8_t*>(theirs.data()), theirs.size())) theirs.clear();
  }
  std::printf("srt side=server %s\n", theirs.empty() ? "unreadable=1" : theirs.c_str());
  std::fflush(stdout);
}

int Client(const std::string& host, uint16_t port, const Workload& w) {
  sockaddr_in sa;
  if (!MakeSockaddr(host, port, sa)) {
    std::fprintf(stderr, "srt_bench: bad address %s\n", host.c_str());
    return 2;
  }
  const SRTSOCKET s = srt_create_socket();
  if (s == SRT_INVALID_SOCK || !Configure(s)) return 1;
  if (srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == SRT_ERROR) {
    std::fprintf(stderr, "srt_bench client: cannot connect to %s:%u: %s\n", host.c_str(), port,
                 LastError().c_str());
    srt_close(s);
    return 1;
  }
  int rc;
  {
    SrtTransport t(s);
    rc = RunWorkload(t, w);
  }
  // After a fatal failure there is no connection left to ask.
  if (rc == 0) PrintStats(s);
  srt_close(s);
  return rc;
}

int Run(int argc, char** argv) {
  CommandLine cl;
  cl.port = 2030;
  cl.o.w.label = "srt";
  if (!ParseCommandLine(argc, argv, "srt_bench", kUsage, nullptr, cl)) return 2;
  // Before srt_startup, which starts SRT's threads.
  if (!cl.client && !StartCpuProbe(cl.o.cpu_file)) {
    std::fprintf(stderr, "srt_bench server: cannot write %s\n", cl.o.cpu_file.c_str());
    return 1;
  }
  if (srt_startup() < 0) {
    std::fprintf(stderr, "srt_bench: srt_startup failed: %s\n", LastError().c_str());
    return 1;
  }
  const int rc = cl.client ? Client(cl.host, cl.port, cl.o.w)
                           : Serve(cl.host, cl.port, cl.o.seconds, cl.o.pid_file);
  srt_cleanup();
  return rc;
}

}  // namespace
}  // namespace bwbench

int main(int argc, char** argv) { return bwbench::Run(argc, argv); }
