#include "connect/messages.h"

#include <algorithm>

#include "support/bytes.h"

namespace blockwire {

Message DescribeEndpoint(const SocketPool& pool) {
  Message m(4 + pool.LocalHostName.size() + 3 * pool.PortRanges.size());
  uint32_t c = 0;
  WriteText(m.data(), pool.LocalHostName, c);
  for (const TPortRange& r : pool.PortRanges) {
    PutU16(m.data() + c, r.FirstPort);
    m[c + 2] = r.PortCount;
    c += 3;
  }
  return m;
}

Message BuildRegistration(const SocketPool& pool, const uint8_t* data, uint32_t size) {
  const Message desc = DescribeEndpoint(pool);
  Message m(5 + desc.size() + size);
  m[0] = kMsgRegistration;
  PutU32(m.data() + 1, static_cast<uint32_t>(desc.size()));
  std::copy(desc.begin(), desc.end(), m.begin() + 5);
  if (size) std::copy(data, data + size, m.begin() + 5 + static_cast<long>(desc.size()));
  return m;
}

Message BuildRequest(const uint8_t* data, uint32_t size) {
  Message m(1 + static_cast<size_t>(size));
  m[0] = kMsgRequest;
  if (size) std::copy(data, data + size, m.begin() + 1);
  return m;
}

Message BuildUnregistration() { return Message{kMsgUnregistration}; }
Message BuildUnregistrationReply() { return Message{kMsgUnregistrationReply}; }

Message BuildRegistrationReply(const SocketPool& pool, bool accepted, uint16_t client_id,
                               const uint8_t* data, uint32_t size) {
  const Message desc = DescribeEndpoint(pool);
  const size_t d = desc.size();
  Message m(8 + d + size);
  m[0] = accepted ? kMsgAccepted : kMsgRefused;
  PutU16(m.data() + 1, client_id);
  PutU32(m.data() + 3, static_cast<uint32_t>(d));
  std::copy(desc.begin(), desc.end(), m.begin() + 7);
  m[7 + d] = accepted ? '1' : '0';
  if (size) std::copy(data, data + size, m.begin() + 8 + static_cast<long>(d));
  return m;
}

bool DescriptionValid(const uint8_t* d, uint32_t len) {
  if (len < 4) return false;
  const uint32_t h = GetU32(d);
  return h <= len - 4 && len - 4 - h >= 3;
}

bool ReadRegistrationBody(const uint8_t* body, uint32_t size, RegistrationView& v) {
  if (size < 4) return false;
  const uint32_t d = GetU32(body);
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
  v.accepted = reply[0] == kMsgAccepted;
  v.client_id = GetU16(reply + 1);
  v.description = reply + 7;
  v.description_len = d;
  v.rest = reply + 7 + d;
  v.rest_len = size - 7 - d;
  return true;
}

}  // namespace blockwire
