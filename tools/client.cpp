// blockwire-client: registers at a blockwire server, sends requests and
// prints the replies, on blockwire.hpp.
//
// Each request is one blocking Client::request, one after the other.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blockwire.hpp"
#include "common.h"
#include "say.h"

namespace blockwire::tools {
namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: blockwire-client [options] [REQUEST ...]\n"
    "\n"
    "Registers at a blockwire server, sends each REQUEST (one argument each, e.g.\n"
    "\"echo hello\" or \"get big.bin\") and prints the replies with their time and\n"
    "throughput, then unregisters.\n"
    "\n"
    "  --dir DIR          work in DIR: Net.ini is read and LogC.txt written there\n"
    "  --stdin            also send one request per line of standard input\n"
    "  --out FILE         write the reply of a \"get\" to FILE instead of printing it\n"
    "                     (with several, the last one wins)\n"
    "  --name TEXT        registration data shown to the server (default blockwire-client)\n"
    "  --stats            print the library's counters after the exchanges (before\n"
    "                     the unregistration)\n"
    "Writing Net.ini (any of these rewrites it; the others take their defaults):\n"
    "  --server HOST:PORT the server's address and first port (default 127.0.0.1:2000)\n"
    "  --listen HOST:PORT local address and first port (default 127.0.0.1:2500)\n"
    "  --sockets N        number of UDP sockets, 1 to 64 (default 3)\n"
    "  --log-events       event lines in LogC.txt (lEvent=1)\n"
    "  --check-config     check the Net.ini of --dir (or of the current directory)\n"
    "                     as the library reads it, explain each line it would ignore\n"
    "                     or misread, and exit: 0 when sound, 1 when not\n"
    "  --version          the program's and the library's version\n"
    "  --help, -h         this text\n"
    "A REQUEST that begins with '-' goes after \"--\".\n"
    "\n"
    "When standard error is a terminal, an exchange that takes longer than half a\n"
    "second shows its time and the bytes moved on a line refreshed twice a second.\n"
    "Replies begin with a mark byte, which is not printed: '+' before the data,\n"
    "'-' before the server's error text (shown as \"< error: TEXT\").\n"
    "\n"
    "Exit status: 0 when the registration, every request and the unregistration\n"
    "succeeded, 1 otherwise (an error reply counts as failed).\n";

// Filled by Parse and then consumed by Run. The work modes (version, check_config) end Run before
// it touches the directory or the network.
struct Options {
  std::string dir;
  bool from_stdin = false;
  // Run makes this path absolute before it enters dir. Each successful "get" truncates and
  // rewrites the same file.
  std::optional<fs::path> out;
  std::string name = "blockwire-client";
  bool stats = false;
  std::vector<std::string> requests;
  // Set only when at least one Net.ini option was given. While it is empty, the Net.ini on disk is
  // left as it is.
  std::optional<IniSettings> ini;
  bool version = false;
  bool check_config = false;
};

// Returns nullopt both for --help, with help set, and for a usage error, whose message has then
// been printed already. The caller must therefore look at help before it treats the empty result
// as a failure.
std::optional<Options> Parse(int argc, char** argv, bool& help) {
  Options o;
  Args a(argc, argv);
  IniSettings ini{HostPort{"127.0.0.1", 2500}, 3, HostPort{"127.0.0.1", 2000}, false};
  bool write_ini = false, options_done = false;
  std::string v, err;
  auto fail = [](const std::string& why) -> std::optional<Options> {
    std::fprintf(stderr, "blockwire-client: %s (see --help)\n", why.c_str());
    return std::nullopt;
  };
  while (!a.Done()) {
    // A request that begins with '-' goes after "--": "-h" or a mistyped
    // option is never sent to the server.
    if (options_done || a.Peek().empty() || a.Peek()[0] != '-') {
      // Once options_done is set, every further argument lands here, even a second "--" or a word
      // spelled like an option.
      o.requests.push_back(a.Next());
    } else if (a.Peek() == "--") {
      a.Next();
      options_done = true;
    } else if (a.Is("--help") || a.Is("-h")) {
      // Returns at once, so arguments after --help are not examined. A mistake before it has
      // already ended the parse with an error.
      help = true;
      return std::nullopt;
    } else if (a.Is("--version")) {
      o.version = true;
    } else if (a.Is("--check-config")) {
      o.check_config = true;
    } else if (a.Is("--dir")) {
      if (!a.Value(o.dir)) return fail("--dir needs a directory");
    } else if (a.Is("--stats")) {
      o.stats = true;
    } else if (a.Is("--stdin")) {
      o.from_stdin = true;
    } else if (a.Is("--out")) {
      if (!a.Value(v)) return fail("--out needs a file name");
      o.out = fs::path(v);
    } else if (a.Is("--name")) {
      if (!a.Value(o.name)) return fail("--name needs a text");
    } else if (a.Is("--server")) {
      if (!a.Value(v)) return fail("--server needs HOST:PORT");
      auto hp = ParseHostPort(v, err);
      if (!hp) return fail(err);
      ini.server = *hp;
      write_ini = true;
    } else if (TakeIniOption(a, ini, err)) {
      // TakeIniOption returns true even when the value was bad, so err has to be checked here. It
      // is empty up to the first failure, and each failure returns, so a message found here
      // belongs to this option.
      if (!err.empty()) return fail(err);
      write_ini = true;
    } else {
      // No Is call matched, so the cursor has not moved and Peek still gives the argument that
      // nobody knew.
      return fail("unknown option '" + a.Peek() + "'");
    }
  }
  if (write_ini && o.check_config)
    return fail("--check-config checks the Net.ini that is there; it writes none");
  if (write_ini) o.ini = ini;
  return o;
}

void PrintFailure(const char* what, int32_t status, double ms) {
  Say("  failed: %s status %d (%s) after %.1f ms\n", what, static_cast<int>(status),
      StatusWords(status), ms);
}

// The registration: kRefused when the library or the server refused it (the
// client side is then down already), kError when the server accepted it but
// its answer is an error text (the client must unregister).
enum class Registration { kAccepted, kRefused, kError };

Registration Register(const std::string& name, std::optional<Client>& client) {
  Say("register as \"%s\"\n", name.c_str());
  const auto t0 = Clock::now();
  try {
    // Constructing the Client performs the registration. If the constructor throws, the optional
    // stays empty, so after kRefused the caller must not dereference it.
    client.emplace(name);
  } catch (const failure& f) {
    PrintFailure("registration", f.code().value(), MillisSince(t0));
    return Registration::kRefused;
  }
  const double ms = MillisSince(t0);
  // The server's application's answer, which begins with blockwire-server's
  // mark.
  const bytes& reply = client->registration_reply();
  const auto* answer = reinterpret_cast<const uint8_t*>(reply.data());
  auto n = static_cast<uint32_t>(reply.size());
  // The size is tested first because the reply may be empty and then has no first byte to read.
  const bool error = n >= 1 && answer[0] == kMarkError;
  // Only a known mark is cut off. "+hi" prints as "hi" and is accepted, "-full" prints as "full"
  // and gives kError, while a reply with another first byte is printed whole and counts as
  // accepted.
  if (n >= 1 && (answer[0] == kMarkData || error)) {
    ++answer;
    --n;
  }
  const std::string text = n ? Printable(answer, n) : std::string("(no answer text)");
  Say("  registered%s: %s (%.1f ms)\n", error ? ", but the server answered an error" : "",
      text.c_str(), ms);
  return error ? Registration::kError : Registration::kAccepted;
}

// A failed open leaves the stream in a failed state, so the write does nothing and the result is
// false. No separate check of the open is needed.
bool WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing before the test flushes the buffer, so an error that shows only then, such as a full
  // disk, still turns the result to false.
  f.close();
  return static_cast<bool>(f);
}

