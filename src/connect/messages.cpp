/*
 * Builds and parses the byte layout of the registration, request and unregistration messages. Each
 * builder that carries host data computes its whole length in 64 bits, allocates once, then fills
 * in the type byte, fixed fields, endpoint description and host bytes at matching offsets. The
 * readers check every stated length against what arrived before setting pointers. Those pointers
 * lead into the caller's buffer, so a view must not outlive it.
 */
#include "connect/messages.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "endpoint/net_config.h"
#include "support/bytes.h"

namespace blockwire {

namespace {

// Must agree byte for byte with WriteDescription: a 4-byte text length, the text, then 3 bytes per
// range. A 3-character host with one range gives 4 + 3 + 3 = 10.
uint64_t DescriptionLength(const SocketPool& pool) {
  return 4 + static_cast<uint64_t>(pool.LocalHostName.size()) +
         3 * static_cast<uint64_t>(pool.PortRanges.size());
}

// Computed in 64 bits: 32-bit sums wrap (and size_t has 32 bits on Win32),
// which would make a short message for a long copy.
uint32_t Fit(uint64_t length) {
  return length <= kMaxMessageLength ? static_cast<uint32_t>(length) : 0;
}

// Zeroed bytes, or an empty message for a length of 0 or when memory ran out
// (a 32-bit vector also refuses more than half the address space).
Message Allocate(uint32_t length) noexcept {
  if (length == 0) return {};
  try {
    return Message(length);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return {};
}

// Writes DescriptionLength(pool) bytes at p.
void WriteDescription(uint8_t* p, const SocketPool& pool) {
  uint32_t c = 0;
  WriteText(p, pool.LocalHostName, c);
  for (const TPortRange& r : pool.PortRanges) {
    PutU16(p + c, r.FirstPort);
    p[c + 2] = r.PortCount;
    c += 3;
  }
}

}  // namespace

uint32_t RequestLength(uint32_t size) { return Fit(1 + static_cast<uint64_t>(size)); }
uint32_t RegistrationLength(const SocketPool& pool, uint32_t size) {
  return Fit(5 + DescriptionLength(pool) + size);
}
// The 8 is type (1), client id (2), description length (4) and the digit behind the description
// (1).
uint32_t RegistrationReplyLength(const SocketPool& pool, uint32_t size) {
  return Fit(8 + DescriptionLength(pool) + size);
}

Message DescribeEndpoint(const SocketPool& pool) noexcept {
  Message m = Allocate(Fit(DescriptionLength(pool)));
  if (!m.empty()) WriteDescription(m.data(), pool);
  return m;
}

Message BuildRegistration(const SocketPool& pool, const uint8_t* data, uint32_t size) noexcept {
  Message m = Allocate(RegistrationLength(pool, size));
  if (m.empty()) return m;
  // Fits, since the whole message does.
  const auto d = static_cast<uint32_t>(DescriptionLength(pool));
  m[0] = kMsgRegistration;
  PutU32(m.data() + 1, d);
  WriteDescription(m.data() + 5, pool);
  // The guard matters because data may be null when size is 0, and memcpy must not get a null
  // pointer even then.
  if (size) std::memcpy(m.data() + 5 + d, data, size);
  return m;
}

Message BuildRequest(const uint8_t* data, uint32_t size) noexcept {
  Message m = Allocate(RequestLength(size));
  if (m.empty()) return m;
  m[0] = kMsgRequest;
  if (size) std::memcpy(m.data() + 1, data, size);
  return m;
}

Message BuildUnregistration() { return Message{kMsgUnregistration}; }
Message BuildUnregistrationReply() { return Message{kMsgUnregistrationReply}; }

Message BuildRegistrationReply(const SocketPool& pool, bool accepted, uint16_t client_id,
                               const uint8_t* data, uint32_t size) noexcept {
  Message m = Allocate(RegistrationReplyLength(pool, size));
  if (m.empty()) return m;
  const auto d = static_cast<uint32_t>(DescriptionLength(pool));
  m[0] = accepted ? kMsgAccepted : kMsgRefused;
  PutU16(m.data() + 1, client_id);
  PutU32(m.data() + 3, d);
  WriteDescription(m.data() + 7, pool);
  // The reader returns this digit as the first byte of rest, ahead of the host's data.
  m[7 + d] = accepted ? '1' : '0';
  if (size) std::memcpy(m.data() + 8 + d, data, size);
  return m;
}

bool DescriptionValid(const uint8_t* d, uint32_t len) {
  if (len < 4) return false;
  const uint32_t h = GetU32(d);
  // The order keeps the unsigned subtractions from wrapping. With len 10 and h 3, 3 bytes remain:
  // one range.
  return h <= len - 4 && len - 4 - h >= 3 && (len - 4 - h) / 3 <= kMaxSockets;
}

bool ReadRegistrationBody(const uint8_t* body, uint32_t size, RegistrationView& v) {
  if (size < 4) return false;
  const uint32_t d = GetU32(body);
  // Comparing with size - 4 avoids the sum 4 + d, which would wrap for a d near 2^32 and let it
  // pass.
  if (d > size - 4 || !DescriptionValid(body + 4, d)) return false;
  v.description = body + 4;
  v.description_len = d;
  v.data = body + 4 + d;
  v.data_len = size - 4 - d;
  return true;
}

bool ReadRegistrationReply(const uint8_t* reply, uint32_t size, RegistrationReplyView& v) {
  if (size < 7) return false;
  const uint32_t d = GetU32(reply + 3);
  if (d > size - 7 || !DescriptionValid(reply + 7, d)) return false;
  // Any first byte other than kMsgAccepted reads as a refusal.
  v.accepted = reply[0] == kMsgAccepted;
  v.client_id = GetU16(reply + 1);
  v.description = reply + 7;
  v.description_len = d;
  v.rest = reply + 7 + d;
  v.rest_len = size - 7 - d;
  return true;
}

}  // namespace blockwire
