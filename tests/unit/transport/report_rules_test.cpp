// What a receipt or progress report does to an entry of the send queue, and
// what becomes of an entry whose packets all arrived. Plain functions over a
// record: no queue, socket or thread (ReportIntake around them is tested in
// reports_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records.h"
#include "transport/reports.h"

namespace blockwire::testing {
namespace {

const std::vector<uint8_t> kComplete = {'O'};

TEST(ApplyReceipt, RunReportsConfirmTheirPacketsAndNothingElse) {
  struct Case {
    const char* name;
    uint32_t packets;
    std::string before;  // status letters before the report
    std::vector<uint8_t> report;
    std::string after;
    ReportOutcome outcome;
  };
  const Case cases[] = {
      {"T4 of twelve", 12, "NNNNNNNNNNNN", Runs({{'T', 4}}), "YYYYYNNNNNNN", ReportOutcome::kMore},
      // 'F' after another item still counts; packet 2 stays missing.
      {"T1 F3 of five", 5, "NNNNN", Runs({{'T', 1}, {'F', 3}}), "YYNYY", ReportOutcome::kMore},
      {"R1 2 F4 of five", 5, "NNNNN", Runs({{'R', 1, 2}, {'F', 4}}), "NYYNY", ReportOutcome::kMore},
      // Indices at or beyond the count name no packet of this block.
      {"R beyond", 5, "NNNNN", Runs({{'R', 5, 9}}), "NNNNN", ReportOutcome::kMore},
      {"F beyond", 5, "NNNNN", Runs({{'F', 7}}), "NNNNN", ReportOutcome::kMore},
      {"R across the end", 5, "NNNNN", Runs({{'R', 3, 100}}), "NNNYY", ReportOutcome::kMore},
      {"T past the end", 5, "NNNNN", Runs({{'T', 1000000}}), "YYYYY", ReportOutcome::kAllDelivered},
      {"O", 5, "NYNNY", kComplete, "YYYYY", ReportOutcome::kAllDelivered},
      // An unknown letter ends the reading; what came before stays.
      {"stops at unknown letter", 5, "NNNNN", Runs({{'T', 0}, {'X', 3}, {'F', 3}}), "YNNNN",
       ReportOutcome::kMore},
      {"cut item", 5, "NNNNN", {'T', 2, 0}, "NNNNN", ReportOutcome::kMore},
      {"already confirmed stay", 5, "YNNYN", Runs({{'T', 1}}), "YYNYN", ReportOutcome::kMore},
      {"empty report", 5, "NNNNN", {}, "NNNNN", ReportOutcome::kMore},
  };
  PeerRef peer = LonePeer();
  std::vector<uint32_t> confirmed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record e = MakeRecord(*peer, kKindReply, c.packets);
    ASSERT_TRUE(e);
    SetStatus(*e, c.before);
    EXPECT_EQ(
        ApplyReceipt(*e, c.report.data(), static_cast<uint32_t>(c.report.size()), 500, confirmed),
        c.outcome);
    EXPECT_EQ(StatusOf(*e), c.after);
    uint32_t missing = 0;
    for (char ch : c.after) missing += ch == 'N';
    EXPECT_EQ(e->Outstanding, missing);
    EXPECT_EQ(e->ActivityTime, 500u);
    // Packets still missing bring the next pass at once.
    EXPECT_EQ(e->News, c.outcome == ReportOutcome::kMore);
  }
}

TEST(ApplyReceipt, ConfirmingAPacketEndsTheRunOfTimeOutsAndAnEmptyOneDoesNot) {
  PeerRef peer = LonePeer();
  std::vector<uint32_t> confirmed;
  Record e = MakeRecord(*peer, kKindRequest, 8);
  ASSERT_TRUE(e);
  e->Timeouts = 3;
  const std::vector<uint8_t> nothing = Runs({{'F', 20}});
  ApplyReceipt(*e, nothing.data(), static_cast<uint32_t>(nothing.size()), 10, confirmed);
  EXPECT_EQ(e->Timeouts, 3u);
  const std::vector<uint8_t> one = Runs({{'F', 2}});
  ApplyReceipt(*e, one.data(), static_cast<uint32_t>(one.size()), 10, confirmed);
  EXPECT_EQ(e->Timeouts, 0u);
}

TEST(ApplyReceipt, AConfirmedRequestOnlyRefreshesAndReportsAreNotTaken) {
  PeerRef peer = LonePeer();
  std::vector<uint32_t> confirmed;
  Record q = MakeRecord(*peer, kKindRequest, 3);
  ASSERT_TRUE(q);
  EXPECT_EQ(ApplyReceipt(*q, kComplete.data(), 1, 100, confirmed), ReportOutcome::kAllDelivered);
  // A second "O" finds it confirmed already: alive, still all delivered.
  EXPECT_EQ(ApplyReceipt(*q, kComplete.data(), 1, 200, confirmed), ReportOutcome::kAllDelivered);
  EXPECT_EQ(q->ActivityTime, 200u);
  EXPECT_FALSE(q->News);
  for (char kind : {kKindReceipt, kKindProgress}) {
    SCOPED_TRACE(kind);
    Record r = MakeRecord(*peer, kind, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(ApplyReceipt(*r, kComplete.data(), 1, 300, confirmed), ReportOutcome::kIgnored);
    EXPECT_EQ(StatusOf(*r), "NNN");
    EXPECT_EQ(r->ActivityTime, 0u);
  }
}

TEST(ApplyProgress, StandsForTheFullReceiptOfARequestAndKeepsItAlive) {
  PeerRef peer = LonePeer();
  Record q = MakeRecord(*peer, kKindRequest, 4);
  ASSERT_TRUE(q);
  SetStatus(*q, "YNYN");
  // The server reports only on a request it holds whole.
  EXPECT_EQ(ApplyProgress(*q, 100), ReportOutcome::kAllDelivered);
  EXPECT_EQ(StatusOf(*q), "YYYY");
  EXPECT_EQ(q->Outstanding, 0u);
  EXPECT_EQ(ApplyProgress(*q, 300), ReportOutcome::kAlive);
  EXPECT_EQ(q->ActivityTime, 300u);
  EXPECT_TRUE(q->News);
  // Only a request waits for a reply that the server works on.
  Record a = MakeRecord(*peer, kKindReply, 4);
  ASSERT_TRUE(a);
  EXPECT_EQ(ApplyProgress(*a, 400), ReportOutcome::kIgnored);
  EXPECT_EQ(StatusOf(*a), "NNNN");
  EXPECT_EQ(a->ActivityTime, 0u);
}

TEST(WhenAllDelivered, ARequestWaitsForItsReplyAndAReplyEndsItsExchange) {
  struct Case {
    char kind;
    char reg_mark;
    Delivered what;
  };
  const Case cases[] = {
      {kKindRequest, 'Y', Delivered::kReleaseData},
      {kKindRequest, 'N', Delivered::kReleaseData},
      {kKindReply, 'Y', Delivered::kRemoveEntry},
      // A sender's provisional record, a client that unregisters.
      {kKindReply, 'N', Delivered::kRemoveEntryAndPeer},
      {kKindReply, 'U', Delivered::kRemoveEntryAndPeer},
  };
  for (const Case& c : cases) {
    PeerRef peer = LonePeer(c.reg_mark);
    Record e = MakeRecord(*peer, c.kind, 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(WhenAllDelivered(*e), c.what) << c.kind << " to " << c.reg_mark;
  }
}

}  // namespace
}  // namespace blockwire::testing