// While an exchange blocks, a line on the terminal of standard error with
// the time so far and the bytes moved (from the library's counters), every
// half second from the first half second on; cleared when the exchange ends.
// Nothing at all when standard error is not a terminal.
class Progress {
 public:
  Progress() {
    // Without a terminal no thread is started. The destructor recognises this case by thread_ not
    // being joinable.
    if (!::isatty(STDERR_FILENO)) return;
    // The start time and both baselines must be set before the thread starts, since Run reads them
    // and nothing else orders those accesses.
    t0_ = Clock::now();
    const struct blockwire_stats s = blockwire::stats();
    sent0_ = s.bytes_sent;
    received0_ = s.bytes_received;
    thread_ = std::thread([this] { Run(); });
  }
  // The thread holds a pointer to this object, so a copy would neither own the thread nor be what
  // it draws from.
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() {
    if (!thread_.joinable()) return;
    {
      // Setting done_ under the mutex closes the gap between Run's test of the flag and its going
      // to sleep. Without the lock the notification could fall into that gap, and the exchange
      // would end up to half a second late.
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
    }
    cv_.notify_all();
    // After the join nothing else touches shown_, so the next line reads it without the lock. The
    // line is erased only if one was drawn.
    thread_.join();
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(m_);
    // wait_for gives false on a timeout, which draws the line, and true once done_ is set, which
    // ends the loop. An exchange of 0.3 s draws nothing, one of 1.2 s draws at about 0.5 and 1.0
    // s. The mutex is held while drawing, so the destructor waits for a line to be finished.
    while (!cv_.wait_for(g, std::chrono::milliseconds(500), [this] { return done_; })) {
      // The counters run on from one exchange to the next, so subtracting the baselines leaves
      // what moved since this one began.
      const struct blockwire_stats s = blockwire::stats();
      const double secs = MillisSince(t0_) / 1000.0;
      std::fprintf(stderr, "\r\033[K  %.1f s, %s received, %s sent", secs,
                   ByteCount(s.bytes_received - received0_).c_str(),
                   ByteCount(s.bytes_sent - sent0_).c_str());
      std::fflush(stderr);
      shown_ = true;
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  bool shown_ = false;
  Clock::time_point t0_;
  uint64_t sent0_ = 0, received0_ = 0;
  std::thread thread_;
};

// True only when the library completed the exchange, the reply carries the data mark and, for a
// "get" with --out, the file was written. An error reply is printed but counts as a failure.
bool Exchange(Client& client, const std::string& request, const std::optional<fs::path>& out) {
  Say("> %s\n", request.c_str());
  bytes reply;
  std::error_code ec;
  const auto t0 = Clock::now();
  {
    // The inner block ends the Progress before anything else is printed. Its destructor joins the
    // thread and clears the line, so the result does not mix with a progress line.
    Progress progress;
    reply = client.request(request, ec);
  }
  const double ms = MillisSince(t0);
  if (ec) {
    PrintFailure("request", ec.value(), ms);
    return false;
  }
  const auto* got = reinterpret_cast<const uint8_t*>(reply.data());
  const auto got_size = static_cast<uint32_t>(reply.size());
  // The mark byte says what follows; the data itself may begin with anything.
  const char mark = got_size ? static_cast<char>(got[0]) : '\0';
  // The reply "+abc" gives mark '+', data "abc" and size 3. An empty reply gives mark 0 and a null
  // data, and falls into the branch without a mark, which uses got instead.
  const uint8_t* data = got_size ? got + 1 : nullptr;
  const uint32_t size = got_size ? got_size - 1 : 0;
  bool ok = mark == kMarkData;
  if (mark == kMarkError) {
    Say("< error: %s\n", Printable(data, size).c_str());
  } else if (mark != kMarkData) {
    Say("< a reply without its mark byte: %s\n", Printable(got, got_size).c_str());
  } else if (out && request.rfind("get ", 0) == 0) {
    // rfind with position 0 can match only at the start, so "get big.bin" is written to the file
    // while "echo get it" is printed even with --out.
    ok = WriteFile(*out, data, size);
    if (ok) {
      Say("< %u bytes written to %s\n", static_cast<unsigned>(size), out->string().c_str());
    } else {
      Say("< %u bytes, but writing %s failed\n", static_cast<unsigned>(size),
          out->string().c_str());
    }
  } else {
    Say("< %s\n", Printable(data, size).c_str());
  }
  // Both directions are added up, the mark byte included. A request of 10 bytes and a reply of
  // 1048566 in 500 ms make 1048576 bytes in 0.5 s, shown as 2.00 MiB/s.
  const double moved = static_cast<double>(request.size()) + got_size;
  const double secs = ms / 1000.0;
  Say("  %u B sent, %u B received in %.1f ms: %.2f MiB/s\n", static_cast<unsigned>(request.size()),
      static_cast<unsigned>(got_size), ms, secs > 0 ? moved / secs / (1 << 20) : 0.0);
  return ok;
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
  // --version wins when --check-config is given too.
  if (o.version) {
    std::printf("%s\n", VersionText("blockwire-client").c_str());
    return 0;
  }
  // The current directory has not changed yet, so the directory is handed over for the check to
  // build its own path.
  if (o.check_config) return CheckConfigCommand(o.dir, true);

  std::error_code ec;
  if (o.out) {
    // Relative to where the user stands, not to --dir.
    o.out = fs::absolute(*o.out, ec);
    if (ec) {
      std::fprintf(stderr, "blockwire-client: bad --out path\n");
      return 1;
    }
  }
  // From here on relative names refer to --dir, including the plain "Net.ini" that WriteNetIni
  // opens. The output path must be absolute by now.
  if (!o.dir.empty()) {
    fs::current_path(o.dir, ec);
    if (ec) {
      std::fprintf(stderr, "blockwire-client: cannot enter %s: %s\n", o.dir.c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  if (o.ini) {
    std::string err;
    // The file has to be complete before Register constructs the Client, so that the registration
    // runs with the new settings.
    if (!WriteNetIni(*o.ini, err)) {
      std::fprintf(stderr, "blockwire-client: %s\n", err.c_str());
      return 1;
    }
    // Dereferencing server is valid because Parse starts from settings that have one and only ever
    // replaces it.
    Say("wrote Net.ini: LocalHost=%s LocalPort=%u CountSockets=%u ServerHost=%s ServerPort=%u%s\n",
        o.ini->local.host.c_str(), o.ini->local.port, o.ini->sockets, o.ini->server->host.c_str(),
        o.ini->server->port, o.ini->log_events ? " lEvent=1" : "");
  }

  std::optional<Client> client;
  const Registration reg = Register(o.name, client);
  if (reg == Registration::kRefused) {
    // A refused or failed registration has already shut the client side down.
    std::fprintf(stderr, "blockwire-client: not registered; see LogC.txt in %s\n",
                 fs::current_path(ec).string().c_str());
    return 1;
  }
  // With kError the client is registered all the same, so the requests are skipped but the
  // unregistration below still runs, and the exit status is 1.
  const bool welcomed = reg == Registration::kAccepted;
  bool ok = welcomed;
  unsigned failed = 0;
  // A failed request is counted and the next one is still sent. One failure is enough for exit
  // status 1.
  auto one = [&](const std::string& req) {
    if (!Exchange(*client, req, o.out)) {
      ok = false;
      ++failed;
    }
  };
  if (welcomed) {
    for (const std::string& req : o.requests) one(req);
  }
  if (welcomed && o.from_stdin) {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Input with CR LF line ends works as well: "echo hi" followed by a CR is sent as "echo hi".
      // A line that is empty after this is skipped.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) one(line);
    }
  }
  // Before the unregistration, while the ports and the peer are there.
  if (o.stats) Say("counters:\n%s", StatsText(blockwire::stats()).c_str());
  Say("unregister\n");
  // Only kAccepted and kError get this far, so the optional holds a client here.
  client->close(ec);
  if (!ec) {
    Say("  unregistered\n");
  } else {
    // -1 (errc::failed), the one failure WaitCloseNetClient returns.
    Say("  unregistration failed (%d)\n", ec.value());
    ok = false;
  }
  if (failed) Say("%u request(s) failed\n", failed);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace blockwire::tools

int main(int argc, char** argv) { return blockwire::tools::Run(argc, argv); }
