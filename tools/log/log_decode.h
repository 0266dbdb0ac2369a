// Reading the library's log files (LogS.txt, LogC.txt) back as text a person
// can follow: CP1251 to UTF-8, the raw four-byte code of an error entry as a
// number with its name, packed block keys split into peer id and block
// number, and the Russian abbreviations spelled out in English.
//
// The log is a byte stream, not strictly lines: an error entry holds four
// raw code bytes (any value, CR and LF included) and one entry is written
// without a line end. EntryReader therefore recognises the entries by the
// texts the library writes, and reports whatever else it meets (lines cut
// short, LF-only line ends, binary junk, huge lines) as such instead of
// guessing. Only the standard library is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace blockwire::logtool {

// ---- Text ----------------------------------------------------------------

// CP1251 bytes as UTF-8. 0x98, the one byte CP1251 leaves unassigned,
// becomes U+FFFD and is counted in *invalid; bytes below 0x20 (tab aside)
// and 0x7F become "\xNN" so that the output stays printable.
std::string Cp1251ToUtf8(std::string_view bytes, size_t* invalid = nullptr);
// The reverse for the table's own texts (Cyrillic and ASCII only).
std::string Utf8ToCp1251(std::string_view utf8);

// ---- Keys and codes ------------------------------------------------------

struct KeyParts {
  uint16_t peer;
  uint16_t block;
};
// A block key holds the peer id in its high 16 bits, the block number in
// the low 16.
KeyParts SplitKey(uint32_t key);
// "key 65539 (peer 1, block 3)"
std::string DescribeKey(uint32_t key);

// The name of an error entry's code. The log does not say which build
// wrote it: codes from 10000 up are Winsock numbers (both builds write
// those for socket calls), smaller ones are errno values on Linux and
// Win32 codes on Windows. `text` (the system's text that followed the code,
// UTF-8, may be empty) settles the choice where it matches this machine's
// strerror; otherwise both readings are given. "unknown" when none fits.
std::string ErrorName(int32_t code, std::string_view text = {});

// ---- Entries ---------------------------------------------------------------

enum class Kind {
  kEvent,    // activity line (lEvent)
  kList,     // queue line (lList)
  kPacket,   // packet line (lPack)
  kFailure,  // failure line, always written
  kError,    // error entry: call name, code, system text
  kLeftOut,  // the count of a limited entry's left-out repeats
  kUnknown,  // a line that is not one the library writes
  kBroken,   // an entry cut short, binary bytes, a huge line
};
const char* KindName(Kind k);

// Which side wrote the log: it decides how two of the queue lines read.
enum class Side { kUnknown, kServer, kClient };

struct Form;  // one kind of line the library writes (log_decode.cpp)

struct Entry {
  size_t line = 0;  // 1-based line of the file where it starts
  Kind kind = Kind::kUnknown;
  const Form* form = nullptr;         // lines that matched a known form
  std::string text;                   // the entry as UTF-8, trailing blanks dropped
  std::string fields;                 // what its numbers mean ("key 65539 (peer 1, block 3)")
  std::string name;                   // error: the call; left-out: the limited name
  int32_t code = 0;                   // error entries
  bool has_text = false;              // error entries: the system gave a text
  uint32_t left_out = 0;              // left-out lines
  std::vector<std::string> problems;  // what is wrong with it, if anything
};

// The English meaning of a matched line or error entry, "" otherwise.
std::string Meaning(const Entry& e);
// The abbreviations in the entry's text, each spelled out:
// "Отпр.: sent; рег.: registration".
std::string Abbreviations(const Entry& e);
// The key of the entry in a summary: the form's opening, the error's call
// and code name, or the limited name.
std::string SummaryKey(const Entry& e);

// Lines longer than this are cut: no entry of the library comes near it.
constexpr size_t kMaxLine = 4096;

class EntryReader {
 public:
  explicit EntryReader(std::istream& in, Side side = Side::kUnknown);
  // The next entry; false at the end of the input.
  bool Next(Entry& e);
  // The side, as given or as learned from the lines read so far.
  Side side() const { return side_; }
  // The input failed while being read (not its end).
  bool read_failed() const { return read_failed_; }

 private:
  // Makes at least n bytes available from pos_ when the input has them.
  void Fill(size_t n);
  size_t Avail() const { return buf_.size() - pos_; }
  std::string_view Ahead() const { return std::string_view(buf_).substr(pos_); }
  bool ReadError(Entry& e);
  bool ReadLeftOut(Entry& e, std::string_view line);
  void ReadLine(Entry& e);
  void Consume(size_t n);
  // Consumes the rest of a line too long to show, through its line end;
  // its length without CR LF, `shown` bytes (the last of them `last`)
  // already consumed.
  size_t SkipRest(size_t shown, char last);

  std::istream& in_;
  Side side_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool read_failed_ = false;
  size_t line_ = 1;
};

// Reads all of `bytes` (for tests and small inputs).
std::vector<Entry> DecodeAll(std::string_view bytes, Side side = Side::kUnknown);

// One entry as the tool prints it: "<text> | <fields>", an error entry as
// "<call>: error <code> <name>: <text>", with --explain a line of meaning
// below, and a line per problem.
std::string FormatEntry(const Entry& e, bool explain);

// Counts by kind for --summary.
struct Summary {
  std::map<Kind, size_t> by_kind;
  std::map<std::string, size_t> errors;  // "bind: 10048 WSAEADDRINUSE"
  struct LeftOut {
    size_t lines = 0;
    uint64_t entries = 0;
  };
  std::map<std::string, LeftOut> left_out;  // by limited name
  std::map<std::string, size_t> events;     // by form opening (all activity kinds)
  std::map<std::string, size_t> failures;   // failure lines by form
  size_t total = 0;
  void Add(const Entry& e);
};
std::string FormatSummary(const Summary& s, bool explain);

// The forms' openings and closings as written in the sources (UTF-8): for
// the test that every text the library writes is known here.
std::vector<std::string_view> KnownTexts();
// The abbreviations the table spells out.
std::vector<std::string_view> KnownAbbreviations();

}  // namespace blockwire::logtool
