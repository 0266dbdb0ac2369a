// Net.ini reader: the line rule, the key table of each side, the number and
// switch conversions, and the failure line. Every case reads a real file from
// its own temporary directory, except where the platform's file read is
// replaced to make it fail.
#include "endpoint/net_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "platform/platform.h"
#include "support/context.h"
#include "support/log.h"
#include "temp_dir.h"

namespace blockwire {
namespace {

using testing::Hex;

const std::string kFail = "ReadNetConfig\r\n";

// Outputs start with these so that "left untouched" is visible.
const char kUnset[] = "unset";
constexpr uint16_t kUnsetPort = 7777;

// Public: the table helpers below drive it.
class NetConfigTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = tmp_.path();
    ctx_.dir = dir_;
    sink_ = std::make_shared<MemoryLogSink>();
    ctx_.log.OpenSink(sink_);
  }
  void TearDown() override {
    platform::ops() = platform::DefaultOps();
    ctx_.log.CloseLog();
  }

  std::string IniPath() const { return dir_ + "/Net.ini"; }

  // nullopt removes Net.ini.
  void WriteIni(const std::optional<std::string>& bytes) {
    std::error_code ec;
    std::filesystem::remove(IniPath(), ec);
    if (!bytes) return;
    std::ofstream f(IniPath(), std::ios::binary | std::ios::trunc);
    f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    ASSERT_TRUE(f.good());
  }

  struct Out {
    int result = 0;
    THostPort local{kUnset, kUnsetPort};
    THostPort server{kUnset, kUnsetPort};
    uint16_t count = kUnsetPort;
  };

  // Switches start on, so that both "set from the file" and "unchanged" show.
  Out Read(bool client) {
    Out o;
    ctx_.log.SetSwitches(true, true, true);
    sink_->Clear();
    o.result = ReadNetConfig(ctx_, o.local, client ? &o.server : nullptr, o.count);
    return o;
  }

  blockwire::testing::TempDir tmp_{"blockwire-netcfg-"};
  std::string dir_;
  Context ctx_;
  std::shared_ptr<MemoryLogSink> sink_;
};

const std::string kBase = "LocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=3\r\n";

struct IniCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no Net.ini at all
  bool client = false;
  int result = 1;
  std::string host = "127.0.0.1";
  uint16_t port = 2000;
  uint16_t count = 3;
  std::string server_host = kUnset;
  uint16_t server_port = kUnsetPort;
  // Expected switches; the read starts with all three on.
  bool pack = false, list = false, event = false;
};

