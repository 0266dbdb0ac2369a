// blockwire-log: prints the library's LogS.txt / LogC.txt as UTF-8 with the
// codes, keys and abbreviations decoded.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "log_decode.h"

#ifndef BLOCKWIRE_LOG_VERSION
#error "BLOCKWIRE_LOG_VERSION comes from the build"
#endif

namespace {

using namespace blockwire::logtool;

// Command-line front end that reads every argument first and only then decodes the named files one
// after another, so an option counts for all files wherever it stands. Each file gets its own
// EntryReader and Summary, and its entries are either formatted and printed or only counted. Until
// a first recognised entry turns up, formatted text is held back while the input is still being
// judged. Results go to stdout and messages to stderr, and one failing file sets the exit status
// to 1 without stopping the rest.
const char kUsage[] =
    "usage: blockwire-log [options] FILE...\n"
    "\n"
    "Prints blockwire log files (LogS.txt of a server, LogC.txt of a client) as\n"
    "UTF-8: each error entry with its code as a number and its name, block keys\n"
    "split into peer id and block number. FILE '-' reads standard input.\n"
    "\n"
    "  --explain          spell out each entry and its abbreviations in English\n"
    "  --summary          count the entries by kind instead of printing them\n"
    "  --side S           'server' or 'client': which side wrote the log, for\n"
    "                     the queue lines (taken from a LogS/LogC file name, or\n"
    "                     from the first line only one side writes)\n"
    "  --help             this text\n"
    "  --version          the version\n"
    "\n"
    "Exit status: 0 when every file was read, 1 when one could not be read or is\n"
    "not a blockwire log, 2 on a usage error.\n";

// This many entries without one the library writes and a file is taken
// for something else.
constexpr size_t kUnrecognisedLimit = 16;

// Filled by main and read-only in Decode. A side left at kUnknown lets the file name decide.
struct Options {
  bool explain = false;
  bool summary = false;
  Side side = Side::kUnknown;
  std::vector<std::string> files;
};

// Returns the exit status so that main can report and leave in one statement.
int UsageError(const std::string& what) {
  std::fprintf(stderr, "blockwire-log: %s (see --help)\n", what.c_str());
  return 2;
}

// Writes by length, so a zero byte in the text would not end the output early.
void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The side a file name tells: LogS* or LogC*, in any case.
Side SideOfName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  for (char& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // A prefix test on the lower-cased base name: "old\LogS.txt" becomes "logs.txt" and gives
  // kServer, and "LogS_1.txt" does too.
  if (base.rfind("logs", 0) == 0) return Side::kServer;
  if (base.rfind("logc", 0) == 0) return Side::kClient;
  return Side::kUnknown;
}

bool Recognised(const Entry& e) { return e.kind != Kind::kBroken && e.kind != Kind::kUnknown; }

// 0 when read to its end, 1 when it could not be read or is not a log.
int Decode(std::istream& in, const std::string& name, const Options& o) {
  // An explicit --side wins over the file name. The label used for standard input matches neither
  // prefix, so there the reader starts with kUnknown.
  EntryReader reader(in, o.side != Side::kUnknown ? o.side : SideOfName(name));
  Summary summary;
  Entry e;
  size_t seen = 0;
  bool any = false;
  std::string out;
  // What was held back is printed: it shows what the file holds.
  auto NotALog = [&](const std::string& why) {
    if (!o.summary) Print(out);
    std::fprintf(stderr, "blockwire-log: %s: not a blockwire log (%s)\n", name.c_str(),
                 why.c_str());
    return 1;
  };
  while (reader.Next(e)) {
    ++seen;
    // Once true it stays true, so junk later in a real log never gets the file rejected.
    any = any || Recognised(e);
    // Tested after the current entry has been judged: a first recognised entry in 16th place still
    // saves the file, while 16 without one end the reading.
    if (!any && seen >= kUnrecognisedLimit)
      return NotALog("none of its first " + std::to_string(seen) +
                     " entries is one the library writes; stopped at line " +
                     std::to_string(e.line));
    if (o.summary) {
      summary.Add(e);
      continue;
    }
    out += FormatEntry(e, o.explain);
    // Held back only while the file may still turn out not to be a log.
    if (any || out.size() > (1u << 20)) {
      Print(out);
      out.clear();
    }
  }
  // Comes before the not-a-log verdict, so a failed read is reported as such even when nothing was
  // recognised. With --summary the counts so far are dropped.
  if (reader.read_failed()) {
    Print(out);
    std::fprintf(stderr, "blockwire-log: %s: read error after line %zu\n", name.c_str(), e.line);
    return 1;
  }
  // Catches inputs shorter than the limit, such as three unknown lines. An empty file has seen ==
  // 0 and passes as read.
  if (!any && seen > 0)
    return NotALog("none of its " + std::to_string(seen) + " entries is one the library writes");
  if (o.summary) {
    Print(FormatSummary(summary, o.explain));
  } else {
    Print(out);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  Options o;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" means standard input and so counts as a file, as does anything after "--", even
    // if it starts with a dash.
    if (options_done || a == "-" || a.empty() || a[0] != '-') {
      o.files.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--help" || a == "-h") {
      Print(kUsage);
      return 0;
    } else if (a == "--version") {
      Print(std::string("blockwire-log ") + BLOCKWIRE_LOG_VERSION + "\n");
      return 0;
    } else if (a == "--explain") {
      o.explain = true;
    } else if (a == "--summary") {
      o.summary = true;
    } else if (a == "--side" || a.rfind("--side=", 0) == 0) {
      std::string v;
      if (a == "--side") {
        if (i + 1 >= argc) return UsageError("--side needs 'server' or 'client'");
        // Advancing i takes the value along, so the loop does not see it again as a file name.
        v = argv[++i];
      } else {
        // "--side=" is 7 characters long: "--side=client" leaves "client", and a bare "--side="
        // leaves an empty value that is refused below.
        v = a.substr(7);
      }
      if (v == "server") {
        o.side = Side::kServer;
      } else if (v == "client") {
        o.side = Side::kClient;
      } else {
        return UsageError("--side needs 'server' or 'client', not '" + v + "'");
      }
    } else {
      return UsageError("unknown option '" + a + "'");
    }
  }
  if (o.files.empty()) return UsageError("no FILE given (use - for standard input)");

  int status = 0;
  for (const std::string& f : o.files) {
    if (o.files.size() > 1) Print("== " + f + " ==\n");
    if (f == "-") {
      if (Decode(std::cin, "(standard input)", o) != 0) status = 1;
      continue;
    }
    std::error_code ec;
    // Some platforms let a stream open a directory and fail only on reading. With ec the call does
    // not throw, and a path that does not exist gives false and is left to the open below.
    if (std::filesystem::is_directory(f, ec)) {
      std::fprintf(stderr, "blockwire-log: %s: is a directory\n", f.c_str());
      status = 1;
      continue;
    }
    // Binary mode keeps CR LF and the raw code bytes of error entries as they are in the file.
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "blockwire-log: %s: cannot open: %s\n", f.c_str(), std::strerror(errno));
      status = 1;
      continue;
    }
    if (Decode(in, f, o) != 0) status = 1;
  }
  std::fflush(stdout);
  return status;
}
