// The golden wire corpus (tests/wire/): real exchanges between a server and a
// client run through the exports' logic on loopback, every datagram either
// side sends caught by the packet sender's tap, and each datagram of the
// corpus compared byte for byte with its file. BLOCKWIRE_WRITE_CORPUS=1
// writes the files instead (tests/wire/README.md).
//
// Nothing in a datagram may differ between runs, so the test pins what
// would: the ports inside the endpoint descriptions come from a fixed unit
// of the shared test ports, and each side's next block number is set before
// each step, so that a re-send under load (which brings an extra receipt
// report) cannot shift the numbering of the steps after it.
//
// Each file also lists the fields the library's own readers find in its
// datagram (the header, and the message of a block that it completes), under
// the names of the Wireshark dissector's fields, so that the dissector's
// test can hold its decoding to the library's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_pair.h"
#include "connect/messages.h"
#include "raw_wire.h"
#include "transport/datagram.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server's first port; the client's is 8 above. One unit of the shared
// test-port scheme (test_ports.h), and inside the dissector's default range.
constexpr uint16_t kServerPort = 2700;
constexpr uint16_t kClientPort = kServerPort + 8;

// Holds the unit of test ports at `base` as PortBlock does (the same lock
// file), waiting for another test process to let it go, and then for its
// ports to be free: a pool whose first port is taken binds the next free
// ones, which may lie in this unit for a moment.
class FixedPortUnit {
 public:
  explicit FixedPortUnit(uint16_t base) {
    const std::string path = "/tmp/blockwire-test-port-unit-" + std::to_string(base) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = "cannot open " + path;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 120s;
    bool locked = false;
    for (;;) {
      if (!locked) locked = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
      const uint16_t busy = locked ? FirstBusy(base) : base;
      if (locked && busy == 0) return;
      if (std::chrono::steady_clock::now() >= until) {
        error_ = locked ? "port " + std::to_string(busy) + " stayed in use for 120 s"
                        : "ports " + std::to_string(base) + "+ stayed leased for 120 s";
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~FixedPortUnit() {
    if (fd_ >= 0) ::close(fd_);
  }
  FixedPortUnit(const FixedPortUnit&) = delete;
  FixedPortUnit& operator=(const FixedPortUnit&) = delete;
  const std::string& error() const { return error_; }

 private:
  // The first port of the unit that cannot be bound, or 0.
  static uint16_t FirstBusy(uint16_t base) {
    for (uint16_t i = 0; i < PortBlock::kUnit; ++i) {
      RawUdpSocket s;
      if (!s.Bind(static_cast<uint16_t>(base + i))) return static_cast<uint16_t>(base + i);
    }
    return 0;
  }

  int fd_ = -1;
  std::string error_;
};

// Every datagram both sides send, in the order the taps saw them.
class Recorder {
 public:
  struct Sent {
    char side;  // 'C' client, 'S' server
    Bytes d;
  };
  DatagramTap Tap(char side) {
    return [this, side](const uint8_t* d, uint32_t n) {
      std::lock_guard<std::mutex> g(m_);
      sent_.push_back(Sent{side, Bytes(d, d + n)});
      return TapDecision{};
    };
  }
  // The first datagram of `side` whose header passes `match`.
  template <class Match>
  std::optional<Bytes> First(char side, Match&& match) {
    std::lock_guard<std::mutex> g(m_);
    for (const Sent& s : sent_) {
      DatagramHeader h;
      if (s.side == side && ParseHeader(s.d.data(), static_cast<uint32_t>(s.d.size()), h) &&
          match(h, s.d))
        return s.d;
    }
    return std::nullopt;
  }
  template <class Match>
  std::optional<Bytes> Await(char side, Match&& match) {
    std::optional<Bytes> got;
    WaitUntil([&] { return (got = First(side, match)).has_value(); });
    return got;
  }

 private:
  std::mutex m_;
  std::vector<Sent> sent_;
};

// What a datagram is, for the matchers.
// Packet `index` of block `block` of this kind under peer id `peer`.
auto Is(uint16_t peer, char kind, uint16_t block, uint32_t index = 0) {
  return [=](const DatagramHeader& h, const Bytes&) {
    return h.PeerId == peer && h.Kind == kind && h.BlockNo == block && h.Index == index;
  };
}
// A datagram of this kind that refers to block `ref` of peer id `peer`.
auto About(uint16_t peer, char kind, uint16_t ref) {
  return [=](const DatagramHeader& h, const Bytes&) {
    return h.PeerId == peer && h.Kind == kind && h.RefBlockNo == ref;
  };
}
// A receipt report about `ref` other than the complete one, or that one.
auto Receipt(uint16_t peer, uint16_t ref, bool complete) {
  return [=](const DatagramHeader& h, const Bytes& d) {
    return h.PeerId == peer && h.Kind == kKindReceipt && h.RefBlockNo == ref &&
           Wire::IsCompleteReceipt(d, ref) == complete;
  };
}

// The fields a datagram holds, by the dissector's field names, each with the
// values it takes in order (as tshark -T fields prints them).
class Fields {
 public:
  void Add(const std::string& name, const std::string& value) {
    auto it = std::find_if(v_.begin(), v_.end(), [&](const auto& f) { return f.first == name; });
    if (it == v_.end())
      v_.emplace_back(name, value);
    else
      it->second += "," + value;
  }
  void Add(const std::string& name, uint64_t value) { Add(name, std::to_string(value)); }
  void Char(const std::string& name, uint8_t c) { Add(name, std::string("'") + char(c) + "'"); }
  const std::vector<std::pair<std::string, std::string>>& all() const { return v_; }

 private:
  std::vector<std::pair<std::string, std::string>> v_;
};

void DescriptionFields(const uint8_t* d, uint32_t len, Fields& f) {
  uint32_t at = 0;
  std::string host;
  ASSERT_EQ(ReadText(host, d, len, at), 0);
  f.Add("blockwire.desc.host", host);
  for (; at + 3 <= len; at += 3) {
    f.Add("blockwire.desc.port", GetU16(d + at));
    f.Add("blockwire.desc.count", d[at + 2]);
  }
}

// The message of a whole block; `answers` is the type of the message that a
// reply answers.
void MessageFields(char kind, const Bytes& m, uint8_t answers, Fields& f) {
  const auto size = static_cast<uint32_t>(m.size());
  if (kind == kKindRequest) {
    ASSERT_FALSE(m.empty());
    f.Char("blockwire.msg.type", m[0]);
    if (m[0] == kMsgRegistration) {
      RegistrationView v;
      ASSERT_TRUE(ReadRegistrationBody(m.data() + 1, size - 1, v));
      f.Add("blockwire.desc.length", v.description_len);
      DescriptionFields(v.description, v.description_len, f);
      f.Add("blockwire.data.length", v.data_len);
    } else if (m[0] == kMsgRequest) {
      f.Add("blockwire.data.length", size - 1);
    }
  } else if (kind == kKindReply) {
    f.Add("blockwire.reply.answers", answers == kMsgRegistration     ? "registration"
                                     : answers == kMsgUnregistration ? "unregistration"
                                                                     : "request");
    if (answers == kMsgRegistration) {
      RegistrationReplyView v;
      ASSERT_TRUE(ReadRegistrationReply(m.data(), size, v));
      f.Char("blockwire.reply.status", m[0]);
      f.Add("blockwire.reply.client", v.client_id);
      f.Add("blockwire.desc.length", v.description_len);
      DescriptionFields(v.description, v.description_len, f);
      ASSERT_GE(v.rest_len, 1u);
      f.Char("blockwire.reply.digit", v.rest[0]);
      f.Add("blockwire.data.length", v.rest_len - 1);
    } else if (answers == kMsgUnregistration) {
      ASSERT_EQ(m, Bytes{kMsgUnregistrationReply});
      f.Char("blockwire.reply.confirm", m[0]);
    } else {
      f.Add("blockwire.data.length", size);
    }
  } else if (kind == kKindReceipt) {
    // Items as the sender reads them: 'O', or 'T' end, 'R' start end, 'F' start.
    if (!m.empty() && m[0] == 'O') {
      f.Char("blockwire.runs.item", 'O');
      return;
    }
    for (uint32_t at = 0; at < size;) {
      const uint8_t letter = m[at];
      const uint32_t len = letter == 'R' ? 9 : 5;
      ASSERT_TRUE((letter == 'T' || letter == 'R' || letter == 'F') && at + len <= size);
      f.Char("blockwire.runs.item", letter);
      if (letter != 'T') f.Add("blockwire.runs.start", GetU32(&m[at + 1]));
      if (letter != 'F') f.Add("blockwire.runs.end", GetU32(&m[at + len - 4]));
      at += len;
    }
  } else if (kind == kKindProgress) {
    ASSERT_EQ(size, 2u);
    f.Add("blockwire.progress", GetU16(m.data()));
  }
}

struct Entry {
  std::string name;   // the file's name without ".hex"
  std::string about;  // one line
  char side;
  Bytes d;
  Fields fields;
};

// "from client", the fields, "hex" and 16 bytes a line.
std::string Render(const Entry& e) {
  std::ostringstream out;
  out << "# " << e.about << "\n"
      << "from " << (e.side == 'C' ? "client" : "server") << "\n";
  for (const auto& [name, value] : e.fields.all()) out << "field " << name << " " << value << "\n";
  out << "hex\n";
  for (size_t i = 0; i < e.d.size(); i += 16)
    out << Hex(e.d.data() + i, std::min<size_t>(16, e.d.size() - i)) << "\n";
  return out.str();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The bytes of a rendered file: its lines after "hex".
Bytes HexOf(const std::string& text) {
  const size_t at = text.find("\nhex\n");
  if (at == std::string::npos) return {};
  std::string hex = text.substr(at + 5);
  std::replace(hex.begin(), hex.end(), '\n', ' ');
  return FromHex(hex);
}

fs::path CorpusDir() {
  if (const char* d = std::getenv("BLOCKWIRE_CORPUS_DIR")) return d;
  return fs::path(__FILE__).parent_path().parent_path() / "wire";
}

class WireCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ports_.error(), "");
    g_inbox.Clear();
    WriteIni(sdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(kServerPort) +
                               "\r\nCountSockets=3\r\n");
    WriteIni(cdir_.path(), "LocalHost=127.0.0.1\r\nLocalPort=" + std::to_string(kClientPort) +
                               "\r\nCountSockets=2\r\nServerHost=127.0.0.1\r\nServerPort=" +
                               std::to_string(kServerPort) + "\r\n");
    server_.node.send.sender().SetTap(wire_.Tap('S'));
    client_.node.send.sender().SetTap(wire_.Tap('C'));
  }
  void TearDown() override {
    WaitCloseNetClient(client_);
    CloseNetServer(server_);
  }

  // Adds a captured datagram to the corpus; `whole` is the block it
  // completes, `answers` the type of the message a reply answers.
  void Keep(const std::string& name, const std::string& about, char side,
            const std::optional<Bytes>& d, const Bytes* whole = nullptr, uint8_t answers = 0) {
    ASSERT_TRUE(d) << name << ": not sent";
    Entry e{name, about, side, *d, {}};
    DatagramHeader h;
    ASSERT_TRUE(ParseHeader(d->data(), static_cast<uint32_t>(d->size()), h)) << name;
    e.fields.Add("blockwire.block", h.BlockNo);
    e.fields.Add("blockwire.peer", h.PeerId);
    e.fields.Add("blockwire.index", h.Index);
    e.fields.Add("blockwire.size", h.Size);
    e.fields.Char("blockwire.kind", static_cast<uint8_t>(h.Kind));
    if (h.Kind != kKindRequest) e.fields.Add("blockwire.ref", h.RefBlockNo);
    const uint32_t count = PacketCount(h.Size, h.Kind);
    e.fields.Add("blockwire.packets", count);
    const Bytes payload(d->begin() + HeaderLength(h.Kind), d->end());
    if (count > 1) {
      if (!whole) {
        entries_.push_back(std::move(e));
        return;
      }
      e.fields.Add("blockwire.reassembled", whole->size());
    }
    MessageFields(h.Kind, whole ? *whole : payload, answers, e.fields);
    entries_.push_back(std::move(e));
  }

  // Both sides' next block numbers: the client's record of the server and
  // the server's of the client, once nothing waits in either send queue.
  void Pin(uint16_t client_next, uint16_t server_next) {
    const auto idle = [](Node& n) {
      return CountIn(n.send.list(), [](const TBlockRec&) { return true; }) == 0;
    };
    ASSERT_TRUE(WaitUntil([&] { return idle(client_.node) && idle(server_.node); }));
    for (auto [n, next] :
         {std::pair<Node*, uint16_t>{&client_.node, client_next}, {&server_.node, server_next}}) {
      PeerRef p = n->peers.FindPeer(client_id_);
      ASSERT_TRUE(p);
      ASSERT_TRUE(UnderLock(n->send.list(), [&](TMonoList<TBlockRec>&) { p->NextBlockNo = next; }));
    }
  }

  // One request from the client and the host's answer, given once
  // `before_answer` holds (bounded).
  void Exchange(
      const Bytes& request, const Bytes& answer,
      const std::function<bool()>& before_answer = [] { return true; }) {
    TNetResult r{nullptr, 0, 0};
    TNetResult* pr = &r;
    std::thread c([&] {
      WaitSendToServer(client_, request.data(), static_cast<uint32_t>(request.size()), &pr);
    });
    std::optional<Delivered::Msg> m = g_inbox.Take();
    EXPECT_TRUE(m && m->data == request);
    EXPECT_TRUE(WaitUntil(before_answer, 10s));
    if (m) {
      EXPECT_EQ(SendFromServer(server_, answer.data(), static_cast<uint32_t>(answer.size()),
                               m->peer, m->block, m->type),
                1);
    }
    c.join();
    EXPECT_EQ(Bytes(r.Data, r.Data + r.Size), answer);
    FreeMem(r.Data);
  }

  // The server's receipt reports on a request of seven packets that the
  // test sends from the client's own socket: first `early` (after which
  // the server reports), then the rest. The host answers it with nothing.
  void ReportOn(uint16_t client_next, uint16_t server_next, uint16_t block,
                const std::vector<uint32_t>& early, const std::string& name,
                const std::string& about) {
    ASSERT_NO_FATAL_FAILURE(Pin(client_next, server_next));
    Bytes body = Pattern(6 * kMaxPayloadQ + 10, block);
    body[0] = kMsgRequest;
    const std::vector<Bytes> packets = Packets(kKindRequest, client_id_, block, body);
    ASSERT_EQ(packets.size(), 7u);
    std::vector<bool> sent(packets.size());
    for (uint32_t i : early) {
      ASSERT_TRUE(SendFrom(client_.node, 0, kServerPort, packets[i]));
      sent[i] = true;
    }
    Keep(name, about, 'S', wire_.Await('S', Receipt(client_id_, block, false)));
    for (size_t i = 0; i < packets.size(); ++i) {
      if (sent[i]) continue;
      ASSERT_TRUE(SendFrom(client_.node, 0, kServerPort, packets[i]));
    }
    ASSERT_TRUE(wire_.Await('S', Receipt(client_id_, block, true)));
    std::optional<Delivered::Msg> m = g_inbox.Take();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->block, block);
    EXPECT_EQ(SendFromServer(server_, nullptr, 0, m->peer, m->block, m->type), 1);
  }