TEST_F(NetConfigTest, FileBytesToSettings) {
  const IniCase cases[] = {
      {.name = "crlf server file", .file = kBase},
      {.name = "lf-only file is one line: first key takes the rest, no LocalPort",
       .file = "LocalHost=127.0.0.1\nLocalPort=2000\nCountSockets=3\n",
       .result = -1,
       .host = "127.0.0.1\nLocalPort=2000\nCountSockets=3\n",
       .port = kUnsetPort,
       .count = kUnsetPort},
      {.name = "lone lf inside a crlf line is text",
       .file = "LocalHost=127.0.0.1\nx\r\nLocalPort=2000\r\nCountSockets=3\r\n",
       .host = "127.0.0.1\nx"},
      {.name = "blanks around = belong to key and value",
       .file = "LocalHost=127.0.0.1\r\nLocalPort = 2000\r\nCountSockets=3\r\n",
       .result = -1,
       .port = kUnsetPort,
       .count = kUnsetPort},
      {.name = "second = is part of the value",
       .file = "LocalHost=127.0.0.1\r\nLocalPort==5\r\nCountSockets=3\r\n",
       .port = 0},
      {.name = "later of two equal keys wins",
       .file = "LocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=3\r\nLocalPort=1000\r\n",
       .port = 1000},
      {.name = "key names are case-sensitive",
       .file = "localhost=10.0.0.1\r\nLocalPort=2000\r\nCountSockets=3\r\n",
       .result = -1,
       .host = kUnset,
       .port = kUnsetPort,
       .count = kUnsetPort},
      {.name = "number stops at the first non-digit",
       .file = "LocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=2x\r\n",
       .count = 2},
      {.name = "number without digits is 0, and 0 sockets are refused",
       .file = "LocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=x\r\n",
       .result = -1,
       .count = 0},
      {.name = "low 16 bits of the number",
       .file = "LocalHost=127.0.0.1\r\nLocalPort=65536\r\nCountSockets=3\r\n",
       .port = 0},
      {.name = "lPack=1", .file = kBase + "lPack=1\r\n", .pack = true},
      {.name = "lList=1", .file = kBase + "lList=1\r\n", .list = true},
      {.name = "lEvent=1", .file = kBase + "lEvent=1\r\n", .event = true},
      {.name = "lEvent=10 is on", .file = kBase + "lEvent=10\r\n", .event = true},
      {.name = "lEvent=0 is off", .file = kBase + "lEvent=0\r\n"},
      {.name = "lEvent=true is off", .file = kBase + "lEvent=true\r\n"},
      {.name = "lEvent with a leading blank is off", .file = kBase + "lEvent= 1\r\n"},
      {.name = "switches set although a required key is missing",
       .file = "lPack=1\r\nlEvent=1\r\n",
       .result = -1,
       .host = kUnset,
       .port = kUnsetPort,
       .count = kUnsetPort,
       .pack = true,
       .event = true},
      {.name = "file with no known key still resets the switches",
       .file = "[Net]\r\nsome notes\r\n",
       .result = -1,
       .host = kUnset,
       .port = kUnsetPort,
       .count = kUnsetPort},
      {.name = "line starting with = is ignored", .file = kBase + "=1000\r\n"},
      {.name = "line ending with its only = is ignored (no empty value)",
       .file = kBase + "LocalPort=\r\n"},
      {.name = "LocalHost= alone does not supply the key",
       .file = "LocalHost=\r\nLocalPort=2000\r\nCountSockets=3\r\n",
       .result = -1,
       .host = kUnset,
       .port = kUnsetPort,
       .count = kUnsetPort},
      {.name = "empty file fails like a missing one",
       .file = "",
       .result = -1,
       .host = kUnset,
       .port = kUnsetPort,
       .count = kUnsetPort,
       .pack = true,
       .list = true,
       .event = true},
      {.name = "missing file",
       .file = std::nullopt,
       .result = -1,
       .host = kUnset,
       .port = kUnsetPort,
       .count = kUnsetPort,
       .pack = true,
       .list = true,
       .event = true},
      {.name = "leading crlf joins the first two lines", .file = "\r\nlEvent=1\r\n" + kBase},
      {.name = "empty lines are skipped",
       .file = "LocalHost=127.0.0.1\r\n\r\n\r\nLocalPort=2000\r\n\r\nCountSockets=3\r\n"},
      {.name = "last line without crlf",
       .file = "LocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=3"},
      {.name = "final bare cr stays in the last value",
       .file = "LocalPort=2000\r\nCountSockets=3\r\nLocalHost=127.0.0.1\r",
       .host = "127.0.0.1\r"},
      {.name = "text between the last cr and the lf is dropped",
       .file = "LocalHost=127.0.0.1\rjunk\nLocalPort=2000\r\nCountSockets=3\r\n"},
      {.name = "line ends at the last of several crs",
       .file = "LocalHost=127.0.0.1\r \rjunk\nLocalPort=2000\r\nCountSockets=3\r\n",
       .host = "127.0.0.1\r "},
      {.name = "what was taken before a missing key stays set",
       .file = "LocalHost=127.0.0.1\r\nLocalPort=2000\r\n",
       .result = -1,
       .count = kUnsetPort},
      {.name = "64 sockets",
       .file = "LocalHost=h\r\nLocalPort=2000\r\nCountSockets=64\r\n",
       .host = "h",
       .count = 64},
      {.name = "1 socket",
       .file = "LocalHost=h\r\nLocalPort=2000\r\nCountSockets=1\r\n",
       .host = "h",
       .count = 1},
      {.name = "65 sockets refused",
       .file = "LocalHost=h\r\nLocalPort=2000\r\nCountSockets=65\r\n",
       .result = -1,
       .host = "h",
       .count = 65},
      {.name = "-1 sockets is 65535, refused",
       .file = "LocalHost=h\r\nLocalPort=2000\r\nCountSockets=-1\r\n",
       .result = -1,
       .host = "h",
       .count = 65535},
      // A server reads six keys: the server endpoint lines must not shift the
      // switches' slots (ServerPort=1 would turn one on).
      {.name = "server ignores ServerHost and ServerPort",
       .file = "ServerHost=10.0.0.9\r\nServerPort=1\r\n" + kBase},
      {.name = "client reads eight keys",
       .file = kBase + "ServerHost=10.0.0.9\r\nServerPort=2500\r\nlList=1\r\n",
       .client = true,
       .server_host = "10.0.0.9",
       .server_port = 2500,
       .list = true},
      {.name = "client with a server-only file: no ServerHost, switches set",
       .file = kBase + "lList=1\r\n",
       .client = true,
       .result = -1,
       .list = true},
      {.name = "client without ServerPort",
       .file = kBase + "ServerHost=10.0.0.9\r\n",
       .client = true,
       .result = -1,
       .server_host = "10.0.0.9"},
      {.name = "client with 0 sockets is refused after taking every key",
       .file = "LocalHost=127.0.0.1\r\nLocalPort=2000\r\nCountSockets=0\r\n"
               "ServerHost=10.0.0.9\r\nServerPort=2500\r\n",
       .client = true,
       .result = -1,
       .count = 0,
       .server_host = "10.0.0.9",
       .server_port = 2500},
  };

  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.file);
    Out o = Read(c.client);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.local.Host, c.host);
    EXPECT_EQ(o.local.Port, c.port);
    EXPECT_EQ(o.count, c.count);
    EXPECT_EQ(o.server.Host, c.server_host);
    EXPECT_EQ(o.server.Port, c.server_port);
    EXPECT_EQ(ctx_.log.pack(), c.pack);
    EXPECT_EQ(ctx_.log.list(), c.list);
    EXPECT_EQ(ctx_.log.event(), c.event);
    // Every failure writes exactly one line; success writes nothing.
    EXPECT_EQ(Hex(sink_->Bytes()), Hex(c.result == -1 ? kFail : ""));
  }
}

