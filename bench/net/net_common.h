// What the benchmark programs of bench/net and bench/compare share: the
// request and reply bytes, the client's workload loop with its statistics and
// its result line, the kernel counters read around the timed part, and a
// server's probe of its own CPU time.
//
// All systems carry the same messages, so that a row of the table
// compares transports and nothing else. A request is `request_size` bytes:
// the asked reply size (4 bytes, little-endian), the request's sequence
// number (8 bytes), zeros. A reply is the sequence number followed by a fixed
// pattern, so the client can tell a reply to an earlier request and a
// corrupted byte from the right answer.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bwbench {

constexpr uint32_t kRequestHeader = 12;
constexpr uint32_t kReplyHeader = 8;
// Bigger asks are refused: a server holds the reply in memory.
constexpr uint32_t kMaxReply = 64u << 20;

void PutU32(uint8_t* p, uint32_t v);
void PutU64(uint8_t* p, uint64_t v);
uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);

// One exchange over a byte stream, each message behind its 4-byte length:
// write(bytes, n) and read(bytes, n) move all n bytes or return false. The
// reply is left in `in`; false when the stream failed or the reply claims
// more than kMaxReply.
template <class Write, class Read>
bool LengthPrefixedExchange(const uint8_t* request, uint32_t size, std::vector<uint8_t>& out,
                            std::vector<uint8_t>& in, Write&& write, Read&& read) {
  out.resize(size + 4u);
  PutU32(out.data(), size);
  std::memcpy(out.data() + 4, request, size);
  uint8_t len[4];
  if (!write(out.data(), out.size()) || !read(len, size_t{4})) return false;
  const uint32_t n = GetU32(len);
  if (n > kMaxReply) return false;
  in.resize(n);
  return read(in.data(), size_t{n});
}

// The request bytes; request_size is at least kRequestHeader.
std::vector<uint8_t> MakeRequest(uint32_t request_size, uint32_t reply_size, uint64_t seq);
// False when the bytes are not a request (short, or asking too much).
bool ParseRequest(const uint8_t* data, size_t size, uint32_t& reply_size, uint64_t& seq);

// The pattern byte at offset i of every reply (i >= kReplyHeader). It
// repeats every kPatternPeriod bytes (the low byte of i * 131 every 256, that
// of i >> 9 every 2^17), so a check needs one period, not a copy of the reply.
inline uint8_t PatternByte(size_t i) { return static_cast<uint8_t>((i * 131u) ^ (i >> 9)); }
constexpr size_t kPatternPeriod = size_t{1} << 17;

// Builds replies without refilling the pattern every time: the buffer keeps
// `prefix` spare bytes in front (for a length prefix) and grows as needed.
class ReplyMaker {
 public:
  explicit ReplyMaker(size_t prefix = 0) : prefix_(prefix) {}
  // The reply to `seq` of `size` bytes, starting at data() + prefix.
  uint8_t* Make(uint32_t size, uint64_t seq);
  uint8_t* data() { return buf_.data(); }

 private:
  size_t prefix_;
  std::vector<uint8_t> buf_;
};

// Checks a whole reply: its size, its sequence number and every pattern
// byte. An empty string means it is right, else what is wrong.
std::string CheckReply(const uint8_t* data, size_t size, uint32_t want_size, uint64_t seq);

// ---- the client side -------------------------------------------------------

// One exchange's result as a transport returns it: status 0 and the reply
// (valid until the next call), or a negative status and an error text. A
// fatal failure (the connection is gone) ends the workload.
struct ExchangeResult {
  int32_t status = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool fatal = false;
  std::string error;
};

// A failed exchange with its reason; `fatal` when the workload cannot go on.
ExchangeResult ExchangeFailure(std::string error, bool fatal);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual ExchangeResult Exchange(const uint8_t* request, uint32_t size) = 0;
};

struct Workload {
  enum Kind { kRtt, kBulk } kind = kRtt;
  uint32_t count = 100;  // exchanges asked for
  uint32_t request_size = 64;
  uint32_t reply_size = 64;
  double max_seconds = 0;               // no new exchange after this long (0: no limit)
  double deadline_seconds = 0;          // the whole workload gives up here (0: none)
  int64_t start_at_ms = 0;              // wall-clock ms to begin at (0: at once)
  std::string samples_file;             // each exchange's time in µs, one a line
  std::vector<std::string> snmp_files;  // /proc/.../net/snmp files to read around the run
  std::vector<pid_t> peer_pids;         // processes whose CPU time is read around the run
  std::string label;                    // the system's name in the result line
};

