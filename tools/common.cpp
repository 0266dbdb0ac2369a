#include "common.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace blockwire::tools {

// Both bounds are inclusive, and the whole text must be the number: from_chars stops at the first
// other byte, so "12x" fails on p != end. It takes no leading blank and no plus sign, and a value
// too large for 64 bits comes back as an error in ec.
std::optional<uint64_t> ParseNumber(const std::string& text, uint64_t min, uint64_t max) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || v < min || v > max) return std::nullopt;
  return v;
}

// The last colon splits the text, so "a:b:80" gives host "a:b" and port 80. ":80" fails for its
// empty host and "a:" for its empty port. Whether the host exists is not looked at, and error is
// written only on failure.
std::optional<HostPort> ParseHostPort(const std::string& text, std::string& error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = "expected HOST:PORT, got '" + text + "'";
    return std::nullopt;
  }
  // kPortLimit is the first port that is not allowed, hence the minus one here and in the message.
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
    // The CR is essential: the library's reader ends a line only at an LF with a CR before it, and
    // would join lines that end with LF alone.
    t += key + "=" + value + "\r\n";
  };
  line("LocalHost", s.local.host);
  line("LocalPort", std::to_string(s.local.port));
  line("CountSockets", std::to_string(s.sockets));
  // Settings without a server leave out both server keys, which only a client needs.
  if (s.server) {
    line("ServerHost", s.server->host);
    line("ServerPort", std::to_string(s.server->port));
  }
  if (s.log_events) line("lEvent", "1");
  return t;
}

// Writes into the current directory, so the caller must have entered the right one. The old file
// is truncated, and keys that IniSettings does not hold, such as SendWindow, are lost.
bool WriteNetIni(const IniSettings& s, std::string& error) {
  std::ofstream f("Net.ini", std::ios::binary | std::ios::trunc);
  f << NetIniText(s);
  // The close comes before the test so that an error while flushing is reported too.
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
      // Codes named above are matched first. What is left is judged by its sign, so every other
      // negative value is an unknown failure.
      return status >= 0 ? "success" : "unknown failure";
  }
}

// One control byte other than tab, CR or LF makes the whole buffer binary. Text up to 2000 bytes
// is returned unchanged, longer text is cut and followed by its full size. The two bytes 00 and ff
// become "(2 bytes of binary data: 00 ff)".
std::string Printable(const uint8_t* data, uint32_t size) {
  constexpr uint32_t kShownText = 2000;
  constexpr uint32_t kShownHex = 16;
  bool text = true;
  // The scan covers the whole buffer and not only the part shown, so a NUL after the first 2000
  // bytes still selects the hex form.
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
  // Exactly a space, two hex digits and the terminator.
  char hex[4];
  for (uint32_t i = 0; i < size && i < kShownHex; ++i) {
    std::snprintf(hex, sizeof hex, " %02x", data[i]);
    out += hex;
  }
  out += size > kShownHex ? " ...)" : ")";
  return out;
}

// Looks at the argument under the cursor and steps past it only on a match, so callers can try one
// name after another. The caller must make sure an argument is left, because args_ is indexed
// without a check.
bool Args::Is(const char* name) {
  // Drops a value that the previous option left unread, which Value would otherwise hand to this
  // one.
  inline_value_.reset();
  const std::string& a = args_[i_];
  const std::string n(name);
  if (a == n) {
    ++i_;
    return true;
  }
  // The '=' must follow the name directly: "--out=x" matches "--out" and leaves "x" for Value, but
  // "--output=x" has a 'p' there and does not match. "--out=" matches with an empty value, which
  // still counts as given.
  if (a.size() > n.size() && a.compare(0, n.size(), n) == 0 && a[n.size()] == '=') {
    inline_value_ = a.substr(n.size() + 1);
    ++i_;
    return true;
  }
  return false;
}

// Prefers the inline value and otherwise takes the next argument whatever it looks like, so
// "--name --stats" sets the name to "--stats". When nothing is left, out stays unchanged.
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

// The result says whether the option was one of these, not whether it was good: a missing or bad
// value also returns true, with the reason in error and ini unchanged. False means that the cursor
// has not moved and the caller may try other names.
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
    // A missing value and a bad number both end as nullopt and share one message.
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

