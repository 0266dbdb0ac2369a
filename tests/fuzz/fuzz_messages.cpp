// The readers of connection messages and of their parts: a registration's
// body and the registration reply, the endpoint description (as a peer
// record), length-prefixed text and byte runs, and Net.ini lines and files.
//
// Every reader gets the whole input in an exact-size heap buffer, so that a
// read past the end is an ASan report, and what it returns is checked to lie
// inside that buffer and to say what the bytes say. The description check
// (DescriptionValid) and the peer made from a description must agree, since
// the server accepts a registration by the one and registers by the other.
// Last, a registration and a reply built from parts taken from the input
// must read back as those parts.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connect/messages.h"
#include "endpoint/net_config.h"
#include "endpoint/socket_pool.h"
#include "fuzz_support.h"
#include "peers/peer_table.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/context.h"

namespace blockwire::fuzz {
namespace {

// Names are never looked up: a descriptor's host text comes from the
// network and must not turn into DNS traffic.
bool NoResolve(const char*, uint32_t*) { return false; }

// The Net.ini file ReadIniFile reads: the current input.
const uint8_t* g_file = nullptr;
size_t g_file_size = 0;
int InputAsFile(const char*, std::vector<uint8_t>& out) {
  out.assign(g_file, g_file + g_file_size);
  return 0;
}

struct Env {
  Env() {
    platform::ops().resolve_ipv4 = &NoResolve;
    platform::ops().read_file = &InputAsFile;
  }
  Context ctx;
  PeerTable peers{ctx};
};

Env& env() {
  static Env* e = new Env;
  return *e;
}

constexpr const char* kIniKeys[] = {"LocalHost",  "LocalPort", "CountSockets", "ServerHost",
                                    "ServerPort", "lPack",     "lList",        "lEvent"};
constexpr int kIniKeyCount = 8;

// A peer record must be exactly what the description says.
void CheckPeer(const TNetPeer& p, const uint8_t* d, uint32_t len) {
  const uint32_t h = GetU32(d);
  FUZZ_CHECK(h <= len - 4, "host text of %u bytes in %u", h, len);
  FUZZ_CHECK(p.Host.size() == h && std::memcmp(p.Host.data(), d + 4, h) == 0, "host text");
  uint32_t n = (len - 4 - h) / 3;
  if (n > 0xFFFF) n = 0xFFFF;
  FUZZ_CHECK(p.RangeCount() == n && n >= 1, "%u ranges, %u expected", p.RangeCount(), n);
  uint16_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = d + 4 + h + 3 * i;
    FUZZ_CHECK(p.Ranges[i].FirstPort == GetU16(r) && p.Ranges[i].PortCount == r[2], "range %u", i);
    total = static_cast<uint16_t>(total + r[2]);
  }
  FUZZ_CHECK(p.TotalPorts == total, "TotalPorts %u, %u expected", p.TotalPorts, total);
  FUZZ_CHECK(p.DescribedPorts, "a described peer without DescribedPorts");
}

// DescriptionValid and PeerFromDescriptor agree, and the peer is right.
void CheckDescription(const uint8_t* d, uint32_t len) {
  const bool valid = DescriptionValid(d, len);
  PeerRef p = env().peers.PeerFromDescriptor(d, len);
  FUZZ_CHECK(valid == static_cast<bool>(p), "DescriptionValid says %d, a peer was%s made", valid,
             p ? "" : " not");
  if (p) CheckPeer(*p, d, len);
}

void CheckRegistrationBody(const Exact& in) {
  const auto n = static_cast<uint32_t>(in.size);
  RegistrationView v;
  if (!ReadRegistrationBody(in.data(), n, v)) return;
  FUZZ_CHECK(v.description == in.data() + 4 && v.description_len == GetU32(in.data()),
             "description at %td, %u bytes", v.description - in.data(), v.description_len);
  FUZZ_CHECK(Inside(v.description, v.description_len, in.data(), n), "description outside");
  FUZZ_CHECK(v.data == v.description + v.description_len && v.data + v.data_len == in.end(),
             "data is not the rest");
  FUZZ_CHECK(DescriptionValid(v.description, v.description_len), "accepted a bad description");
  CheckDescription(v.description, v.description_len);
}

void CheckRegistrationReply(const Exact& in) {
  const auto n = static_cast<uint32_t>(in.size);
  RegistrationReplyView v;
  if (!ReadRegistrationReply(in.data(), n, v)) return;
  FUZZ_CHECK(v.accepted == (in.data()[0] == 'O') && v.client_id == GetU16(in.data() + 1),
             "mark or id");
  FUZZ_CHECK(v.description == in.data() + 7 && v.description_len == GetU32(in.data() + 3),
             "description at %td, %u bytes", v.description - in.data(), v.description_len);
  FUZZ_CHECK(Inside(v.description, v.description_len, in.data(), n), "description outside");
  FUZZ_CHECK(v.rest == v.description + v.description_len && v.rest + v.rest_len == in.end(),
             "rest is not the rest");
  FUZZ_CHECK(DescriptionValid(v.description, v.description_len), "accepted a bad description");
  CheckDescription(v.description, v.description_len);
}

void CheckCursorReaders(const Exact& in, uint32_t start, uint32_t count) {
  const auto n = static_cast<uint32_t>(in.size);
  std::string text = "untouched";
  uint32_t cur = start;
  if (ReadText(text, in.data(), n, cur) == 0) {
    FUZZ_CHECK(start <= n && n - start >= 4, "text read at %u of %u", start, n);
    const uint32_t h = GetU32(in.data() + start);
    FUZZ_CHECK(text.size() == h && cur == start + 4 + h && cur <= n, "text of %u, cursor %u", h,
               cur);
    FUZZ_CHECK(h == 0 || std::memcmp(text.data(), in.data() + start + 4, h) == 0, "text bytes");
  } else {
    FUZZ_CHECK(cur == start && text == "untouched", "a failed ReadText moved or wrote");
  }

  std::vector<uint8_t> dst(count, 0xA5);
  cur = start;
  if (ReadBytes(dst.data(), in.data(), n, cur, count) == 0) {
    FUZZ_CHECK(start <= n && count <= n - start && cur == start + count, "%u bytes at %u of %u",
               count, start, n);
    FUZZ_CHECK(count == 0 || std::memcmp(dst.data(), in.data() + start, count) == 0, "bytes");
  } else {
    FUZZ_CHECK(cur == start, "a failed ReadBytes moved the cursor");
    for (uint8_t b : dst) FUZZ_CHECK(b == 0xA5, "a failed ReadBytes wrote");
  }
}

// The line rule: the first '=' at 1 <= i <= length-2 splits key and value,
// and only a listed key stores its value.
void CheckIniLine(const Exact& in) {
  const auto n = static_cast<uint32_t>(in.size);
  std::optional<std::string> values[kIniKeyCount];
  ParseIniLine(in.data(), n, kIniKeys, values, kIniKeyCount);
  const auto* line = reinterpret_cast<const char*>(in.data());
  const void* eq = n >= 2 ? std::memchr(line + 1, '=', n - 1) : nullptr;
  const uint32_t i = eq ? static_cast<uint32_t>(static_cast<const char*>(eq) - line) : 0;
  const bool split = eq && n >= 3 && i <= n - 2;
  for (int k = 0; k < kIniKeyCount; ++k) {
    const bool match = split && std::string_view(line, i) == kIniKeys[k];
    FUZZ_CHECK(values[k].has_value() == match, "key %s stored: %d", kIniKeys[k],
               values[k].has_value());
    if (match)
      FUZZ_CHECK(*values[k] == std::string_view(line + i + 1, n - i - 1), "value of %s",
                 kIniKeys[k]);
  }
}

// A whole file: a value stored is the rest of a line "key=value" of the
// file, and no line goes on past a CR LF.
void CheckIniFile(const Exact& in) {
  g_file = in.data();
  g_file_size = in.size;
  std::optional<std::string> values[kIniKeyCount];
  const int r = ReadIniFile("Net.ini", kIniKeys, values, kIniKeyCount);
  FUZZ_CHECK(r == (in.size ? 1 : -1), "ReadIniFile %d for %zu bytes", r, in.size);
  const std::string_view file(reinterpret_cast<const char*>(in.data()), in.size);
  for (int k = 0; k < kIniKeyCount; ++k) {
    if (!values[k]) continue;
    const std::string entry = std::string(kIniKeys[k]) + "=" + *values[k];
    FUZZ_CHECK(file.find(entry) != std::string_view::npos, "%s is not in the file", kIniKeys[k]);
    FUZZ_CHECK(values[k]->find("\r\n") == std::string::npos, "value of %s runs past a line end",
               kIniKeys[k]);
    IniNumber(*values[k]);
    IniSwitch(*values[k]);
  }
}

// Built from parts, read back as those parts.
void CheckRoundTrip(Input& in) {
  Context ctx;
  SocketPool pool(ctx);
  size_t got = 0;
  const uint8_t* host = in.Take(in.U8() % 48, got);
  pool.LocalHostName.assign(reinterpret_cast<const char*>(host), got);
  const int ranges = 1 + in.U8() % 4;
  for (int r = 0; r < ranges; ++r) pool.PortRanges.push_back(TPortRange{in.U16(), in.U8()});
  const bool accepted = in.U8() & 1;
  const uint16_t id = in.U16();
  const uint8_t* app = in.Take(in.left(), got);
  const auto app_len = static_cast<uint32_t>(got);
  const Message desc = DescribeEndpoint(pool);

  const Message reg = BuildRegistration(pool, app, app_len);
  FUZZ_CHECK(reg.size() >= 1 && reg[0] == 'R', "registration type");
  const Exact body(reg.data() + 1, reg.size() - 1);
  RegistrationView v;
  FUZZ_CHECK(ReadRegistrationBody(body.data(), static_cast<uint32_t>(body.size), v),
             "own registration refused");
  FUZZ_CHECK(
      v.description_len == desc.size() && std::memcmp(v.description, desc.data(), desc.size()) == 0,
      "registration description");
  FUZZ_CHECK(v.data_len == app_len && (app_len == 0 || std::memcmp(v.data, app, app_len) == 0),
             "registration data");
  PeerRef p = env().peers.PeerFromDescriptor(v.description, v.description_len);
  FUZZ_CHECK(p && p->Host == pool.LocalHostName && p->Ranges == pool.PortRanges,
             "peer from own description");

  const Message rep = BuildRegistrationReply(pool, accepted, id, app, app_len);
  const Exact reply(rep.data(), rep.size());
  RegistrationReplyView rv;
  FUZZ_CHECK(ReadRegistrationReply(reply.data(), static_cast<uint32_t>(reply.size), rv),
             "own reply refused");
  FUZZ_CHECK(rv.accepted == accepted && rv.client_id == id, "reply mark or id");
  FUZZ_CHECK(rv.description_len == desc.size() &&
                 std::memcmp(rv.description, desc.data(), desc.size()) == 0,
             "reply description");
  FUZZ_CHECK(rv.rest_len == app_len + 1 && rv.rest[0] == (accepted ? '1' : '0') &&
                 (app_len == 0 || std::memcmp(rv.rest + 1, app, app_len) == 0),
             "reply digit and data");
}

}  // namespace
}  // namespace blockwire::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace blockwire::fuzz;
  env();
  const Exact whole(data, size);
  const auto n = static_cast<uint32_t>(size);
  CheckRegistrationBody(whole);
  CheckRegistrationReply(whole);
  CheckDescription(whole.data(), n);
  // Cursors at the start, inside (from the first byte), at and past the end.
  Input pick(data, size);
  const uint32_t inside = n ? pick.U8() % (n + 1) : 0;
  const uint32_t count = pick.U16() % (n + 8);
  for (uint32_t start : {0u, inside, n, n + 1, 0xFFFFFFFFu})
    CheckCursorReaders(whole, start, count);
  CheckIniLine(whole);
  CheckIniFile(whole);
  Input parts(data, size);
  CheckRoundTrip(parts);
  return 0;
}
