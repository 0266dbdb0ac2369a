/*
 * Runs hosts as child processes and judges them by their text output and exit codes. Each
 * HostProcess owns a reader thread that cuts the child's stdout and stderr into lines under a
 * mutex, and WaitFor, Events and Output parse or copy those stored lines without consuming them.
 * The E2E fixture writes a Net.ini per directory, spawns hosts there and keeps both alive until
 * the test ends. The Expect helpers look with a zero limit, so they belong after Wait, which
 * returns once the output has been drained or its bound has passed.
 */
#include "e2e_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "bytes.h"

extern char** environ;

namespace blockwire::e2e {

using testing::FromHex;
using testing::Hex;

std::string IniBody(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// An absent or unreadable file gives nullopt, while an empty file gives an empty string, so
// callers can tell the two apart.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A missing key yields a visible marker, so a failed comparison shows that the word was absent.
std::string Event::operator[](const std::string& k) const {
  auto it = f.find(k);
  return it == f.end() ? std::string("<none>") : it->second;
}

// Decoding and encoding again brings the host's hex into the spelling of testing::Hex, which the
// expected values use. A lone "-" stands for zero bytes.
std::string Event::Data(const std::string& k) const {
  auto it = f.find(k);
  if (it == f.end()) return "<none>";
  return it->second == "-" ? std::string() : Hex(FromHex(it->second));
}

namespace {

// Splits each word at its first '=', so "close r=1" gives the name "close" and f["r"] = "1". Words
// without '=' survive only in raw, and a repeated key keeps its last value.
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

}  // namespace

HostProcess::HostProcess(std::string label, const std::vector<std::string>& args)
    : label_(std::move(label)) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other hosts spawned later; an inherited copy would hold
  // back end of file on either pipe. The dup2 actions below give the child descriptors 0 to 2
  // without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<std::string> all{BLOCKWIRE_E2E_HOST, "--lib", BLOCKWIRE_E2E_LIB};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer into the strings of `all`, which must stay unchanged until the spawn is
  // done.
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
  // The reader sees end of file only when no write end is left, hence the parent's own out[1] is
  // closed before this. After a failed spawn it therefore ends at once.
  reader_ = std::thread([this, fd = out[0]] { Read(fd); });
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseStdin();
  // The join comes after the kill, which closes the child's end of the pipe and lets Read finish.
  // It must precede the destruction of the members that Read uses.
  if (reader_.joinable()) reader_.join();
}

void HostProcess::Send(const std::string& line) {
  const std::string l = line + "\n";
  if (stdin_ >= 0) (void)!::write(stdin_, l.data(), l.size());
}

void HostProcess::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  // Resetting the descriptor makes a second call harmless: StopServer closes stdin and the
  // destructor does so again.
  stdin_ = -1;
}

// Every wake-up scans from the first line, so repeated calls find the same event. With a limit of
// 0 it only checks what has been collected. `pred` runs with m_ held and must not call methods of
// this process that lock it.
std::optional<Event> HostProcess::WaitFor(const std::string& name, milliseconds limit,
                                          const std::function<bool(const Event&)>& pred) {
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
    // After end of file no more lines can come, so the wait ends early with nothing found.
    return eof_;
  });
  return found;
}

void HostProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Wait reaps the child and records its status, normally 137 (128 + SIGKILL's 9).
  Wait(kStopLimit);
}

long HostProcess::ResidentKiB() const {
  if (pid_ <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  long kib = -1;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> kib;
      break;
    }
    // Skips the rest of the line, so that values are not taken for keys.
    f.ignore(1 << 20, '\n');
  }
  return kib;
}

// The first result is cached, so later calls return it at once. A process that never started gives
// -2.
int HostProcess::Wait(milliseconds limit) {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -2;
  const auto end = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // Checked after waitpid, so even a limit of 0 notices a child that has already exited.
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
  // Once reaped, the pid may be reused by the system; clearing it keeps the destructor and Kill
  // from signalling a stranger.
  pid_ = -1;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Its last lines may still be in the pipe: a caller that looks at them
  // right after must find them.
  std::unique_lock<std::mutex> g(m_);
  cv_.wait_for(g, milliseconds(5000), [&] { return eof_; });
  return *exit_code_;
}

std::vector<Event> HostProcess::Events(const std::string& name) {
  std::lock_guard<std::mutex> g(m_);
  std::vector<Event> v;
  for (const auto& l : lines_) {
    Event e = ParseEvent(l);
    if (e.name == name) v.push_back(std::move(e));
  }
  return v;
}

std::string HostProcess::Output() {
  std::lock_guard<std::mutex> g(m_);
  std::string s;
  for (const auto& l : lines_) s += "  " + l + "\n";
  // Text after the last newline, such as a message cut off by a crash, is shown too.
  if (!partial_.empty()) s += "  " + partial_ + "\n";
  if (timed_out_) s += "  <killed after its time bound>\n";
  return s;
}

