// The log: one text file per side ("LogS.txt" or "LogC.txt"), written by
// every thread of the library.
//
// Failures are always written; activity lines only under the three switches
// lPack, lList and lEvent read from Net.ini. The bytes are CP1251: source
// literals are UTF-8 and are converted as they are written, while texts that
// came from outside (host names) go out unchanged. A line is collected in a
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
  // (the entry then ends after the code bytes).
  int LogError(bool socket, std::string_view name);
  int LogErrorCode(std::string_view name, int32_t code);

  // Writes bytes as they are; the building block of LogLine and the above.
  int WriteRaw(const char* p, size_t n);

  bool pack() const { return pack_.load(std::memory_order_relaxed); }
  bool list() const { return list_.load(std::memory_order_relaxed); }
  bool event() const { return event_.load(std::memory_order_relaxed); }
  void SetSwitches(bool pack, bool list, bool event);

 private:
  mutable std::mutex m_;
  std::shared_ptr<LogSink> sink_;
  std::atomic<bool> pack_{false}, list_{false}, event_{false};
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
  // Written without a line end.
  int EndOpen();

 private:
  Log& log_;
  std::string buf_;
};

}  // namespace blockwire
