// Run lists, the payload of receipt reports: MarkReceivedRuns reads what a
// peer sent us, BuildRunList writes what we send.
//
// Input: a packet count (u16, at most kMaxCount), one status bit per packet
// (set: 'Y'), and the rest as a report. Checked on every input:
// - the report applied to the letters writes nothing outside them (ASan),
//   turns letters only into 'Y', never touches a 'Y', and returns how many
//   letters it changed; applied a second time it changes nothing;
// - the report built from the letters is "O" exactly when none is 'N', else
//   one item per maximal run of 'Y' in increasing order, and applied to an
//   all-'N' copy it marks exactly the 'Y' set again.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "transport/datagram.h"

namespace blockwire::fuzz {
namespace {

constexpr uint32_t kMaxCount = 4096;

void CheckRandomReport(const std::vector<uint8_t>& letters, const Exact& report) {
  const auto count = static_cast<uint32_t>(letters.size());
  Exact status(letters.data(), count);
  const uint32_t marked =
      MarkReceivedRuns(report.data(), static_cast<uint32_t>(report.size), status.data(), count);
  uint32_t changed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (status.data()[i] == letters[i]) continue;
    FUZZ_CHECK(letters[i] != 'Y' && status.data()[i] == 'Y', "letter %u went %c -> %c", i,
               letters[i], status.data()[i]);
    ++changed;
  }
  FUZZ_CHECK(marked == changed, "returned %u, changed %u of %u", marked, changed, count);

  const std::vector<uint8_t> once(status.data(), status.data() + count);
  const uint32_t again =
      MarkReceivedRuns(report.data(), static_cast<uint32_t>(report.size), status.data(), count);
  FUZZ_CHECK(again == 0, "the same report marked %u more", again);
  FUZZ_CHECK(count == 0 || std::memcmp(once.data(), status.data(), count) == 0,
             "the same report changed letters again");
}

// The maximal runs of 'Y', as (first, last).
std::vector<std::pair<uint32_t, uint32_t>> Runs(const std::vector<uint8_t>& letters) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t i = 0; i < letters.size(); ++i) {
    if (letters[i] != 'Y') continue;
    if (!runs.empty() && runs.back().second + 1 == i)
      runs.back().second = i;
    else
      runs.emplace_back(i, i);
  }
  return runs;
}

void CheckRoundTrip(const std::vector<uint8_t>& letters) {
  const auto count = static_cast<uint32_t>(letters.size());
  uint32_t outstanding = 0;
  for (uint8_t l : letters) outstanding += l == 'N';
  const Exact status(letters.data(), count);
  TGrowBuffer out;
  uint32_t len = 0;
  FUZZ_CHECK(BuildRunList(status.data(), count, outstanding, out, len) == 1, "count %u", count);
  FUZZ_CHECK(len <= out.Capacity, "length %u, capacity %u", len, out.Capacity);
  const Exact built(out.Data, len);
  const uint8_t* b = built.data();

  if (outstanding == 0) {
    FUZZ_CHECK(len == 1 && b[0] == 'O', "nothing outstanding gave %u bytes", len);
  } else {
    // One item per run: 'T' end (from 0, before the last packet), 'R' start
    // end (after 0, before the last), 'F' start (up to the last).
    uint32_t pos = 0;
    for (const auto& [first, last] : Runs(letters)) {
      FUZZ_CHECK(pos < len, "run %u..%u has no item", first, last);
      if (last == count - 1) {
        FUZZ_CHECK(b[pos] == 'F' && len - pos >= 5 && GetU32(b + pos + 1) == first,
                   "run %u..%u at byte %u", first, last, pos);
        pos += 5;
      } else if (first == 0) {
        FUZZ_CHECK(b[pos] == 'T' && len - pos >= 5 && GetU32(b + pos + 1) == last,
                   "run %u..%u at byte %u", first, last, pos);
        pos += 5;
      } else {
        FUZZ_CHECK(b[pos] == 'R' && len - pos >= 9 && GetU32(b + pos + 1) == first &&
                       GetU32(b + pos + 5) == last,
                   "run %u..%u at byte %u", first, last, pos);
        pos += 9;
      }
    }
    FUZZ_CHECK(pos == len, "%u bytes after the last item", len - pos);
  }

  const std::vector<uint8_t> none(count, 'N');
  Exact blank(none.data(), count);
  const uint32_t marked = MarkReceivedRuns(b, len, blank.data(), count);
  FUZZ_CHECK(marked == count - outstanding, "marked %u of %u 'Y'", marked, count - outstanding);
  FUZZ_CHECK(std::memcmp(blank.data(), letters.data(), count) == 0,
             "the round trip changed the 'Y' set");
}

}  // namespace
}  // namespace blockwire::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blockwire::fuzz;
  Input in(data, size);
  const uint32_t count = in.U16() % (kMaxCount + 1);
  std::vector<uint8_t> letters(count);
  for (uint32_t i = 0; i < count; i += 8) {
    const uint8_t bits = in.U8();
    for (uint32_t k = 0; k < 8 && i + k < count; ++k) letters[i + k] = bits >> k & 1 ? 'Y' : 'N';
  }
  size_t n = 0;
  const uint8_t* rest = in.Take(in.left(), n);
  const Exact report(rest, n);

  CheckRandomReport(letters, report);
  // A run list describes at least one packet.
  if (count > 0) CheckRoundTrip(letters);
  return 0;
}
