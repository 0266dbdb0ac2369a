// A host application for the end-to-end tests. It loads the library with
// dlopen and reaches the seven functions through dlsym by their plain names,
// exactly as a host application does, and prints one line per event on
// stdout (key=value words) for the test driver to read.
//
//   e2e_host LIB server DIR [--workers N] [--inside-once] [--answer-twice]
//                           [--bad-types] [--wide-args]
//     Serves from DIR (its Net.ini, its LogS.txt). The callback copies each
//     message into a queue and returns; worker threads answer: a
//     registration with "ok" followed by its data, a request with its bytes
//     reversed. Reads commands on stdin: "reinit" calls InitNetServerM again,
//     "quit" (or end of input) closes the server and exits. The options make
//     it misbehave on purpose: answer once from inside the callback, answer
//     every message twice, try the types 'A', 'U' and 0 first, or pass the
//     type, peer id and block number with high bits set.
//
//   e2e_host LIB client DIR TAG STEP...
//     Runs the steps in order from DIR: "reg" or "reg=TEXT" (WaitInitNetClient),
//     "req=N" (WaitSendToServer with N bytes of this client's pattern; the
//     answer must be those bytes reversed), "untouched" (WaitSendToServer
//     that must leave the record as it was), "close" (WaitCloseNetClient),
//     "pause=MS" and "vanish" (end the process at once, leaving the library
//     running).
//
// The exit code is 0 when the program ran its course (what the library did
// is in the printed lines), 2 on bad usage or when the library does not load.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockwire.h"

namespace {

using InitNetServerMFn = int32_t(BLOCKWIRE_CALL*)(TServerCallback);
using SendFromServerFn = int32_t(BLOCKWIRE_CALL*)(const uint8_t*, uint32_t, uint32_t, uint32_t,
                                                  uint32_t);
using VoidFn = int32_t(BLOCKWIRE_CALL*)(void);
using WaitInitNetClientFn = uint8_t*(BLOCKWIRE_CALL*)(const uint8_t*, uint32_t, TNetResult**);
using WaitSendToServerFn = void(BLOCKWIRE_CALL*)(const uint8_t*, uint32_t, TNetResult**);
using FreeMemFn = int32_t(BLOCKWIRE_CALL*)(void*);

struct Library {
  InitNetServerMFn InitNetServerM = nullptr;
  SendFromServerFn SendFromServer = nullptr;
  VoidFn CloseNetServerM = nullptr;
  WaitInitNetClientFn WaitInitNetClient = nullptr;
  WaitSendToServerFn WaitSendToServer = nullptr;
  VoidFn WaitCloseNetClient = nullptr;
  FreeMemFn FreeMem_DK = nullptr;
};
Library lib;

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& fn) {
  void* sym = dlsym(handle, name);
  if (!sym) {
    std::fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
    return false;
  }
  // POSIX allows this conversion for dlsym results.
  std::memcpy(&fn, &sym, sizeof fn);
  return true;
}

bool Load(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return false;
  }
  return Resolve(h, "InitNetServerM", lib.InitNetServerM) &&
         Resolve(h, "SendFromServer", lib.SendFromServer) &&
         Resolve(h, "CloseNetServerM", lib.CloseNetServerM) &&
         Resolve(h, "WaitInitNetClient", lib.WaitInitNetClient) &&
         Resolve(h, "WaitSendToServer", lib.WaitSendToServer) &&
         Resolve(h, "WaitCloseNetClient", lib.WaitCloseNetClient) &&
         Resolve(h, "FreeMem_DK", lib.FreeMem_DK);
}

