// End to end through the C API: every test runs a server host and client
// hosts as separate processes (e2e_host), each in its own directory with its
// own Net.ini, and judges them by their exit codes, the lines they print and
// the logs they leave. The hosts load the built library with dlopen, as a
// host application does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_ports.h"

extern char** environ;

namespace blockwire::e2e {
namespace {

using blockwire::testing::PortBlock;

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Bounds for one host process. Generous, since ctest runs many test
// processes at once and the sanitizer builds are slow; none is a
// measurement.
constexpr seconds kStartLimit{30};
constexpr seconds kClientLimit{60};
constexpr seconds kStopLimit{60};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/blockwire-e2e-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Net.ini lines end with CR LF.
std::string IniBody(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

void WriteFile(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << body;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// One line a host printed: its first word and its key=value words.
struct Event {
  std::string name;
  std::map<std::string, std::string> f;
  std::string raw;
  std::string operator[](const std::string& k) const {
    auto it = f.find(k);
    return it == f.end() ? std::string("<none>") : it->second;
  }
};

Event ParseEvent(const std::string& line) {
  Event e;
  e.raw = line;
  std::istringstream in(line);
  std::string w;
  in >> e.name;
  while (in >> w) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) e.f[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return e;
}

std::string HexOf(const std::string& s) {
  if (s.empty()) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// A host process with its stdin at hand and its stdout and stderr collected
// by a reader thread. Killed when it outlives its bound or its owner.
class HostProcess {
 public:
  HostProcess(std::string label, const std::vector<std::string>& args) : label_(std::move(label)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> all{BLOCKWIRE_E2E_HOST, BLOCKWIRE_E2E_LIB};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    pid_ = pid;
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseStdin();
    if (reader_.joinable()) reader_.join();
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool started() const { return pid_ > 0 || exit_code_.has_value(); }
  const std::string& label() const { return label_; }

  void Send(const std::string& line) {
    const std::string l = line + "\n";
    if (stdin_ >= 0) (void)!::write(stdin_, l.data(), l.size());
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The first printed line named `name` that satisfies `pred`, waiting for
  // it up to `limit`.
  std::optional<Event> WaitFor(const std::string& name, milliseconds limit,
                               const std::function<bool(const Event&)>& pred = nullptr) {
    std::unique_lock<std::mutex> g(m_);
    std::optional<Event> found;
    cv_.wait_for(g, limit, [&] {
      for (const auto& l : lines_) {
        Event e = ParseEvent(l);
        if (e.name == name && (!pred || pred(e))) {
          found = e;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // Waits for the exit; a process still running after `limit` is killed
  // and reported as -1. Otherwise the exit code (128 + signal if killed by
  // one).
  int Wait(milliseconds limit) {
    if (exit_code_) return *exit_code_;
    if (pid_ <= 0) return -2;
    const auto end = Clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (Clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        timed_out_ = true;
        exit_code_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *exit_code_;
  }

  std::vector<Event> Events(const std::string& name) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Event> v;
    for (const auto& l : lines_) {
      Event e = ParseEvent(l);
      if (e.name == name) v.push_back(std::move(e));
    }
    return v;
  }
  std::string Output() {
    std::lock_guard<std::mutex> g(m_);
    std::string s;
    for (const auto& l : lines_) s += "  " + l + "\n";
    if (!partial_.empty()) s += "  " + partial_ + "\n";
    if (timed_out_) s += "  <killed after its time bound>\n";
    return s;
  }

 private:
  void Read(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(m_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          lines_.push_back(std::move(partial_));
          partial_.clear();
        } else {
          partial_ += buf[i];
        }
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> g(m_);
    eof_ = true;
    cv_.notify_all();
  }

  std::string label_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> exit_code_;
  bool timed_out_ = false;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool eof_ = false;
};

// A server host and its clients on one block of loopback ports: the server
// binds ports 0 to 2 of the block, client i ports 8 + 2i and 9 + 2i.
class E2E : public ::testing::Test {
 protected:
  static constexpr uint16_t kServerSockets = 3;
  static constexpr uint16_t kClientSockets = 2;

  void TearDown() override {
    if (HasFailure())
      for (auto& p : procs_)
        std::fprintf(stderr, "--- output of %s:\n%s", p->label().c_str(), p->Output().c_str());
  }

  uint16_t ServerPort() const { return ports_.port(0); }
  uint16_t ClientPort(int i) const { return ports_.port(static_cast<uint16_t>(8 + 2 * i)); }

  std::vector<std::string> ServerIniLines() const {
    return {"LocalHost=127.0.0.1", "LocalPort=" + std::to_string(ServerPort()),
            "CountSockets=" + std::to_string(kServerSockets)};
  }
  std::vector<std::string> ClientIniLines(int i) const {
    return {"LocalHost=127.0.0.1", "LocalPort=" + std::to_string(ClientPort(i)),
            "CountSockets=" + std::to_string(kClientSockets), "ServerHost=127.0.0.1",
            "ServerPort=" + std::to_string(ServerPort())};
  }

  // A new directory holding `ini` as its Net.ini.
  const std::string& Dir(const std::string& ini) {
    dirs_.push_back(std::make_unique<TempDir>());
    WriteFile(dirs_.back()->path() + "/Net.ini", ini);
    return dirs_.back()->path();
  }

  HostProcess& Spawn(const std::string& label, const std::vector<std::string>& args) {
    procs_.push_back(std::make_unique<HostProcess>(label, args));
    EXPECT_TRUE(procs_.back()->started()) << label << " could not be started";
    return *procs_.back();
  }

  // Starts a server host in `dir` and waits for InitNetServerM's result.
  HostProcess& StartServerIn(const std::string& dir, const std::vector<std::string>& opts = {},
                             int32_t want = 1) {
    std::vector<std::string> args{"server", dir};
    args.insert(args.end(), opts.begin(), opts.end());
    HostProcess& s = Spawn("server", args);
    auto start = s.WaitFor("start", kStartLimit);
    EXPECT_TRUE(start.has_value()) << "the server host never reported its start";
    if (start) {
      EXPECT_EQ((*start)["r"], std::to_string(want));
    }
    return s;
  }
  HostProcess& StartServer(const std::vector<std::string>& opts = {}) {
    return StartServerIn(Dir(IniBody(ServerIniLines())), opts);
  }

  // Closes the server host and checks that it closed cleanly and that the
  // closed server refuses to answer and to close again.
  void StopServer(HostProcess& s, int32_t want_close = 1) {
    s.Send("quit");
    s.CloseStdin();
    EXPECT_EQ(s.Wait(kStopLimit), 0);
    auto close = s.WaitFor("close", milliseconds(0));
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ((*close)["r"], std::to_string(want_close));
    auto send = s.WaitFor("after-close-send", milliseconds(0));
    ASSERT_TRUE(send.has_value());
    EXPECT_EQ((*send)["r"], "-1");
    auto again = s.WaitFor("close-again", milliseconds(0));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["r"], "-1");
  }

  HostProcess& StartClient(const std::string& dir, int tag, const std::vector<std::string>& steps) {
    std::vector<std::string> args{"client", dir, std::to_string(tag)};
    args.insert(args.end(), steps.begin(), steps.end());
    return Spawn("client " + std::to_string(tag), args);
  }

  // Runs a client to its end; it must exit normally having done every step.
  HostProcess& RunClient(const std::string& dir, int tag, const std::vector<std::string>& steps,
                         seconds limit = kClientLimit) {
    HostProcess& c = StartClient(dir, tag, steps);
    EXPECT_EQ(c.Wait(limit), 0) << c.label();
    return c;
  }

  PortBlock ports_{32};
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::vector<std::unique_ptr<HostProcess>> procs_;
};

// What a host's registration must hand back: '1', then the server host's
// answer ("ok" followed by the registration data).
std::string AcceptedRegistration(const std::string& data) { return HexOf("1ok" + data); }

// A registration answered as accepted, with the record and the result
// agreeing and the data released.
void ExpectRegistered(HostProcess& c, const std::string& data) {
  auto reg = c.WaitFor("reg", milliseconds(0));
  ASSERT_TRUE(reg.has_value()) << c.label();
  EXPECT_GE(std::stol((*reg)["status"]), 0) << reg->raw;
  EXPECT_EQ((*reg)["data"], AcceptedRegistration(data)) << reg->raw;
  EXPECT_EQ((*reg)["size"], std::to_string(3 + data.size())) << reg->raw;
  EXPECT_EQ((*reg)["ret"], "same") << reg->raw;
  EXPECT_EQ((*reg)["free"], "1") << reg->raw;
}

// Every request of the client came back as its bytes reversed; returns the
// client's id as the requests' status showed it (-1 if none).
int ExpectAllAnswered(HostProcess& c, size_t want_requests) {
  auto reqs = c.Events("req");
  EXPECT_EQ(reqs.size(), want_requests) << c.label();
  std::set<std::string> ids;
  for (const auto& r : reqs) {
    EXPECT_EQ(r["match"], "1") << c.label() << ": " << r.raw;
    // A reply of 0 bytes comes without a buffer; every buffer is released.
    EXPECT_EQ(r["free"], r["size"] == "0" ? "0" : "1") << r.raw;
    ids.insert(r["id"]);
  }
  EXPECT_LE(ids.size(), 1u) << c.label() << " saw its id change between requests";
  return ids.size() == 1 ? std::stoi(*ids.begin()) : -1;
}

void ExpectClosed(HostProcess& c, int32_t want = 1) {
  auto close = c.WaitFor("close", milliseconds(0));
  ASSERT_TRUE(close.has_value()) << c.label();
  EXPECT_EQ((*close)["r"], std::to_string(want)) << c.label();
}

TEST_F(E2E, RegistrationHandsBackTheAnswerAndTheClientsId) {
  HostProcess& server = StartServer();
  // The first client of a fresh server: its provisional record takes id 1,
  // so the registration reaches the host under 1 and the client gets 2.
  HostProcess& first =
      RunClient(Dir(IniBody(ClientIniLines(0))), 1, {"reg=hello", "req=3", "close"});
  ExpectRegistered(first, "hello");
  EXPECT_EQ(ExpectAllAnswered(first, 1), 2);
  ExpectClosed(first);

  // Registration data is optional: the host then sees 0 bytes.
  HostProcess& second = RunClient(Dir(IniBody(ClientIniLines(1))), 2, {"reg", "req=1", "close"});
  ExpectRegistered(second, "");
  const int second_id = ExpectAllAnswered(second, 1);
  EXPECT_GT(second_id, 2);
  ExpectClosed(second);

  StopServer(server);
  auto msgs = server.Events("msg");
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0]["type"], "R");
  EXPECT_EQ(msgs[0]["peer"], "1");
  EXPECT_EQ(msgs[0]["data"], HexOf("hello"));
  EXPECT_EQ(msgs[1]["type"], "Q");
  EXPECT_EQ(msgs[1]["peer"], "2");
  EXPECT_EQ(msgs[1]["size"], "3");
  EXPECT_EQ(msgs[2]["type"], "R");
  EXPECT_EQ(msgs[2]["size"], "0");
  EXPECT_NE(msgs[2]["peer"], "1");
  EXPECT_NE(msgs[2]["peer"], "2");
  EXPECT_EQ(msgs[3]["type"], "Q");
  EXPECT_EQ(msgs[3]["peer"], std::to_string(second_id));
  for (const auto& a : server.Events("answer")) EXPECT_EQ(a["r"], "1") << a.raw;
}

// Around the packet boundaries (a request message carries one type byte
// more than the host passed; a reply has a longer header), then many
// packets, then many bursts.
TEST_F(E2E, RequestsOfEverySizeComeBackByteForByte) {
  const std::vector<size_t> sizes{0, 1, 1005, 1006, 1007, 1008, 64 * 1024, 16 * 1024 * 1024};
  HostProcess& server = StartServer();
  std::vector<std::string> steps{"reg=sizes"};
  for (size_t n : sizes) steps.push_back("req=" + std::to_string(n));
  steps.push_back("close");
  HostProcess& c = RunClient(Dir(IniBody(ClientIniLines(0))), 3, steps, seconds(180));
  ExpectRegistered(c, "sizes");
  EXPECT_EQ(ExpectAllAnswered(c, sizes.size()), 2);
  auto reqs = c.Events("req");
  for (size_t i = 0; i < reqs.size() && i < sizes.size(); ++i) {
    EXPECT_EQ(reqs[i]["n"], std::to_string(sizes[i]));
    EXPECT_EQ(reqs[i]["size"], std::to_string(sizes[i]));
  }
  ExpectClosed(c);
  StopServer(server);
  auto msgs = server.Events("msg");
  ASSERT_EQ(msgs.size(), sizes.size() + 1);
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(msgs[i + 1]["size"], std::to_string(sizes[i]));
}

// A server host that breaks the rules, one way per case; the client must
// still get every answer.
TEST_F(E2E, ServerHostBreakingTheRules) {
  struct Case {
    const char* option;
    std::function<void(HostProcess&)> check;
  };
  const Case cases[] = {
      {"--inside-once",
       [](HostProcess& s) {
         // From inside the callback the receive queue is held: the call
         // gives up after the lock wait, and the entry stays to be answered.
         auto inside = s.Events("inside");
         ASSERT_EQ(inside.size(), 1u);
         EXPECT_EQ(inside[0]["type"], "R");
         EXPECT_EQ(inside[0]["r"], "-1");
         std::fprintf(stderr, "SendFromServer inside the callback returned after %s ms\n",
                      inside[0]["ms"].c_str());
       }},
      {"--answer-twice",
       [](HostProcess& s) {
         auto again = s.Events("again");
         ASSERT_EQ(again.size(), 3u);  // the registration and both requests
         for (const auto& a : again) EXPECT_EQ(a["r"], "-1") << a.raw;
       }},
      {"--bad-types",
       [](HostProcess& s) {
         auto bad = s.Events("badtype");
         ASSERT_EQ(bad.size(), 9u);
         for (const auto& b : bad) EXPECT_EQ(b["r"], "-1") << b.raw;
       }},
      // Type 256 + 'Q' (337) and 256 + 'R', peer id and block number + 65536:
      // only the low bits count, so every answer reaches its client.
      {"--wide-args", [](HostProcess&) {}},
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.option);
    HostProcess& server = StartServer({k.option});
    HostProcess& c = RunClient(Dir(IniBody(ClientIniLines(i))), 10 + i,
                               {"reg=rules", "req=5", "req=2500", "close"});
    ExpectRegistered(c, "rules");
    ExpectAllAnswered(c, 2);
    ExpectClosed(c);
    StopServer(server);
    auto answers = server.Events("answer");
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& a : answers) EXPECT_EQ(a["r"], "1") << a.raw;
    k.check(server);
    ++i;
  }
}

TEST_F(E2E, ClientsAtOnceEachGetTheirOwnAnswers) {
  for (int n : {2, 8}) {
    SCOPED_TRACE(n);
    HostProcess& server = StartServer({"--workers", "4"});
    std::vector<HostProcess*> clients;
    for (int i = 0; i < n; ++i) {
      std::string reg("reg=c");
      reg += std::to_string(i);
      clients.push_back(
          &StartClient(Dir(IniBody(ClientIniLines(i))), 20 + i,
                       {reg, "req=0", "req=1", "req=2000", "req=30000", "req=7", "close"}));
    }
    std::set<int> ids;
    for (int i = 0; i < n; ++i) {
      HostProcess& c = *clients[i];
      EXPECT_EQ(c.Wait(kClientLimit), 0) << c.label();
      std::string data("c");
      data += std::to_string(i);
      ExpectRegistered(c, data);
      ids.insert(ExpectAllAnswered(c, 5));
      ExpectClosed(c);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(n)) << "two clients shared an id";
    EXPECT_EQ(ids.count(-1), 0u);
    StopServer(server);
    EXPECT_EQ(server.Events("msg").size(), static_cast<size_t>(6 * n));
  }
}

// The server keeps a client that went away without unregistering; the same
// host and ports registering again get the same id back, other ports a new
// one.
TEST_F(E2E, ReRegistrationWithTheSamePortsGetsTheSameId) {
  HostProcess& server = StartServer();
  const std::string& same = Dir(IniBody(ClientIniLines(0)));
  // The receipt for the last reply is sent by the library's send thread
  // after the call has returned; the pause lets it leave before the process
  // ends, so that the server does not keep re-sending that reply to ports
  // that the next client will bind (its key would answer the next client's
  // first request).
  HostProcess& gone = RunClient(same, 30, {"reg=a", "req=8", "pause=1000", "vanish"});
  ExpectRegistered(gone, "a");
  const int id = ExpectAllAnswered(gone, 1);
  EXPECT_EQ(id, 2);

  HostProcess& back = RunClient(same, 31, {"reg=b", "req=8", "close"});
  ExpectRegistered(back, "b");
  EXPECT_EQ(ExpectAllAnswered(back, 1), id);
  ExpectClosed(back);

  HostProcess& other = RunClient(Dir(IniBody(ClientIniLines(1))), 32, {"reg=c", "req=8", "close"});
  ExpectRegistered(other, "c");
  const int other_id = ExpectAllAnswered(other, 1);
  EXPECT_NE(other_id, id);
  EXPECT_GT(other_id, 0);
  ExpectClosed(other);
  StopServer(server);
}

// A client that plays the wire by hand, so that it can hold its id after
// unregistering: it never acknowledges the server's unregistration reply,
// which keeps its record in the server's table, marked as unregistering.
class RawClient {
 public:
  struct Datagram {
    uint8_t kind;
    uint16_t block, peer, ref;
    std::vector<uint8_t> payload;
  };

  explicit RawClient(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr(port);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // A one-packet block: header (17 bytes for 'Q', else 19 with the referred
  // block), then the payload.
  void Send(uint16_t to, uint8_t kind, uint16_t block, uint16_t peer, uint16_t ref,
            const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> d(kind == 'Q' ? 17 : 19, 0);
    Put16(d, 4, block);
    Put16(d, 6, peer);
    Put32(d, 12, static_cast<uint32_t>(payload.size()));
    d[16] = kind;
    if (kind != 'Q') Put16(d, 17, ref);
    d.insert(d.end(), payload.begin(), payload.end());
    sockaddr_in a = Addr(to);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // The registration message: 'R', the endpoint description (host text,
  // one range of one port: this socket) and the application's data.
  std::vector<uint8_t> Registration(const std::string& data) const {
    const std::string host = "127.0.0.1";
    const uint32_t h = static_cast<uint32_t>(host.size());
    std::vector<uint8_t> m(5 + 4 + h + 3);
    m[0] = 'R';
    Put32(m, 1, 4 + h + 3);
    Put32(m, 5, h);
    std::memcpy(m.data() + 9, host.data(), h);
    Put16(m, 9 + h, port_);
    m[9 + h + 2] = 1;
    for (char c : data) m.push_back(static_cast<uint8_t>(c));
    return m;
  }

  // The first datagram (already received or arriving within `limit`) of
  // this kind that refers to block `ref`.
  std::optional<Datagram> Expect(uint8_t kind, uint16_t ref, milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (const auto& g : got_)
        if (g.kind == kind && g.ref == ref) return g;
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buf[2048];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 19 || buf[16] == 'Q') continue;  // the server sends no requests
      Datagram g{buf[16], Get16(buf + 4), Get16(buf + 6), Get16(buf + 17),
                 std::vector<uint8_t>(buf + 19, buf + n)};
      got_.push_back(std::move(g));
    }
  }

 private:
  static sockaddr_in Addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
  }
  static void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
  }
  static uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

  uint16_t port_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<Datagram> got_;
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(E2E, RequestAfterUnregistrationIsAcknowledgedButNotDelivered) {
  constexpr milliseconds kWire{20000};
  HostProcess& server = StartServer();
  RawClient raw(ports_.port(28));
  ASSERT_TRUE(raw.bound());
  const uint16_t to = ServerPort();

  // Registration with peer id 0; the answer comes on the provisional
  // record and is acknowledged like any reply.
  raw.Send(to, 'Q', 0, 0, 0, raw.Registration("raw"));
  auto reply = raw.Expect('A', 0, kWire);
  ASSERT_TRUE(reply.has_value());
  ASSERT_GE(reply->payload.size(), 3u);
  ASSERT_EQ(reply->payload[0], 'O');
  const uint16_t id = static_cast<uint16_t>(reply->payload[1] | (reply->payload[2] << 8));
  EXPECT_EQ(id, 2);
  raw.Send(to, 'N', 2, 0, reply->block, {'O'});

  // A request while registered is delivered and answered.
  raw.Send(to, 'Q', 4, id, 0, Bytes("Qabc"));
  auto answer = raw.Expect('A', 4, kWire);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->payload, Bytes("cba"));
  raw.Send(to, 'N', 6, id, answer->block, {'O'});

  // The unregistration is answered ("V"), and deliberately not acknowledged.
  raw.Send(to, 'Q', 8, id, 0, Bytes("U"));
  auto v = raw.Expect('A', 8, kWire);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->payload, Bytes("V"));

  // The same id asks again: the server acknowledges the request...
  raw.Send(to, 'Q', 10, id, 0, Bytes("Qlate"));
  auto receipt = raw.Expect('N', 10, kWire);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->payload, Bytes("O"));

  // ...and does not deliver it. The receive thread routes datagrams one at
  // a time and the delivery thread hands entries over in arrival order, so
  // once a registration sent after it has reached the host, the late
  // request would have reached it first.
  RawClient marker(ports_.port(29));
  ASSERT_TRUE(marker.bound());
  marker.Send(to, 'Q', 0, 0, 0, marker.Registration("sync"));
  ASSERT_TRUE(server.WaitFor(
      "msg", kWire, [](const Event& e) { return e["type"] == "R" && e["data"] == HexOf("sync"); }));
  StopServer(server);
  std::vector<std::string> seen;
  for (const auto& m : server.Events("msg")) seen.push_back(m["type"] + m["data"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"R" + HexOf("raw"), "Q" + HexOf("abc"),
                                            "R" + HexOf("sync")}));
}

// Calls a host makes at the wrong moment.
TEST_F(E2E, CallsOutOfTurn) {
  HostProcess& server = StartServer();
  HostProcess& c =
      RunClient(Dir(IniBody(ClientIniLines(0))), 40,
                {"untouched", "close", "reg=turn", "req=5", "close", "untouched", "close"});
  auto untouched = c.Events("untouched");
  ASSERT_EQ(untouched.size(), 2u);
  EXPECT_EQ(untouched[0]["ok"], "1") << "before the registration";
  EXPECT_EQ(untouched[1]["ok"], "1") << "after the unregistration";
  auto closes = c.Events("close");
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[0]["r"], "-1") << "before any client was set up";
  EXPECT_EQ(closes[1]["r"], "1");
  EXPECT_EQ(closes[2]["r"], "-1") << "a second close";
  ExpectRegistered(c, "turn");
  ExpectAllAnswered(c, 1);
  // The host's closes: CloseNetServerM, then SendFromServer and a second
  // CloseNetServerM on the closed server.
  StopServer(server);
  EXPECT_EQ(server.Events("msg").size(), 2u);
}

// A bind that succeeds proves the server's sockets are closed: the library
// binds without address reuse.
bool CanBind(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST_F(E2E, SecondInitNetServerMFailsAndStopsTheRunningServer) {
  HostProcess& server = StartServer();
  for (uint16_t i = 0; i < kServerSockets; ++i) EXPECT_FALSE(CanBind(ports_.port(i))) << i;
  server.Send("reinit");
  auto reinit = server.WaitFor("reinit", kStopLimit);
  ASSERT_TRUE(reinit.has_value());
  EXPECT_EQ((*reinit)["r"], "-1");
  for (uint16_t i = 0; i < kServerSockets; ++i) EXPECT_TRUE(CanBind(ports_.port(i))) << i;
  // Nothing is left running for CloseNetServerM to close.
  StopServer(server, -1);
}

// A log line as the library writes it: CP1251 bytes and CR LF.
std::string Cp1251Line(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const unsigned cp = ((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f);
    if (cp >= 0x410 && cp <= 0x44f) out += static_cast<char>(0xc0 + (cp - 0x410));
    if (cp == 0x401) out += static_cast<char>(0xa8);
    if (cp == 0x451) out += static_cast<char>(0xb8);
  }
  return out + "\r\n";
}

TEST_F(E2E, EventLogLinesAreCp1251) {
  std::vector<std::string> sini = ServerIniLines(), cini = ClientIniLines(0);
  for (auto* ini : {&sini, &cini}) {
    ini->push_back("lEvent=1");
    ini->push_back("lPack=0");
    ini->push_back("lList=0");
  }
  const std::string& sdir = Dir(IniBody(sini));
  const std::string& cdir = Dir(IniBody(cini));
  HostProcess& server = StartServerIn(sdir);
  HostProcess& c = RunClient(cdir, 50, {"reg=x", "req=5", "close"});
  ExpectRegistered(c, "x");
  ExpectAllAnswered(c, 1);
  ExpectClosed(c);
  StopServer(server);

  const auto slog = ReadFile(sdir + "/LogS.txt");
  const auto clog = ReadFile(cdir + "/LogC.txt");
  ASSERT_TRUE(slog.has_value());
  ASSERT_TRUE(clog.has_value());
  // One line spelled out byte by byte, so that the conversion itself is
  // checked and not only compared with itself.
  const std::string closing("\xc7\xe0\xea\xf0\xfb\xf2\xe8\xe5\x20\xf1\xe5\xf0\xe2\xe5\xf0\xe0\r\n");
  EXPECT_EQ(Cp1251Line("Закрытие сервера"), closing);
  EXPECT_NE(slog->find(closing), std::string::npos);
  EXPECT_NE(slog->find(Cp1251Line("Успешно запущен сервер")), std::string::npos);
  EXPECT_LT(slog->find(Cp1251Line("Успешно запущен сервер")), slog->find(closing));
  // The registration entry as received: block 0 of provisional peer 1, 22
  // bytes ('R', the 16-byte description, 1 byte of data).
  EXPECT_NE(slog->find(Cp1251Line("Отпр. ответ сервера на рег. запрос 0 1 22  ")),
            std::string::npos);

  for (const char* line : {"Отправляется регистрационный запрос к серверу",
                           "Отпр. запрос 22 б ",               // the registration message
                           "Передается клиенту при рег.4  б",  // "1okx"
                           "Принято для отправки от клиента 5  б", "Отпр. запрос 6 б ",
                           "Получен ответ 131072 5 б ",  // key of id 2, block 0
                           "Передается клиенту ответ сервера5  б",
                           "Отправляется запрос к серверу на снятие регистрации",
                           "Регистрация на сервере успешно снята"}) {
    EXPECT_NE(clog->find(Cp1251Line(line)), std::string::npos) << line;
  }
  // Written before Net.ini is read, so under the switch as it was at load.
  EXPECT_EQ(clog->find(Cp1251Line("Принято для регистрации от клиента 1  б")), std::string::npos);
}

TEST_F(E2E, QuietRunWritesNothingToTheLogs) {
  const std::string& sdir = Dir(IniBody(ServerIniLines()));
  const std::string& cdir = Dir(IniBody(ClientIniLines(0)));
  HostProcess& server = StartServerIn(sdir);
  HostProcess& c = RunClient(cdir, 51, {"reg=q", "req=3000", "close"});
  ExpectRegistered(c, "q");
  ExpectAllAnswered(c, 1);
  ExpectClosed(c);
  StopServer(server);
  EXPECT_EQ(ReadFile(sdir + "/LogS.txt"), std::string());
  EXPECT_EQ(ReadFile(cdir + "/LogC.txt"), std::string());
}

TEST_F(E2E, BadNetIniFailsTheStart) {
  struct Case {
    const char* name;
    std::function<std::string(std::vector<std::string>)> ini;
  };
  const Case cases[] = {
      {"without LocalPort",
       [](std::vector<std::string> l) {
         l.erase(l.begin() + 1);
         return IniBody(l);
       }},
      {"LF line ends",
       [](std::vector<std::string> l) {
         std::string s;
         for (const auto& x : l) s += x + "\n";
         return s;
       }},
      {"CountSockets=0",
       [](std::vector<std::string> l) {
         l[2] = "CountSockets=0";
         return IniBody(l);
       }},
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HostProcess& server = StartServerIn(Dir(k.ini(ServerIniLines())), {}, -1);
    StopServer(server, -1);
    const std::string& cdir = Dir(k.ini(ClientIniLines(i)));
    HostProcess& c = RunClient(cdir, 60 + i, {"reg=bad", "untouched"});
    auto reg = c.WaitFor("reg", milliseconds(0));
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ((*reg)["null"], "1") << reg->raw;
    EXPECT_EQ((*reg)["size"], "0") << reg->raw;
    EXPECT_EQ((*reg)["status"], "-1") << reg->raw;
    EXPECT_EQ((*reg)["ret"], "same") << reg->raw;
    auto untouched = c.WaitFor("untouched", milliseconds(0));
    ASSERT_TRUE(untouched.has_value());
    EXPECT_EQ((*untouched)["ok"], "1");
    const auto clog = ReadFile(cdir + "/LogC.txt");
    ASSERT_TRUE(clog.has_value());
    EXPECT_NE(clog->find("PrepareClient\r\n"), std::string::npos);
    ++i;
  }
}

// With the real two-minute block time-out, so only in the release build: a
// registration that nobody answers is given up as unacknowledged (-10).
// Two clients at once: one toward a port where nothing ever listened, one
// toward a server that a second InitNetServerM stopped.
TEST_F(E2E, SlowRegistrationWithoutServerIsGivenUp) {
  if (!BLOCKWIRE_E2E_SLOW) GTEST_SKIP() << "runs the real 120 s time-out; release build only";
  HostProcess& server = StartServer();
  server.Send("reinit");
  auto reinit = server.WaitFor("reinit", kStopLimit);
  ASSERT_TRUE(reinit.has_value());
  EXPECT_EQ((*reinit)["r"], "-1");

  std::vector<std::string> nobody = ClientIniLines(0);
  nobody[4] = "ServerPort=" + std::to_string(ports_.port(4));
  HostProcess& a = StartClient(Dir(IniBody(nobody)), 70, {"reg=anyone", "untouched"});
  HostProcess& b = StartClient(Dir(IniBody(ClientIniLines(1))), 71, {"reg=anyone", "untouched"});
  for (HostProcess* c : {&a, &b}) {
    EXPECT_EQ(c->Wait(seconds(180)), 0) << c->label();
    auto reg = c->WaitFor("reg", milliseconds(0));
    ASSERT_TRUE(reg.has_value()) << c->label();
    EXPECT_EQ((*reg)["status"], "-10") << reg->raw;
    EXPECT_EQ((*reg)["null"], "1") << reg->raw;
    EXPECT_EQ((*reg)["size"], "0") << reg->raw;
    std::fprintf(stderr, "%s: registration given up after %s ms\n", c->label().c_str(),
                 (*reg)["ms"].c_str());
    auto untouched = c->WaitFor("untouched", milliseconds(0));
    ASSERT_TRUE(untouched.has_value());
    EXPECT_EQ((*untouched)["ok"], "1");
  }
  StopServer(server, -1);
  EXPECT_TRUE(server.Events("msg").empty());
}

}  // namespace
}  // namespace blockwire::e2e
