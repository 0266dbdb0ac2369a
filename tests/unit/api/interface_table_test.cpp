// Interface table: what the exports' twins do with empty and with recording
// slots (routing by type, the low bits of the arguments), the two callback
// shims (only the application's registration data reaches the host, and a
// malformed registration never does, read from exact-size heap buffers for
// ASan), the slots from a start to its close or its failure, and the
// server's answer to a registration, driven on a Node at stage 3 whose
// worker threads idle, read back from the send queue.
#include "api/interface_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "connect/messages.h"
#include "exact_buffer.h"
#include "node.h"
#include "node_fixture.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/log.h"
#include "test_ports.h"

namespace blockwire {
namespace {

using testing::PortBlock;
using testing::TempDir;

using testing::ExactBuffer;
using testing::FromHex;
using testing::Hex;

// The low byte comes first whatever the host's byte order, so 0x1234 gives "34 12". The expected
// messages below are put together with it from ids and ports known only at run time.
std::string HexU16(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return Hex(b, 2);
}

// What a recording slot or the host callback last saw, and how often any
// of them ran.
struct Seen {
  int calls = 0;
  int slot = 0;
  // This is kept to compare addresses, which shows that the caller's buffer was handed on without
  // a copy. The bytes themselves are read from data, a copy that outlives the call.
  const uint8_t* ptr = nullptr;
  std::vector<uint8_t> data;
  // These three are 32 bits wide because the host callback takes them so. The slots pass 16-bit
  // values and no type, so type stays 0 after a slot has run.
  uint32_t peer = 0;
  uint32_t block = 0;
  uint32_t type = 0;
};
// The callback signature has no room for a context pointer, so the record has to be global. It
// outlives a test, and calls adds up until a test assigns a fresh Seen.
Seen g_seen;

// Each N makes a separate function with its own address, so one body can fill five slots and still
// tell which was reached. The result, 100 + N, also shows that the slot's return value comes back
// through the caller: slot 2 must yield 102.
template <int N>
int32_t RecordSlot(ApiSide&, const uint8_t* d, uint32_t n, uint16_t peer, uint16_t block) {
  ++g_seen.calls;
  g_seen.slot = N;
  g_seen.ptr = d;
  g_seen.data.assign(d, d + n);
  g_seen.peer = peer;
  g_seen.block = block;
  return 100 + N;
}

// The value differs from the shims' failure result of -1 and from the slots' 101 to 105, so seeing
// it means that the callback ran and its result was passed back.
constexpr int32_t kCallbackResult = 55;
int32_t BLOCKWIRE_CALL RecordCallback(const uint8_t* d, uint32_t n, uint32_t peer, uint32_t block,
                                      uint32_t type) {
  ++g_seen.calls;
  g_seen.ptr = d;
  g_seen.data.assign(d, d + n);
  g_seen.peer = peer;
  g_seen.block = block;
  g_seen.type = type;
  return kCallbackResult;
}

// Slots 1 to 3 are those ServerDispatch chooses from, 4 and 5 those of SendFromServer. The
// expected slot numbers in the case tables below depend on this numbering.
void InstallRecordingSlots(ApiSide& side) {
  side.table.OnRegistration.store(&RecordSlot<1>);
  side.table.OnRequest.store(&RecordSlot<2>);
  side.table.OnUnregistration.store(&RecordSlot<3>);
  side.table.ReplyToRegistration.store(&RecordSlot<4>);
  side.table.SendToClient.store(&RecordSlot<5>);
  side.server_calls.Open();  // as a running server's start does
}

// A new fixture object, and with it a new ApiSide with empty slots, is made for each test. The
// global record is not part of it and has to be cleared in SetUp.
class InterfaceTableTest : public ::testing::Test {
 protected:
  void SetUp() override { g_seen = Seen{}; }
  ApiSide side;
};

// The two directions report an empty slot differently: the twins of the exports give
// BLOCKWIRE_E_FAILED, while ServerDispatch gives -1.
TEST_F(InterfaceTableTest, EmptySlotsFailAndTouchNothing) {
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(SendFromServer(side, data, sizeof data, 1, 2, 'Q'), BLOCKWIRE_E_FAILED);
  EXPECT_EQ(SendFromServer(side, data, sizeof data, 1, 2, 'R'), BLOCKWIRE_E_FAILED);
  EXPECT_EQ(CloseNetServer(side), BLOCKWIRE_E_FAILED);
  EXPECT_EQ(WaitCloseNetClient(side), BLOCKWIRE_E_FAILED);
  for (uint8_t type : {'R', 'Q', 'U'})
    EXPECT_EQ(ServerDispatch(side, data, sizeof data, 1, 2, type), -1) << type;

  // The record starts with a real address and nonzero numbers, so that clearing it would show up
  // just as filling it would. The pointer to it is passed by address and is checked as well, since
  // the callee could replace it.
  uint8_t marker = 0;
  TNetResult rec{&marker, 77, 42};
  TNetResult* p = &rec;
  WaitSendToServer(side, data, sizeof data, &p);
  EXPECT_EQ(p, &rec);
  EXPECT_EQ(rec.Data, &marker);
  EXPECT_EQ(rec.Size, 77u);
  EXPECT_EQ(rec.Status, 42);
}

// Null counts as success, and so does a result buffer of size 0. A plain malloc block is accepted
// beside those of AllocResultData, so both kinds must stay releasable by the same call.
TEST(FreeMem, NullAndLibraryBuffers) {
  EXPECT_EQ(FreeMem(nullptr), 1);
  EXPECT_EQ(FreeMem(std::malloc(64)), 1);
  EXPECT_EQ(FreeMem(AllocResultData(0)), 1);
  EXPECT_EQ(FreeMem(AllocResultData(100)), 1);
}

TEST_F(InterfaceTableTest, ServerDispatchRoutesByType) {
  InstallRecordingSlots(side);
  const uint8_t data[] = {0xDE, 0xAD, 0x00};
  struct Case {
    uint8_t type;
    int slot;  // 0: none
  };
  // Besides the three routed letters, the table holds other message letters, a lower-case 'r' to
  // show that case matters, and both ends of the byte range.
  const Case cases[] = {{'R', 1}, {'Q', 2}, {'U', 3}, {'A', 0}, {'O', 0},
                        {'V', 0}, {'r', 0}, {0, 0},   {0xFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // The record is cleared for each case because the checks expect exactly one call, or none.
    // Without this the second routed case would count 2.
    g_seen = Seen{};
    // Peer and block differ, so swapping them would be noticed. 0x8001 has its top bit set: a
    // detour through a signed 16-bit type would deliver 0xFFFF8001 instead.
    const int32_t r = ServerDispatch(side, data, sizeof data, 0x1234, 0x8001, c.type);
    if (c.slot == 0) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(g_seen.calls, 0);
      continue;
    }
    EXPECT_EQ(r, 100 + c.slot);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.slot, c.slot);
    EXPECT_EQ(g_seen.ptr, data);
    EXPECT_EQ(Hex(g_seen.data), "DE AD 00");
    EXPECT_EQ(g_seen.peer, 0x1234u);
    EXPECT_EQ(g_seen.block, 0x8001u);
  }
}

// The arguments arrive with 32 bits, but the type is judged by its low byte and the ids by their
// low 16 bits. Type 337 is 0x151, whose low byte 0x51 is 'Q', so slot 5 runs; peer 65538 reaches
// it as 2.
TEST_F(InterfaceTableTest, SendFromServerJudgesTheLowBits) {
  InstallRecordingSlots(side);
  const uint8_t data[] = {'a', 'n', 's'};
  struct Case {
    uint32_t type, peer, block;
    int slot;  // 0: none
    uint16_t want_peer, want_block;
  };
  // The wanted ids matter only where a slot is expected. 256 + 'A' shows that cutting the type
  // down does not make it valid: the low byte is 'A', which has no slot here.
  const Case cases[] = {
      {'Q', 3, 8, 5, 3, 8},
      {'R', 3, 8, 4, 3, 8},
      {256 + 'Q', 3, 8, 5, 3, 8},  // 337
      {0xFFFFFF00u + 'R', 3, 8, 4, 3, 8},
      {'Q', 65536 + 2, 8, 5, 2, 8},
      {'R', 0xFFFF0007u, 0x30009, 4, 7, 9},
      {'A', 3, 8, 0, 0, 0},
      {'U', 3, 8, 0, 0, 0},
      {0, 3, 8, 0, 0, 0},
      {256 + 'A', 3, 8, 0, 0, 0},
      {'q', 3, 8, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    g_seen = Seen{};
    const int32_t r = SendFromServer(side, data, sizeof data, c.peer, c.block, c.type);
    if (c.slot == 0) {
      EXPECT_EQ(r, BLOCKWIRE_E_FAILED);
      EXPECT_EQ(g_seen.calls, 0);
      continue;
    }
    EXPECT_EQ(r, 100 + c.slot);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.slot, c.slot);
    EXPECT_EQ(g_seen.ptr, data);
    EXPECT_EQ(g_seen.data.size(), sizeof data);
    EXPECT_EQ(g_seen.peer, c.want_peer);
    EXPECT_EQ(g_seen.block, c.want_block);
  }
}

TEST_F(InterfaceTableTest, OnRegistrationPassesTheApplicationDataUnchanged) {
  // The connection layer has taken the description off already.
  side.ServerCallback.store(&RecordCallback);
  // Read as a length field these four bytes would be 0x33002211, far beyond the buffer. The shim
  // must therefore not look for a description in them, or this call would be refused.
  ExactBuffer b(FromHex("11 22 00 33"));
  EXPECT_EQ(OnRegistration(side, b.p.get(), b.size, 9, 0x7FFE), kCallbackResult);
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.ptr, b.p.get());
  EXPECT_EQ(Hex(g_seen.data), "11 22 00 33");
  EXPECT_EQ(g_seen.peer, 9u);
  EXPECT_EQ(g_seen.block, 0x7FFEu);
  // OnRegistration has no type parameter, so the 'R' the host sees is supplied by the shim itself.
  EXPECT_EQ(g_seen.type, static_cast<uint32_t>('R'));
}