// Parses the workload options a client takes; returns false after printing
// why when one is wrong, true when `arg` was one (consumed) or not (`taken`
// false). The options: --workload rtt|bulk, --count N, --size BYTES (the
// reply size; the request size follows from the workload unless
// --request-size), --max-seconds S, --deadline S, --start-at MS,
// --samples FILE, --snmp FILE (repeatable), --peer-pid PID (repeatable).
bool TakeWorkloadOption(std::vector<std::string>& args, size_t& i, Workload& w, bool& taken);
// Fills the defaults that depend on the kind (sizes) once all options are in.
void FinishWorkload(Workload& w, bool request_size_given, bool reply_size_given);

// What the programs' command lines share: a server's --seconds N,
// --pid-file FILE and --cpu-file FILE, a client's workload options.
struct SharedOptions {
  unsigned seconds = 900;
  std::string pid_file;
  std::string cpu_file;  // StartCpuProbe's file
  Workload w;
  bool request_size_given = false;
  bool reply_size_given = false;
};
// Takes args[i] (and its value) when it is one of those: 1 with i moved past
// it, 0 when it is not one, -1 after printing why its value is wrong.
int TakeSharedOption(std::vector<std::string>& args, size_t& i, bool client, SharedOptions& o,
                     const char* program);
extern const char kWorkloadUsage[];
// The server options every program takes, for its usage text.
extern const char kServerUsage[];

// A program's whole command line: "server" or "client", then options. Each
// program's own options go to `own` first, which returns how many words it
// took (1 or 2), 0 when the option is not its, -1 when its value is wrong;
// then come the shared ones and the server's --listen or the client's
// --server HOST:PORT. False after printing the usage or why an option is
// wrong; the workload is finished (FinishWorkload) for a client.
struct CommandLine {
  bool client = false;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  SharedOptions o;
};
using OwnOption = std::function<int(const std::string& name, const std::string* value)>;
bool ParseCommandLine(int argc, char** argv, const char* program, const char* usage,
                      const OwnOption& own, CommandLine& cl);

// Runs the workload and prints one line starting with "result " (key=value
// words). Returns the process exit code: 0 when every exchange asked for
// ran (failed ones are counted in the line), 1 when a fatal failure ended it,
// 3 when the deadline cut it short.
int RunWorkload(Transport& t, const Workload& w);

// The CPU seconds (user and system, all threads) a process has used so far
// and its peak resident set in KiB (VmHWM); -1 when it cannot be read.
double ProcessCpuSeconds(pid_t pid);
long PeakRssKb(pid_t pid);

// A server's CPU time to the microsecond, threads that have ended included,
// for a runner that reads it around a workload (/proc/PID/stat counts in
// ticks of 10 ms, too coarse for a few hundred exchanges). Each SIGUSR1 makes
// a thread of its own rewrite `path` with one line, "N USER SYSTEM": N counts
// the readings (0 is written at once, so that the runner knows the probe is
// there before it signals), then user and system seconds of the whole
// process. The thread sleeps in sigwait in between. SIGUSR1 is blocked in the
// calling thread, and every thread started later inherits that, so this must
// come before the process starts any other thread. Nothing when `path` is
// empty; false when the file cannot be written or the thread cannot start.
bool StartCpuProbe(const std::string& path);

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double q);

// ---- small helpers -----------------------------------------------------------

int64_t WallMillis();
// "HOST:PORT"; false when malformed.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port);
// An IPv4 address and port as a socket address; false when host is not a
// dotted quad.
bool MakeSockaddr(const std::string& host, uint16_t port, sockaddr_in& sa);
std::optional<uint64_t> ParseUint(const std::string& text, uint64_t min, uint64_t max);
// Writes the process id to `path` (nothing when empty); false on failure.
bool WritePidFile(const std::string& path);
// SIGINT and SIGTERM set a flag that StopRequested reads.
void InstallStopHandlers();
bool StopRequested();

}  // namespace bwbench
