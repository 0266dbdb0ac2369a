// zmq_bench: the same requests and replies over ZeroMQ REQ/REP (Debian
// libzmq3-dev) on TCP, as an application would use it: one REP socket that
// answers every client in turn, one REQ socket per client, each message one
// ZeroMQ message. The server's thread receives and sends on its REP socket;
// ZeroMQ's own I/O thread (one, the default) moves the bytes of every TCP
// connection.
//
//   zmq_bench server [--listen HOST:PORT] [--seconds N] [--pid-file FILE] [--cpu-file FILE]
//   zmq_bench client [--server HOST:PORT] WORKLOAD...
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net_common.h"

namespace bwbench {
namespace {

const char kUsage[] =
    "usage: zmq_bench server|client [options]\n"
    "  --listen HOST:PORT   server address (default 127.0.0.1:2940)\n"
    "  --server HOST:PORT   client: the server (default 127.0.0.1:2940)\n";

// The receive of a client gives up after this long (a REQ socket cannot
// send again before its answer, so the workload ends then).
constexpr int kGiveUpMs = 10000;

std::string Endpoint(const std::string& host, uint16_t port) {
  return "tcp://" + host + ":" + std::to_string(port);
}

void SetInt(void* s, int option, int value) { zmq_setsockopt(s, option, &value, sizeof value); }

int Serve(void* ctx, const std::string& host, uint16_t port, unsigned seconds,
          const std::string& pid_file) {
  InstallStopHandlers();
  void* s = zmq_socket(ctx, ZMQ_REP);
  SetInt(s, ZMQ_LINGER, 0);
  // Wakes now and then to see a stop.
  SetInt(s, ZMQ_RCVTIMEO, 100);
  if (zmq_bind(s, Endpoint(host, port).c_str()) != 0) {
    std::fprintf(stderr, "zmq_bench server: cannot bind %s: %s\n", Endpoint(host, port).c_str(),
                 zmq_strerror(errno));
    zmq_close(s);
    return 1;
  }
  if (!WritePidFile(pid_file)) std::fprintf(stderr, "zmq_bench server: cannot write pid file\n");
  std::printf("ready\n");
  std::fflush(stdout);
  ReplyMaker maker;
  static const char kRefused[] = "E";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, s, 0) < 0) {
      zmq_msg_close(&m);
      continue;
    }
    uint32_t size = 0;
    uint64_t seq = 0;
    const bool ok =
        ParseRequest(static_cast<const uint8_t*>(zmq_msg_data(&m)), zmq_msg_size(&m), size, seq);
    zmq_msg_close(&m);
    // REP must answer before it may receive again: a refusal is an answer.
    const int r = ok ? zmq_send(s, maker.Make(size, seq), size, 0) : zmq_send(s, kRefused, 1, 0);
    if (r < 0) std::fprintf(stderr, "zmq_bench server: send failed: %s\n", zmq_strerror(errno));
  }
  zmq_close(s);
  return 0;
}

// Fatal: a REQ socket whose answer did not come cannot send again.
ExchangeResult ZmqFailure(const char* what) {
  return ExchangeFailure(std::string(what) + ": " + zmq_strerror(errno), true);
}

class ZmqTransport : public Transport {
 public:
  explicit ZmqTransport(void* s) : s_(s) { zmq_msg_init(&in_); }
  ~ZmqTransport() override { zmq_msg_close(&in_); }
  ExchangeResult Exchange(const uint8_t* request, uint32_t size) override {
    ExchangeResult r;
    if (zmq_send(s_, request, size, 0) < 0) return ZmqFailure("send");
    zmq_msg_close(&in_);
    zmq_msg_init(&in_);
    if (zmq_msg_recv(&in_, s_, 0) < 0) return ZmqFailure("receive");
    r.data = static_cast<const uint8_t*>(zmq_msg_data(&in_));
    r.size = zmq_msg_size(&in_);
    return r;
  }

 private:
  void* s_;
  zmq_msg_t in_;
};

int Client(void* ctx, const std::string& host, uint16_t port, const Workload& w) {
  void* s = zmq_socket(ctx, ZMQ_REQ);
  SetInt(s, ZMQ_LINGER, 0);
  SetInt(s, ZMQ_RCVTIMEO, kGiveUpMs);
  if (zmq_connect(s, Endpoint(host, port).c_str()) != 0) {
    std::fprintf(stderr, "zmq_bench client: cannot connect to %s: %s\n",
                 Endpoint(host, port).c_str(), zmq_strerror(errno));
    zmq_close(s);
    return 1;
  }
  int rc;
  {
    ZmqTransport t(s);
    rc = RunWorkload(t, w);
  }
  zmq_close(s);
  return rc;
}

int Run(int argc, char** argv) {
  CommandLine cl;
  cl.port = 2940;
  cl.o.w.label = "zmq";
  if (!ParseCommandLine(argc, argv, "zmq_bench", kUsage, nullptr, cl)) return 2;
  // Before the context, whose threads must inherit the probe's signal mask.
  if (!cl.client && !StartCpuProbe(cl.o.cpu_file)) {
    std::fprintf(stderr, "zmq_bench server: cannot write %s\n", cl.o.cpu_file.c_str());
    return 1;
  }
  void* ctx = zmq_ctx_new();
  const int rc = cl.client ? Client(ctx, cl.host, cl.port, cl.o.w)
                           : Serve(ctx, cl.host, cl.port, cl.o.seconds, cl.o.pid_file);
  zmq_ctx_term(ctx);
  return rc;
}

}  // namespace
}  // namespace bwbench

int main(int argc, char** argv) { return bwbench::Run(argc, argv); }
