// The decoder of blockwire-log against bytes the library's own Log writes
// (so that a change of the writer shows here), against hand-made broken
// input, and against the sources: every text a log call there writes must
// be one the decoder knows.
#include "log_decode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/log.h"

namespace blockwire::logtool {
namespace {

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

std::string AllProblems(const Entry& e) {
  std::string all;
  for (const std::string& p : e.problems) all += p + "; ";
  return all;
}

// A Log writing to memory, as the library's threads write to LogS.txt.
struct Written {
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  Log log;
  Written() { log.OpenSink(sink); }
  std::vector<Entry> Decode(Side side = Side::kUnknown) { return DecodeAll(sink->Bytes(), side); }
};

TEST(LogDecode, Cp1251Table) {
  struct Case {
    std::string bytes;
    std::string utf8;
    size_t invalid;
  };
  const Case cases[] = {
      {"abc 123", "abc 123", 0},
      {"\xC0\xC1\xDF\xE0\xFF", "АБЯая", 0},
      {"\xA8\xB8\xB9", "Ёё№", 0},
      {"\x80\x88\x96\x99\xA0", "Ђ€–™\u00A0", 0},
      {"\xAA\xAF\xB2\xB3\xBA\xBF\xA5\xB4", "ЄЇІієїҐґ", 0},
      {"a\x98z", "a\uFFFDz", 1},
      {std::string("\x01\x7F\x00\r", 4), "\\x01\\x7f\\x00\\x0d", 0},
      {"tab\there", "tab\there", 0},
  };
  for (const Case& c : cases) {
    size_t invalid = 0;
    EXPECT_EQ(Cp1251ToUtf8(c.bytes, &invalid), c.utf8) << c.utf8;
    EXPECT_EQ(invalid, c.invalid) << c.utf8;
  }
  // Both directions agree on every printable byte but the unassigned 0x98.
  std::string all;
  for (int b = 0x20; b <= 0xFF; ++b)
    if (b != 0x7F && b != 0x98) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
}

TEST(LogDecode, KeysSplitIntoPeerAndBlock) {
  struct Case {
    uint32_t key;
    uint16_t peer, block;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{3, 0, 3}, Case{65535, 0, 65535}, Case{65536, 1, 0},
                        Case{65539, 1, 3}, Case{0xFFFFFFFFu, 65535, 65535}}) {
    const KeyParts k = SplitKey(c.key);
    EXPECT_EQ(k.peer, c.peer) << c.key;
    EXPECT_EQ(k.block, c.block) << c.key;
  }
  EXPECT_EQ(DescribeKey(65539), "key 65539 (peer 1, block 3)");
}

TEST(LogDecode, ErrorNames) {
  const std::string enoent_text = std::strerror(ENOENT);
  const std::string econnreset_text = std::strerror(ECONNRESET);
  struct Case {
    int32_t code;
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {10048, "Address already in use", "WSAEADDRINUSE"},
      {10054, "", "WSAECONNRESET"},
      {10035, "", "WSAEWOULDBLOCK"},
      {10093, "", "WSANOTINITIALISED"},
      {11001, "", "WSAHOST_NOT_FOUND"},
      // The Linux build writes an errno without a Winsock number as
      // 10000 + errno; its text tells it from the Winsock code.
      {10000 + ECONNRESET, econnreset_text, "ECONNRESET (10000 + errno)"},
      {ENOENT, enoent_text, "ENOENT"},
      {ENOENT, "", "ENOENT (Linux) or ERROR_FILE_NOT_FOUND (Windows)"},
      // A Russian text comes from FormatMessage.
      {ENOENT, "Не удается найти указанный файл.", "ERROR_FILE_NOT_FOUND"},
      {ENOENT, "Some other text", "ENOENT (Linux) or ERROR_FILE_NOT_FOUND (Windows)"},
      {258, "", "WAIT_TIMEOUT"},
      {1460, "", "ERROR_TIMEOUT"},
      {0, "", "no error"},
      {-3, "", "unknown"},
      {10999, "", "unknown"},
      {99999, "", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorName(c.code, c.text), c.name) << c.code;
}

TEST(LogDecode, ErrorEntriesAsTheLogWritesThem) {
  Written w;
  // A code whose bytes hold LF and CR, one without a system text (0) and a
  // common one, each followed by a line that must still read whole.
  w.log.LogErrorCode("recvfrom", 0x0D0A);
  w.log.LogLine("SockAddr");
  w.log.LogErrorCode("WSAStartup", 0);
  w.log.LogLine("InitWinSock2");
  w.log.LogErrorCode("bind", 10048);
  const std::vector<Entry> e = w.Decode();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].kind, Kind::kError);
  EXPECT_EQ(e[0].name, "recvfrom");
  EXPECT_EQ(e[0].code, 0x0D0A);
  EXPECT_EQ(e[1].kind, Kind::kFailure);
  EXPECT_EQ(e[1].text, "SockAddr");
  EXPECT_EQ(e[2].kind, Kind::kError);
  EXPECT_EQ(e[2].code, 0);
  EXPECT_FALSE(e[2].has_text);
  EXPECT_EQ(e[3].text, "InitWinSock2");
  EXPECT_EQ(e[4].name, "bind");
  EXPECT_EQ(e[4].code, 10048);
  EXPECT_TRUE(e[4].has_text);
  for (const Entry& x : e) EXPECT_TRUE(x.problems.empty()) << AllProblems(x);
  EXPECT_TRUE(Contains(FormatEntry(e[4], false), "bind: error 10048 WSAEADDRINUSE: " + e[4].text));
  EXPECT_TRUE(Contains(FormatEntry(e[2], false), "WSAStartup: error 0 no error (no system text)"));
  EXPECT_TRUE(Contains(FormatEntry(e[4], true), "= binding a socket"));
}

