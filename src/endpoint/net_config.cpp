#include "endpoint/net_config.h"

#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace blockwire {

void ParseIniLine(const uint8_t* line, uint32_t length, const char* const* keys,
                  std::optional<std::string>* values, int n) {
  // Guards the unsigned length - 2 below, which would wrap for a length of 0 or 1.
  if (length < 3) return;
  // These bounds keep both sides non-empty: "A=1" gives i = 1 and the value "1", "AB=" finds no
  // separator, and "=a=b" gives the key "=a".
  uint32_t i = 1;
  while (i <= length - 2 && line[i] != '=') ++i;
  if (i > length - 2) return;
  std::string_view key(reinterpret_cast<const char*>(line), i);
  for (int k = 0; k < n; ++k) {
    if (key == keys[k]) {
      values[k].emplace(reinterpret_cast<const char*>(line + i + 1), length - i - 1);
      return;
    }
  }
}

int ReadIniFile(const std::string& path, const char* const* keys,
                std::optional<std::string>* values, int n) {
  std::vector<uint8_t> buf;
  if (platform::ops().read_file(path.c_str(), buf) != 0) return -1;
  if (buf.empty()) return -1;
  const uint32_t size = static_cast<uint32_t>(buf.size());
  // s: start of the current line; c: last CR since s, where 0 means none (so
  // a CR as the very first byte is not seen, as peers' readers do).
  uint32_t s = 0, c = 0;
  for (uint32_t p = 0; p < size; ++p) {
    // An LF closes the line only if a CR came since its start, and the text passed on stops before
    // that CR. An empty line has c == s and is skipped.
    if (buf[p] == '\n' && c != 0) {
      if (c > s) ParseIniLine(buf.data() + s, c - s, keys, values, n);
      s = p + 1;
      c = 0;
    } else if (buf[p] == '\r') {
      c = p;
    }
  }
  // The last line may lack its line end and is then taken up to the end of the buffer.
  if (s < size) ParseIniLine(buf.data() + s, size - s, keys, values, n);
  return 1;
}

uint16_t IniNumber(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r' ||
                          v[i] == '\v' || v[i] == '\f'))
    ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  uint32_t r = 0;  // wraps like the 32-bit conversion; only the low 16 bits count
  // Stops at the first non-digit: "65537" gives 1, "-1" gives 65535, and text that starts with a
  // letter gives 0.
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) r = r * 10u + (v[i] - '0');
  if (neg) r = 0u - r;
  return static_cast<uint16_t>(r);
}

bool IniSwitch(std::string_view v) { return !v.empty() && v[0] == '1'; }

std::optional<uint32_t> IniStrictNumber(std::string_view v) {
  // Nine digits reach at most 999999999, which fits in 32 bits, so the loop cannot overflow.
  // Leading zeros count towards the nine.
  if (v.empty() || v.size() > 9) return std::nullopt;
  uint32_t r = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    r = r * 10u + static_cast<uint32_t>(c - '0');
  }
  return r;
}

namespace {

// An optional key's value: absent, `fallback`; present, a strict number in
// [least, most], or nothing after the line naming the key.
std::optional<uint32_t> OptionalNumber(Context& ctx, const char* key,
                                       const std::optional<std::string>& value, uint32_t least,
                                       uint32_t most, uint32_t fallback) {
  if (!value) return fallback;
  const std::optional<uint32_t> n = IniStrictNumber(*value);
  if (!n || *n < least || *n > most) {
    ctx.log.LogLine(key);
    return std::nullopt;
  }
  return n;
}

}  // namespace

int ReadPacing(Context& ctx, const std::optional<std::string>& window,
               const std::optional<std::string>& fast) {
  const std::optional<uint32_t> w =
      OptionalNumber(ctx, "SendWindow", window, kBurst, kMaxSendWindow, kBurst);
  if (!w) return -1;
  const std::optional<uint32_t> f = OptionalNumber(ctx, "FastResend", fast, 0, 1, 0);
  if (!f) return -1;
  PacingSettings p;
  p.send_window = static_cast<uint16_t>(*w);
  p.fast_resend = *f == 1;
  ctx.pacing = p;
  return 1;
}

namespace {

// A port without a digit would read as 0: the pool would bind a port of the
// system's choosing and then ports 1 and 2, a client would send to port 0.
bool HasPort(Context& ctx, const char* key, std::string_view v) {
  for (char c : v)
    if (c >= '0' && c <= '9') return true;
  ctx.log.LogLine(key);
  return false;
}

}  // namespace

