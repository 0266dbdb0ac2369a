// The log writer: the exact bytes of lines, numbers and error entries, the
// CP1251 conversion, what happens with no log open, the file sink (append
// across opens, failures through the platform table) and whole lines under
// concurrent writers.
#include "support/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bytes.h"
#include "error_entry.h"
#include "platform/platform.h"

namespace blockwire {
namespace {

using testing::CodeBytes;
using testing::Hex;

// The CP1251 code of every letter the log uses, written out by hand so that the
// expected bytes do not come from the converter under test.
const std::map<std::string, unsigned char>& Cp1251Table() {
  // Built once on first use and then shared. The keys are UTF-8 strings of two bytes, or three for
  // the number sign. The letters from А to я fill 0xC0 to 0xFF without a gap, while Ё, ё and № lie
  // outside that run.
  static const std::map<std::string, unsigned char> table = {
      {"А", 0xC0}, {"Б", 0xC1}, {"В", 0xC2}, {"Г", 0xC3}, {"Д", 0xC4}, {"Е", 0xC5}, {"Ж", 0xC6},
      {"З", 0xC7}, {"И", 0xC8}, {"Й", 0xC9}, {"К", 0xCA}, {"Л", 0xCB}, {"М", 0xCC}, {"Н", 0xCD},
      {"О", 0xCE}, {"П", 0xCF}, {"Р", 0xD0}, {"С", 0xD1}, {"Т", 0xD2}, {"У", 0xD3}, {"Ф", 0xD4},
      {"Х", 0xD5}, {"Ц", 0xD6}, {"Ч", 0xD7}, {"Ш", 0xD8}, {"Щ", 0xD9}, {"Ъ", 0xDA}, {"Ы", 0xDB},
      {"Ь", 0xDC}, {"Э", 0xDD}, {"Ю", 0xDE}, {"Я", 0xDF}, {"а", 0xE0}, {"б", 0xE1}, {"в", 0xE2},
      {"г", 0xE3}, {"д", 0xE4}, {"е", 0xE5}, {"ж", 0xE6}, {"з", 0xE7}, {"и", 0xE8}, {"й", 0xE9},
      {"к", 0xEA}, {"л", 0xEB}, {"м", 0xEC}, {"н", 0xED}, {"о", 0xEE}, {"п", 0xEF}, {"р", 0xF0},
      {"с", 0xF1}, {"т", 0xF2}, {"у", 0xF3}, {"ф", 0xF4}, {"х", 0xF5}, {"ц", 0xF6}, {"ч", 0xF7},
      {"ш", 0xF8}, {"щ", 0xF9}, {"ъ", 0xFA}, {"ы", 0xFB}, {"ь", 0xFC}, {"э", 0xFD}, {"ю", 0xFE},
      {"я", 0xFF}, {"Ё", 0xA8}, {"ё", 0xB8}, {"№", 0xB9},
  };
  return table;
}

// The expected CP1251 bytes of a UTF-8 literal made of ASCII and table letters.
std::string Expected(std::string_view utf8) {
  // Walks the text by character and not by byte: ASCII is copied as it is, and anything else is
  // looked up as a whole UTF-8 sequence.
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the length: У starts with D0 and takes two bytes, № starts with E2 and
    // takes three. Four-byte characters are not provided for, as the table has none.
    size_t len = c >= 0xE0 ? 3 : 2;
    auto it = Cp1251Table().find(std::string(utf8.substr(i, len)));
    if (it == Cp1251Table().end()) {
      // ADD_FAILURE and not an ASSERT, because a fatal assertion cannot be used in a function that
      // returns a value. The text built so far is returned.
      ADD_FAILURE() << "no table entry for a letter of the expected text";
      return out;
    }
    out += static_cast<char>(it->second);
    i += len;
  }
  return out;
}

// Meant for codes that have a system text; a code without one fails the calling test, which still
// runs on with whatever text was left.
std::string SysText(int32_t code) {
  std::string text;
  EXPECT_TRUE(platform::ErrorText(code, text)) << code;
  return text;
}

// A code the platform has no message text for.
constexpr int32_t kCodeWithoutText = 12345678;

// Windows has a message text for 10048; wine's message table (wine 8) has
// none, so there the entries below, which are about that text, cannot be
// built. win32_test checks ErrorText against the system's own call.
bool NoSystemTextFor10048() {
#ifdef _WIN32
  std::string text;
  return !platform::ErrorText(platform::kWsaEaddrinuse, text);
#else
  // Elsewhere nothing is skipped, so a missing text for 10048 shows as a failure in SysText.
  return false;
#endif
}
// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper. It belongs at the start of a test body.
#define SKIP_WITHOUT_TEXT_FOR_10048() \
  if (NoSystemTextFor10048()) GTEST_SKIP() << "this system has no message text for 10048"

// The test and the log share the memory sink, so what was written can still be read after the log
// has closed.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.OpenSink(mem_); }
  std::string Bytes() const { return mem_->Bytes(); }