TEST(LogDecode, LinesThatBeginWithACallsName) {
  // Plain lines, not error entries with "Err\r" or " ERR" as the code.
  Written w;
  w.log.LogLine("CloseHandleErr");
  w.log.LogLine("WaitForSingleObject ERROR");
  w.log.LogErrorCode("WaitForSingleObject", 6);
  const std::vector<Entry> e = w.Decode();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].kind, Kind::kFailure);
  EXPECT_EQ(e[1].kind, Kind::kFailure);
  EXPECT_EQ(e[1].text, "WaitForSingleObject ERROR");
  EXPECT_EQ(e[2].kind, Kind::kError);
  EXPECT_EQ(e[2].code, 6);
}

TEST(LogDecode, LinesWithNumbers) {
  Written w;
  LogLine(w.log).Text("ПП ").UNum(65539).UNum(0).UNum(1200).UNum(77).End("");
  LogLine(w.log).Text("ОЗ(вп)").UNum(131072).End(" ");
  LogLine(w.log).Text("Получен ответ ").Num(-10).UNum(0).End("б ");
  LogLine(w.log).Text("Получен ответ ").Num(131073).UNum(5).End("б ");
  LogLine(w.log).Text("Передается клиенту ответ сервера").UNum(2).End(" б");
  LogLine(w.log)
      .Text("Уд. из списка клиентов ")
      .UNum(2)
      .Raw("10.0.0.7")
      .Text(" ")
      .UNum(2508)
      .End(" ");
  LogLine(w.log).Text("RegisterPeer: нет свободного номера ").Raw("host.example").End("");
  LogLine(w.log).Text("ОЗ отложен ").UNum(65537).UNum(40).End("б");
  const std::vector<Entry> e = w.Decode();
  const std::vector<std::string> fields = {
      "key 65539 (peer 1, block 3), packet 0, 1200 bytes, tick 77 ms",
      "key 131072 (peer 2, block 0)",
      "failure -10 (abandoned with packets unacknowledged), 0 bytes",
      "success, key 131073 (peer 2, block 1), 5 bytes",
      "2 bytes",
      "peer 2 at 10.0.0.7:2508",
      "host 'host.example'",
      "key 65537 (peer 1, block 1), 40 bytes",
  };
  ASSERT_EQ(e.size(), fields.size());
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].fields, fields[i]) << e[i].text;
    EXPECT_TRUE(e[i].problems.empty()) << AllProblems(e[i]);
  }
  EXPECT_EQ(e[0].kind, Kind::kPacket);
  EXPECT_EQ(e[1].kind, Kind::kEvent);
  EXPECT_EQ(e[6].kind, Kind::kFailure);
}

