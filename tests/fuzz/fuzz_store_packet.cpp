// StorePacketData, the step that copies a packet from the network into its
// block: a sequence of packets (kind, index, payload) decoded from the input
// is stored into one TBlockRec made with NewBlockRec; when the block
// completes, the next bytes describe a new block.
//
// After every packet, against a model of what the accepted packets carried:
// - the result is what the packet deserves: rejected for another kind, an
//   index beyond the count or a payload that is not exactly its share; a
//   repeat for a packet already held; stored, or completed when it was the
//   last one missing;
// - Status changed only at that index and only from 'N' to 'Y', and
//   Outstanding equals the number of 'N' letters;
// - ActivityTime moved for every packet of the block's kind, SinceReport
//   for every accepted one;
// - nothing was written outside Data (ASan), and the packet's bytes are at
//   its offset; a completed block's Data equals the model byte for byte.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "transport/assembly.h"
#include "transport/block_rec.h"
#include "transport/datagram.h"

namespace blockwire::fuzz {
namespace {

constexpr char kKinds[4] = {kKindRequest, kKindReply, kKindReceipt, kKindProgress};
// Small blocks complete within an input; large ones exercise big counts and
// offsets. Both stay far below what would make the allocation the story.
constexpr uint32_t kMaxSmall = 7 * kMaxPayloadQ;
constexpr uint32_t kMaxLarge = 1u << 18;

struct Model {
  std::vector<uint8_t> data;
  std::vector<uint8_t> status;
  uint32_t outstanding = 0;
};

void Check(const TBlockRec& e, const Model& m, const char* when) {
  uint32_t missing = 0;
  for (uint32_t i = 0; i < e.PacketCount; ++i) {
    const uint8_t s = e.Status[i];
    FUZZ_CHECK(s == m.status[i], "%s: letter %u is %c, the model has %c", when, i, s, m.status[i]);
    missing += s == 'N';
  }
  FUZZ_CHECK(e.Outstanding == missing, "%s: Outstanding %u, %u letters 'N'", when, e.Outstanding,
             missing);
  FUZZ_CHECK(e.Outstanding == m.outstanding, "%s: Outstanding %u, model %u", when, e.Outstanding,
             m.outstanding);
}

// One block from the input; returns when it completed or the input ran out.
void RunBlock(Input& in, uint32_t& now) {
  const char kind = kKinds[in.U8() % 4];
  const uint32_t size = in.U8() & 1 ? in.U32() % (kMaxLarge + 1) : in.U16() % (kMaxSmall + 1);
  TBlockRec* e = NewBlockRec(MakeBlockKey(7, 3), 3, 1, kind, size, 0, nullptr, 5);
  FUZZ_CHECK(e != nullptr, "no record for %u bytes", size);
  FUZZ_CHECK(e->PacketCount == PacketCount(size, kind) && e->PacketCount >= 1,
             "%u packets for %u bytes", e->PacketCount, size);
  Model m;
  m.data.assign(size, 0);
  m.status.assign(e->PacketCount, 'N');
  m.outstanding = e->PacketCount;
  Check(*e, m, "new record");

  const uint32_t share = MaxPayload(kind);
  uint32_t ordinal = 0;
  while (!in.empty()) {
    const uint8_t flags = in.U8();
    // Mostly the block's own kind; sometimes any byte at all.
    const char pkind = (flags & 3) == 3 ? static_cast<char>(in.U8()) : kind;
    uint32_t index = flags & 4 ? in.U32() : in.U8();
    if (flags & 8) index %= e->PacketCount;
    const bool fits = index < e->PacketCount;
    const uint32_t due = fits ? PacketPayload(size, kind, index) : 0;
    // Mostly the exact share, so that blocks complete; else any length up to
    // a little more than a datagram.
    const uint32_t len = flags & 16 ? in.U16() % (kDatagramSize + 64) : due;
    std::vector<uint8_t> bytes(len);
    size_t got = 0;
    const uint8_t* src = in.Take(len, got);
    if (got) std::memcpy(bytes.data(), src, got);
    for (size_t k = got; k < len; ++k) bytes[k] = static_cast<uint8_t>(k * 31 + ordinal);
    const Exact payload(bytes.data(), len);

    const uint32_t before_activity = e->ActivityTime;
    const uint16_t before_since = e->SinceReport;
    const bool held = fits && m.status[index] == 'Y';
    ++now;
    const StoreResult r = StorePacketData(*e, pkind, index, payload.data(), len, now);
    ++ordinal;

    const bool reject = pkind != kind || !fits || len != due;
    StoreResult want = StoreResult::kRejected;
    if (!reject) {
      if (held) {
        want = StoreResult::kRepeat;
      } else {
        m.status[index] = 'Y';
        --m.outstanding;
        if (len) std::memcpy(m.data.data() + static_cast<size_t>(index) * share, bytes.data(), len);
        want = m.outstanding == 0 ? StoreResult::kCompleted : StoreResult::kStored;
      }
    }
    FUZZ_CHECK(r == want,
               "kind %c index %u length %u (due %u) of a %c block of %u bytes: result %d, "
               "expected %d",
               pkind, index, len, due, kind, size, static_cast<int>(r), static_cast<int>(want));
    FUZZ_CHECK(e->ActivityTime == (pkind == kind ? now : before_activity),
               "ActivityTime %u after a packet of kind %c", e->ActivityTime, pkind);
    FUZZ_CHECK(e->SinceReport == static_cast<uint16_t>(before_since + (reject ? 0 : 1)),
               "SinceReport %u -> %u", before_since, e->SinceReport);
    Check(*e, m, "after a packet");
    if (r == StoreResult::kStored || r == StoreResult::kCompleted) {
      FUZZ_CHECK(len == 0 || std::memcmp(e->Data + static_cast<size_t>(index) * share, bytes.data(),
                                         len) == 0,
                 "packet %u is not at its offset", index);
    }
    if (r == StoreResult::kCompleted) {
      FUZZ_CHECK(size == 0 || std::memcmp(e->Data, m.data.data(), size) == 0,
                 "completed block of %u bytes differs from what its packets carried", size);
      break;
    }
  }
  FreeBlockRec(e);
}

}  // namespace
}  // namespace blockwire::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blockwire::fuzz;
  Input in(data, size);
  uint32_t now = 1;
  while (!in.empty()) RunBlock(in, now);
  return 0;
}