// The optional pacing keys: absent or in range they set ctx.pacing; any other
// value refuses the start with a line naming the key, and is never bent into
// range.
TEST_F(NetConfigTest, PacingKeysAreOptionalAndStrict) {
  struct Case {
    const char* name;
    std::string lines;
    int result;
    uint16_t window;
    bool fast;
    std::string log;
  };
  const Case cases[] = {
      {"absent: the protocol's pacing", "", 1, 5, false, ""},
      {"window at its least", "SendWindow=5\r\n", 1, 5, false, ""},
      {"window", "SendWindow=64\r\n", 1, 64, false, ""},
      {"window at its most", "SendWindow=1024\r\n", 1, 1024, false, ""},
      {"fast resend", "FastResend=1\r\n", 1, 5, true, ""},
      {"fast resend off", "FastResend=0\r\n", 1, 5, false, ""},
      {"both", "SendWindow=256\r\nFastResend=1\r\n", 1, 256, true, ""},
      {"window below a burst", "SendWindow=4\r\n", -1, 5, false, "SendWindow\r\n" + kFail},
      {"window too large", "SendWindow=1025\r\n", -1, 5, false, "SendWindow\r\n" + kFail},
      {"window that wraps 16 bits", "SendWindow=65600\r\n", -1, 5, false, "SendWindow\r\n" + kFail},
      {"window with a blank", "SendWindow= 64\r\n", -1, 5, false, "SendWindow\r\n" + kFail},
      {"window with a sign", "SendWindow=+64\r\n", -1, 5, false, "SendWindow\r\n" + kFail},
      {"window empty", "SendWindow=\r\nx=y\r\n", 1, 5, false, ""},  // no value: no key
      {"window not a number", "SendWindow=many\r\n", -1, 5, false, "SendWindow\r\n" + kFail},
      {"fast resend 2", "FastResend=2\r\n", -1, 5, false, "FastResend\r\n" + kFail},
      {"fast resend yes", "FastResend=yes\r\n", -1, 5, false, "FastResend\r\n" + kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool client : {false, true}) {
      ctx_.pacing = PacingSettings{};
      WriteIni(kBase + "ServerHost=127.0.0.1\r\nServerPort=2500\r\n" + c.lines);
      Out o = Read(client);
      EXPECT_EQ(o.result, c.result);
      EXPECT_EQ(ctx_.pacing.send_window, c.window);
      EXPECT_EQ(ctx_.pacing.fast_resend, c.fast);
      EXPECT_EQ(Hex(sink_->Bytes()), Hex(c.log));
    }
  }
  // A later start without the keys goes back to the protocol's pacing.
  WriteIni(kBase + "SendWindow=64\r\nFastResend=1\r\n");
  ASSERT_EQ(Read(false).result, 1);
  ASSERT_TRUE(ctx_.pacing.windowed());
  WriteIni(kBase);
  ASSERT_EQ(Read(false).result, 1);
  EXPECT_FALSE(ctx_.pacing.windowed());
}

