// The protocol's fixed numbers: the burst of a request or reply, the
// resend interval of each kind of block and the failure statuses. Peers rely on them, so they are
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

// The statuses of an exchange that failed, as its waiting client sees them
// (the api layer hands the same numbers to the host).
constexpr int32_t kFailed = -1;                // not sent, or the wait failed
constexpr int32_t kNoAnswer = -5;              // woken without an answer
constexpr int32_t kAbandonedUnacked = -10;     // given up with packets unacknowledged
constexpr int32_t kAbandonedUnanswered = -11;  // acknowledged but never answered
constexpr int32_t kReplyStalled = -12;         // the answer began but did not complete

}  // namespace blockwire
