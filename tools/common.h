// What the two host programs share: the command-line helpers, the Net.ini
// they write for the user, and the words for a failed exchange's Status.
// Only the standard library and blockwire.h: the programs reach the network
// through blockwire.hpp alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blockwire.h"

namespace blockwire::tools {

// The library binds its pool upward from LocalPort and never at 3000 or above.
constexpr uint32_t kPortLimit = 3000;
constexpr uint32_t kMaxSockets = 64;

// The first byte of every answer of blockwire-server: '+' before the data,
// '-' before an error text.
constexpr char kMarkData = '+';
constexpr char kMarkError = '-';

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "HOST:PORT" with a port from 1 to 2999; nullopt (and `error` set) otherwise.
std::optional<HostPort> ParseHostPort(const std::string& text, std::string& error);
// A whole decimal number in [min, max]; nullopt otherwise.
std::optional<uint64_t> ParseNumber(const std::string& text, uint64_t min, uint64_t max);

// The settings a program writes into Net.ini when the user gives them on the
// command line; the server leaves `server` empty.
struct IniSettings {
  HostPort local;
  uint32_t sockets = 3;
  std::optional<HostPort> server;
  bool log_events = false;
};
// The file's text: CR LF lines, as the library's reader wants them.
std::string NetIniText(const IniSettings& s);
// Writes "Net.ini" in the current directory; false (and `error`) on failure.
bool WriteNetIni(const IniSettings& s, std::string& error);

// Net.ini as the library reads it: lines end only at CR LF, keys and values
// are taken byte for byte, the later of two equal keys wins.
struct IniEntry {
  uint32_t line;  // where the line starts, counting LF-ended lines from 1
  std::string key, value;
};
// The key=value lines the library splits out of `bytes`, in file order.
std::vector<IniEntry> IniEntries(const std::string& bytes);
// A number as the library converts it: blanks skipped, a sign, the digits
// up to the first other character; the low 16 bits.
uint16_t IniNumber(const std::string& v);
// The number the library takes for `key`: its last line's; nullopt without one.
std::optional<uint16_t> IniNumberOf(const std::vector<IniEntry>& entries, const char* key);
// The bytes of the file at `path`; false when it cannot be read.
bool ReadBytes(const std::string& path, std::string& out);

// One remark of the Net.ini check: a problem (the library ignores the line
// or reads it otherwise than it seems to say) or a note (harmless).
struct IniFinding {
  uint32_t line;  // 0: the whole file
  bool problem;
  std::string text;
};
struct IniCheck {
  std::vector<IniFinding> findings;  // by line, the whole file's last
  bool starts = true;                // false when the library will refuse to start
  unsigned problems() const;
};
// Checks the bytes of a Net.ini for a client or a server side.
IniCheck CheckNetIni(const std::string& bytes, bool client);
// Reads DIR/Net.ini ("." for the current directory), prints the findings and
// a summary to stdout; the exit status: 0 when it is sound, 1 otherwise.
int CheckConfigCommand(const std::string& dir, bool client);

// The counters with readable names, one per line, each line indented by
// two blanks.
std::string StatsText(const struct blockwire_stats& s);
// A byte count as people read it: "512 B", "3.4 KiB", "12.0 MiB".
std::string ByteCount(uint64_t n);

// "blockwire-NAME VERSION, library VERSION" for --version.
std::string VersionText(const char* name);

// The meaning of a negative TNetResult Status.
const char* StatusWords(int32_t status);

// A short, printable rendering of a reply: the text itself when it is text,
// else its size and the first bytes in hex.
std::string Printable(const uint8_t* data, uint32_t size);

// Walks argv: "--name value" and "--name=value" both give the value.
class Args {
 public:
  Args(int argc, char** argv) : args_(argv + 1, argv + argc) {}
  bool Done() const { return i_ >= args_.size(); }
  const std::string& Peek() const { return args_[i_]; }
  // True when the current argument is option `name` (with or without
  // "=value"); the argument is then consumed.
  bool Is(const char* name);
  // The value of the option just matched by Is; false when it is missing.
  bool Value(std::string& out);
  std::string Next() { return args_[i_++]; }

 private:
  std::vector<std::string> args_;
  size_t i_ = 0;
  std::optional<std::string> inline_value_;
};

// The options both programs take to write a Net.ini (--listen, --sockets,
// --log-events): true when the current argument was one of them (consumed);
// `error` is set when its value is wrong.
bool TakeIniOption(Args& a, IniSettings& ini, std::string& error);

}  // namespace blockwire::tools