// One optional key's table: each value read on both sides from a fresh
// state (`reset`), the result, the value it leaves (`value`) and, when
// refused, the line naming the key.
struct KeyCase {
  const char* name;
  std::string lines;
  int result;
  uint32_t value;
};
template <class Reset, class Value>
void CheckOptionalKey(NetConfigTest& t, const std::string& key, const std::vector<KeyCase>& cases,
                      Reset&& reset, Value&& value) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool client : {false, true}) {
      reset();
      t.WriteIni(kBase + "ServerHost=127.0.0.1\r\nServerPort=2500\r\n" + c.lines);
      EXPECT_EQ(t.Read(client).result, c.result);
      EXPECT_EQ(value(), c.value);
      EXPECT_EQ(Hex(t.sink_->Bytes()), Hex(c.result == 1 ? "" : key + "\r\n" + kFail));
    }
  }
}

// MaxAssemblyMiB: absent it is 256; in range it sets ctx.limits; any other
// value refuses the start with a line naming the key.
TEST_F(NetConfigTest, AssemblyBoundIsOptionalAndStrict) {
  CheckOptionalKey(
      *this, "MaxAssemblyMiB",
      {
          {"absent: the default", "", 1, 256},
          {"at its least", "MaxAssemblyMiB=1\r\n", 1, 1},
          {"above the default", "MaxAssemblyMiB=4096\r\n", 1, 4096},
          {"at its most", "MaxAssemblyMiB=65536\r\n", 1, 65536},
          {"empty: no key", "MaxAssemblyMiB=\r\nx=y\r\n", 1, 256},
          {"zero", "MaxAssemblyMiB=0\r\n", -1, 256},
          {"too large", "MaxAssemblyMiB=65537\r\n", -1, 256},
          {"ten digits", "MaxAssemblyMiB=4294967296\r\n", -1, 256},
          {"with a blank", "MaxAssemblyMiB= 64\r\n", -1, 256},
          {"with a sign", "MaxAssemblyMiB=+64\r\n", -1, 256},
          {"with a unit", "MaxAssemblyMiB=64M\r\n", -1, 256},
      },
      [&] { ctx_.limits = ReceiveLimits{}; }, [&] { return ctx_.limits.max_assembly_mib; });
  // A later start without the key goes back to the default.
  WriteIni(kBase + "MaxAssemblyMiB=8\r\n");
  ASSERT_EQ(Read(false).result, 1);
  ASSERT_EQ(ctx_.limits.max_assembly_bytes(), uint64_t{8} << 20);
  WriteIni(kBase);
  ASSERT_EQ(Read(false).result, 1);
  EXPECT_EQ(ctx_.limits.max_assembly_bytes(), uint64_t{256} << 20);
}