  Log log_;
  std::shared_ptr<MemoryLogSink> mem_ = std::make_shared<MemoryLogSink>();
};

TEST_F(LogTest, LabelNumbersAndClosingBlankMakeOneLine) {
  EXPECT_EQ(LogLine(log_).Text("УиОП ").UNum(17).End(" "), 1);
  // D3 E8 CE CF 20 is the label with its blank, 31 37 20 is the number with the blank it always
  // brings, the next 20 is the closing passed to End, and End adds 0D 0A.
  EXPECT_EQ(Hex(Bytes()), "D3 E8 CE CF 20 31 37 20 20 0D 0A");
}

TEST_F(LogTest, LinePiecesAndOtherClosings) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Each build starts on a cleared sink and its bytes are copied out before the next one runs. The
  // braced list below is evaluated from left to right, so the cases do not mix.
  auto line = [&](auto build) {
    mem_->Clear();
    build();
    return Bytes();
  };
  // Numbers bring their own blank and Raw does not, so "host-7" and 3 touch. End without an
  // argument adds one blank, which after a number makes two before CR LF. EndOpen adds neither a
  // closing nor a line end.
  const Case cases[] = {
      {line([&] { LogLine(log_).Text("ДвОС ").UNum(4294967295u).UNum(0).End(" б"); }),
       Expected("ДвОС ") + "4294967295 0  " + Expected("б") + "\r\n"},
      {line([&] { LogLine(log_).Text("ПЗ ").Num(-1).Num(0).Num(INT32_MIN).End("б "); }),
       Expected("ПЗ ") + "-1 0 -2147483648 " + Expected("б ") + "\r\n"},
      {line([&] { LogLine(log_).Text("Доб. в список клиентов ").Raw("host-7").UNum(3).End(); }),
       Expected("Доб. в список клиентов ") + "host-7" + "3  \r\n"},
      {line([&] { LogLine(log_).Text("ОЗ(вп)").EndOpen(); }), Expected("ОЗ(вп)")},
      {line([&] { log_.LogLine("InitSocket"); }), "InitSocket\r\n"},
      {line([&] { log_.LogText("ОП "); }), Expected("ОП ")},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), Hex(c.want));
}

TEST_F(LogTest, NumbersAreDecimalFollowedByOneBlank) {
  struct Case {
    // Picks the function under test. The value is kept in 64 bits because no 32-bit type holds
    // both 4294967295 and INT32_MIN.
    bool is_signed;
    int64_t v;
    const char* want;
  };
  const Case cases[] = {
      {false, 0, "0 "},
      {true, 0, "0 "},
      {false, 0xFFFFFFFF, "4294967295 "},  // LogUNum(-1)
      {true, -1, "-1 "},
      {true, INT32_MIN, "-2147483648 "},
      {true, INT32_MAX, "2147483647 "},
      {false, 17, "17 "},
  };
  for (const auto& c : cases) {
    mem_->Clear();
    int r = c.is_signed ? log_.LogNum(static_cast<int32_t>(c.v))
                        : log_.LogUNum(static_cast<uint32_t>(c.v));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(Bytes(), c.want) << (c.is_signed ? "LogNum " : "LogUNum ") << c.v;
  }
  mem_->Clear();
  log_.LogUNum(static_cast<uint32_t>(-1));
  EXPECT_EQ(Bytes(), "4294967295 ");
}

TEST_F(LogTest, CodeIsFourRawBytesLeastSignificantFirst) {
  // No separator and no line end follow the bytes, so the second code directly joins the first.
  EXPECT_EQ(log_.LogCode(0x0A0B0C0Du), 1);
  EXPECT_EQ(log_.LogCode(0xFFFFFFFFu), 1);
  EXPECT_EQ(Hex(Bytes()), "0D 0C 0B 0A FF FF FF FF");
}

TEST_F(LogTest, SysTextIsTheSystemsTextOrNothing) {
  SKIP_WITHOUT_TEXT_FOR_10048();
  EXPECT_EQ(log_.LogSysText(platform::kWsaEaddrinuse), 1);
  EXPECT_EQ(Hex(Bytes()), Hex(SysText(platform::kWsaEaddrinuse)));
  mem_->Clear();
  // A code without text gives -1 and must not leave even a line end behind.
  EXPECT_EQ(log_.LogSysText(kCodeWithoutText), -1);
  EXPECT_EQ(Bytes(), "");
}