  // The corpus made by the steps below.
  void Run();

  FixedPortUnit ports_{kServerPort};
  TempDir sdir_, cdir_;
  Recorder wire_;
  ApiSide server_{sdir_.path()}, client_{cdir_.path()};
  uint16_t client_id_ = 0;
  std::vector<Entry> entries_;
};

void WireCorpus::Run() {
  // Registration: the client's provisional record of the server has id 0,
  // and so has the server's record of the sender until it answers.
  ASSERT_EQ(InitNetServer(server_, &InboxCallback), 1);
  {
    TNetResult reg{nullptr, 0, 0};
    TNetResult* preg = &reg;
    const Bytes hello = BytesOf("corpus-client");
    std::thread c([&] {
      WaitInitNetClient(client_, hello.data(), static_cast<uint32_t>(hello.size()), &preg);
    });
    std::optional<Delivered::Msg> m = g_inbox.Take();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, kMsgRegistration);
    EXPECT_EQ(m->data, hello);
    EXPECT_EQ(SendFromServer(server_, BytesOf("welcome").data(), 7, m->peer, m->block, m->type), 1);
    c.join();
    ASSERT_EQ(Bytes(reg.Data, reg.Data + reg.Size), BytesOf("1welcome"));
    FreeMem(reg.Data);
    // A pool whose port was taken by another process binds the next free
    // ones, and its description then differs from the corpus's.
    ASSERT_EQ(server_.node.pool.PortRanges, (std::vector<TPortRange>{{kServerPort, 3}}))
        << "the server did not get its fixed ports";
    ASSERT_EQ(client_.node.pool.PortRanges, (std::vector<TPortRange>{{kClientPort, 2}}))
        << "the client did not get its fixed ports";
    ASSERT_TRUE(client_.node.client.server_peer());
    client_id_ = client_.node.client.server_peer()->Id;
  }
  const uint16_t id = client_id_;
  Keep("01-registration", "registration: client's first block, its endpoint and 13 bytes of data",
       'C', wire_.Await('C', Is(0, kKindRequest, 0)));
  Keep("02-registration-receipt", "complete receipt ('O') of the registration, to peer id 0", 'S',
       wire_.Await('S', About(0, kKindReceipt, 0)));
  const std::optional<Bytes> reg_reply = wire_.Await('S', About(0, kKindReply, 0));
  ASSERT_TRUE(reg_reply);
  const Bytes reg_reply_msg(reg_reply->begin() + kHeader, reg_reply->end());
  Keep("03-registration-reply",
       "registration reply: accepted, the client's id, the server's endpoint", 'S', reg_reply,
       &reg_reply_msg, kMsgRegistration);
  {
    DatagramHeader h;
    ASSERT_TRUE(ParseHeader(reg_reply->data(), static_cast<uint32_t>(reg_reply->size()), h));
    Keep("04-registration-reply-receipt", "the client's complete receipt of the registration reply",
         'C', wire_.Await('C', About(0, kKindReceipt, h.BlockNo)));
  }

  // One packet and two: the largest request and reply of one datagram, and
  // one byte more. The host's request is the message less its type byte.
  ASSERT_NO_FATAL_FAILURE(Pin(0, 1));
  Exchange(Pattern(1006, 1), Pattern(1005, 2));
  Keep("05-request-1007", "request of 1007 bytes: one datagram of 1024", 'C',
       wire_.Await('C', Is(id, kKindRequest, 0)));
  Keep("06-reply-1005", "reply of 1005 bytes: one datagram of 1024", 'S',
       wire_.Await('S', About(id, kKindReply, 0)), nullptr, kMsgRequest);

  ASSERT_NO_FATAL_FAILURE(Pin(4, 5));
  const Bytes request2 = Pattern(1007, 3), reply2 = Pattern(1006, 4);
  Exchange(request2, reply2);
  Bytes request2_msg{kMsgRequest};
  request2_msg.insert(request2_msg.end(), request2.begin(), request2.end());
  Keep("07-request-1008-packet-0", "request of 1008 bytes, packet 0: 1024 bytes", 'C',
       wire_.Await('C', Is(id, kKindRequest, 4, 0)));
  Keep("08-request-1008-packet-1", "request of 1008 bytes, packet 1: its last byte", 'C',
       wire_.Await('C', Is(id, kKindRequest, 4, 1)), &request2_msg);
  const std::optional<Bytes> reply2_first = wire_.Await('S', About(id, kKindReply, 4));
  ASSERT_TRUE(reply2_first);
  DatagramHeader r2;
  ASSERT_TRUE(ParseHeader(reply2_first->data(), static_cast<uint32_t>(reply2_first->size()), r2));
  Keep("09-reply-1006-packet-0", "reply of 1006 bytes, packet 0: 1024 bytes", 'S',
       wire_.Await('S', Is(id, kKindReply, r2.BlockNo, 0)));
  Keep("10-reply-1006-packet-1", "reply of 1006 bytes, packet 1: its last byte", 'S',
       wire_.Await('S', Is(id, kKindReply, r2.BlockNo, 1)), &reply2, kMsgRequest);

  // Run lists: the server's report after five of seven packets; each
  // block also brings a complete receipt, an empty reply and the client's
  // receipt of it.
  ReportOn(8, 9, 0x4000, {0, 1, 2, 3, 4}, "11-receipt-T",
           "receipt report after packets 0-4 of 7: 'T' 4");
  ReportOn(10, 15, 0x4002, {1, 2, 3, 5, 6}, "12-receipt-R-F",
           "receipt report after packets 1-3, 5, 6 of 7: 'R' 1 3, 'F' 5");
  ReportOn(12, 21, 0x4004, {0, 1, 3, 4, 6}, "13-receipt-T-R-F",
           "receipt report after packets 0, 1, 3, 4, 6 of 7: 'T' 1, 'R' 3 4, 'F' 6");

  // The counters at their wrap: the client's 65534 is followed by 0, the
  // server's 65535 by 1.
  ASSERT_NO_FATAL_FAILURE(Pin(65534, 65535));
  Exchange(BytesOf("wrap"), BytesOf("wrapped"));
  Keep("14-wrap-request", "request numbered 65534, the client's last even number", 'C',
       wire_.Await('C', Is(id, kKindRequest, 65534)));
  Keep("15-wrap-receipt", "the server's receipt numbered 65535", 'S',
       wire_.Await('S', Is(id, kKindReceipt, 65535)));
  Keep("16-wrap-reply", "the server's next block after 65535: reply numbered 1", 'S',
       wire_.Await('S', Is(id, kKindReply, 1)), nullptr, kMsgRequest);
  Keep("17-wrap-reply-receipt", "the client's next block after 65534: receipt numbered 0", 'C',
       wire_.Await('C', Is(id, kKindReceipt, 0)));

  // A host that takes its time: the server reports progress on the request.
  ASSERT_NO_FATAL_FAILURE(Pin(2, 3));
  Exchange(BytesOf("slow"), BytesOf("done"),
           [&] { return wire_.First('S', About(id, kKindProgress, 2)).has_value(); });
  Keep("18-progress", "progress report on request 2, which the application holds (1)", 'S',
       wire_.First('S', About(id, kKindProgress, 2)));

  ASSERT_NO_FATAL_FAILURE(Pin(6, 9));
  EXPECT_EQ(WaitCloseNetClient(client_), 1);
  Keep("19-unregistration", "unregistration: the single byte 'U'", 'C',
       wire_.Await('C', Is(id, kKindRequest, 6)));
  Keep("20-unregistration-reply", "the server's answer to the unregistration: 'V'", 'S',
       wire_.Await('S', About(id, kKindReply, 6)), nullptr, kMsgUnregistration);
}