namespace {

// One line as the library's reader cuts it: the bytes from a line start up
// to the last CR before an LF; `first` and `last` are the file's LF-ended
// lines it spans.
struct RawLine {
  // The two are equal for a properly ended line. They differ when line ends without a CR made the
  // reader join several.
  uint32_t first, last;
  // The offset in the file. CheckNetIni needs it to tell whether this line holds the file's first
  // bytes.
  size_t start;
  std::string text;
  bool tail_dropped;  // bytes between that CR and the LF, which are lost
};

// "A=1", LF, "B=2", CR, LF comes out as one entry: at the first LF no CR has been seen, so nothing
// is cut, and the text becomes "A=1\nB=2" with first 1 and last 2.
std::vector<RawLine> SplitLines(const std::string& b) {
  std::vector<RawLine> out;
  uint32_t line = 1, line_at_s = 1;
  // s: start of the current line; c: last CR since s, 0 meaning none (so a
  // CR as the very first byte is not seen), exactly as the library does.
  size_t s = 0, c = 0;
  for (size_t p = 0; p < b.size(); ++p) {
    if (b[p] == '\n' && c != 0) {
      // With c equal to s the line is empty and is not stored, but the next line still starts
      // after it. The last field compares positions: in "a", CR, "xx", LF the CR is at 1 and the
      // LF at 4, so two bytes are lost.
      if (c > s) out.push_back(RawLine{line_at_s, line, s, b.substr(s, c - s), c + 1 < p});
      s = p + 1;
      c = 0;
      // The counter is raised only at the end of the loop body, so the next line's number is one
      // ahead of it here.
      line_at_s = line + 1;
    } else if (b[p] == '\r') {
      // A later CR replaces an earlier one, which then stays inside the text.
      c = p;
    }
    if (b[p] == '\n') ++line;
  }
  // What follows the last CR LF pair is kept whole, with any LF in it. If the file ends with LF,
  // the counter already stands on a line that does not exist, hence the minus one.
  if (s < b.size()) {
    const uint32_t last = b.back() == '\n' ? line - 1 : line;
    out.push_back(RawLine{line_at_s, last, s, b.substr(s), false});
  }
  return out;
}

// The separator as the library finds it: the first "=" at 1 <= i <= n-2.
size_t Separator(const std::string& t) {
  if (t.size() < 3) return std::string::npos;
  // Key and value each keep at least one byte. "a=b" gives 1, while "ab=" and "=ab" give npos; in
  // "a==" the first '=' separates and the value is "=".
  for (size_t i = 1; i + 2 <= t.size(); ++i)
    if (t[i] == '=') return i;
  return std::string::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& t) {
  size_t a = 0, e = t.size();
  while (a < e && IsBlank(t[a])) ++a;
  while (e > a && IsBlank(t[e - 1])) --e;
  return t.substr(a, e - a);
}

// The casts are needed because std::tolower is undefined for a negative char, which bytes from
// 0x80 up can be.
bool SameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A value shown in a message: quoted, line breaks and other control bytes
// escaped, long ones cut.
std::string Shown(const std::string& v) {
  std::string out = "'";
  // The limit counts bytes of the value and not of the output, so escaped bytes can make the
  // result longer than forty characters.
  for (size_t i = 0; i < v.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (v.size() > 40) out += "...";
  return out + "'";
}

enum class Kind { kHost, kPort, kCount, kSwitch, kOptional };
struct KeyInfo {
  const char* name;
  Kind kind;
  // A missing required key stops the library from starting; other missing keys are passed over in
  // silence.
  bool required;
  // In a server's file such a key earns only a note and its value is not judged.
  bool client_only;
  uint32_t min, max;  // of the optional numbers
};
// Every key the library reads, in its table's order.
const KeyInfo kKeys[] = {
    {"LocalHost", Kind::kHost, true, false, 0, 0},
    {"LocalPort", Kind::kPort, true, false, 0, 0},
    {"CountSockets", Kind::kCount, true, false, 0, 0},
    {"ServerHost", Kind::kHost, true, true, 0, 0},
    {"ServerPort", Kind::kPort, true, true, 0, 0},
    {"lPack", Kind::kSwitch, false, false, 0, 0},
    {"lList", Kind::kSwitch, false, false, 0, 0},
    {"lEvent", Kind::kSwitch, false, false, 0, 0},
    {"SendWindow", Kind::kOptional, false, false, 5, 1024},
    {"FastResend", Kind::kOptional, false, false, 0, 1},
    {"MaxAssemblyMiB", Kind::kOptional, false, false, 1, 65536},
    {"BlockTimeout", Kind::kOptional, false, false, 3000, 999999999},
    {"BusyPollUs", Kind::kOptional, false, false, 0, 10000},
};

// Exact comparison, as the library does it. The result points into kKeys, so subtracting kKeys
// from it gives the row's index.
const KeyInfo* FindKey(const std::string& k) {
  for (const KeyInfo& i : kKeys)
    if (k == i.name) return &i;
  return nullptr;
}
// Used only to explain near misses: " localport " finds LocalPort here though the library ignores
// it.
const KeyInfo* FindKeyLoosely(const std::string& k) {
  const std::string t = Trim(k);
  for (const KeyInfo& i : kKeys)
    if (SameLetters(t, i.name)) return &i;
  return nullptr;
}

bool AllDigits(const std::string& v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string AddressText(in_addr a) {
  // Starts empty, so the result is an empty string should inet_ntop fail.
  char t[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a, t, sizeof t);
  return t;
}

// The address the library binds or sends to for `host`: a dotted address as
// it is, a name by its first IPv4 address; nullopt when it does not resolve.
std::optional<in_addr> Resolve(const std::string& host) {
  in_addr a{};
  // inet_aton also accepts short forms: "127.1" stands for 127.0.0.1. Only what it rejects goes to
  // the resolver, which may have to ask the network.
  if (::inet_aton(host.c_str(), &a) != 0) return a;
  addrinfo hints{};
  // Limits the answers to IPv4, and the socket type keeps the same address from coming back once
  // for each type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  // The address is copied out of the list, so it remains valid after the list is freed.
  std::optional<in_addr> out;
  for (addrinfo* p = res; p && !out; p = p->ai_next)
    if (p->ai_family == AF_INET) out = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return out;
}

// The IPv4 addresses of this machine's interfaces.
std::vector<in_addr> LocalAddresses() {
  std::vector<in_addr> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and the check of LocalHost then reports that the machine has no
  // address.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family.
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      out.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

// Cuts the file with the same helpers as CheckNetIni, so both see the same keys. Lines without a
// separator are left out, and repeated keys stay in file order, which IniNumberOf relies on.
std::vector<IniEntry> IniEntries(const std::string& bytes) {
  std::vector<IniEntry> out;
  for (const RawLine& r : SplitLines(bytes)) {
    const size_t i = Separator(r.text);
    if (i != std::string::npos)
      out.push_back(IniEntry{r.first, r.text.substr(0, i), r.text.substr(i + 1)});
  }
  return out;
}

// Skips leading white space, takes one sign and stops at the first byte that is no digit. The low
// 16 bits remain: "70000" gives 4464, "-1" gives 65535, "12abc" gives 12 and "abc" gives 0.
uint16_t IniNumber(const std::string& v) {
  size_t i = 0;
  while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  uint32_t r = 0;  // wraps like the library's 32-bit conversion
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
    r = r * 10u + static_cast<uint32_t>(v[i] - '0');
  if (neg) r = 0u - r;
  return static_cast<uint16_t>(r);
}

// The loop does not stop at the first match, because the last line that sets a key wins. A key
// that is present but holds no digits gives 0, not nullopt.
std::optional<uint16_t> IniNumberOf(const std::vector<IniEntry>& entries, const char* key) {
  std::optional<uint16_t> n;
  for (const IniEntry& e : entries)
    if (e.key == key) n = IniNumber(e.value);
  return n;
}

bool ReadBytes(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

unsigned IniCheck::problems() const {
  unsigned n = 0;
  // The flag adds 1 for a problem and 0 for a note, so notes do not affect the exit status.
  for (const IniFinding& f : findings) n += f.problem;
  return n;
}

IniCheck CheckNetIni(const std::string& bytes, bool client) {
  IniCheck out;
  auto problem = [&out](uint32_t line, std::string text) {
    out.findings.push_back(IniFinding{line, true, std::move(text)});
  };
  auto note = [&out](uint32_t line, std::string text) {
    out.findings.push_back(IniFinding{line, false, std::move(text)});
  };
  const char* side = client ? "a client" : "a server";
  if (bytes.empty()) {
    problem(0, "the file is empty: the library refuses to start");
    out.starts = false;
    return out;
  }

  // The winning line of each key the library reads on this side.
  struct Winner {
    uint32_t line = 0;
    std::string value;
  };
  Winner win[std::size(kKeys)];
  for (const RawLine& r : SplitLines(bytes)) {
    const bool begins_cr = r.start == 0 && bytes[0] == '\r';
    if (r.first != r.last) {
      if (begins_cr) {
        problem(r.first,
                "the file begins with an empty line (CR LF), which the library joins "
                "with the next one: lines " +
                    std::to_string(r.first) + " to " + std::to_string(r.last) + " are read as one");
      } else {
        problem(r.first, "lines " + std::to_string(r.first) + " to " + std::to_string(r.last) +
                             " end with LF alone, not CR LF: the library reads them as one "
                             "line, and only the first key can count");
      }
    }
    if (r.tail_dropped) problem(r.last, "bytes between a CR and the line's end are dropped");
    if (!begins_cr && r.text.find('\r') != std::string::npos)
      problem(r.first, "a CR that ends no line stays in the text: " + Shown(r.text));

    const size_t i = Separator(r.text);
    if (i == std::string::npos) {
      const size_t eq = r.text.find('=');
      if (eq == 0) {
        problem(r.first, "the line begins with '=', so it names no key: ignored");
      } else if (eq != std::string::npos) {
        const std::string key = r.text.substr(0, eq);
        if (FindKeyLoosely(key))
          problem(r.first, Shown(key) + " has no value: the library ignores the line");
        else
          note(r.first, "not a key=value line: ignored");
      } else if (!Trim(r.text).empty()) {
        note(r.first, "not a key=value line: ignored");
      }
      continue;
    }
    std::string key = r.text.substr(0, i);
    const std::string value = r.text.substr(i + 1);
    if (const KeyInfo* k = FindKey(key)) {
      if (k->client_only && !client) {
        note(r.first, std::string(k->name) + " is not read by a server");
        continue;
      }
      Winner& w = win[k - kKeys];
      if (w.line)
        problem(w.line, std::string(k->name) + " is set again on line " + std::to_string(r.first) +
                            ", which wins: this line is ignored");
      w.line = r.first;
      w.value = value;
      continue;
    }
    // A key that runs over a line end is the joined lines' reported above.
    if (r.first != r.last && key.find('\n') != std::string::npos) continue;
    static const std::string kBom = "\xEF\xBB\xBF";
    const bool bom = r.start == 0 && key.compare(0, kBom.size(), kBom) == 0;
    if (bom) key = key.substr(kBom.size());
    const KeyInfo* near = FindKeyLoosely(key);
    if (bom) {
      problem(r.first,
              "the file begins with a UTF-8 byte order mark, which becomes part of the "
              "first key: the line is ignored (save the file without it)");
    } else if (near && Trim(key) != key) {
      problem(r.first, "blank around '=': the key is " + Shown(key) + ", not " + near->name +
                           "; the line is ignored");
    } else if (near) {
      problem(r.first, "letter case: the key is " + Shown(key) + ", not " + near->name +
                           " (keys compare exactly); the line is ignored");
    } else {
      problem(r.first, "unknown key " + Shown(key) + ": ignored");
    }
  }

  // The values of the winning lines.
  std::optional<uint32_t> local_port, count;
  std::vector<in_addr> here;
  bool here_read = false;
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    const KeyInfo& info = kKeys[k];
    const Winner& w = win[k];
    if (info.client_only && !client) continue;
    const std::string name = info.name;
    if (!w.line) {
      if (!info.required) continue;
      std::string hint;
      // A line that meant the key, whatever the reader made of it.
      uint32_t line = 1;
      for (size_t at = 0; at < bytes.size(); ++line) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) end = bytes.size();
        const std::string l = bytes.substr(at, end - at);
        const size_t eq = l.find('=');
        if (eq != std::string::npos && eq > 0 && FindKeyLoosely(l.substr(0, eq)) == &info) {
          hint = " (line " + std::to_string(line) + " meant it: see there)";
          break;
        }
        at = end + 1;
      }
      problem(0, "no line sets " + name + ", which " + side +
                     " needs: the library refuses to "
                     "start" +
                     hint);
      out.starts = false;
      continue;
    }
    const std::string& v = w.value;
    switch (info.kind) {
      case Kind::kHost: {
        if (Trim(v) != v) {
          problem(w.line, "blank around '=': the host is " + Shown(v) + ", blanks included");
          out.starts = false;
          break;
        }
        const std::optional<in_addr> a = Resolve(v);
        if (!a) {
          problem(w.line, name + " " + Shown(v) + " does not resolve to an IPv4 address");
          out.starts = false;
        } else if (info.client_only) {
          if (a->s_addr == htonl(INADDR_ANY)) {
            problem(w.line, name + " 0.0.0.0 is no address to send to");
            out.starts = false;
          }
        } else {
          if (!here_read) {
            here = LocalAddresses();
            here_read = true;
          }
          bool found = false;
          std::string list;
          for (const in_addr& h : here) {
            found |= h.s_addr == a->s_addr;
            list += (list.empty() ? "" : ", ") + AddressText(h);
          }
          if (!found) {
            std::string what = name + " " + Shown(v);
            if (AddressText(*a) != v) what += " (" + AddressText(*a) + ")";
            problem(w.line, what + " is not an address of this machine (it has " +
                                (list.empty() ? std::string("none") : list) +
                                "): the sockets cannot be bound");
            out.starts = false;
          }
        }
        break;
      }
      case Kind::kPort:
      case Kind::kCount: {
        const bool has_digit = v.find_first_of("0123456789") != std::string::npos;
        if (info.kind == Kind::kPort && !has_digit) {
          problem(w.line, name + " " + Shown(v) + " has no digit: the library refuses to start");
          out.starts = false;
          break;
        }
        const uint16_t n = IniNumber(v);
        if (!AllDigits(v))
          problem(w.line, name + " " + Shown(v) + " is not a plain number: the library reads " +
                              std::to_string(n));
        else if (v.size() > 5 || std::stoul(v) != n)
          problem(w.line, name + " " + v + " does not fit in 16 bits: the library reads " +
                              std::to_string(n));
        if (info.kind == Kind::kCount) {
          count = n;
          if (n < 1 || n > kMaxSockets) {
            problem(w.line, "CountSockets " + std::to_string(n) +
                                " is outside 1 to 64: the library refuses to start");
            out.starts = false;
          }
        } else if (n == 0 || n >= kPortLimit) {
          problem(w.line, name + " " + std::to_string(n) +
                              " is outside 1 to 2999: the library binds and sends only below "
                              "3000");
          out.starts = false;
        } else if (name == "LocalPort") {
          local_port = n;
        }
        break;
      }
      case Kind::kSwitch:
        if (v != "0" && v != "1")
          problem(w.line, name + " " + Shown(v) + " reads as " + (v[0] == '1' ? "on" : "off") +
                              ": only a value that begins with 1 "
                              "is on; write 1 or 0");
        break;
      case Kind::kOptional: {
        std::optional<uint64_t> n;
        if (AllDigits(v) && v.size() <= 9) n = ParseNumber(v, info.min, info.max);
        if (!n) {
          problem(w.line, name + " " + Shown(v) + " is not a number from " +
                              std::to_string(info.min) + " to " + std::to_string(info.max) +
                              " (digits only): the library refuses to start");
          out.starts = false;
        }
        break;
      }
    }
  }
  if (local_port && count && *count >= 1 && *count <= kMaxSockets &&
      *local_port + *count - 1 >= kPortLimit) {
    problem(win[1].line, "LocalPort " + std::to_string(*local_port) + " with " +
                             std::to_string(*count) + " sockets needs ports up to " +
                             std::to_string(*local_port + *count - 1) +
                             ", but the library binds only below 3000");
    out.starts = false;
  }
  // A server whose clients come from other hosts runs over real paths: the
  // protocol's pacing gives a burst of 5 packets per round trip there.
  if (!client && out.starts) {
    const Winner& host = win[FindKey("LocalHost") - kKeys];
    const Winner& window = win[FindKey("SendWindow") - kKeys];
    const Winner& fast = win[FindKey("FastResend") - kKeys];
    const std::string h = Trim(host.value);
    const bool loopback = h == "localhost" || h.compare(0, 4, "127.") == 0;
    const bool windowed = window.line && ParseNumber(window.value, 64, 1024);
    if (host.line && !loopback && !(windowed && fast.line && fast.value == "1"))
      note(host.line,
           "clients on other hosts: over a path with delay or loss the protocol's pacing "
           "sends 5 packets per round trip; SendWindow=1024 and FastResend=1 on the server "
           "and on its clients carry much more (docs/net-ini.md)");
  }
  std::stable_sort(out.findings.begin(), out.findings.end(),
                   [](const IniFinding& a, const IniFinding& b) {
                     return (a.line ? a.line : UINT32_MAX) < (b.line ? b.line : UINT32_MAX);
                   });
  return out;
}

// Returns the exit status: 0 when there is no problem, even if notes were printed, and 1 for a
// problem or an unreadable file.
int CheckConfigCommand(const std::string& dir, bool client) {
  const std::string path = (dir.empty() ? std::string(".") : dir) + "/Net.ini";
  std::string bytes;
  if (!ReadBytes(path, bytes)) {
    std::printf("%s: cannot be read: the library refuses to start\n", path.c_str());
    return 1;
  }
  const IniCheck c = CheckNetIni(bytes, client);
  for (const IniFinding& x : c.findings) {
    // A finding with a line number reads like a compiler message, such as "./Net.ini:5: ...", and
    // one about the whole file names only the path.
    const std::string where = x.line ? path + ":" + std::to_string(x.line) : path;
    std::printf("%s: %s%s\n", where.c_str(), x.problem ? "" : "note: ", x.text.c_str());
  }
  const unsigned n = c.problems();
  const char* side = client ? "client" : "server";
  if (n == 0)
    std::printf("%s: sound for a %s\n", path.c_str(), side);
  else
    std::printf("%s: %u problem%s for a %s; %s\n", path.c_str(), n, n == 1 ? "" : "s", side,
                c.starts ? "the library starts, but not as the file seems to say"
                         : "the library will refuse to start");
  return n == 0 ? 0 : 1;
}

std::string StatsText(const struct blockwire_stats& s) {
  using S = struct blockwire_stats;
  // Pairs each label with a pointer to a member, so one loop prints them all and a new counter
  // takes just one more row. The member must be a uint64_t.
  static const struct {
    const char* name;
    uint64_t S::*field;
  } kFields[] = {
      {"datagrams sent", &S::datagrams_sent},
      {"bytes sent", &S::bytes_sent},
      {"datagrams received", &S::datagrams_received},
      {"bytes received", &S::bytes_received},
      {"packets sent again", &S::packets_resent},
      {"receipt reports sent", &S::receipts_sent},
      {"receipt reports received", &S::receipts_received},
      {"progress reports sent", &S::progress_sent},
      {"progress reports received", &S::progress_received},
      {"blocks given up sending", &S::sends_timed_out},
      {"blocks given up assembling", &S::assemblies_timed_out},
      {"dropped: malformed", &S::dropped_malformed},
      {"dropped: failed the sender check", &S::dropped_sender},
      {"dropped: unknown peer", &S::dropped_unknown_peer},
      {"dropped: bad packet index or length", &S::dropped_bad_index},
      {"dropped: over a memory or peer bound", &S::dropped_over_bound},
      {"blocks in the send queue", &S::send_queue},
      {"messages waiting for delivery", &S::receive_queue},
      {"blocks under assembly", &S::assembly_queue},
      {"peers", &S::peers},
      {"first local port", &S::first_port},
      {"local ports", &S::port_count},
      {"last local port", &S::last_port},
  };
  std::string out;
  char line[96];
  for (const auto& f : kFields) {
    // 36 is the length of the longest label, the one about a memory or peer bound, so the numbers
    // line up. With 20 digits a line takes 61 bytes including the terminator, which fits the
    // buffer.
    std::snprintf(line, sizeof line, "  %-36s %llu\n", f.name,
                  static_cast<unsigned long long>(s.*f.field));
    out += line;
  }
  return out;
}

// 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB". MiB is the largest unit,
// so 1 GiB shows as "1024.0 MiB".
std::string ByteCount(uint64_t n) {
  char t[32];
  if (n < 1024)
    std::snprintf(t, sizeof t, "%llu B", static_cast<unsigned long long>(n));
  else if (n < (1u << 20))
    std::snprintf(t, sizeof t, "%.1f KiB", static_cast<double>(n) / 1024);
  else
    std::snprintf(t, sizeof t, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  return t;
}

std::string VersionText(const char* name) {
  // Two decimal digits each for the middle and last part: 10203 becomes "1.2.3".
  auto text = [](int32_t v) {
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
           std::to_string(v % 100);
  };
  // The first number is the macro the program was compiled with and the second is what the library
  // answers at run time, so a mismatch between the two is visible.
  return std::string(name) + " " + text(BLOCKWIRE_VERSION) + ", library " +
         text(blockwire_version());
}

}  // namespace blockwire::tools
