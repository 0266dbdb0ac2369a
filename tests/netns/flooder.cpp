// flooder: a hostile sender for the flood tests. From K sockets bound to
// FROM:FIRST..FIRST+K-1 it sends N datagrams to HOST:PORT (or to SPREAD
// consecutive ports from PORT, as a server's pool has them), in the shapes
// anyone on the network can send a server:
//
//   junk          random bytes of random length, header or not
//   short         0 to 16 bytes: shorter than any header
//   registration  a whole, well-formed registration under peer id 0 that
//                 describes the sending socket (so that the server answers
//                 it and opens a provisional peer), or, one in four, a host
//                 name that does not resolve
//   big-claim     the first packet of a block whose Size claims 16 MiB to
//                 4 GiB, under peer id 0 (a registration's start) or a
//                 random id
//   stranger      a header of any kind under a random peer id, random block,
//                 index and Size, random payload
//   duplicate     one of the last 64 datagrams again, from the same socket
//
// Bounded in count (--count) and time (--seconds); --rate paces it (per
// second; 0 sends as fast as the sockets take them). What comes back to the
// sockets is read now and then and counted by kind, since what a server
// sends to strangers is part of what a flood costs it. It prints what it
// sent and got, also when stopped by SIGINT or SIGTERM.
//
//   flooder --to HOST:PORT --from ADDR [--spread N] [--first-port P]
//           [--sockets K] [--count N] [--rate PER_S] [--seconds S] [--seed S]
//           [--shapes NAME,NAME...]
//
// --shapes sends only those shapes, in their usual proportions to each
// other, to tell which of them costs a server what.
//
// Exit 0 when it sent what it was asked (or was stopped), 1 when it could not
// start, 2 on bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "transport/datagram.h"

namespace {

using Clock = std::chrono::steady_clock;
using blockwire::kDatagramSize;
using blockwire::kHeader;
using blockwire::kHeaderQ;

const char kUsage[] =
    "usage: flooder --to HOST:PORT --from ADDR [--spread N] [--first-port P]\n"
    "               [--sockets K] [--count N] [--rate PER_S] [--seconds S] [--seed S]\n"
    "               [--shapes NAME,NAME...]   (junk short registration big-claim stranger\n"
    "                                         duplicate; all by default)\n";

[[noreturn]] void UsageError(const std::string& why) {
  std::fprintf(stderr, "flooder: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

struct Rng {
  uint64_t state;
  uint64_t Next() { return SplitMix(state); }
  // Uniform enough in [lo, hi] for a flood.
  uint32_t In(uint32_t lo, uint32_t hi) {
    return lo + static_cast<uint32_t>(Next() % (static_cast<uint64_t>(hi) - lo + 1));
  }
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(Next());
  }
};

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
}

using Bytes = std::vector<uint8_t>;

// A header as the library lays it out (datagram.h): reserved zero, block key
// (block number, peer id), packet index, Size, kind, and RefBlockNo for all
// kinds but a request. Room for `payload` bytes behind it.
Bytes Header(char kind, uint16_t peer, uint16_t block, uint32_t index, uint32_t size,
             size_t payload) {
  const uint32_t hl = blockwire::HeaderLength(kind);
  Bytes d(hl + payload);
  Put32(d.data(), 0);
  Put16(d.data() + blockwire::kOffBlockNo, block);
  Put16(d.data() + blockwire::kOffPeerId, peer);
  Put32(d.data() + blockwire::kOffIndex, index);
  Put32(d.data() + blockwire::kOffSize, size);
  d[blockwire::kOffKind] = static_cast<uint8_t>(kind);
  return d;
}

// A registration message: 'R', the description's length, the description
// (host text with its length, one port range of one port) and the host's
// data.
Bytes RegistrationBody(const std::string& host, uint16_t port) {
  static const char kData[] = "flood";
  const auto desc = static_cast<uint32_t>(4 + host.size() + 3);
  Bytes m(1 + 4 + desc + sizeof kData - 1);
  m[0] = 'R';
  Put32(m.data() + 1, desc);
  Put32(m.data() + 5, static_cast<uint32_t>(host.size()));
  std::memcpy(m.data() + 9, host.data(), host.size());
  const size_t at = 9 + host.size();
  Put16(m.data() + at, port);
  m[at + 2] = 1;
  std::memcpy(m.data() + at + 3, kData, sizeof kData - 1);
  return m;
}

// The kinds a header names, in the order the replies' counts are printed.
constexpr char kKinds[] = {blockwire::kKindRequest, blockwire::kKindReply, blockwire::kKindReceipt,
                           blockwire::kKindProgress};
constexpr size_t kKindCount = sizeof kKinds;

enum Shape { kJunk, kShort, kRegistration, kBigClaim, kStranger, kDuplicate, kShapes };
const char* const kShapeNames[kShapes] = {"junk",      "short",    "registration",
                                          "big-claim", "stranger", "duplicate"};
// Out of 100.
constexpr std::array<uint32_t, kShapes> kWeights = {15, 10, 20, 15, 25, 15};

struct Options {
  sockaddr_in to{};
  uint32_t spread = 1;
  in_addr from{};
  std::string from_text;
  uint32_t first_port = 30000, sockets = 1000;
  uint64_t count = 100000;
  double rate = 0, seconds = 60;
  uint64_t seed = 1;
  std::array<uint32_t, kShapes> weights = kWeights;
};

// "a,b": the weights of the shapes named, the others' 0.
std::optional<std::array<uint32_t, kShapes>> ShapeWeights(const std::string& list) {
  std::array<uint32_t, kShapes> w{};
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string name = list.substr(at, comma - at);
    uint32_t s = 0;
    while (s < kShapes && name != kShapeNames[s]) ++s;
    if (s == kShapes) return std::nullopt;
    w[s] = kWeights[s];
    at = comma + 1;
  }
  return w;
}