TEST_F(InterfaceTableTest, OnRequestPassesTheBytesUnchanged) {
  side.ServerCallback.store(&RecordCallback);
  // The first byte is 0x51, the code of 'Q', and the last is 0x52, the code of 'R'. A shim that
  // took off a leading type byte would hand on three bytes instead of four.
  ExactBuffer b(FromHex("51 00 FF 52"));
  EXPECT_EQ(OnRequest(side, b.p.get(), b.size, 4, 6), kCallbackResult);
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.ptr, b.p.get());
  EXPECT_EQ(Hex(g_seen.data), "51 00 FF 52");
  EXPECT_EQ(g_seen.peer, 4u);
  EXPECT_EQ(g_seen.block, 6u);
  EXPECT_EQ(g_seen.type, static_cast<uint32_t>('Q'));

  // A request without data is still a request: the callback must run once with a length of 0, and
  // its result must come back.
  g_seen = Seen{};
  ExactBuffer none(std::vector<uint8_t>{});
  EXPECT_EQ(OnRequest(side, none.p.get(), 0, 4, 8), kCallbackResult);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_TRUE(g_seen.data.empty());
}

TEST_F(InterfaceTableTest, ShimsWithoutACallbackFail) {
  // This is a well-formed registration body: D = 10 covers 4 length bytes, 3 characters and one
  // 3-byte range, and one data byte follows. The -1 can thus be put down to the missing callback
  // and not to the contents.
  ExactBuffer reg(FromHex("0A 00 00 00 03 00 00 00 61 62 63 D0 07 04 11"));
  EXPECT_EQ(OnRegistration(side, reg.p.get(), reg.size, 1, 2), -1);
  EXPECT_EQ(OnRequest(side, reg.p.get(), reg.size, 1, 2), -1);
  EXPECT_EQ(g_seen.calls, 0);
}