TEST_F(LogTest, SocketErrorEntryIsNameCodeBytesAndSystemText) {
  SKIP_WITHOUT_TEXT_FOR_10048();
  std::string text = SysText(platform::kWsaEaddrinuse);
  // Checked first, because size() - 2 would wrap round for a shorter text. The line end matters
  // since an entry with a text gets its CR LF from that text.
  ASSERT_GT(text.size(), 2u);
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");

  // The two last-error values differ on purpose, so the bytes show which of them the entry took.
  platform::SetLastSocketError(platform::kWsaEaddrinuse);
  platform::SetLastSystemError(2);
  EXPECT_EQ(log_.LogError(true, "bind"), 1);
  // 10048 is 0x2740, so its low byte 40 comes first, then 27 and two zero bytes. The zeros are
  // built by count, because a string made from a literal would end at the first of them.
  std::string want = std::string("bind") + "\x40\x27" + std::string(2, '\0') + text;
  EXPECT_EQ(Hex(Bytes()), Hex(want));
}

TEST_F(LogTest, SystemErrorEntryTakesTheSystemCodeNotTheSocketOne) {
  // The reverse of the socket entry: with false, code 2 must appear and 10048 must not. It needs
  // no text for 10048, so it is not skipped.
  platform::SetLastSocketError(platform::kWsaEaddrinuse);
  platform::SetLastSystemError(2);
  EXPECT_EQ(log_.LogError(false, "CloseHandle"), 1);
  // std::string first: GCC 12 at -O2 warns falsely (-Wrestrict) about a
  // literal + temporary here.
  EXPECT_EQ(Hex(Bytes()), Hex(std::string("CloseHandle") + CodeBytes(2) + SysText(2)));
}

// Codes without a system text (0 among them, the code of an empty datagram)
// still end their entry with CR LF, so the next line starts on its own; the
// result says the text was missing.
TEST_F(LogTest, EntryWithoutTextEndsWithCrLfBeforeTheNextLine) {
  for (const int32_t code : {kCodeWithoutText, 0}) {
    std::string text;
    // The case is only about codes without text, so a code that has one on this system is passed
    // over.
    if (platform::ErrorText(code, text)) continue;  // Windows has a text for 0
    mem_->Clear();
    platform::SetLastSocketError(code);
    EXPECT_EQ(log_.LogError(true, "sendto"), -1) << code;
    EXPECT_EQ(log_.LogLine("SendBuffer"), 1);
    EXPECT_EQ(Hex(Bytes()), Hex("sendto" + CodeBytes(code) + "\r\nSendBuffer\r\n")) << code;
  }
  mem_->Clear();
  // This call is given its code directly and does not depend on either last-error value.
  EXPECT_EQ(log_.LogErrorCode("WSAStartup", kCodeWithoutText), -1);
  EXPECT_EQ(Hex(Bytes()), Hex("WSAStartup" + CodeBytes(kCodeWithoutText) + "\r\n"));
}

TEST_F(LogTest, FailureChainIsTheEntryThenTheOuterLinesInnermostFirst) {
  SKIP_WITHOUT_TEXT_FOR_10048();
  platform::SetLastSocketError(platform::kWsaEaddrinuse);
  // The entry brings its line end with the system text, so the names logged after it each start on
  // a line of their own.
  log_.LogError(true, "bind");
  log_.LogLine("InitSocketNum");
  log_.LogLine("InitSocket");
  log_.LogLine("InitWinSock2");
  EXPECT_EQ(Hex(Bytes()), Hex("bind" + CodeBytes(10048) + SysText(10048) +
                              "InitSocketNum\r\nInitSocket\r\nInitWinSock2\r\n"));
}

TEST(Cp1251Test, EveryLetterMapsToItsCode) {
  for (const auto& [utf8, code] : Cp1251Table()) {
    // The converter appends to its output, so each letter gets an empty string.
    std::string out;
    AppendCp1251(out, utf8);
    EXPECT_EQ(Hex(out), Hex(std::string(1, static_cast<char>(code)))) << utf8;
  }
}

TEST(Cp1251Test, LogTextsConvertAndAsciiStays) {
  // Beyond plain sentences, the last two texts cover the characters outside the А to я run and
  // ASCII punctuation up to 0x7F.
  const char* const texts[] = {
      "Успешно запущен сервер",
      "Регистрация клиента. Найден в списке.",
      "Отпр. % вып. работ для блока Id",
      "Таймаут в оч. сборки блок Id ",
      "Превышен таймаут при отправке блока Id",
      "Не удалось корректно снять регистрацию на сервере",
      "Ёлка, ёж, № 5",
      "InitWinSock2 !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~\x7F",
  };
  for (const char* t : texts) {
    std::string out;
    AppendCp1251(out, t);
    EXPECT_EQ(Hex(out), Hex(Expected(t))) << t;
  }
  // One sentence pinned to literal bytes, so the table itself is checked.
  std::string out;
  AppendCp1251(out, "Успешно запущен сервер");
  EXPECT_EQ(Hex(out), "D3 F1 EF E5 F8 ED EE 20 E7 E0 EF F3 F9 E5 ED 20 F1 E5 F0 E2 E5 F0");
}

