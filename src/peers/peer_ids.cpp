#include "peers/peer_ids.h"

#include <bit>

namespace blockwire {

void PeerIdBits::Clear() {
  for (uint64_t& w : words_) w = 0;
  for (uint64_t& f : full_) f = 0;
  words_[0] = 1;  // id 0 is never free
  held_ = 0;
}

void PeerIdBits::Hold(uint16_t id) {
  if (id == 0 || id > kMaxPeerId || Held(id)) return;
  uint64_t& w = words_[id / 64];
  w |= uint64_t{1} << (id % 64);
  if (w == ~uint64_t{0}) full_[id / 64 / 64] |= uint64_t{1} << (id / 64 % 64);
  ++held_;
}

void PeerIdBits::Free(uint16_t id) {
  if (id == 0 || id > kMaxPeerId || !Held(id)) return;
  words_[id / 64] &= ~(uint64_t{1} << (id % 64));
  full_[id / 64 / 64] &= ~(uint64_t{1} << (id / 64 % 64));
  --held_;
}

uint32_t PeerIdBits::FirstFreeFrom(uint32_t id) const {
  if (id >= kIds) return kNone;
  uint32_t w = id / 64;
  const uint64_t here = ~words_[w] & (~uint64_t{0} << (id % 64));
  if (here) return w * 64 + static_cast<uint32_t>(std::countr_zero(here));
  // The next word with a free bit, from the second level.
  for (++w; w < kWords; w = (w / 64 + 1) * 64) {
    const uint64_t open = ~full_[w / 64] & (~uint64_t{0} << (w % 64));
    if (open) {
      const uint32_t word = w / 64 * 64 + static_cast<uint32_t>(std::countr_zero(open));
      return word * 64 + static_cast<uint32_t>(std::countr_zero(~words_[word]));
    }
  }
  return kNone;
}

uint16_t PeerIdBits::NextFree(uint16_t after) const {
  uint32_t id = FirstFreeFrom(static_cast<uint32_t>(after) + 1);
  if (id == kNone) id = FirstFreeFrom(1);
  return id == kNone ? 0 : static_cast<uint16_t>(id);
}

void ReleasedIds::Note(uint16_t id, uint32_t addr_be, const std::vector<TPortRange>& ranges,
                       uint32_t now) {
  if (id == 0 || id > kMaxPeerId || ranges.empty()) return;
  if (owners_.empty()) owners_.resize(kMaxPeerId + 1u);
  Owner& o = owners_[id];
  o.addr_be = addr_be;
  o.at = now;
  o.first_port = ranges[0].FirstPort;
  o.port_count = ranges[0].PortCount;
  o.valid = true;
  o.more = ranges.size() > 1;
}

bool ReleasedIds::Clashes(uint16_t id, uint32_t addr_be, const std::vector<TPortRange>* ranges,
                          uint32_t now, uint32_t keep_ms) const {
  if (id >= owners_.size()) return false;
  const Owner& o = owners_[id];
  if (!o.valid || o.addr_be != addr_be || now - o.at > keep_ms) return false;
  if (!ranges || o.more) return true;
  const uint32_t lo = o.first_port, hi = lo + o.port_count;
  for (const TPortRange& r : *ranges)
    if (r.FirstPort < hi && lo < uint32_t{r.FirstPort} + r.PortCount) return true;
  return false;
}

}  // namespace blockwire