TEST_F(WireCorpus, LibrarySendsTheCorpusByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Run());
  const fs::path dir = CorpusDir();
  const char* write = std::getenv("BLOCKWIRE_WRITE_CORPUS");
  if (write && std::string(write) == "1") {
    fs::create_directories(dir);
    for (const fs::directory_entry& f : fs::directory_iterator(dir))
      if (f.path().extension() == ".hex") fs::remove(f.path());
    for (const Entry& e : entries_)
      std::ofstream(dir / (e.name + ".hex"), std::ios::binary) << Render(e);
    std::cout << "wrote " << entries_.size() << " files to " << dir << "\n";
    return;
  }
  std::vector<std::string> expected_names;
  for (const Entry& e : entries_) {
    SCOPED_TRACE(e.name);
    expected_names.push_back(e.name + ".hex");
    const fs::path p = dir / (e.name + ".hex");
    ASSERT_TRUE(fs::exists(p)) << p << " is missing (BLOCKWIRE_WRITE_CORPUS=1 writes it)";
    const std::string text = ReadAll(p);
    const Bytes want = HexOf(text);
    size_t at = 0;
    while (at < want.size() && at < e.d.size() && want[at] == e.d[at]) ++at;
    EXPECT_TRUE(at == want.size() && at == e.d.size())
        << "the library sent " << e.d.size() << " bytes, the file holds " << want.size()
        << "; first difference at offset " << at << "\nsent: " << Hex(e.d);
    EXPECT_EQ(text, Render(e)) << "the description or the fields differ";
  }
  for (const fs::directory_entry& f : fs::directory_iterator(dir)) {
    if (f.path().extension() != ".hex") continue;
    EXPECT_NE(std::find(expected_names.begin(), expected_names.end(), f.path().filename().string()),
              expected_names.end())
        << f.path() << " is no datagram of the corpus";
  }
}

}  // namespace
}  // namespace blockwire::testing