TEST(LogDecode, QueueRecordsReadBySide) {
  // The receive queue holds requests on a server (block, peer) and replies
  // or failures on a client (key, and the key or the failure).
  Written w;
  LogLine(w.log).Text("ДвОП ").UNum(3).Num(1).UNum(120).End(" ");
  LogLine(w.log).Text("ДвОП ").UNum(65539).Num(-11).UNum(0).End(" ");
  LogLine(w.log).Text("ДвОП ").UNum(65539).Num(65539).UNum(9).End(" ");
  const std::vector<Entry> server = w.Decode(Side::kServer);
  const std::vector<Entry> client = w.Decode(Side::kClient);
  const std::vector<Entry> unknown = w.Decode();
  ASSERT_EQ(server.size(), 3u);
  ASSERT_EQ(client.size(), 3u);
  EXPECT_EQ(server[0].fields, "request of peer 1, block 3, 120 bytes");
  EXPECT_EQ(client[1].fields,
            "key 65539 (peer 1, block 3), failure -11 (acknowledged but never answered), 0 bytes");
  EXPECT_EQ(client[2].fields, "key 65539 (peer 1, block 3), 9 bytes");
  EXPECT_TRUE(Contains(unknown[0].fields, "--side"));
  // A line only one side writes settles it for the lines after it.
  Written c;
  c.log.LogLine("Отправляется регистрационный запрос к серверу");
  LogLine(c.log).Text("УиОП ").UNum(65539).End(" ");
  const std::vector<Entry> learned = c.Decode();
  ASSERT_EQ(learned.size(), 2u);
  EXPECT_EQ(learned[1].fields, "key 65539 (peer 1, block 3)");
}

TEST(LogDecode, LimitedEntriesAndTheirCounts) {
  Written w;
  const std::string no_room = "AddProvisional: нет места для нового отправителя";
  for (int i = 0; i < 8; ++i) w.log.LimitedLine("ParseDatagram", 100);
  for (int i = 0; i < 7; ++i) w.log.LimitedLine(no_room, 100);
  for (int i = 0; i < 9; ++i) w.log.LimitedErrorCode("recvfrom", 10040, 100);
  w.log.FlushLeftOut(100 + EntryLimiter::kWindowMs);
  Summary s;
  for (const Entry& e : w.Decode()) {
    EXPECT_TRUE(e.problems.empty()) << e.text << ": " << AllProblems(e);
    s.Add(e);
  }
  EXPECT_EQ(s.by_kind[Kind::kLeftOut], 3u);
  EXPECT_EQ(s.left_out["ParseDatagram"].entries, 3u);
  EXPECT_EQ(s.left_out[no_room].entries, 2u);
  EXPECT_EQ(s.left_out["recvfrom"].entries, 4u);
  EXPECT_EQ(s.failures["ParseDatagram"], 5u);
  EXPECT_EQ(s.errors["recvfrom: 10040 WSAEMSGSIZE"], 5u);
  const std::string summary = FormatSummary(s, false);
  EXPECT_TRUE(Contains(summary, "recvfrom: 4 entries in 1 count line(s)")) << summary;
}

TEST(LogDecode, TheEntryWithoutALineEnd) {
  Written w;
  w.log.LogText("Не допустимо использование WaitSendToServer1");
  w.log.LogLine("PrepareClient");
  const std::vector<Entry> e = w.Decode();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, Kind::kFailure);
  EXPECT_EQ(e[1].text, "PrepareClient");
  EXPECT_EQ(e[1].line, 1u);
  EXPECT_TRUE(e[1].problems.empty()) << AllProblems(e[1]);
}