TEST(Cp1251Test, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  std::string out;
  // Three bytes of one character have to give one question mark, not three.
  AppendCp1251(out, "a\xE6\x97\xA5z");  // a CJK character
  EXPECT_EQ(out, "a?z");
}

TEST_F(LogTest, RawBytesAreWrittenUnchanged) {
  // An 8-bit host name, and bytes that happen to be the UTF-8 form of "У":
  // neither is converted.
  const std::string host = "\xC0\xE1\xE2-pc";
  // Had Raw converted its input, D0 A3 would have come out as the single byte D3.
  const std::string utf8_like = "\xD0\xA3";
  LogLine(log_).Text("Принято для регистрации от клиента ").Raw(host).Raw(utf8_like).End();
  EXPECT_EQ(Hex(Bytes()),
            Hex(Expected("Принято для регистрации от клиента ") + host + utf8_like + " \r\n"));
}

// The limiter's decisions, one tick after another: what it writes, what it
// counts, and when it hands the count out.
struct Step {
  // What Admit must answer at the tick now: whether the entry is written, and how many earlier
  // ones it reports as left out.
  uint32_t now;
  bool write;
  uint32_t left_out;
};

// The limiter keeps its state between steps and between calls, so the order of steps matters and a
// second call carries on where the first ended. The step number in the message tells equal ticks
// apart.
void ExpectSteps(EntryLimiter& l, const std::vector<Step>& steps, const char* name) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const EntryLimiter::Decision d = l.Admit(steps[i].now);
    EXPECT_EQ(d.write, steps[i].write) << name << ", step " << i << " at " << steps[i].now;
    EXPECT_EQ(d.left_out, steps[i].left_out) << name << ", step " << i << " at " << steps[i].now;
  }
}

TEST(EntryLimiterTest, FiveAWindowAndTheCountWithTheFirstOfTheNext) {
  // A window lasts 1000 ticks from the entry that opened it. In the first case it opens at 100,
  // takes five entries, counts those at 500, 900 and 1099, and at 1100 a new window opens with the
  // count 3. Ticks are compared by unsigned difference: from 0xFFFFFE00, tick 0x1E7 is 999 later
  // and still inside, while 0x1E8 is 1000 later and opens the next.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a burst: 5 written, 3 counted, handed out at the window's end",
       {{100, true, 0},
        {100, true, 0},
        {300, true, 0},
        {300, true, 0},
        {500, true, 0},
        {500, false, 0},
        {900, false, 0},
        {1099, false, 0},
        {1100, true, 3},
        {1100, true, 0}}},
      {"the window opens with its first entry, not on a grid of seconds",
       {{0, true, 0},
        {10, true, 0},
        {20, true, 0},
        {30, true, 0},
        {40, true, 0},
        {50, false, 0},
        {1000, true, 1},
        {1001, true, 0},
        {1002, true, 0},
        {1003, true, 0},
        {1004, true, 0},
        {1999, false, 0},
        {2000, true, 1}}},
      {"tick 0 is a time like any other",
       {{0xFFFFFFFF, true, 0},
        {0, true, 0},
        {0, true, 0},
        {1, true, 0},
        {2, true, 0},
        {3, false, 0},
        {998, false, 0},
        {999, true, 2}}},
      {"a window across the wrap of the tick",
       {{0xFFFFFE00, true, 0},
        {0xFFFFFE00, true, 0},
        {0xFFFFFE00, true, 0},
        {0xFFFFFE00, true, 0},
        {0xFFFFFF00, true, 0},
        {0x000001E7, false, 0},
        {0x000001E8, true, 1}}},
      {"entries far apart are all written",
       {{5, true, 0}, {5000, true, 0}, {5999, true, 0}, {7000, true, 0}, {100000, true, 0}}},
  };
  for (const auto& c : cases) {
    // New for each case, so no window or count carries over.
    EntryLimiter l;
    ExpectSteps(l, c.steps, c.name);
  }
}

