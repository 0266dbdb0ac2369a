#include "transport/delivered_once.h"

#include <new>

namespace blockwire {

void DeliveredOnce::Remember(uint16_t peer_id, uint32_t gen, uint16_t block_no, uint32_t now) {
  Recent& r = peers_[peer_id];
  if (r.gen != gen) r = Recent{};
  r.gen = gen;
  r.block[r.next] = block_no;
  r.at[r.next] = now;
  r.next = static_cast<uint8_t>((r.next + 1) % kKept);
  if (r.used < kKept) ++r.used;
}

bool DeliveredOnce::Seen(uint16_t peer_id, uint32_t gen, uint16_t block_no, uint32_t now,
                         uint32_t keep_ms) const {
  auto it = peers_.find(peer_id);
  if (it == peers_.end() || it->second.gen != gen) return false;
  const Recent& r = it->second;
  for (uint8_t k = 0; k < r.used; ++k)
    if (r.block[k] == block_no && now - r.at[k] <= keep_ms) return true;
  return false;
}

void DeliveredOnce::Prune(uint32_t now, uint32_t keep_ms) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Recent& r = it->second;
    // `next` is the slot to be written, so the newest is the one before it; kKept is added first
    // so that 0 leads to 63.
    const uint8_t newest = static_cast<uint8_t>((r.next + kKept - 1) % kKept);
    if (now - r.at[newest] > keep_ms)
      it = peers_.erase(it);
    else
      ++it;
  }
}

void RegistrationsOnce::Remember(uint32_t addr_be, uint16_t port, uint16_t block_no,
                                 uint16_t client_id, uint32_t now, uint32_t keep_ms,
                                 const uint8_t* reply, uint32_t reply_len) {
  // Answered in order, so the expired ones lead; the same triple answered
  // again keeps only its newest entry.
  size_t old = 0;
  while (old < entries_.size() && now - entries_[old].at > keep_ms) ++old;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(old));
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->addr_be == addr_be && it->port == port && it->block_no == block_no) {
      entries_.erase(it);
      break;
    }
  if (entries_.size() >= kKept) entries_.erase(entries_.begin());
  try {
    entries_.push_back(Answer{addr_be, port, block_no, client_id, now, {}});
    // A reply that is too long still leaves its entry, so the registration is recognised, only
    // without a reply to repeat.
    if (reply && reply_len <= kKeptReply) entries_.back().reply.assign(reply, reply + reply_len);
  } catch (const std::bad_alloc&) {
    // Out of memory: a copy of this one may then reach the host again.
  }
}

const RegistrationsOnce::Answer* RegistrationsOnce::Find(uint32_t addr_be, uint16_t port,
                                                         uint16_t block_no, uint32_t now,
                                                         uint32_t keep_ms) const {
  for (const Answer& e : entries_)
    if (e.addr_be == addr_be && e.port == port && e.block_no == block_no && now - e.at <= keep_ms)
      return &e;
  return nullptr;
}

void RegistrationsOnce::ForgetClient(uint16_t client_id) {
  // Refused registrations carry client id 0, so going on would drop the answers of unrelated
  // refused senders.
  if (client_id == 0) return;
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->client_id == client_id ? entries_.erase(it) : it + 1;
}

}  // namespace blockwire