TEST(LogDecode, MalformedInput) {
  const std::string cp_vdop = Utf8ToCp1251("ДвОП ");
  struct Case {
    std::string name;
    std::string bytes;
    Kind kind;            // of the first entry
    std::string problem;  // part of its problems; "" for none
  };
  const Case cases[] = {
      {"LF only", "SockAddr\n", Kind::kFailure, "LF only"},
      {"last line cut", "SockAddr", Kind::kFailure, "no line end"},
      {"code cut", std::string("bind\x40\x27", 6), Kind::kBroken, "2 of its 4 code bytes"},
      {"text cut", std::string("bind\x40\x27\0\0Address al", 18), Kind::kError, "no line end"},
      {"code that is text", "bindings are fine\r\n", Kind::kError, "perhaps not an error entry"},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\r\n",
                   12),
       Kind::kBroken, "control byte"},
      {"unassigned byte",
       "Sock\x98"
       "Addr\r\n",
       Kind::kUnknown, "0x98"},
      {"foreign line", "hello world\r\n", Kind::kUnknown, "not a line"},
      {"fields missing", cp_vdop + "abc \r\n", Kind::kUnknown, "not a line"},
      {"count missing", Utf8ToCp1251("Пропущено повторов recvfrom: x ") + "\r\n", Kind::kBroken,
       "without its number"},
      {"empty line", "\r\n", Kind::kUnknown, "empty line"},
  };
  for (const Case& c : cases) {
    const std::vector<Entry> e = DecodeAll(c.bytes);
    ASSERT_FALSE(e.empty()) << c.name;
    EXPECT_EQ(e[0].kind, c.kind) << c.name;
    EXPECT_TRUE(Contains(AllProblems(e[0]), c.problem)) << c.name << ": " << AllProblems(e[0]);
    // Whatever it is, it prints as valid text.
    EXPECT_FALSE(FormatEntry(e[0], true).empty()) << c.name;
  }
  EXPECT_TRUE(DecodeAll("").empty());
}

TEST(LogDecode, AHugeLineIsCutAndTheNextReadsWhole) {
  const std::string bytes = std::string(300000, 'x') + "\r\nSockAddr\r\n";
  const std::vector<Entry> e = DecodeAll(bytes);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, Kind::kBroken);
  EXPECT_EQ(e[0].text.size(), kMaxLine);
  EXPECT_TRUE(Contains(AllProblems(e[0]), "line of 300000 bytes")) << AllProblems(e[0]);
  EXPECT_EQ(e[1].text, "SockAddr");
  EXPECT_EQ(e[1].line, 2u);
  // One that reaches the end of the input, and an error entry's text.
  EXPECT_EQ(DecodeAll(std::string(100000, 'y')).size(), 1u);
  const std::vector<Entry> err = DecodeAll(std::string("sendto\x41\x27\0\0", 10) +
                                           std::string(50000, 'z') + "\r\nLockList\r\n");
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0].code, 10049);
  EXPECT_EQ(err[1].text, "LockList");
}

TEST(LogDecode, AbbreviationsAreWholeWords) {
  Written w;
  LogLine(w.log).Text("Отпр. ответ сервера на рег. запрос ").UNum(0).Num(1).UNum(37).End(" ");
  LogLine(w.log).Text("SendFromServer: не помещается в блок ").UNum(5).End("б");
  LogLine(w.log).Text("Получен блок Id").UNum(0).Num(1).UNum(37).End(" ");
  LogLine(w.log).Text("ОЗ(вп)").UNum(3).End(" ");
  const std::vector<Entry> e = w.Decode(Side::kServer);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(Abbreviations(e[0]), "Отпр.: sent; рег.: registration");
  EXPECT_EQ(Abbreviations(e[1]), "б: bytes");
  // "блок" holds "б" but is no abbreviation; "Id0" is Id and a number.
  EXPECT_EQ(Abbreviations(e[2]), "Id: the block's identifier");
  EXPECT_EQ(Abbreviations(e[3]), "ОЗ(вп): receipt report sent, all packets received");
  EXPECT_TRUE(Contains(FormatEntry(e[0], true), "= server's reply to a registration request"));
}

