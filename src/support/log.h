// The log: one text file per side ("LogS.txt" or "LogC.txt"), written by
// every thread of the library.
//
// Failures are always written, those a remote sender can cause with every
// datagram a few times a second (the rest counted in one line); activity
// lines only under the three switches lPack, lList and lEvent read from
// Net.ini. An error entry ends with CR LF as a line does, also when the
// system has no text for its code. The bytes are CP1251: source literals are
// UTF-8 and are converted as they are written, while texts that came from
// outside (host names) go out unchanged. A line is collected in a
// LogLine and written with one call, so lines of different threads never
// interleave. The sink is a file in production and memory in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace blockwire {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual int Write(const char* p, size_t n) = 0;  // 0 or -1
  virtual int Close() { return 0; }
};

class MemoryLogSink : public LogSink {
 public:
  int Write(const char* p, size_t n) override;
  std::string Bytes() const;
  void Clear();

 private:
  mutable std::mutex m_;
  std::string bytes_;
};

// Appends UTF-8 text to out as CP1251; characters outside it become '?'.
void AppendCp1251(std::string& out, std::string_view utf8);

// How often one entry may be written: at most kPerWindow times in a window
// of kWindowMs that opens with the first entry written; those beyond are only
// counted. The count is handed out once, with the first entry of a later
// window or once the window is over. A plain decision over `now` (wrapping
// ticks included); the Log keeps one per entry text and drives it.
class EntryLimiter {
 public:
  static constexpr uint32_t kPerWindow = 5;
  static constexpr uint32_t kWindowMs = 1000;

  struct Decision {
    bool write = false;     // write this entry
    uint32_t left_out = 0;  // and before it the line that counts these
  };
  Decision Admit(uint32_t now);
  // What was left out of a window that is over by now (then forgotten); 0
  // while the window runs or when nothing was left out.
  uint32_t TakeEnded(uint32_t now);
  // What was left out, window over or not.
  uint32_t TakeAll();
  bool holding() const { return left_out_ > 0; }

 private:
  bool open_ = false;
  uint32_t start_ = 0;
  uint32_t written_ = 0;
  uint32_t left_out_ = 0;
};

class Log {
 public:
  // Opens (creating or appending to) a file as the log; 1 or -1.
  int OpenLog(const std::string& path);
  void OpenSink(std::shared_ptr<LogSink> sink);
  // 1, or -1 when no log was open or closing failed.
  int CloseLog();
  bool IsOpen() const;

  // The primitives, each written whole. 1, or -1 when no log is open or the
  // write fails.
  int LogText(std::string_view utf8);
  int LogLine(std::string_view utf8);
  int LogUNum(uint32_t v);
  int LogNum(int32_t v);
  int LogCode(uint32_t code);
  int LogSysText(int32_t code);
  // An error entry: the name, the code of the call that failed (the socket
  // layer's or the system's last error, taken before anything is written) as
  // four raw bytes, and the system's text for it; one write. 1, or -1 when
  // no log is open, the write fails or the system has no text for the code
  // (the entry then ends with CR LF after the code bytes).
  int LogError(bool socket, std::string_view name);
  int LogErrorCode(std::string_view name, int32_t code);

  // The entries a remote sender can cause at will, one per datagram: the
  // same bytes as LogLine and LogError, each name limited on its own (an
  // error entry by its name, whatever its code) by an EntryLimiter. What it
  // leaves out is counted in one line, "Пропущено повторов <name>: <n> ",
  // written before the next entry of that name or by FlushLeftOut once the
  // burst is over. 0 for an entry left out, else as LogLine and LogError.
  // Names are a handful of literals; beyond kMaxLimited names an entry is
  // written unlimited.
  static constexpr size_t kMaxLimited = 16;
  int LimitedLine(std::string_view utf8, uint32_t now);
  int LimitedError(bool socket, std::string_view name, uint32_t now);
  int LimitedErrorCode(std::string_view name, int32_t code, uint32_t now);
  // A whole line already built (CP1251, CR LF), limited under `name`.
  int LimitedBytes(std::string_view name, std::string_view bytes, uint32_t now);
  // Some entry was left out and its count is not written yet.
  bool holding() const { return holding_.load(std::memory_order_relaxed); }
  // Writes the count of every burst that is over by now; CloseLog writes the
  // counts of all that remain.
  void FlushLeftOut(uint32_t now);

  // Writes bytes as they are; the building block of LogLine and the above.
  int WriteRaw(const char* p, size_t n);

  bool pack() const { return pack_.load(std::memory_order_relaxed); }
  bool list() const { return list_.load(std::memory_order_relaxed); }
  bool event() const { return event_.load(std::memory_order_relaxed); }
  void SetSwitches(bool pack, bool list, bool event);

 private:
  struct Limited {
    std::string name;
    EntryLimiter limiter;
  };
  // The limiter of a name, made on first use; null when all are taken.
  Limited* LimitedFor(std::string_view name);
  // Asks the limiter of name; when the entry is written, build(bytes)
  // appends it and gives the result for a successful write.
  template <class Build>
  int WriteLimited(std::string_view name, uint32_t now, Build&& build);
  void AppendLeftOut(std::string& b, std::string_view name, uint32_t n);
  void UpdateHolding();

  mutable std::mutex m_;
  std::shared_ptr<LogSink> sink_;
  std::atomic<bool> pack_{false}, list_{false}, event_{false};
  // Outer to m_: held across the write so that a count precedes the next
  // entry of its name.
  std::mutex limit_m_;
  Limited limited_[kMaxLimited];
  size_t limited_count_ = 0;
  std::atomic<bool> holding_{false};
};

// One log line: an opening piece, numbers each followed by a blank, a
// closing piece and CR LF, written with one call at End().
class LogLine {
 public:
  explicit LogLine(Log& log) : log_(log) {}
  LogLine& Text(std::string_view utf8);
  LogLine& Raw(std::string_view bytes);
  LogLine& UNum(uint32_t v);
  LogLine& Num(int32_t v);
  int End(std::string_view closing_utf8 = " ");
  // The same under the log's limit for `name` (Log::LimitedLine): for the
  // lines a remote sender can cause at will, numbers and all.
  int EndLimited(std::string_view name, uint32_t now, std::string_view closing_utf8 = " ");
  // Written without a line end.
  int EndOpen();

 private:
  Log& log_;
  std::string buf_;
};

}  // namespace blockwire