// Lines of different threads never mix: each is printed whole and flushed.
std::mutex g_out;
void Say(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_out);
  std::fputs(buf, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The first bytes of a message in hex ("-" when empty), enough to tell
// messages apart in the driver.
std::string Hex(const uint8_t* p, uint32_t n, uint32_t limit = 32) {
  if (n == 0) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < n && i < limit; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- server

struct Message {
  std::vector<uint8_t> data;
  uint32_t peer, block, type;
};

struct ServerOptions {
  int workers = 4;
  bool inside_once = false;
  bool answer_twice = false;
  bool bad_types = false;
  bool wide_args = false;
};
ServerOptions g_opt;

std::mutex g_qm;
std::condition_variable g_qcv;
std::deque<Message> g_queue;
bool g_stop = false;
bool g_inside_done = false;
Message g_last{{}, 1, 0, 'Q'};

std::vector<uint8_t> AnswerFor(const Message& m) {
  if (m.type == 'R') {
    std::vector<uint8_t> a{'o', 'k'};
    a.insert(a.end(), m.data.begin(), m.data.end());
    return a;
  }
  return std::vector<uint8_t>(m.data.rbegin(), m.data.rend());
}

int32_t BLOCKWIRE_CALL OnMessage(const uint8_t* data, uint32_t size, uint32_t peer, uint32_t block,
                                 uint32_t type) {
  Message m{std::vector<uint8_t>(data, data + size), peer, block, type};
  Say("msg type=%c peer=%u block=%u size=%u data=%s", static_cast<char>(type), peer, block, size,
      Hex(data, size).c_str());
  bool inside = false;
  {
    std::lock_guard<std::mutex> g(g_qm);
    if (g_opt.inside_once && !g_inside_done) inside = g_inside_done = true;
  }
  if (inside) {
    // The delivery thread holds the receive queue while it calls us.
    const std::vector<uint8_t> a = AnswerFor(m);
    const int64_t t0 = NowMs();
    const int32_t r =
        lib.SendFromServer(a.data(), static_cast<uint32_t>(a.size()), peer, block, type);
    Say("inside type=%c peer=%u block=%u r=%d ms=%lld", static_cast<char>(type), peer, block, r,
        static_cast<long long>(NowMs() - t0));
  }
  {
    std::lock_guard<std::mutex> g(g_qm);
    g_last = Message{{}, peer, block, type};
    g_queue.push_back(std::move(m));
  }
  g_qcv.notify_one();
  return 0;
}

void Answer(const Message& m) {
  if (g_opt.bad_types) {
    for (uint32_t t : {uint32_t{'A'}, uint32_t{'U'}, uint32_t{0}}) {
      const int32_t r = lib.SendFromServer(m.data.data(), static_cast<uint32_t>(m.data.size()),
                                           m.peer, m.block, t);
      Say("badtype type=%u peer=%u block=%u r=%d", t, m.peer, m.block, r);
    }
  }
  const std::vector<uint8_t> a = AnswerFor(m);
  uint32_t peer = m.peer, block = m.block, type = m.type;
  if (g_opt.wide_args) {
    peer += 65536;
    block += 65536;
    type += 256;
  }
  const int32_t r =
      lib.SendFromServer(a.data(), static_cast<uint32_t>(a.size()), peer, block, type);
  Say("answer type=%c peer=%u block=%u size=%zu r=%d", static_cast<char>(m.type), m.peer, m.block,
      a.size(), r);
  if (g_opt.answer_twice) {
    const int32_t r2 =
        lib.SendFromServer(a.data(), static_cast<uint32_t>(a.size()), peer, block, type);
    Say("again type=%c peer=%u block=%u r=%d", static_cast<char>(m.type), m.peer, m.block, r2);
  }
}

void Worker() {
  for (;;) {
    Message m;
    {
      std::unique_lock<std::mutex> g(g_qm);
      g_qcv.wait(g, [] { return g_stop || !g_queue.empty(); });
      if (g_queue.empty()) return;
      m = std::move(g_queue.front());
      g_queue.pop_front();
    }
    Answer(m);
  }
}

int Server(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--workers" && i + 1 < argc) {
      g_opt.workers = std::atoi(argv[++i]);
    } else if (a == "--inside-once") {
      g_opt.inside_once = true;
    } else if (a == "--answer-twice") {
      g_opt.answer_twice = true;
    } else if (a == "--bad-types") {
      g_opt.bad_types = true;
    } else if (a == "--wide-args") {
      g_opt.wide_args = true;
    } else {
      std::fprintf(stderr, "unknown server option %s\n", a.c_str());
      return 2;
    }
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < g_opt.workers; ++i) workers.emplace_back(Worker);
  Say("start r=%d", lib.InitNetServerM(&OnMessage));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "reinit") Say("reinit r=%d", lib.InitNetServerM(&OnMessage));
  }
  {
    std::lock_guard<std::mutex> g(g_qm);
    g_stop = true;
  }
  g_qcv.notify_all();
  for (auto& t : workers) t.join();
  Say("close r=%d", lib.CloseNetServerM());
  Message last;
  {
    std::lock_guard<std::mutex> g(g_qm);
    last = g_last;
  }
  const uint8_t byte = 'x';
  Say("after-close-send r=%d", lib.SendFromServer(&byte, 1, last.peer, last.block, 'Q'));
  Say("close-again r=%d", lib.CloseNetServerM());
  return 0;
}