Options Parse(int argc, char** argv) {
  using blockwire::tools::ParseNumber;
  Options o;
  bool have_to = false, have_from = false;
  blockwire::tools::Args args(argc, argv);
  while (!args.Done()) {
    const std::string a = args.Peek();
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    std::string v;
    auto is = [&](const char* name) {
      if (!args.Is(name)) return false;
      if (!args.Value(v)) UsageError(a + " needs a value");
      return true;
    };
    auto num = [&](uint64_t min, uint64_t max) {
      auto n = ParseNumber(v, min, max);
      if (!n) {
        UsageError(a + " needs a number from " + std::to_string(min) + " to " +
                   std::to_string(max) + ", not '" + v + "'");
      }
      return *n;
    };
    if (is("--to")) {
      const size_t colon = v.rfind(':');
      auto port =
          colon == std::string::npos ? std::nullopt : ParseNumber(v.substr(colon + 1), 1, 65535);
      o.to.sin_family = AF_INET;
      if (!port || inet_pton(AF_INET, v.substr(0, colon).c_str(), &o.to.sin_addr) != 1) {
        UsageError("--to needs IPV4:PORT, not '" + v + "'");
      }
      o.to.sin_port = htons(static_cast<uint16_t>(*port));
      have_to = true;
    } else if (is("--from")) {
      if (inet_pton(AF_INET, v.c_str(), &o.from) != 1) UsageError("--from needs an IPv4 address");
      o.from_text = v;
      have_from = true;
    } else if (is("--spread")) {
      o.spread = static_cast<uint32_t>(num(1, 64));
    } else if (is("--first-port")) {
      o.first_port = static_cast<uint32_t>(num(1, 65535));
    } else if (is("--sockets")) {
      o.sockets = static_cast<uint32_t>(num(1, 16384));
    } else if (is("--count")) {
      o.count = num(0, 100000000);
    } else if (is("--rate")) {
      o.rate = static_cast<double>(num(0, 10000000));
    } else if (is("--seconds")) {
      o.seconds = static_cast<double>(num(1, 86400));
    } else if (is("--seed")) {
      o.seed = num(0, UINT64_MAX);
    } else if (is("--shapes")) {
      auto w = ShapeWeights(v);
      if (!w) {
        UsageError(
            "--shapes takes names from: junk short registration big-claim stranger duplicate");
      }
      o.weights = *w;
    } else {
      UsageError("unknown argument '" + a + "'");
    }
  }
  if (!have_to || !have_from) UsageError("--to and --from are required");
  if (o.first_port + o.sockets - 1 > 65535) UsageError("--first-port + --sockets passes 65535");
  if (ntohs(o.to.sin_port) + o.spread - 1 > 65535) UsageError("--to port + --spread passes 65535");
  return o;
}

// One sent datagram kept for the duplicates: its bytes, socket and target.
struct Sent {
  Bytes bytes;
  uint32_t socket = 0;
  uint32_t port = 0;
};

