// The protocol's fixed pacing numbers: the burst of a request or reply and
// the resend interval of each kind of block. Peers rely on them, so they are
// constants and not settings (the tunable times are in Timings).
#pragma once

#include <cstdint>

namespace blockwire {

// Packets a request or reply sends per pass, and the receiver's report
// rhythm (a receipt report after every this many packets).
constexpr uint16_t kBurst = 5;

// Resend intervals, in ms, by the block they pace.
constexpr uint32_t kRegistrationInterval = 2000;        // a client's registration
constexpr uint32_t kRequestInterval = 1000;             // requests and unregistrations
constexpr uint32_t kReplyInterval = 500;                // replies, the registration's included
constexpr uint32_t kUnregistrationReplyInterval = 750;  // the answer to an unregistration
constexpr uint32_t kReportInterval = 1000;              // receipt and progress reports (sent once)

}  // namespace blockwire
