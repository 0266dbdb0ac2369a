#include "transport/delivered_once.h"

namespace blockwire {

void DeliveredOnce::Remember(uint16_t peer_id, uint16_t block_no, uint32_t now) {
  Recent& r = peers_[peer_id];
  r.block[r.next] = block_no;
  r.at[r.next] = now;
  r.next = static_cast<uint8_t>((r.next + 1) % kKept);
  if (r.used < kKept) ++r.used;
}

bool DeliveredOnce::Seen(uint16_t peer_id, uint16_t block_no, uint32_t now,
                         uint32_t keep_ms) const {
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return false;
  const Recent& r = it->second;
  for (uint8_t k = 0; k < r.used; ++k)
    if (r.block[k] == block_no && now - r.at[k] <= keep_ms) return true;
  return false;
}

void DeliveredOnce::Prune(uint32_t now, uint32_t keep_ms) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Recent& r = it->second;
    const uint8_t newest = static_cast<uint8_t>((r.next + kKept - 1) % kKept);
    if (now - r.at[newest] > keep_ms)
      it = peers_.erase(it);
    else
      ++it;
  }
}

}  // namespace blockwire