TEST(EntryLimiterTest, CountOfAnEndedWindowIsTakenOnce) {
  EntryLimiter l;
  // The window opens at 200 and so ends at 1200. These five use up its entries, and the seven at
  // 600 are only counted.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l.Admit(200).write);
  EXPECT_EQ(l.TakeEnded(200), 0u) << "nothing left out yet";
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(l.Admit(600).write);
  EXPECT_TRUE(l.holding());
  EXPECT_EQ(l.TakeEnded(1199), 0u) << "the window still runs";
  // The count can be taken once the window has ended, without waiting for another entry; taking it
  // also clears holding().
  EXPECT_EQ(l.TakeEnded(1200), 7u);
  EXPECT_FALSE(l.holding());
  EXPECT_EQ(l.TakeEnded(5000), 0u);
  // Taken already: the next entry carries no count, and opens a new window.
  ExpectSteps(l, {{1300, true, 0}, {1300, true, 0}, {1300, true, 0}, {1300, true, 0}},
              "after the count was taken");
  // The fifth entry is still written, so taking the count used up none of the new window's five
  // places.
  ExpectSteps(l, {{1300, true, 0}, {1300, false, 0}}, "the new window's fifth and sixth");
  // TakeAll does not wait for the window to end, unlike TakeEnded, so a count is not lost when the
  // log closes early.
  EXPECT_EQ(l.TakeAll(), 1u) << "the log closes inside the window";
  EXPECT_EQ(l.TakeAll(), 0u);
}

// The limited entries as the log writes them.
class LimitedLogTest : public LogTest {
 protected:
  // n entries of each name at the tick `now`.
  void Junk(int n, uint32_t now) {
    for (int i = 0; i < n; ++i) log_.LimitedLine("ParseDatagram", now);
  }
  // Built like the log's own line: label, name, colon, number with its blank, CR LF. Only the
  // label goes through the conversion, so names must be ASCII.
  static std::string LeftOut(const std::string& name, uint32_t n) {
    return Expected("Пропущено повторов ") + name + ": " + std::to_string(n) + " \r\n";
  }
  static std::string Times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }
};

TEST_F(LimitedLogTest, BurstIsFiveEntriesThenTheCountBeforeTheNextEntry) {
  // One entry here and four from Junk fill the window that opened at 1000. The entry at 1500 and
  // the 299 at 1999 make the 300 reported below.
  EXPECT_EQ(log_.LimitedLine("ParseDatagram", 1000), 1);
  Junk(4, 1000);
  // A result of 0 means left out by the limit, apart from 1 for written and -1 for an entry that
  // failed or had no system text.
  EXPECT_EQ(log_.LimitedLine("ParseDatagram", 1500), 0) << "a left-out entry";
  Junk(299, 1999);
  EXPECT_EQ(Bytes(), Times("ParseDatagram\r\n", 5));
  // At 2000 the window is over, and the count has to come before the entry that opens the next
  // one.
  EXPECT_EQ(log_.LimitedLine("ParseDatagram", 2000), 1);
  EXPECT_EQ(Hex(Bytes()), Hex(Times("ParseDatagram\r\n", 5) + LeftOut("ParseDatagram", 300) +
                              "ParseDatagram\r\n"));
}

TEST_F(LimitedLogTest, CountOfABurstThatEndedComesWithoutAFurtherEntry) {
  // Five are written and three are held back, with no later entry to carry the count; FlushLeftOut
  // has to write it.
  Junk(8, 0);
  EXPECT_TRUE(log_.holding());
  log_.FlushLeftOut(999);
  EXPECT_EQ(Bytes(), Times("ParseDatagram\r\n", 5)) << "the burst's second still runs";
  log_.FlushLeftOut(1000);
  EXPECT_EQ(Hex(Bytes()), Hex(Times("ParseDatagram\r\n", 5) + LeftOut("ParseDatagram", 3)));
  EXPECT_FALSE(log_.holding());
  // The count was already written, so neither this flush nor the next entry may write it again.
  log_.FlushLeftOut(9000);
  Junk(1, 1200);
  EXPECT_EQ(Hex(Bytes()),
            Hex(Times("ParseDatagram\r\n", 5) + LeftOut("ParseDatagram", 3) + "ParseDatagram\r\n"))
      << "counted once";
}

TEST_F(LimitedLogTest, CloseWritesTheCountOfABurstStillRunning) {
  Junk(6, 40);
  // The held count has to be written before the sink is let go. The test keeps its own hold on the
  // sink and reads it after the close.
  EXPECT_EQ(log_.CloseLog(), 1);
  EXPECT_EQ(Hex(mem_->Bytes()), Hex(Times("ParseDatagram\r\n", 5) + LeftOut("ParseDatagram", 1)));
}