// The server's slots, its callback and the role exist from its start to its
// close: a start that fails and a close leave none of them for the next side.
// Which of the table's slots are filled: the server's six, the client's
// three; the role goes with the server's.
void ExpectSlots(ApiSide& side, bool server, bool client) {
  auto set = [](auto& slot) { return slot.load() != nullptr; };
  InterfaceTable& t = side.table;
  const bool server_slots[] = {set(t.OnRegistration),      set(t.OnRequest),
                               set(t.OnUnregistration),    set(t.ReplyToRegistration),
                               set(t.SendToClient),        set(t.CloseNetServer)};
  const bool client_slots[] = {set(t.PrepareClient), set(t.ClientRequest),
                               set(t.ClientUnregister)};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(server_slots[k], server) << "slot " << k + 1;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(client_slots[k], client) << "slot " << k + 7;
  EXPECT_EQ(side.node.ctx.net_mode.load(), server ? 'S' : 'C');
  EXPECT_EQ(set(side.ServerCallback), server);
}

TEST(InterfaceTableStart, ServerSlotsAndModeLastFromTheStartToTheClose) {
  g_seen = Seen{};
  TempDir dir;  // no Net.ini yet
  ApiSide side(dir.path());
  EXPECT_EQ(InitNetServer(side, &RecordCallback), BLOCKWIRE_E_FAILED);
  ExpectSlots(side, false, false);

  PortBlock ports{16};
  std::ofstream(dir.path() + "/Net.ini", std::ios::binary)
      << "LocalHost=127.0.0.1\r\nLocalPort=" << ports.port(0) << "\r\nCountSockets=1\r\n";
  ASSERT_EQ(InitNetServer(side, &RecordCallback), 1);
  ExpectSlots(side, true, false);
  EXPECT_EQ(side.ServerCallback.load(), &RecordCallback);

  // The filled slots are the real shims: a delivered registration reaches
  // the host.
  ExactBuffer reg(FromHex("11 22"));
  EXPECT_EQ(ServerDispatch(side, reg.p.get(), reg.size, 5, 7, 'R'), kCallbackResult);
  EXPECT_EQ(Hex(g_seen.data), "11 22");
  EXPECT_EQ(g_seen.type, static_cast<uint32_t>('R'));

  // They reach the connection layer, where nothing waits for an answer.
  const uint8_t answer[] = {1};
  EXPECT_EQ(SendFromServer(side, answer, 1, 5, 7, 'Q'), BLOCKWIRE_E_FAILED);
  EXPECT_EQ(SendFromServer(side, answer, 1, 5, 7, 'R'), BLOCKWIRE_E_FAILED);

  EXPECT_EQ(CloseNetServer(side), 1);
  ExpectSlots(side, false, false);
  EXPECT_EQ(ServerDispatch(side, reg.p.get(), reg.size, 5, 7, 'R'), -1);
  EXPECT_EQ(g_seen.calls, 1);
}