class Flood {
 public:
  explicit Flood(const Options& o) : o_(o), rng_{o.seed ^ 0xf100du} {}

  // Binds the sockets; false after saying why.
  bool Open() {
    // One descriptor per socket: lift the soft limit to the hard one.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    for (uint32_t k = 0; k < o_.sockets; ++k) {
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr = o_.from;
      a.sin_port = htons(static_cast<uint16_t>(o_.first_port + k));
      if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "flooder: cannot bind %s:%u: %s\n", o_.from_text.c_str(),
                     o_.first_port + k, std::strerror(errno));
        if (s >= 0) close(s);
        return false;
      }
      fds_.push_back(s);
    }
    return true;
  }

  ~Flood() {
    for (int s : fds_) close(s);
  }

  void Run() {
    std::printf("flooder: %llu datagrams from %s:%u-%u to %s:%u-%u, %s, at most %.0f s\n",
                static_cast<unsigned long long>(o_.count), o_.from_text.c_str(), o_.first_port,
                o_.first_port + o_.sockets - 1, inet_ntoa(o_.to.sin_addr), ntohs(o_.to.sin_port),
                ntohs(o_.to.sin_port) + o_.spread - 1,
                o_.rate > 0 ? (std::to_string(static_cast<uint64_t>(o_.rate)) + " per s").c_str()
                            : "as fast as possible",
                o_.seconds);
    std::fflush(stdout);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(o_.seconds);
    uint64_t i = 0;
    for (; i < o_.count && !g_stop; ++i) {
      const auto now = Clock::now();
      if (now >= deadline) {
        timed_out_ = true;
        break;
      }
      if (o_.rate > 0) {
        const auto due = start + std::chrono::duration<double>(static_cast<double>(i) / o_.rate);
        // Sleeps only when well ahead: a sleep per datagram would cost more
        // than the sending.
        if (due - now > std::chrono::microseconds(500)) std::this_thread::sleep_until(due);
      }
      SendOne();
      if (i % 4096 == 4095) Drain();
    }
    elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
    // Whatever the server sent on the flood's last datagrams.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Drain();
    Report(i);
  }

 private:
  uint32_t PickShape() {
    uint32_t total = 0;
    for (uint32_t w : o_.weights) total += w;
    uint32_t r = rng_.In(0, total - 1);
    for (uint32_t s = 0; s < kShapes; ++s) {
      if (r < o_.weights[s]) return s;
      r -= o_.weights[s];
    }
    return kJunk;
  }

  uint16_t RandomPeer() { return static_cast<uint16_t>(rng_.In(1, 65535)); }
  char RandomKind() { return kKinds[rng_.In(0, kKindCount - 1)]; }

  Sent Make(uint32_t shape, uint32_t socket) {
    Sent s;
    s.socket = socket;
    s.port = ntohs(o_.to.sin_port) + rng_.In(0, o_.spread - 1);
    const auto block = static_cast<uint16_t>(rng_.Next());
    switch (shape) {
      case kJunk:
        s.bytes.resize(rng_.In(kHeaderQ, kDatagramSize));
        rng_.Fill(s.bytes.data(), s.bytes.size());
        break;
      case kShort:
        s.bytes.resize(rng_.In(0, kHeaderQ - 1));
        rng_.Fill(s.bytes.data(), s.bytes.size());
        break;
      case kRegistration: {
        const uint16_t port = static_cast<uint16_t>(o_.first_port + socket);
        const Bytes body = RegistrationBody(
            rng_.In(0, 3) == 0 ? "flood-" + std::to_string(rng_.In(0, 999999)) + ".invalid"
                               : o_.from_text,
            port);
        s.bytes = Header(blockwire::kKindRequest, 0, block, 0, static_cast<uint32_t>(body.size()),
                         body.size());
        std::memcpy(s.bytes.data() + kHeaderQ, body.data(), body.size());
        break;
      }
      case kBigClaim: {
        const uint16_t peer = rng_.In(0, 1) ? 0 : RandomPeer();
        s.bytes = Header(blockwire::kKindRequest, peer, block, 0, rng_.In(16u << 20, UINT32_MAX),
                         blockwire::kMaxPayloadQ);
        rng_.Fill(s.bytes.data() + kHeaderQ, blockwire::kMaxPayloadQ);
        s.bytes[kHeaderQ] = 'R';
        break;
      }
      case kStranger: {
        const char kind = RandomKind();
        const uint32_t hl = blockwire::HeaderLength(kind);
        s.bytes = Header(kind, RandomPeer(), block, rng_.In(0, 63), rng_.In(0, 65536),
                         rng_.In(0, kDatagramSize - hl));
        if (kind != blockwire::kKindRequest) {
          Put16(s.bytes.data() + blockwire::kOffRefBlockNo, static_cast<uint16_t>(rng_.Next()));
        }
        rng_.Fill(s.bytes.data() + hl, s.bytes.size() - hl);
        break;
      }
      default:
        break;
    }
    return s;
  }

  void SendOne() {
    uint32_t shape = PickShape();
    Sent s;
    if (shape == kDuplicate && !recent_.empty()) {
      s = recent_[rng_.In(0, static_cast<uint32_t>(recent_.size()) - 1)];
    } else {
      // A copy needs something sent before: the first other shape asked
      // for, or junk.
      if (shape == kDuplicate) {
        shape = kJunk;
        for (uint32_t k = 0; k < kDuplicate; ++k) {
          if (o_.weights[k]) {
            shape = k;
            break;
          }
        }
      }
      s = Make(shape, rng_.In(0, o_.sockets - 1));
      if (recent_.size() < kRecent) {
        recent_.push_back(s);
      } else {
        recent_[next_recent_++ % kRecent] = s;
      }
    }
    sockaddr_in to = o_.to;
    to.sin_port = htons(static_cast<uint16_t>(s.port));
    const ssize_t n = sendto(fds_[s.socket], s.bytes.data(), s.bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n == static_cast<ssize_t>(s.bytes.size())) {
      ++sent_[shape];
      bytes_ += s.bytes.size();
    } else {
      if (failed_ == 0) first_error_ = n < 0 ? std::strerror(errno) : "cut short";
      ++failed_;
    }
  }

  // Reads what waits on every socket (a bounded number each) and counts it.
  void Drain() {
    uint8_t buf[2048];
    for (int s : fds_) {
      for (int k = 0; k < 256; ++k) {
        const ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        ++got_;
        // Counted by the kind its header names; the last slot for the rest.
        const char kind = n > static_cast<ssize_t>(blockwire::kOffKind)
                              ? static_cast<char>(buf[blockwire::kOffKind])
                              : 0;
        const auto slot =
            static_cast<size_t>(std::find(std::begin(kKinds), std::end(kKinds), kind) - kKinds);
        ++got_kind_[slot];
      }
    }
  }

  void Report(uint64_t tried) {
    uint64_t sent = 0;
    for (uint64_t c : sent_) sent += c;
    std::printf("flooder: sent=%llu failed=%llu bytes=%llu seconds=%.2f rate=%.0f/s%s%s\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(failed_),
                static_cast<unsigned long long>(bytes_), elapsed_,
                elapsed_ > 0 ? static_cast<double>(tried) / elapsed_ : 0.0,
                timed_out_ ? " (stopped at --seconds)" : "",
                g_stop ? " (stopped by a signal)" : "");
    std::printf("flooder: shapes:");
    for (uint32_t s = 0; s < kShapes; ++s) {
      std::printf(" %s=%llu", kShapeNames[s], static_cast<unsigned long long>(sent_[s]));
    }
    std::printf("\n");
    if (failed_) std::printf("flooder: first send error: %s\n", first_error_.c_str());
    std::printf("flooder: got back=%llu", static_cast<unsigned long long>(got_));
    for (size_t k = 0; k <= kKindCount; ++k) {
      const std::string label = k < kKindCount ? std::string(1, kKinds[k]) : "other";
      std::printf(" %s=%llu", label.c_str(), static_cast<unsigned long long>(got_kind_[k]));
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  static constexpr size_t kRecent = 64;

  const Options o_;
  Rng rng_;
  std::vector<int> fds_;
  std::vector<Sent> recent_;
  size_t next_recent_ = 0;
  std::array<uint64_t, kShapes> sent_{};
  uint64_t failed_ = 0, bytes_ = 0;
  uint64_t got_ = 0;
  std::array<uint64_t, kKindCount + 1> got_kind_{};
  std::string first_error_;
  double elapsed_ = 0;
  bool timed_out_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  Flood f(o);
  if (!f.Open()) return 1;
  f.Run();
  return 0;
}