TEST_F(LimitedLogTest, EachNameHasItsOwnLimitAndErrorEntriesKeepTheirBytes) {
  // An error entry of a code without a system text (as an empty datagram
  // often leaves it): its CR LF is its own, the next line does not run into
  // it.
  const std::string recvfrom = "recvfrom" + CodeBytes(kCodeWithoutText) + "\r\n";
  std::string want;
  for (int i = 0; i < 7; ++i) {
    // Set anew in each round, because the entry reads the last socket error at the moment of the
    // call.
    platform::SetLastSocketError(kCodeWithoutText);
    const int r = log_.LimitedError(true, "recvfrom", 10);
    EXPECT_EQ(r, i < 5 ? -1 : 0) << i;  // -1: written, without a system text
    EXPECT_EQ(log_.LimitedLine("ParseDatagram", 10), i < 5 ? 1 : 0) << i;
    if (i < 5) want += recvfrom + "ParseDatagram\r\n";
  }
  EXPECT_EQ(Hex(Bytes()), Hex(want));
  // The entry with a given code shares the limit of the same name with LimitedError. At 1010 the
  // window from 10 has ended, so the two left-out entries are reported; the count of ParseDatagram
  // stays held until the flush.
  EXPECT_EQ(log_.LimitedErrorCode("recvfrom", kCodeWithoutText, 1010), -1);
  want += LeftOut("recvfrom", 2) + recvfrom;
  EXPECT_EQ(Hex(Bytes()), Hex(want));
  log_.FlushLeftOut(1010);
  EXPECT_EQ(Hex(Bytes()), Hex(want + LeftOut("ParseDatagram", 2)));
}

TEST_F(LimitedLogTest, ErrorEntryWithATextKeepsItsBytes) {
  // Two different codes again, to show that the limited entry picks its source and builds its
  // bytes as LogError does.
  platform::SetLastSocketError(platform::kWsaEaddrinuse);
  platform::SetLastSystemError(2);
  EXPECT_EQ(log_.LimitedError(false, "ReadFile", 7), 1);
  EXPECT_EQ(Hex(Bytes()), Hex(std::string("ReadFile") + CodeBytes(2) + SysText(2)));
}

TEST_F(LimitedLogTest, NamesBeyondTheTableAreWrittenUnlimited) {
  // Fills the table of limited names, and uses up one of the five entries of name0 on the way.
  for (size_t k = 0; k < Log::kMaxLimited; ++k) log_.LimitedLine("name" + std::to_string(k), 0);
  mem_->Clear();
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(log_.LimitedLine("extra", 0), 1);
    log_.LimitedLine("name0", 0);
  }
  // name0 had four entries left, so it appears in the first four rounds only, while extra found no
  // place in the table and is written in all seven.
  EXPECT_EQ(Bytes(), Times("extra\r\nname0\r\n", 4) + Times("extra\r\n", 3));
}

TEST(LogClosedTest, LimitedEntriesWhileNoLogIsOpen) {
  Log log;
  // The limiter admits the entry and only the write fails, so the failed entry still uses a place
  // in the window.
  EXPECT_EQ(log.LimitedLine("ParseDatagram", 0), -1);
  for (int i = 0; i < 4; ++i) log.LimitedLine("ParseDatagram", 0);
  EXPECT_EQ(log.LimitedLine("ParseDatagram", 0), 0) << "left out before it was tried";
  auto mem = std::make_shared<MemoryLogSink>();
  log.OpenSink(mem);
  // Five entries were admitted but failed for want of a log, and the sixth was left out. The count
  // is therefore 1: it holds what the limit dropped, not what could not be written.
  EXPECT_EQ(log.LimitedLine("ParseDatagram", 1000), 1);
  EXPECT_EQ(mem->Bytes(),
            Expected("Пропущено повторов ") + "ParseDatagram: 1 \r\nParseDatagram\r\n");
}

TEST(LogClosedTest, NothingIsWrittenWhileNoLogIsOpen) {
  Log log;
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.LogText("ОП "), -1);
  EXPECT_EQ(log.LogLine("InitSocket"), -1);
  EXPECT_EQ(log.LogCode(5), -1);
  EXPECT_EQ(log.LogSysText(platform::kWsaEaddrinuse), -1);
  EXPECT_EQ(log.LogError(true, "bind"), -1);
  EXPECT_EQ(LogLine(log).Text("УиОП ").UNum(1).End(), -1);
  EXPECT_EQ(LogLine(log).Text("ОЗ ").EndOpen(), -1);
  // The number functions report 1 even when no log is open, unlike the text functions above, so
  // their result does not tell whether anything was written.
  EXPECT_EQ(log.LogUNum(7), 1);
  EXPECT_EQ(log.LogNum(-7), 1);
  EXPECT_EQ(log.CloseLog(), -1);

  auto mem = std::make_shared<MemoryLogSink>();
  log.OpenSink(mem);
  EXPECT_TRUE(log.IsOpen());
  // Opening a log does not bring back what was logged before it was open.
  EXPECT_EQ(mem->Bytes(), "");
  EXPECT_EQ(log.LogLine("RunNetServer"), 1);
  EXPECT_EQ(mem->Bytes(), "RunNetServer\r\n");
}

