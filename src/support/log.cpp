/*
 * Turns text, numbers and error codes into CP1251 log bytes and hands them to a sink, either a
 * file or a memory buffer. An entry is first built in a local string and then passed to WriteRaw,
 * which takes m_ and does the one write; without a sink from OpenLog or OpenSink it returns -1.
 * Entries that can repeat in bursts go through WriteLimited, where an EntryLimiter per name
 * decides between writing and counting. That path takes limit_m_ first and m_ inside it, so code
 * holding m_ must not ask for limit_m_.
 */
#include "support/log.h"

#include <charconv>

namespace blockwire {

namespace {

// Owns the file handle: Close gives it up by marking it invalid, so the destructor closes only a
// file that is still open.
class FileLogSink : public LogSink {
 public:
  explicit FileLogSink(platform::FileHandle f) : f_(f) {}
  ~FileLogSink() override {
    if (f_ != platform::kInvalidFile) platform::ops().close_file(f_);
  }
  int Write(const char* p, size_t n) override {
    return platform::ops().write_file(f_, p, static_cast<uint32_t>(n));
  }
  int Close() override {
    int r = platform::ops().close_file(f_);
    f_ = platform::kInvalidFile;
    return r;
  }

 private:
  platform::FileHandle f_;
};

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1.
int32_t DecodeUtf8(std::string_view s, size_t& i) {
  // The lead byte is consumed even when it proves invalid, so a caller looping on i always moves
  // forward.
  auto c = static_cast<uint8_t>(s[i++]);
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0) return -1;
  // Keeps the payload bits of the lead byte: mask 0x1F, 0x0F or 0x07 for 1, 2 or 3 following
  // bytes. D0 90 gives 0x10, then (0x10 << 6) | 0x10 = 0x410.
  int32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // A broken sequence stops before the byte that does not fit, which is then decoded on its own:
    // D0 41 comes out as '?' and 'A'.
    if (i >= s.size() || (static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (static_cast<uint8_t>(s[i++]) & 0x3F);
  }
  return cp;
}

char ToCp1251(int32_t cp) {
  if (cp >= 0 && cp < 0x80) return static_cast<char>(cp);
  // This block of 64 letters is contiguous in both codes: 0x410 becomes 0xC0 and 0x44F becomes
  // 0xFF.
  if (cp >= 0x410 && cp <= 0x44F) return static_cast<char>(0xC0 + (cp - 0x410));
  switch (cp) {
    case 0x401:
      return static_cast<char>(0xA8);
    case 0x451:
      return static_cast<char>(0xB8);
    case 0x2116:
      return static_cast<char>(0xB9);
    case 0xAB:
      return static_cast<char>(0xAB);
    case 0xBB:
      return static_cast<char>(0xBB);
    // Also takes the -1 of a malformed sequence.
    default:
      return '?';
  }
}

void AppendUNum(std::string& out, uint32_t v) {
  char b[16];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
  out += ' ';
}

void AppendNum(std::string& out, int32_t v) {
  char b[16];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
  out += ' ';
}

// The bytes of an error entry; false when the system has no text for the
// code. The entry ends with CR LF either way, so the next line starts on its
// own.
bool AppendErrorEntry(std::string& b, std::string_view name, int32_t code) {
  AppendCp1251(b, name);
  auto u = static_cast<uint32_t>(code);
  // Lowest byte first, whatever the machine's byte order: code 10054 (0x2746) goes out as 46 27 00
  // 00.
  b += static_cast<char>(u & 0xFF);
  b += static_cast<char>((u >> 8) & 0xFF);
  b += static_cast<char>((u >> 16) & 0xFF);
  b += static_cast<char>(u >> 24);
  std::string text;
  const bool has_text = platform::ErrorText(code, text);
  b += text;
  // A system text that already ends with CR LF gets no second one, which would leave a blank line.
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) b += "\r\n";
  return has_text;
}

}  // namespace

// With entries at 0, 10, 20, 30, 40, 50 and 60 ms, the first five are written and two are counted;
// an entry at 1000 ms opens a new window and carries left_out = 2. The unsigned difference
// survives a tick wrap: from 0xFFFFFF00 to 0x100 is 512 ms, still the same window.
EntryLimiter::Decision EntryLimiter::Admit(uint32_t now) {
  Decision d;
  if (!open_ || now - start_ >= kWindowMs) {
    open_ = true;
    start_ = now;
    written_ = 1;
    d.write = true;
    d.left_out = left_out_;
    left_out_ = 0;
  } else if (written_ < kPerWindow) {
    ++written_;
    d.write = true;
  } else if (left_out_ < UINT32_MAX) {
    // Stops at the maximum, since wrapping to 0 would make the burst look as if nothing was left
    // out.
    ++left_out_;
  }
  return d;
}