void HostProcess::Read(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard<std::mutex> g(m_);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        // partial_ outlives a single read, so a line split across two chunks is joined before it
        // is stored.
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
  // Set under the mutex, so a waiter cannot miss the change between testing its condition and
  // going to sleep.
  eof_ = true;
  cv_.notify_all();
}

void E2E::TearDown() {
  if (HasFailure())
    for (auto& p : procs_)
      std::fprintf(stderr, "--- output of %s:\n%s", p->label().c_str(), p->Output().c_str());
}

std::vector<std::string> E2E::ServerIniLines() const {
  return {"LocalHost=127.0.0.1", "LocalPort=" + std::to_string(ServerPort()),
          "CountSockets=" + std::to_string(kServerSockets)};
}

std::vector<std::string> E2E::ClientIniLines(int i) const {
  return {"LocalHost=127.0.0.1", "LocalPort=" + std::to_string(ClientPort(i)),
          "CountSockets=" + std::to_string(kClientSockets), "ServerHost=127.0.0.1",
          "ServerPort=" + std::to_string(ServerPort())};
}

const std::string& E2E::Dir(const std::string& ini) {
  dirs_.push_back(std::make_unique<testing::TempDir>("blockwire-e2e-"));
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // host starts.
  std::ofstream(dirs_.back()->path() + "/Net.ini", std::ios::binary) << ini;
  return dirs_.back()->path();
}

HostProcess& E2E::Spawn(const std::string& label, const std::vector<std::string>& args) {
  // The vector holds pointers, so references returned earlier stay valid as more hosts are added.
  procs_.push_back(std::make_unique<HostProcess>(label, args));
  EXPECT_TRUE(procs_.back()->started()) << label << " could not be started";
  return *procs_.back();
}

HostProcess& E2E::StartServerIn(const std::string& dir, const std::vector<std::string>& opts,
                                int32_t want) {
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

HostProcess& E2E::StartServer(const std::vector<std::string>& opts) {
  return StartServerIn(Dir(IniBody(ServerIniLines())), opts);
}

void E2E::StopServer(HostProcess& s, int32_t want_close) {
  s.Send("quit");
  s.CloseStdin();
  // Wait comes first, so the zero-limit lookups below find the lines printed during shutdown.
  EXPECT_EQ(s.Wait(kStopLimit), 0);
  auto close = s.WaitFor("close", milliseconds(0));
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ((*close)["r"], std::to_string(want_close));
  auto send = s.WaitFor("after-close-send", milliseconds(0));
  ASSERT_TRUE(send.has_value());
  EXPECT_EQ((*send)["r"], kFailed);
  auto again = s.WaitFor("close-again", milliseconds(0));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["r"], kFailed);
}

HostProcess& E2E::StartClient(const std::string& dir, int tag,
                              const std::vector<std::string>& steps) {
  std::vector<std::string> args{"client", dir, std::to_string(tag)};
  args.insert(args.end(), steps.begin(), steps.end());
  return Spawn("client " + std::to_string(tag), args);
}

HostProcess& E2E::RunClient(const std::string& dir, int tag, const std::vector<std::string>& steps,
                            seconds limit) {
  HostProcess& c = StartClient(dir, tag, steps);
  EXPECT_EQ(c.Wait(limit), 0) << c.label();
  return c;
}

// Data "a" with requests {3, 5} becomes the steps reg=a, req=3, req=5, close. Without requests the
// result is -1, since the id is read from their events.
int E2E::RunClientSession(const std::string& dir, int tag, const std::string& data,
                          const std::vector<size_t>& requests) {
  std::vector<std::string> steps{"reg=" + data};
  for (size_t n : requests) steps.push_back("req=" + std::to_string(n));
  steps.push_back("close");
  HostProcess& c = RunClient(dir, tag, steps);
  ExpectRegistered(c, data);
  const int id = ExpectAllAnswered(c, requests.size());
  ExpectClosed(c);
  return id;
}

void ExpectRegistered(HostProcess& c, const std::string& data) {
  auto reg = c.WaitFor("reg", milliseconds(0));
  ASSERT_TRUE(reg.has_value()) << c.label();
  EXPECT_GE(std::stol((*reg)["status"]), 0) << reg->raw;
  // For "hello" the expected bytes are "1okhello", and the size is 3 + 5 = 8.
  EXPECT_EQ(reg->Data(), Hex("1ok" + data)) << reg->raw;
  EXPECT_EQ((*reg)["size"], std::to_string(3 + data.size())) << reg->raw;
  EXPECT_EQ((*reg)["ret"], "same") << reg->raw;
  EXPECT_EQ((*reg)["free"], "1") << reg->raw;
}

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
  // The result is -1 also when the ids differ, so no arbitrary one is returned.
  return ids.size() == 1 ? std::stoi(*ids.begin()) : -1;
}

void ExpectClosed(HostProcess& c, int32_t want) {
  auto close = c.WaitFor("close", milliseconds(0));
  ASSERT_TRUE(close.has_value()) << c.label();
  EXPECT_EQ((*close)["r"], std::to_string(want)) << c.label();
}

}  // namespace blockwire::e2e