// ---------------------------------------------------------------- client

// Bytes that differ from one client (tag) to the next and do not repeat
// with a short period.
std::vector<uint8_t> Pattern(size_t n, unsigned tag) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x9e3779b9u * (tag + 1);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x + tag);
  }
  return v;
}

// A record the library must leave alone is recognisable afterwards.
uint8_t g_sentinel_byte = 0;
TNetResult Sentinel() { return TNetResult{&g_sentinel_byte, 1234, 77}; }
bool IsSentinel(const TNetResult& r) {
  return r.Data == &g_sentinel_byte && r.Size == 1234 && r.Status == 77;
}

void Register(const std::string& text, bool with_data) {
  TNetResult rec = Sentinel();
  TNetResult* prec = &rec;
  const int64_t t0 = NowMs();
  uint8_t* ret =
      lib.WaitInitNetClient(with_data ? reinterpret_cast<const uint8_t*>(text.data()) : nullptr,
                            with_data ? static_cast<uint32_t>(text.size()) : 0, &prec);
  const long long ms = NowMs() - t0;
  const std::string hex = Hex(rec.Data, rec.Data ? rec.Size : 0, 64);
  const bool same = ret == rec.Data;
  const int freed = rec.Data ? lib.FreeMem_DK(rec.Data) : 0;
  Say("reg status=%d size=%u data=%s ret=%s null=%d free=%d ms=%lld", rec.Status, rec.Size,
      rec.Data ? hex.c_str() : "-", same ? "same" : "other", rec.Data == nullptr ? 1 : 0, freed,
      ms);
}

void Request(size_t n, unsigned tag) {
  const std::vector<uint8_t> req = Pattern(n, tag);
  TNetResult rec{nullptr, 0, -99};
  TNetResult* prec = &rec;
  lib.WaitSendToServer(req.data(), static_cast<uint32_t>(req.size()), &prec);
  bool match = rec.Status >= 0 && rec.Size == n;
  for (size_t i = 0; match && i < n; ++i) match = rec.Data[i] == req[n - 1 - i];
  // free=0: no buffer was handed out.
  const int freed = rec.Data ? lib.FreeMem_DK(rec.Data) : 0;
  Say("req n=%zu status=%d id=%d size=%u match=%d free=%d", n, rec.Status,
      rec.Status >= 0 ? rec.Status >> 16 : -1, rec.Size, match ? 1 : 0, freed);
}

int Client(unsigned tag, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "reg") {
      Register({}, false);
    } else if (step.rfind("reg=", 0) == 0) {
      Register(step.substr(4), true);
    } else if (step.rfind("req=", 0) == 0) {
      Request(std::strtoull(step.c_str() + 4, nullptr, 10), tag);
    } else if (step == "untouched") {
      TNetResult rec = Sentinel();
      TNetResult* prec = &rec;
      const uint8_t byte = 1;
      lib.WaitSendToServer(&byte, 1, &prec);
      Say("untouched ok=%d", IsSentinel(rec) ? 1 : 0);
    } else if (step == "close") {
      Say("close r=%d", lib.WaitCloseNetClient());
    } else if (step.rfind("pause=", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(step.c_str() + 6)));
    } else if (step == "vanish") {
      Say("vanish");
      std::_Exit(0);
    } else {
      std::fprintf(stderr, "unknown client step %s\n", step.c_str());
      return 2;
    }
  }
  Say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LIB server|client DIR ...\n", argv[0]);
    return 2;
  }
  const std::string role = argv[2];
  if (role != "server" && role != "client") return 2;
  if (role == "client" && argc < 5) return 2;
  if (!Load(argv[1])) return 2;
  // Net.ini and the log are looked up in the current directory.
  if (::chdir(argv[3]) != 0) {
    std::perror("chdir");
    return 2;
  }
  if (role == "server") return Server(argc - 4, argv + 4);
  return Client(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)), argc - 5, argv + 5);
}
