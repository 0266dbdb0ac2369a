#include "common.h"

#include <charconv>
#include <cstdio>
#include <fstream>

namespace blockwire::tools {

std::optional<uint64_t> ParseNumber(const std::string& text, uint64_t min, uint64_t max) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<HostPort> ParseHostPort(const std::string& text, std::string& error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = "expected HOST:PORT, got '" + text + "'";
    return std::nullopt;
  }
  auto port = ParseNumber(text.substr(colon + 1), 1, kPortLimit - 1);
  if (!port) {
    error = "port in '" + text + "' must be a number from 1 to " + std::to_string(kPortLimit - 1);
    return std::nullopt;
  }
  return HostPort{text.substr(0, colon), static_cast<uint16_t>(*port)};
}

std::string NetIniText(const IniSettings& s) {
  std::string t;
  auto line = [&t](const std::string& key, const std::string& value) {
    t += key + "=" + value + "\r\n";
  };
  line("LocalHost", s.local.host);
  line("LocalPort", std::to_string(s.local.port));
  line("CountSockets", std::to_string(s.sockets));
  if (s.server) {
    line("ServerHost", s.server->host);
    line("ServerPort", std::to_string(s.server->port));
  }
  if (s.log_events) line("lEvent", "1");
  return t;
}

bool WriteNetIni(const IniSettings& s, std::string& error) {
  std::ofstream f("Net.ini", std::ios::binary | std::ios::trunc);
  f << NetIniText(s);
  f.close();
  if (!f) {
    error = "cannot write Net.ini";
    return false;
  }
  return true;
}

const char* StatusWords(int32_t status) {
  switch (status) {
    case BLOCKWIRE_E_FAILED:
      return "not sent, or the wait for the answer failed";
    case BLOCKWIRE_E_NO_ANSWER:
      return "woken without an answer";
    case BLOCKWIRE_E_UNACKED:
      return "abandoned with packets unacknowledged";
    case BLOCKWIRE_E_UNANSWERED:
      return "acknowledged but never answered";
    case BLOCKWIRE_E_INCOMPLETE:
      return "the answer began but did not complete";
    default:
      return status >= 0 ? "success" : "unknown failure";
  }
}

std::string Printable(const uint8_t* data, uint32_t size) {
  constexpr uint32_t kShownText = 2000;
  constexpr uint32_t kShownHex = 16;
  bool text = true;
  for (uint32_t i = 0; i < size && text; ++i) {
    const uint8_t c = data[i];
    // Bytes from 0x80 up pass as text: UTF-8 (or the log's CP1251) reads fine.
    text = c >= 0x20 ? c != 0x7f : (c == '\n' || c == '\r' || c == '\t');
  }
  if (text && size <= kShownText) return std::string(reinterpret_cast<const char*>(data), size);
  std::string out;
  if (text) {
    out.assign(reinterpret_cast<const char*>(data), kShownText);
    out += "... (";
    out += std::to_string(size);
    out += " bytes of text)";
    return out;
  }
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
  // "literal" + std::string&&.
  out = "(";
  out += std::to_string(size);
  out += " bytes of binary data:";
  char hex[4];
  for (uint32_t i = 0; i < size && i < kShownHex; ++i) {
    std::snprintf(hex, sizeof hex, " %02x", data[i]);
    out += hex;
  }
  out += size > kShownHex ? " ...)" : ")";
  return out;
}

bool Args::Is(const char* name) {
  inline_value_.reset();
  const std::string& a = args_[i_];
  const std::string n(name);
  if (a == n) {
    ++i_;
    return true;
  }
  if (a.size() > n.size() && a.compare(0, n.size(), n) == 0 && a[n.size()] == '=') {
    inline_value_ = a.substr(n.size() + 1);
    ++i_;
    return true;
  }
  return false;
}

bool Args::Value(std::string& out) {
  if (inline_value_) {
    out = *inline_value_;
    inline_value_.reset();
    return true;
  }
  if (Done()) return false;
  out = args_[i_++];
  return true;
}

bool TakeIniOption(Args& a, IniSettings& ini, std::string& error) {
  std::string v;
  if (a.Is("--listen")) {
    if (!a.Value(v)) {
      error = "--listen needs HOST:PORT";
    } else if (auto hp = ParseHostPort(v, error)) {
      ini.local = *hp;
    }
    return true;
  }
  if (a.Is("--sockets")) {
    auto n = a.Value(v) ? ParseNumber(v, 1, kMaxSockets) : std::nullopt;
    if (n)
      ini.sockets = static_cast<uint32_t>(*n);
    else
      error = "--sockets needs a number from 1 to 64";
    return true;
  }
  if (a.Is("--log-events")) {
    ini.log_events = true;
    return true;
  }
  return false;
}

}  // namespace blockwire::tools
