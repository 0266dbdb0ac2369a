// The bytes of the connection messages carried inside blocks: registration
// ('R' + endpoint description + application data), request ('Q' + data),
// unregistration ('U'), and the server's answers (registration reply,
// request reply = the application's bytes, unregistration reply "V").
//
// An endpoint description is a side's host text (length-prefixed) and its
// pool's port ranges, 3 bytes each. Readers never read past the end of what
// arrived and refuse a message that does not hold its stated description,
// or whose description lacks its host text or one whole port range.
#pragma once

#include <cstdint>
#include <vector>

#include "endpoint/socket_pool.h"

namespace blockwire {

using Message = std::vector<uint8_t>;

// The first byte of each connection message: what it is.
constexpr uint8_t kMsgRegistration = 'R';
constexpr uint8_t kMsgRequest = 'Q';
constexpr uint8_t kMsgUnregistration = 'U';
constexpr uint8_t kMsgUnregistrationReply = 'V';
// The first byte of a registration reply: accepted or refused; and the digit
// behind its description.
constexpr uint8_t kMsgAccepted = 'O';
constexpr uint8_t kMsgRefused = 'E';

// The type of a message: its first byte, or 0 for an empty one.
inline uint8_t MessageType(const uint8_t* m, uint32_t size) { return size ? m[0] : 0; }
// What a peer that has not registered may send: only a registration.
inline bool IsRegistration(const uint8_t* m, uint32_t size) {
  return MessageType(m, size) == kMsgRegistration;
}

// A message travels as one block, whose Size field has 32 bits.
constexpr uint32_t kMaxMessageLength = 0xFFFFFFFFu;

// The whole length (type byte, description, the host's `size` bytes) of
// each message that carries host data, or 0 when it would pass
// kMaxMessageLength. No message is empty, so 0 is never a length.
uint32_t RequestLength(uint32_t size);
uint32_t RegistrationLength(const SocketPool& pool, uint32_t size);
uint32_t RegistrationReplyLength(const SocketPool& pool, uint32_t size);

// The builders of the messages that carry host data, and the endpoint
// description (the pool's host text and ranges), return an empty message
// when it would not fit a block or memory for it ran out; nothing of `data`
// is read then. They never throw: the sizes come from the host through the
// exports, which no exception may leave.
Message DescribeEndpoint(const SocketPool& pool) noexcept;
Message BuildRegistration(const SocketPool& pool, const uint8_t* data, uint32_t size) noexcept;
Message BuildRequest(const uint8_t* data, uint32_t size) noexcept;
Message BuildRegistrationReply(const SocketPool& pool, bool accepted, uint16_t client_id,
                               const uint8_t* data, uint32_t size) noexcept;
Message BuildUnregistration();
Message BuildUnregistrationReply();

// A description holds its host text and one to kMaxSockets whole ranges:
// no pool has more sockets, so a longer list describes no peer (and would
// cost every datagram of its record a longer sender check).
bool DescriptionValid(const uint8_t* d, uint32_t len);

struct RegistrationView {
  const uint8_t* description = nullptr;
  uint32_t description_len = 0;
  const uint8_t* data = nullptr;  // the application's registration data
  uint32_t data_len = 0;
};
// A registration without its type byte: D, the description, the data.
bool ReadRegistrationBody(const uint8_t* body, uint32_t size, RegistrationView& v);
// The shortest whole registration: its type byte, D, and a description of
// an empty host text and one range. A stranger's shorter request cannot be
// one (the receive side opens no peer for it).
constexpr uint32_t kShortestRegistration = 1 + 4 + 4 + 3;

struct RegistrationReplyView {
  bool accepted = false;
  uint16_t client_id = 0;
  const uint8_t* description = nullptr;
  uint32_t description_len = 0;
  const uint8_t* rest = nullptr;  // the digit and the application's answer
  uint32_t rest_len = 0;
};
bool ReadRegistrationReply(const uint8_t* reply, uint32_t size, RegistrationReplyView& v);

}  // namespace blockwire