TEST(LogClosedTest, LineAfterCloseIsLost) {
  Log log;
  auto mem = std::make_shared<MemoryLogSink>();
  log.OpenSink(mem);
  EXPECT_EQ(log.LogLine("CloseNetSever"), 1);
  // The first close succeeds; a second one finds no open log and gives -1, as on a log that was
  // never opened.
  EXPECT_EQ(log.CloseLog(), 1);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.LogLine("TerminateSendThr"), -1);
  EXPECT_EQ(LogLine(log).Text("ВсеД ").UNum(2).End(), -1);
  EXPECT_EQ(log.CloseLog(), -1);
  EXPECT_EQ(mem->Bytes(), "CloseNetSever\r\n");
}

// The real platform table comes back after each test.
class OpsGuard {
 public:
  // ops() gives a reference to the table in use. The guard keeps a copy, so a test may overwrite
  // single entries freely.
  OpsGuard() : saved_(platform::ops()) {}
  ~OpsGuard() { platform::ops() = saved_; }

 private:
  platform::Ops saved_;
};

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test: ctest runs the tests of this binary in parallel.
    std::random_device rd;
    // create_directory gives false for a name that already exists, so a directory counts as this
    // test's own only if this call made it. A clash or an error leads to another random name, up
    // to 100 times.
    for (int tries = 0; tries < 100 && dir_.empty(); ++tries) {
      auto p = std::filesystem::path(::testing::TempDir()) /
               ("logtest-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) dir_ = p;
    }
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    // The error code keeps a file that cannot be removed from throwing, so a leftover directory
    // does not fail the test.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string FileBytes(const std::filesystem::path& p) const {
    // Binary mode, since text mode on Windows would turn CR LF into a single LF.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Restores the table when the fixture is destroyed, after the test body's logs are gone; those
  // still close through whatever the test installed.
  OpsGuard guard_;
  std::filesystem::path dir_;
};

TEST_F(LogFileTest, SecondRunAppendsBehindTheFirst) {
  const std::string path = (dir_ / "LogS.txt").string();
  {
    Log log;
    ASSERT_EQ(log.OpenLog(path), 1);
    EXPECT_TRUE(log.IsOpen());
    // An empty closing puts CR LF right after the text. LogLine on the next line adds no blank
    // either and converts its text in the same way.
    LogLine(log).Text("Успешно запущен сервер").End("");
    log.LogLine("Закрытие сервера");
    EXPECT_EQ(log.CloseLog(), 1);
  }
  const std::string first =
      Expected("Успешно запущен сервер") + "\r\n" + Expected("Закрытие сервера") + "\r\n";
  EXPECT_EQ(Hex(FileBytes(path)), Hex(first));
  {
    Log log;
    // A second Log object stands in for the second run; opening must neither empty the file nor
    // write at its start.
    ASSERT_EQ(log.OpenLog(path), 1);
    LogLine(log).Text("ДвОП ").UNum(1).End();
    EXPECT_EQ(log.CloseLog(), 1);
  }
  EXPECT_EQ(Hex(FileBytes(path)), Hex(first + Expected("ДвОП ") + "1  \r\n"));
}

TEST_F(LogFileTest, TwoOpenersBothWriteAtTheEnd) {
  const std::string path = (dir_ / "LogC.txt").string();
  Log a, b;
  ASSERT_EQ(a.OpenLog(path), 1);
  ASSERT_EQ(b.OpenLog(path), 1);
  a.LogLine("one");
  b.LogLine("two");
  // "three" has to land behind "two", although the last write through a ended before it. Each
  // write goes to the current end of the file, not to a position remembered per log.
  a.LogLine("three");
  // Readable while both are open.
  EXPECT_EQ(FileBytes(path), "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(a.CloseLog(), 1);
  EXPECT_EQ(b.CloseLog(), 1);
}

TEST_F(LogFileTest, FileThatCannotBeOpenedGivesMinusOne) {
  Log log;
  // The directory in between does not exist, and OpenLog does not create it.
  EXPECT_EQ(log.OpenLog((dir_ / "missing" / "LogS.txt").string()), -1);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.LogLine("RunNetServer"), -1);

  // This path could be opened, so the failure can only come from the replaced table entry.
  platform::ops().open_append = [](const char*) { return platform::kInvalidFile; };
  EXPECT_EQ(log.OpenLog((dir_ / "LogS.txt").string()), -1);
  EXPECT_FALSE(log.IsOpen());
}

