// blockwire-server: a small server application on blockwire.hpp.
//
// A blockwire::Server in handler mode: its --workers threads compute each
// answer, and its answered hook prints the exchange once the library took
// the answer or refused it. Registrations are accepted with "+welcome".
// Requests are a tiny text protocol: "echo <bytes>" answers the bytes,
// "get <path>" answers the contents of a file under --root. Every answer
// begins with one mark byte, '+' before the data or '-' before an error
// text, so that no data (a file that begins with "ERR ", say) can pass for
// an error, nor an error for data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blockwire.hpp"
#include "common.h"
#include "say.h"

namespace blockwire::tools {
namespace {

namespace fs = std::filesystem;

// Larger files are refused: the reply is held in memory on both sides.
constexpr uint64_t kMaxFileBytes = 512ull << 20;

const char kUsage[] =
    "usage: blockwire-server [options]\n"
    "\n"
    "Serves registrations and requests of blockwire clients until SIGINT or SIGTERM.\n"
    "Requests: \"echo <bytes>\" answers the bytes, \"get <path>\" answers the file\n"
    "<path> under the root directory (absolute paths, \"..\" and symbolic links are\n"
    "refused). Each answer begins with '+' before the data or '-' before an error\n"
    "text.\n"
    "\n"
    "  --dir DIR          work in DIR: Net.ini is read and LogS.txt written there\n"
    "  --root DIR         directory served by \"get\" (without it, \"get\" is refused)\n"
    "  --workers N        answering threads (default 4)\n"
    "  --requests N       stop by itself after answering N requests\n"
    "  --seconds N        stop by itself after N seconds\n"
    "  --linger N         after the last of --requests, wait N seconds (default 3) so\n"
    "                     that the replies still in flight are delivered\n"
    "  --delay MS         wait MS milliseconds before each answer (a slow server, to\n"
    "                     watch clients wait)\n"
    "  --stats            print the library's counters on exit (SIGUSR1 prints them\n"
    "                     at any time, with or without this option)\n"
    "Writing Net.ini (any of these rewrites it; the others take their defaults):\n"
    "  --listen HOST:PORT local address and first port (default 127.0.0.1:2000)\n"
    "  --sockets N        number of UDP sockets, 1 to 64 (default 3)\n"
    "  --log-events       event lines in LogS.txt (lEvent=1)\n"
    "  --check-config     check the Net.ini of --dir (or of the current directory)\n"
    "                     as the library reads it, explain each line it would ignore\n"
    "                     or misread, and exit: 0 when sound, 1 when not\n"
    "  --version          the program's and the library's version\n"
    "  --help, -h         this text\n"
    "\n"
    "The ports the library really bound are printed at the start: it moves up from\n"
    "LocalPort past ports that are taken.\n"
    "\n"
    "Exit status: 0 when the server ran and closed cleanly, 1 otherwise.\n";

volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_stats_asked = 0;

void OnSignal(int sig) { g_signal = sig; }
void OnStatsSignal(int) { g_stats_asked = 1; }

std::string_view View(const bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An answer: its mark byte, then `text`.
bytes Marked(char mark, std::string_view text) {
  bytes b(text.size() + 1);
  b[0] = static_cast<std::byte>(mark);
  if (!text.empty()) std::memcpy(b.data() + 1, text.data(), text.size());
  return b;
}
bytes Fail(const char* why) { return Marked(kMarkError, why); }
bytes Data(std::string_view text) { return Marked(kMarkData, text); }

// A file descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Why the openat of `name` in `dir` failed, in the answer's words. A link
// fails with ELOOP, or with ENOTDIR where a directory was asked for; the
// look at the name only chooses the words.
bytes OpenFailure(int dir, const std::string& name) {
  const int err = errno;
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) &&
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Fail("symbolic link refused");
  }
  switch (err) {
    case ELOOP:
      return Fail("symbolic link refused");
    case ENOENT:
      return Fail("no such file");
    case ENOTDIR:
      return Fail("not a directory on the way");
    case EACCES:
      return Fail("permission denied");
    default:
      return Fail("cannot open file");
  }
}

// The file `rel` below the directory `root_fd`, opened one component at a
// time from the root's descriptor and never through a link (O_NOFOLLOW), so
// that no link, not even one swapped in while the request is served, leads
// out of the root; "..", absolute paths and links are refused.
bytes ServeFile(int root_fd, const std::string& rel) {
  if (root_fd < 0) return Fail("no root directory");
  if (rel.empty()) return Fail("get needs a path");
  for (unsigned char c : rel) {
    // A NUL would cut the name short in the system's calls, behind the checks.
    if (c < 0x20 || c == 0x7f) return Fail("bad path");
  }
  if (rel[0] == '/') return Fail("absolute path refused");
  std::vector<std::string> parts;
  for (size_t at = 0; at <= rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(at, end - at);
    if (part == "..") return Fail("path leaves the root");
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = end + 1;
  }
  // "." or a name that ends in "/" names a directory.
  if (parts.empty() || rel.back() == '/') return Fail("not a regular file");
  Fd dir;
  int at = root_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return OpenFailure(at, parts[i]);
    dir.reset(next);
    at = next;
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Fd file(::openat(at, parts.back().c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return OpenFailure(at, parts.back());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail("cannot read file");
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kMaxFileBytes) return Fail("file too large");
  bytes body(size + 1, static_cast<std::byte>(kMarkData));
  // What the file holds now: a file that shrinks meanwhile is answered as far
  // as it goes, one that grows up to the size it had.
  size_t got = 1;
  while (got < body.size()) {
    const ssize_t n =
        ::read(file.get(), reinterpret_cast<char*>(body.data()) + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("cannot read file");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  body.resize(got);
  return body;
}

bytes Answer(int root_fd, const bytes& req) {
  const std::string r(View(req));
  if (r == "echo") return Data({});
  if (r.rfind("echo ", 0) == 0) return Data(r.substr(5));
  if (r.rfind("get ", 0) == 0) return ServeFile(root_fd, r.substr(4));
  return Fail("unknown command");
}

// A one-line summary of a message for the server's output: short text in
// quotes, anything else (long, binary, or holding line breaks) by its size.
std::string Brief(std::string_view bytes) {
  constexpr size_t kShown = 60;
  bool text = bytes.size() <= kShown;
  for (size_t i = 0; i < bytes.size() && text; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    text = c >= 0x20 && c != 0x7f;
  }
  if (!text) return std::to_string(bytes.size()) + " bytes";
  std::string quoted(bytes.size() + 2, '"');
  bytes.copy(quoted.data() + 1, bytes.size());
  return quoted;
}

// An answer as Brief shows it: its data, or its error text after "error: ".
std::string BriefAnswer(const bytes& answer) {
  const std::string_view text = View(answer);
  if (!text.empty() && text[0] == kMarkError) return std::string("error: ").append(text.substr(1));
  return Brief(text.substr(text.empty() ? 0 : 1));
}

struct Options {
  std::string dir;
  std::optional<fs::path> root;
  int root_fd = -1;  // open for the server's life
  unsigned workers = 4;
  std::optional<uint64_t> requests;
  std::optional<uint64_t> seconds;
  uint64_t linger = 3;
  uint64_t delay_ms = 0;
  bool stats = false;
  std::optional<IniSettings> ini;
  bool version = false;
  bool check_config = false;
};

std::atomic<uint64_t> g_answered{0};

// The handler, on one of the Server's workers.
bytes Handle(const Options& o, const Message& m) {
  if (m.type == 'R') return Data("welcome");
  if (o.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
  try {
    return Answer(o.root_fd, m.data);
  } catch (const std::exception&) {
    return Fail("out of memory");
  }
}

// The answered hook: one line per message, once its answer went out or was
// refused.
void Answered(const Message& m, const bytes& answer, const std::error_code& ec) {
  const std::string_view text = View(m.data);
  const auto size = static_cast<unsigned>(m.data.size());
  if (m.type == 'R') {
    Say("registration peer=%u block=%u type=R size=%u %s -> %s\n", m.peer_id, m.block_no, size,
        Brief(text).c_str(), ec ? "answer not queued (SendFromServer -1)" : "accepted");
    return;
  }
  Say("request peer=%u block=%u type=Q size=%u %s -> %s%s\n", m.peer_id, m.block_no, size,
      Brief(text).c_str(), BriefAnswer(answer).c_str(),
      ec ? " (not queued: SendFromServer -1)" : "");
  ++g_answered;
}

// nullopt after printing the reason when the command line is wrong.
std::optional<Options> Parse(int argc, char** argv, bool& help) {
  Options o;
  Args a(argc, argv);
  IniSettings ini{HostPort{"127.0.0.1", 2000}, 3, std::nullopt, false};
  bool write_ini = false;
  std::string v, err;
  auto fail = [](const std::string& why) -> std::optional<Options> {
    std::fprintf(stderr, "blockwire-server: %s (see --help)\n", why.c_str());
    return std::nullopt;
  };
  while (!a.Done()) {
    if (a.Is("--help") || a.Is("-h")) {
      help = true;
      return std::nullopt;
    } else if (a.Is("--version")) {
      o.version = true;
    } else if (a.Is("--check-config")) {
      o.check_config = true;
    } else if (a.Is("--dir")) {
      if (!a.Value(o.dir)) return fail("--dir needs a directory");
    } else if (a.Is("--root")) {
      if (!a.Value(v)) return fail("--root needs a directory");
      o.root = fs::path(v);
    } else if (a.Is("--workers")) {
      auto n = a.Value(v) ? ParseNumber(v, 1, 64) : std::nullopt;
      if (!n) return fail("--workers needs a number from 1 to 64");
      o.workers = static_cast<unsigned>(*n);
    } else if (a.Is("--requests")) {
      o.requests = a.Value(v) ? ParseNumber(v, 1, UINT32_MAX) : std::nullopt;
      if (!o.requests) return fail("--requests needs a positive number");
    } else if (a.Is("--seconds")) {
      o.seconds = a.Value(v) ? ParseNumber(v, 1, UINT32_MAX) : std::nullopt;
      if (!o.seconds) return fail("--seconds needs a positive number");
    } else if (a.Is("--linger")) {
      auto n = a.Value(v) ? ParseNumber(v, 0, 3600) : std::nullopt;
      if (!n) return fail("--linger needs a number of seconds from 0 to 3600");
      o.linger = *n;
    } else if (a.Is("--delay")) {
      auto n = a.Value(v) ? ParseNumber(v, 0, 600000) : std::nullopt;
      if (!n) return fail("--delay needs a number of milliseconds from 0 to 600000");
      o.delay_ms = *n;
    } else if (a.Is("--stats")) {
      o.stats = true;
    } else if (TakeIniOption(a, ini, err)) {
      if (!err.empty()) return fail(err);
      write_ini = true;
    } else {
      return fail("unknown argument '" + a.Peek() + "'");
    }
  }
  if (write_ini && o.check_config)
    return fail("--check-config checks the Net.ini that is there; it writes none");
  if (write_ini) o.ini = ini;
  return o;
}

// The ports the pool really bound, and whether the library had to move up
// from LocalPort, or past a port on the way, because it was taken.
void SayPorts() {
  const struct blockwire_stats st = blockwire::stats();
  std::string bytes;
  // 0: unknown (a LocalPort of 0 leaves the choice to the system).
  const unsigned asked =
      ReadBytes("Net.ini", bytes) ? IniNumberOf(IniEntries(bytes), "LocalPort").value_or(0) : 0;
  const auto first = static_cast<unsigned>(st.first_port);
  const auto last = static_cast<unsigned>(st.last_port);
  const auto n = static_cast<unsigned>(st.port_count);
  if (n == 0) {
    Say("ports: the library names none\n");
    return;
  }
  if (last - first + 1 == n)
    Say("ports: %u to %u (%u sockets)\n", first, last, n);
  else
    Say("ports: %u sockets from %u to %u, not consecutive: a port between them was taken\n", n,
        first, last);
  if (asked && asked != first)
    Say("LocalPort %u was taken: the library moved up to %u\n", asked, first);
}

int Run(int argc, char** argv) {
  bool help = false;
  std::optional<Options> parsed = Parse(argc, argv, help);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!parsed) return 1;
  Options& o = *parsed;
  if (o.version) {
    std::printf("%s\n", VersionText("blockwire-server").c_str());
    return 0;
  }
  if (o.check_config) return CheckConfigCommand(o.dir, false);

  std::error_code ec;
  if (o.root) {
    // Resolved before --dir changes the directory, as the user meant it.
    o.root = fs::canonical(*o.root, ec);
    if (!ec) o.root_fd = ::open(o.root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (o.root_fd < 0) {
      std::fprintf(stderr, "blockwire-server: --root is not a directory that can be opened\n");
      return 1;
    }
  }
  if (!o.dir.empty()) {
    fs::current_path(o.dir, ec);
    if (ec) {
      std::fprintf(stderr, "blockwire-server: cannot enter %s: %s\n", o.dir.c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  const std::string here = fs::current_path(ec).string();
  if (o.ini) {
    std::string err;
    if (!WriteNetIni(*o.ini, err)) {
      std::fprintf(stderr, "blockwire-server: %s in %s\n", err.c_str(), here.c_str());
      return 1;
    }
    Say("wrote Net.ini: LocalHost=%s LocalPort=%u CountSockets=%u%s\n", o.ini->local.host.c_str(),
        o.ini->local.port, o.ini->sockets, o.ini->log_events ? " lEvent=1" : "");
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGUSR1, OnStatsSignal);

  std::optional<Server> server;
  try {
    server.emplace([&o](const Message& m) { return Handle(o, m); }, o.workers, Answered);
  } catch (const failure&) {
    std::fprintf(stderr,
                 "blockwire-server: InitNetServerM failed (Net.ini missing or wrong, or no free "
                 "ports); see LogS.txt in %s, and --check-config\n",
                 here.c_str());
    return 1;
  }
  SayPorts();
  Say("ready: serving in %s, root %s, %u workers; SIGINT or SIGTERM stops\n", here.c_str(),
      o.root ? o.root->string().c_str() : "(none)", o.workers);

  const auto start = Clock::now();
  std::optional<Clock::time_point> done_at;
  const char* why = nullptr;
  while (!why) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_stats_asked) {
      g_stats_asked = 0;
      Say("counters:\n%s", StatsText(blockwire::stats()).c_str());
    }
    const auto now = Clock::now();
    if (g_signal) {
      why = g_signal == SIGINT ? "SIGINT" : "SIGTERM";
    } else if (o.seconds && now - start >= std::chrono::seconds(*o.seconds)) {
      why = "time limit";
    } else if (o.requests && g_answered.load() >= *o.requests) {
      // SendFromServer only queues the reply; give it time to travel.
      if (!done_at) done_at = now;
      if (now - *done_at >= std::chrono::seconds(o.linger)) why = "request limit";
    }
  }
  Say("stopping (%s) after %s requests\n", why, std::to_string(g_answered.load()).c_str());
  // Before the close, while the ports and the peers are there.
  if (o.stats) Say("counters:\n%s", StatsText(blockwire::stats()).c_str());
  server->close(ec);
  if (ec) {
    std::fprintf(stderr, "blockwire-server: CloseNetServerM failed; see LogS.txt in %s\n",
                 here.c_str());
    return 1;
  }
  Say("closed\n");
  return 0;
}

}  // namespace
}  // namespace blockwire::tools

int main(int argc, char** argv) { return blockwire::tools::Run(argc, argv); }