TEST(InterfaceTableStart, AClientStartThatFailsSetsTheRecordAndNoSlot) {
  TempDir dir;  // no Net.ini
  ApiSide side(dir.path());
  uint8_t marker = 0;
  TNetResult rec{&marker, 99, 5};
  TNetResult* p = &rec;
  const uint8_t data[] = {'h', 'i'};

  EXPECT_EQ(WaitInitNetClient(side, data, sizeof data, &p), nullptr);
  EXPECT_EQ(rec.Data, nullptr);
  EXPECT_EQ(rec.Size, 0u);
  EXPECT_EQ(rec.Status, BLOCKWIRE_E_FAILED);
  ExpectSlots(side, false, false);

  // No registration: a request leaves the record as it was.
  TNetResult after{&marker, 3, 4};
  TNetResult* q = &after;
  WaitSendToServer(side, data, sizeof data, &q);
  EXPECT_EQ(after.Data, &marker);
  EXPECT_EQ(after.Size, 3u);
  EXPECT_EQ(after.Status, 4);

  // Nowhere to write the outcome: still no answer and nothing to leak.
  EXPECT_EQ(WaitInitNetClient(side, data, sizeof data, nullptr), nullptr);
}

// A server Node at stage 3: pool, send and receive threads made but idle, so
// what ReplyToRegistration queues stays on the send queue to be read.
class ReplyToRegistrationTest : public ::testing::Test {
 protected:
  // A copy of one queued block, made under the list's lock so that it can be examined after the
  // unlock. The peer is kept as a bare pointer for comparing addresses.
  struct Sent {
    char kind;
    uint16_t ref_block;
    TNetPeer* peer;
    std::vector<uint8_t> data;
  };