uint32_t EntryLimiter::TakeEnded(uint32_t now) {
  if (left_out_ == 0 || now - start_ < kWindowMs) return 0;
  return TakeAll();
}

// Leaves the window and its written count alone, so taking the count does not grant the name more
// entries.
uint32_t EntryLimiter::TakeAll() {
  const uint32_t n = left_out_;
  left_out_ = 0;
  return n;
}

int MemoryLogSink::Write(const char* p, size_t n) {
  std::lock_guard<std::mutex> g(m_);
  bytes_.append(p, n);
  return 0;
}

std::string MemoryLogSink::Bytes() const {
  std::lock_guard<std::mutex> g(m_);
  return bytes_;
}

void MemoryLogSink::Clear() {
  std::lock_guard<std::mutex> g(m_);
  bytes_.clear();
}

void AppendCp1251(std::string& out, std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<uint8_t>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += ToCp1251(DecodeUtf8(utf8, i));
  }
}

int Log::OpenLog(const std::string& path) {
  platform::FileHandle f = platform::ops().open_append(path.c_str());
  if (f == platform::kInvalidFile) return -1;
  OpenSink(std::make_shared<FileLogSink>(f));
  return 1;
}

// The sink replaced here loses the log's reference; a file sink nobody else holds is closed by its
// destructor.
void Log::OpenSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> g(m_);
  sink_ = std::move(sink);
}

int Log::CloseLog() {
  {
    // A burst still counting ends with the log.
    std::lock_guard<std::mutex> g(limit_m_);
    std::string b;
    for (size_t i = 0; i < limited_count_; ++i)
      AppendLeftOut(b, limited_[i].name, limited_[i].limiter.TakeAll());
    UpdateHolding();
    if (!b.empty()) WriteRaw(b.data(), b.size());
  }
  std::shared_ptr<LogSink> s;
  {
    // Detached under m_, so a write in progress has finished before Close runs and later ones find
    // no sink.
    std::lock_guard<std::mutex> g(m_);
    s.swap(sink_);
  }
  if (!s) return -1;
  return s->Close() == 0 ? 1 : -1;
}

bool Log::IsOpen() const {
  std::lock_guard<std::mutex> g(m_);
  return sink_ != nullptr;
}

int Log::WriteRaw(const char* p, size_t n) {
  // Held through the sink's Write, which keeps entries of different threads whole and in sequence.
  std::lock_guard<std::mutex> g(m_);
  if (!sink_) return -1;
  return sink_->Write(p, n) == 0 ? 1 : -1;
}

int Log::LogText(std::string_view utf8) {
  std::string b;
  AppendCp1251(b, utf8);
  return WriteRaw(b.data(), b.size());
}

int Log::LogLine(std::string_view utf8) {
  std::string b;
  AppendCp1251(b, utf8);
  b += "\r\n";
  return WriteRaw(b.data(), b.size());
}

int Log::LogUNum(uint32_t v) {
  std::string b;
  AppendUNum(b, v);
  WriteRaw(b.data(), b.size());
  return 1;
}

int Log::LogNum(int32_t v) {
  std::string b;
  AppendNum(b, v);
  WriteRaw(b.data(), b.size());
  return 1;
}

int Log::LogCode(uint32_t code) {
  char b[4] = {static_cast<char>(code & 0xFF), static_cast<char>((code >> 8) & 0xFF),
               static_cast<char>((code >> 16) & 0xFF), static_cast<char>(code >> 24)};
  return WriteRaw(b, 4);
}

int Log::LogSysText(int32_t code) {
  std::string text;
  if (!platform::ErrorText(code, text)) return -1;
  return WriteRaw(text.data(), text.size());
}

int Log::LogError(bool socket, std::string_view name) {
  int32_t code = socket ? platform::LastSocketError() : platform::LastSystemError();
  return LogErrorCode(name, code);
}

int Log::LogErrorCode(std::string_view name, int32_t code) {
  std::string b;
  const bool has_text = AppendErrorEntry(b, name, code);
  int r = WriteRaw(b.data(), b.size());
  // Written as one piece, but the result is that of the text, as if name,
  // code and text had gone out one after the other.
  return r == 1 && !has_text ? -1 : r;
}

// The caller holds limit_m_. Slots are handed out in order and never given back, so a returned
// pointer stays good.
Log::Limited* Log::LimitedFor(std::string_view name) {
  for (size_t i = 0; i < limited_count_; ++i)
    if (limited_[i].name == name) return &limited_[i];
  if (limited_count_ == kMaxLimited) return nullptr;
  Limited& l = limited_[limited_count_++];
  l.name.assign(name);
  return &l;
}