TEST_F(LogFileTest, FailedWriteGivesMinusOne) {
  const std::string path = (dir_ / "LogS.txt").string();
  Log log;
  ASSERT_EQ(log.OpenLog(path), 1);
  ASSERT_EQ(log.LogLine("before"), 1);

  // Replaced after one good line, so the log is open and only its writes fail.
  platform::ops().write_file = [](platform::FileHandle, const void*, uint32_t) { return -1; };
  EXPECT_EQ(log.LogText("ОП "), -1);
  EXPECT_EQ(log.LogLine("SendToClient"), -1);
  EXPECT_EQ(log.LogCode(1), -1);
  // Gives -1 with or without a system text for the code, so this test needs no skip.
  EXPECT_EQ(log.LogSysText(platform::kWsaEaddrinuse), -1);
  platform::SetLastSocketError(platform::kWsaEaddrinuse);
  EXPECT_EQ(log.LogError(true, "bind"), -1);
  EXPECT_EQ(LogLine(log).Text("ПП ").UNum(9).End(), -1);
  // A failed write does not close the log; later lines may succeed again.
  EXPECT_TRUE(log.IsOpen());

  // Only this one entry goes back to its default. The lines that failed are not kept and written
  // later, so the file holds just the two around them.
  platform::ops().write_file = platform::DefaultOps().write_file;
  EXPECT_EQ(log.LogLine("after"), 1);
  EXPECT_EQ(log.CloseLog(), 1);
  EXPECT_EQ(FileBytes(path), "before\r\nafter\r\n");
}

TEST_F(LogFileTest, FailedCloseGivesMinusOneAndTheLogIsGone) {
  Log log;
  ASSERT_EQ(log.OpenLog((dir_ / "LogS.txt").string()), 1);
  // Really close, so nothing leaks, but report a failure.
  platform::ops().close_file = [](platform::FileHandle f) {
    platform::DefaultOps().close_file(f);
    return -1;
  };
  // The failure is reported, but the log counts as closed all the same, so the handle is not used
  // again.
  EXPECT_EQ(log.CloseLog(), -1);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.LogLine("CloseHandleErr"), -1);
}

// Several threads writing lines at once; every line must come out whole.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 200;

// Builds the expected lines before any thread starts, then writes them from all threads. Every
// line carries its thread and line number and is therefore unique, which the check by count relies
// on.
std::vector<std::string> WriteFromThreads(Log& log) {
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesPerThread; ++i) {
      // The thread number chooses the kind of line, so chained lines ending in a blank, chained
      // lines with raw text, and single-call lines compete for the log at once. Both switches have
      // to stay in step.
      switch (t % 3) {
        case 0:
          expected.push_back(Expected("ДвОП ") + std::to_string(t) + " " + std::to_string(i) +
                             "  ");
          break;
        case 1:
          expected.push_back(Expected("Получен ответ ") + "thread-" + std::to_string(t) + " " +
                             std::to_string(i) + " " + Expected(" б"));
          break;
        default:
          expected.push_back("Line" + std::to_string(t) + "x" + std::to_string(i));
          break;
      }
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run. The
    // log is captured by reference and has to outlive them.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        switch (t % 3) {
          case 0:
            LogLine(log).Text("ДвОП ").UNum(t).UNum(i).End();
            break;
          case 1:
            LogLine(log)
                .Text("Получен ответ ")
                .Raw("thread-" + std::to_string(t) + " ")
                .Num(i)
                .End(" б");
            break;
          default:
            log.LogLine("Line" + std::to_string(t) + "x" + std::to_string(i));
            break;
        }
      }
    });
  }
  // After the joins all lines are written and no thread uses the log any more, so the caller may
  // read or close it.
  for (auto& th : threads) th.join();
  return expected;
}

void ExpectWholeLines(const std::string& bytes, const std::vector<std::string>& expected) {
  // The order between threads is not fixed, so the lines are compared without it. A multiset keeps
  // the number of copies, so a line written twice is noticed.
  std::multiset<std::string> want(expected.begin(), expected.end());
  std::multiset<std::string> got;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "bytes after the last line end: " << Hex(bytes.substr(at));
    std::string line = bytes.substr(at, end - at);
    // A line mixed from two writers matches none of the expected ones and gives 0 here.
    EXPECT_EQ(want.count(line), 1u) << "unexpected line " << Hex(line);
    got.insert(std::move(line));
    at = end + 2;
  }
  // Catches lost lines too, and an empty log, for which the loop above does not run at all.
  EXPECT_EQ(got.size(), expected.size());
  // Compared inside EXPECT_TRUE, so that a failure does not print both sets of 1600 lines.
  EXPECT_TRUE(got == want);
}

TEST(LogThreadsTest, LinesInMemoryNeverInterleave) {
  Log log;
  auto mem = std::make_shared<MemoryLogSink>();
  log.OpenSink(mem);
  auto expected = WriteFromThreads(log);
  ExpectWholeLines(mem->Bytes(), expected);
}

TEST_F(LogFileTest, LinesInAFileNeverInterleave) {
  const std::string path = (dir_ / "LogS.txt").string();
  Log log;
  ASSERT_EQ(log.OpenLog(path), 1);
  auto expected = WriteFromThreads(log);
  // Closed before the file is read, so the check also covers a successful close after concurrent
  // writing.
  ASSERT_EQ(log.CloseLog(), 1);
  ExpectWholeLines(FileBytes(path), expected);
}

}  // namespace
}  // namespace blockwire