  void SetUp() override {
    n.ctx.net_mode.store('S');
    n.ctx.log.OpenSink(log);
    ASSERT_EQ(n.pool.Open("127.0.0.1", ports.port(0), 1), 1);
    ASSERT_EQ(n.send.Start(), 1);
    ASSERT_EQ(n.receiver.Start(), 1);
    ASSERT_EQ(n.ctx.stage(), kStageReceiveQueues);
    client = n.peers.NewPeer("127.0.0.1", ports.port(8), n.peers.NextPeerId());
    ASSERT_TRUE(client);
    client->RegMark.store('N');
    ASSERT_EQ(n.peers.AddPeer(client), 1);
  }
  void TearDown() override { EXPECT_EQ(n.Stop(), 1); }

  // The client's endpoint as it describes itself.
  std::vector<uint8_t> ClientRegistration(const std::vector<uint8_t>& data) {
    // The pool is never opened; its host text and range are set by hand to the endpoint SetUp gave
    // the client. The description has D = 4 + 9 + 3 = 16.
    Context c;
    SocketPool p(c);
    p.LocalHostName = "127.0.0.1";
    p.PortRanges = {{ports.port(8), 1}};
    const Message m = BuildRegistration(p, data.data(), static_cast<uint32_t>(data.size()));
    return std::vector<uint8_t>(m.begin(), m.end());
  }
  // Puts a received block on the receive queue as the receive thread does.
  void Deliver(const std::vector<uint8_t>& block, uint16_t block_no) {
    // The queue gets a malloc copy, which is not freed here once it has been queued. The blocks
    // used below have at least their type byte, so the size is not 0. An ASSERT that fails leaves
    // this helper but not the calling test.
    auto* copy = static_cast<uint8_t*>(std::malloc(block.size()));
    ASSERT_NE(copy, nullptr);
    std::memcpy(copy, block.data(), block.size());
    ASSERT_EQ(n.recv.QueueReceived(copy, static_cast<uint32_t>(block.size()), client->Id, block_no),
              1);
  }
  int32_t Answer(const std::string& text, uint16_t block_no) {
    return n.server.ReplyToRegistration(reinterpret_cast<const uint8_t*>(text.data()),
                                        static_cast<uint32_t>(text.size()), client->Id, block_no);
  }
  // The entry found is compared with null while the lock is held and not touched after Unlock. The
  // checks are EXPECTs because an ASSERT cannot be used in a function that returns a value.
  bool Waiting(uint16_t block_no) {
    EXPECT_TRUE(n.recv.Lock());
    TMonoNode<TRecvRec>* prev;
    const bool found = n.recv.FindRequest(client->Id, block_no, &prev) != nullptr;
    n.recv.Unlock();
    return found;
  }
  // Reading does not remove anything, so the blocks of successive answers pile up and the newest
  // is at the back. The walk ends at the first node without an Item.
  std::vector<Sent> SentBlocks() {
    std::vector<Sent> out;
    TLockedList<TBlockRec>* l = n.send.list();
    EXPECT_EQ(LockList(l, platform::CurrentThreadId(), 2000), 0);
    for (TMonoNode<TBlockRec>* e = l->List.Head; e && e->Item; e = e->Next) {
      const TBlockRec& r = *e->Item;
      out.push_back(
          Sent{r.Kind, r.RefBlockNo, r.Peer, std::vector<uint8_t>(r.Data, r.Data + r.Size)});
    }
    UnlockList(l);
    return out;
  }
  size_t PeerCount() {
    size_t k = 0;
    EXPECT_EQ(LockList(n.peers.list(), platform::CurrentThreadId(), 2000), 0);
    for (auto* e = n.peers.list()->List.Head; e && e->Item; e = e->Next) ++k;
    UnlockList(n.peers.list());
    return k;
  }
  // The server's own description: "127.0.0.1" and its one port; D = 16.
  std::string ServerDescription() {
    // D = 4 + 9 + 3 = 16 is why "10 00 00 00" stands before this text in the expected answers.
    return "09 00 00 00 " + Hex(std::string("127.0.0.1")) + " " + HexU16(ports.port(0)) + " 01";
  }