// A zero count adds nothing, so callers need not test for it.
void Log::AppendLeftOut(std::string& b, std::string_view name, uint32_t n) {
  if (n == 0) return;
  AppendCp1251(b, "Пропущено повторов ");
  AppendCp1251(b, name);
  b += ": ";
  AppendUNum(b, n);
  b += "\r\n";
}

// Looks at every name, as handing out one count says nothing about the others. The caller holds
// limit_m_.
void Log::UpdateHolding() {
  bool any = false;
  for (size_t i = 0; i < limited_count_; ++i) any = any || limited_[i].limiter.holding();
  holding_.store(any, std::memory_order_relaxed);
}

template <class Build>
int Log::WriteLimited(std::string_view name, uint32_t now, Build&& build) {
  std::lock_guard<std::mutex> g(limit_m_);
  Limited* l = LimitedFor(name);
  EntryLimiter::Decision d;
  if (l) {
    d = l->limiter.Admit(now);
  } else {
    d.write = true;
  }
  if (!d.write) {
    holding_.store(true, std::memory_order_relaxed);
    return 0;
  }
  // Built only when written: a left-out entry costs no allocation.
  std::string b;
  // The count line and the entry share one buffer and one write, so no other thread's line can
  // come between them.
  AppendLeftOut(b, name, d.left_out);
  const int result = build(b);
  if (d.left_out != 0) UpdateHolding();
  const int r = WriteRaw(b.data(), b.size());
  // The build's own result counts only after a successful write; a failed write gives -1 whatever
  // was built.
  return r == 1 ? result : r;
}

int Log::LimitedLine(std::string_view utf8, uint32_t now) {
  return WriteLimited(utf8, now, [&](std::string& b) {
    AppendCp1251(b, utf8);
    b += "\r\n";
    return 1;
  });
}

int Log::LimitedBytes(std::string_view name, std::string_view bytes, uint32_t now) {
  return WriteLimited(name, now, [&](std::string& b) {
    b += bytes;
    return 1;
  });
}

int Log::LimitedError(bool socket, std::string_view name, uint32_t now) {
  const int32_t code = socket ? platform::LastSocketError() : platform::LastSystemError();
  return LimitedErrorCode(name, code, now);
}

int Log::LimitedErrorCode(std::string_view name, int32_t code, uint32_t now) {
  return WriteLimited(name, now,
                      [&](std::string& b) { return AppendErrorEntry(b, name, code) ? 1 : -1; });
}

void Log::FlushLeftOut(uint32_t now) {
  // Lets a frequent caller pass without the mutex when nothing is held back. The flag is only a
  // hint; the counts themselves are read under limit_m_.
  if (!holding()) return;
  std::lock_guard<std::mutex> g(limit_m_);
  std::string b;
  for (size_t i = 0; i < limited_count_; ++i)
    AppendLeftOut(b, limited_[i].name, limited_[i].limiter.TakeEnded(now));
  UpdateHolding();
  if (!b.empty()) WriteRaw(b.data(), b.size());
}

void Log::SetSwitches(bool pack, bool list, bool event) {
  pack_.store(pack, std::memory_order_relaxed);
  list_.store(list, std::memory_order_relaxed);
  event_.store(event, std::memory_order_relaxed);
}

LogLine& LogLine::Text(std::string_view utf8) {
  AppendCp1251(buf_, utf8);
  return *this;
}

LogLine& LogLine::Raw(std::string_view bytes) {
  buf_.append(bytes);
  return *this;
}

LogLine& LogLine::UNum(uint32_t v) {
  AppendUNum(buf_, v);
  return *this;
}

LogLine& LogLine::Num(int32_t v) {
  AppendNum(buf_, v);
  return *this;
}

// The buffer is not emptied afterwards, so each LogLine serves for one line.
int LogLine::End(std::string_view closing_utf8) {
  AppendCp1251(buf_, closing_utf8);
  buf_ += "\r\n";
  return log_.WriteRaw(buf_.data(), buf_.size());
}

// The limit goes by name and not by the line's content, so lines that differ only in their numbers
// share one allowance.
int LogLine::EndLimited(std::string_view name, uint32_t now, std::string_view closing_utf8) {
  AppendCp1251(buf_, closing_utf8);
  buf_ += "\r\n";
  return log_.LimitedBytes(name, buf_, now);
}

int LogLine::EndOpen() { return log_.WriteRaw(buf_.data(), buf_.size()); }

}  // namespace blockwire