// BusyPollUs: absent it is 0 (the loop sleeps at once); 0 to 10000 µs;
// any other value refuses the start with a line naming the key.
TEST_F(NetConfigTest, BusyPollIsOptionalAndStrict) {
  CheckOptionalKey(
      *this, "BusyPollUs",
      {
          {"absent: off", "", 1, 0},
          {"off", "BusyPollUs=0\r\n", 1, 0},
          {"on", "BusyPollUs=50\r\n", 1, 50},
          {"at its most", "BusyPollUs=10000\r\n", 1, 10000},
          {"empty: no key", "BusyPollUs=\r\nx=y\r\n", 1, 0},
          {"too long", "BusyPollUs=10001\r\n", -1, 0},
          {"with a unit", "BusyPollUs=50us\r\n", -1, 0},
          {"with a sign", "BusyPollUs=-1\r\n", -1, 0},
      },
      [&] { ctx_.loop = LoopSettings{}; }, [&] { return ctx_.loop.busy_poll_us; });
  // A later start without the key turns it off again.
  WriteIni(kBase + "BusyPollUs=100\r\n");
  ASSERT_EQ(Read(false).result, 1);
  ASSERT_EQ(ctx_.loop.busy_poll_us, 100u);
  WriteIni(kBase);
  ASSERT_EQ(Read(false).result, 1);
  EXPECT_EQ(ctx_.loop.busy_poll_us, 0u);
}

// BlockTimeout: absent it is 120000 ms, or what a test set; at least 3000;
// any other value refuses the start with a line naming the key.
TEST_F(NetConfigTest, BlockTimeoutIsOptionalAndStrict) {
  CheckOptionalKey(
      *this, "BlockTimeout",
      {
          {"absent: the default", "", 1, 120000},
          {"at its least", "BlockTimeout=3000\r\n", 1, 3000},
          {"shorter", "BlockTimeout=5000\r\n", 1, 5000},
          {"longer", "BlockTimeout=999999999\r\n", 1, 999999999},
          {"empty: no key", "BlockTimeout=\r\nx=y\r\n", 1, 120000},
          {"below its least", "BlockTimeout=2999\r\n", -1, 120000},
          {"zero", "BlockTimeout=0\r\n", -1, 120000},
          {"ten digits", "BlockTimeout=1000000000\r\n", -1, 120000},
          {"with a unit", "BlockTimeout=5s\r\n", -1, 120000},
      },
      [&] {
        ctx_.timings = Timings{};
        ctx_.block_timeout_from_ini = false;
      },
      [&] { return ctx_.timings.block_timeout_ms; });
  // A start without the key puts the default back after one with it, and
  // leaves a value the side was given otherwise.
  WriteIni(kBase + "BlockTimeout=3000\r\n");
  ASSERT_EQ(Read(false).result, 1);
  ASSERT_EQ(ctx_.timings.block_timeout_ms, 3000u);
  WriteIni(kBase);
  ASSERT_EQ(Read(false).result, 1);
  EXPECT_EQ(ctx_.timings.block_timeout_ms, 120000u);
  ctx_.timings.block_timeout_ms = 700;
  ASSERT_EQ(Read(false).result, 1);
  EXPECT_EQ(ctx_.timings.block_timeout_ms, 700u);
}

// The same directory read twice: the second read sees the file as it is now.
TEST_F(NetConfigTest, EveryReadTakesTheFileAnew) {
  WriteIni(kBase + "lPack=1\r\n");
  Out first = Read(false);
  ASSERT_EQ(first.result, 1);
  WriteIni("LocalHost=10.0.0.2\r\nLocalPort=2100\r\nCountSockets=5\r\n");
  Out o;
  EXPECT_EQ(ReadNetConfig(ctx_, o.local, nullptr, o.count), 1);
  EXPECT_EQ(o.local.Host, "10.0.0.2");
  EXPECT_EQ(o.local.Port, 2100);
  EXPECT_EQ(o.count, 5);
  EXPECT_FALSE(ctx_.log.pack());
}