// The texts of the log calls in src/: string literals with Cyrillic (the
// library's Russian texts) and the ASCII names given to the log calls.
std::vector<std::string> TextsInSources() {
  std::vector<std::string> texts;
  const std::regex literal("\"((?:[^\"\\\\]|\\\\.)*)\"");
  const std::regex call(
      "(LogLine|LimitedLine|LogError|LimitedError|LogErrorCode|LogText|Refuse|HasPort)\\("
      "(?:true, |false, |ctx, )?\"([^\"]+)\"");
  for (const auto& f : std::filesystem::recursive_directory_iterator(BLOCKWIRE_SOURCE_DIR "/src")) {
    if (f.path().extension() != ".cpp") continue;
    std::ifstream in(f.path());
    std::string line;
    while (std::getline(in, line)) {
      const size_t comment = line.find("//");
      const std::string code = line.substr(0, comment);
      for (std::sregex_iterator m(code.begin(), code.end(), literal), end; m != end; ++m) {
        const std::string s = (*m)[1];
        bool cyrillic = false;
        for (char c : s) cyrillic = cyrillic || static_cast<unsigned char>(c) >= 0x80;
        if (cyrillic) texts.push_back(s);
      }
      for (std::sregex_iterator m(code.begin(), code.end(), call), end; m != end; ++m)
        texts.push_back((*m)[2]);
    }
  }
  return texts;
}

TEST(LogDecode, EveryTextTheSourcesWriteIsKnown) {
  const std::vector<std::string> texts = TextsInSources();
  // The sources hold far more than this; fewer means the scan broke.
  ASSERT_GT(texts.size(), 60u);
  const std::vector<std::string_view> known = KnownTexts();
  for (const std::string& t : texts) {
    bool found = false;
    for (std::string_view k : known) found = found || k.find(t) != std::string_view::npos;
    EXPECT_TRUE(found) << "a log text the decoder does not know: \"" << t << "\"";
  }
}

TEST(LogDecode, EveryAbbreviationIsSpelledOut) {
  // Words of the texts that are cut short (a trailing dot), capitals run
  // together, or marked in brackets; the two sentence ends are words.
  const std::vector<std::string> sentence_ends = {"клиента.", "списке."};
  const std::vector<std::string_view> abbreviations = KnownAbbreviations();
  for (std::string_view text : KnownTexts()) {
    std::istringstream words{std::string(text)};
    std::string w;
    while (words >> w) {
      bool cyrillic = false;
      for (char c : w) cyrillic = cyrillic || static_cast<unsigned char>(c) >= 0x80;
      if (!cyrillic && w != "Id" && w != "%") continue;
      const bool cut = w.back() == '.' || w.find('(') != std::string::npos;
      // Russian capitals are two bytes each in UTF-8: a run of capital
      // letters with a lower-case one among them ("ВсеД", "УизОО") counts.
      size_t capitals_count = 0;
      for (size_t i = 0; i + 1 < w.size(); ++i) {
        const auto a = static_cast<unsigned char>(w[i]), b = static_cast<unsigned char>(w[i + 1]);
        if (a == 0xD0 && b >= 0x90 && b <= 0xAF) ++capitals_count;
      }
      const bool short_form = cut || capitals_count >= 2 || w == "б" || w == "Id" || w == "%";
      if (!short_form ||
          std::find(sentence_ends.begin(), sentence_ends.end(), w) != sentence_ends.end())
        continue;
      EXPECT_NE(std::find(abbreviations.begin(), abbreviations.end(), w), abbreviations.end())
          << "\"" << w << "\" in \"" << text << "\" has no English spelling";
    }
  }
}

}  // namespace
}  // namespace blockwire::logtool