int ReadLimits(Context& ctx, const std::optional<std::string>& max_assembly) {
  ReceiveLimits l;
  const std::optional<uint32_t> m =
      OptionalNumber(ctx, "MaxAssemblyMiB", max_assembly, 1, kMaxAssemblyMiB, l.max_assembly_mib);
  if (!m) return -1;
  l.max_assembly_mib = *m;
  ctx.limits = l;
  return 1;
}

int ReadLoopSettings(Context& ctx, const std::optional<std::string>& busy_poll) {
  const std::optional<uint32_t> us =
      OptionalNumber(ctx, "BusyPollUs", busy_poll, 0, kMaxBusyPollUs, 0);
  if (!us) return -1;
  ctx.loop.busy_poll_us = *us;
  return 1;
}

int ReadBlockTimeout(Context& ctx, const std::optional<std::string>& timeout) {
  if (!timeout) {
    if (ctx.block_timeout_from_ini) ctx.timings.block_timeout_ms = kBlockTimeoutMs;
    ctx.block_timeout_from_ini = false;
    return 1;
  }
  // Nine digits at most: any value the strict reading takes.
  const std::optional<uint32_t> t =
      OptionalNumber(ctx, "BlockTimeout", timeout, kLeastBlockTimeoutMs, 999999999u, 0);
  if (!t) return -1;
  ctx.timings.block_timeout_ms = *t;
  ctx.block_timeout_from_ini = true;
  return 1;
}

int ReadNetConfig(Context& ctx, THostPort& local, THostPort* server, uint16_t& count) {
  enum {
    kLocalHost,
    kLocalPort,
    kCountSockets,
    kServerHost,
    kServerPort,
    kPack,
    kList,
    kEvent,
    kSendWindow,
    kFastResend,
    kMaxAssembly,
    kBlockTimeout,
    kBusyPoll,
    kKeys
  };
  const char* all[kKeys] = {"LocalHost",  "LocalPort",  "CountSockets",   "ServerHost",
                            "ServerPort", "lPack",      "lList",          "lEvent",
                            "SendWindow", "FastResend", "MaxAssemblyMiB", "BlockTimeout",
                            "BusyPollUs"};
  const char* keys[kKeys];
  int map[kKeys];  // position in keys[] of each name, -1 when not asked
  int n = 0;
  for (int k = 0; k < kKeys; ++k) {
    bool asked = server || (k != kServerHost && k != kServerPort);
    map[k] = asked ? n : -1;
    if (asked) keys[n++] = all[k];
  }
  std::optional<std::string> values[kKeys];
  if (ReadIniFile(ctx.PathOf("Net.ini"), keys, values, n) != 1) {
    ctx.log.LogLine("ReadNetConfig");
    return -1;
  }
  auto val = [&](int k) -> std::optional<std::string>& { return values[map[k]]; };
  auto sw = [&](int k) { return val(k) && IniSwitch(*val(k)); };
  ctx.log.SetSwitches(sw(kPack), sw(kList), sw(kEvent));

  int result = -1;
  do {
    if (!val(kLocalHost)) break;
    local.Host = *val(kLocalHost);
    if (!val(kLocalPort) || !HasPort(ctx, "LocalPort", *val(kLocalPort))) break;
    local.Port = IniNumber(*val(kLocalPort));
    if (!val(kCountSockets)) break;
    count = IniNumber(*val(kCountSockets));
    if (server) {
      if (!val(kServerHost)) break;
      server->Host = *val(kServerHost);
      if (!val(kServerPort) || !HasPort(ctx, "ServerPort", *val(kServerPort))) break;
      server->Port = IniNumber(*val(kServerPort));
    }
    // The pool needs socket 0 and the receive wait takes at most 64 sockets.
    if (count == 0 || count > kMaxSockets) break;
    if (ReadPacing(ctx, val(kSendWindow), val(kFastResend)) != 1) break;
    if (ReadLimits(ctx, val(kMaxAssembly)) != 1) break;
    if (ReadBlockTimeout(ctx, val(kBlockTimeout)) != 1) break;
    if (ReadLoopSettings(ctx, val(kBusyPoll)) != 1) break;
    result = 1;
  } while (false);
  if (result != 1) ctx.log.LogLine("ReadNetConfig");
  return result;
}

}  // namespace blockwire