// The file is looked up as "Net.ini" exactly, in ctx.dir.
TEST_F(NetConfigTest, FileNameIsExact) {
#ifdef _WIN32
  GTEST_SKIP() << "file names are case-insensitive on Windows";
#endif
  std::ofstream(dir_ + "/net.ini", std::ios::binary) << kBase;
  Out o = Read(false);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(Hex(sink_->Bytes()), Hex(kFail));
}

TEST_F(NetConfigTest, PlatformReadFailureIsMissingFile) {
  WriteIni(kBase);
  static std::vector<std::string> paths;
  paths.clear();
  platform::ops().read_file = [](const char* path, std::vector<uint8_t>& out) {
    paths.push_back(path);
    out.assign({'x', '=', 'y'});  // a failed read's buffer must not be parsed
    return -1;
  };
  Out o = Read(true);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.local.Host, kUnset);
  EXPECT_EQ(o.count, kUnsetPort);
  EXPECT_TRUE(ctx_.log.pack() && ctx_.log.list() && ctx_.log.event());
  EXPECT_EQ(Hex(sink_->Bytes()), Hex(kFail));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], IniPath());

  // Restored, the same file reads.
  platform::ops() = platform::DefaultOps();
  EXPECT_EQ(Read(false).result, 1);
}

// The separator rules seen directly, with an empty key name so that an "="
// taken at position 0 would show as a match.
TEST(ParseIniLineTest, SeparatorPosition) {
  const char* keys[] = {"", "a", "ab"};
  struct Case {
    std::string line;
    int key;  // index that receives the value, -1 for none
    std::string value;
  } cases[] = {
      {"", -1, ""},    {"=", -1, ""},   {"x", -1, ""},        {"a=", -1, ""},  {"=ab", -1, ""},
      {"a=b", 1, "b"}, {"a==", 1, "="}, {"ab=c=d", 2, "c=d"}, {"==b", -1, ""}, {"=a=b", -1, ""},
      {"b=c", -1, ""}, {"ab", -1, ""},  {"a=\r", 1, "\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line \"" + c.line + "\"");
    std::optional<std::string> values[3];
    // An exact-size heap copy, so that a read past the line's end shows under
    // AddressSanitizer.
    std::vector<uint8_t> bytes(c.line.begin(), c.line.end());
    ParseIniLine(bytes.data(), static_cast<uint32_t>(bytes.size()), keys, values, 3);
    for (int k = 0; k < 3; ++k) {
      if (k == c.key) {
        ASSERT_TRUE(values[k].has_value());
        EXPECT_EQ(*values[k], c.value);
      } else {
        EXPECT_FALSE(values[k].has_value()) << "key " << k << " got " << *values[k];
      }
    }
  }
}

TEST(IniNumberTest, BlanksSignAndWrap) {
  struct Case {
    const char* v;
    uint16_t want;
  } cases[] = {
      {"", 0},    {" 2000", 2000}, {"\t\r\n 7", 7}, {"+5", 5},       {"-1", 65535}, {" -2", 65534},
      {"- 1", 0}, {"+-1", 0},      {"1 2", 1},      {"70000", 4464}, {"-65536", 0}, {"0002", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(IniNumber(c.v), c.want) << "\"" << c.v << "\"";
}

TEST(IniSwitchTest, OnlyALeadingOne) {
  EXPECT_TRUE(IniSwitch("1"));
  EXPECT_TRUE(IniSwitch("1abc"));
  EXPECT_FALSE(IniSwitch(""));
  EXPECT_FALSE(IniSwitch("01"));
  EXPECT_FALSE(IniSwitch("\t1"));
}

}  // namespace
}  // namespace blockwire