  // Members are destroyed in reverse order: the client reference goes first, then the Node, and
  // the directory and the ports it uses last. Moving n above dir would also build it from a path
  // that does not exist yet.
  PortBlock ports{16};
  TempDir dir;
  std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();
  Node n{dir.path()};
  PeerRef client;
};

TEST_F(ReplyToRegistrationTest, AcceptedAnswerCarriesTheNewIdAndIsSentOnce) {
  Deliver(ClientRegistration({0xAB}), 4);
  EXPECT_EQ(Answer("ok", 4), 1);

  // The new id cannot be predicted, so it is read from the peer and then expected inside the
  // message. It must be neither 0, which the refusals carry, nor the client's own id.
  const uint16_t linked = client->LinkedId.load();
  EXPECT_NE(linked, 0);
  EXPECT_NE(linked, client->Id);
  const std::vector<Sent> sent = SentBlocks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 'A');
  EXPECT_EQ(sent[0].ref_block, 4);
  EXPECT_EQ(sent[0].peer, client.get());
  EXPECT_EQ(Hex(sent[0].data),
            "4F " + HexU16(linked) + " 10 00 00 00 " + ServerDescription() + " 31 6F 6B");
  EXPECT_FALSE(Waiting(4));

  // The pair was answered: a second answer finds nothing.
  EXPECT_EQ(Answer("again", 4), -1);
  EXPECT_EQ(SentBlocks().size(), 1u);
}

// A refusal is still an answer: the call returns 1 and one block is queued, with 'E' (0x45), id 0,
// the server's description, the digit '0' and the host's text "no".
TEST_F(ReplyToRegistrationTest, MalformedRegistrationIsAnsweredRefused) {
  struct Case {
    const char* name;
    std::string body_hex;  // after 'R'
  };
  const std::string desc = "03 00 00 00 61 62 63 D0 07 04";  // D = 10
  // In the last two cases the block holds more bytes than D covers. With D = 9 only two of the
  // three range bytes count, although the third is there.
  const Case cases[] = {
      {"type byte only", ""},
      {"shorter than the length", "0A 00"},
      {"D one beyond the end", "0B 00 00 00 " + desc},
      {"D far beyond the end", "FF FF FF FF " + desc},
      {"host length beyond D", "0A 00 00 00 08 00 00 00 61 62 63 D0 07 04 11"},
      {"host but no range", "07 00 00 00 03 00 00 00 61 62 63 11 22"},
      {"host and two range bytes", "09 00 00 00 03 00 00 00 61 62 63 D0 07 04"},
  };
  const size_t peers_before = PeerCount();
  uint16_t block = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> msg = FromHex("52 " + c.body_hex);
    Deliver(msg, block);
    EXPECT_EQ(Answer("no", block), 1);
    const std::vector<Sent> sent = SentBlocks();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().kind, 'A');
    EXPECT_EQ(sent.back().ref_block, block);
    EXPECT_EQ(Hex(sent.back().data), "45 00 00 10 00 00 00 " + ServerDescription() + " 30 6E 6F");
    EXPECT_FALSE(Waiting(block));
    EXPECT_EQ(Answer("no", block), -1);
    // Each case gets a block number of its own, from 4 to 16, so that a pair left over from one
    // case could not be taken for the next.
    block = static_cast<uint16_t>(block + 2);
  }
  // The second answers, which returned -1, must have queued nothing, so there is one block for
  // each case.
  EXPECT_EQ(SentBlocks().size(), std::size(cases));
  // Nobody was registered from them.
  EXPECT_EQ(client->LinkedId.load(), 0);
  EXPECT_EQ(PeerCount(), peers_before);
}

// The lookup must heed the type of the waiting block and not just the pair. Taking a 'Q' here
// would remove a request that its own answer still has to find.
TEST_F(ReplyToRegistrationTest, RequestUnderThePairIsLeftForItsOwnAnswer) {
  Deliver(FromHex("51 11 22"), 6);
  EXPECT_EQ(Answer("ok", 6), -1);
  EXPECT_TRUE(Waiting(6));
  // A pair never delivered finds nothing either.
  EXPECT_EQ(Answer("ok", 8), -1);
  EXPECT_TRUE(SentBlocks().empty());
}

}  // namespace
}  // namespace blockwire
