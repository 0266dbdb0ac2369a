// What the event logs hold (CP1251 lines, or nothing when logging is off),
// and the starts that a bad Net.ini fails.
#include "bytes.h"
#include "e2e_driver.h"

namespace blockwire::e2e {
namespace {

// A log line as the library writes it: CP1251 bytes and CR LF.
std::string Cp1251Line(const std::string& utf8) { return testing::Cp1251(utf8) + "\r\n"; }

TEST_F(E2E, EventLogLinesAreCp1251) {
  std::vector<std::string> sini = ServerIniLines(), cini = ClientIniLines(0);
  for (auto* ini : {&sini, &cini}) {
    ini->push_back("lEvent=1");
    ini->push_back("lPack=0");
    ini->push_back("lList=0");
  }
  const std::string& sdir = Dir(IniBody(sini));
  const std::string& cdir = Dir(IniBody(cini));
  HostProcess& server = StartServerIn(sdir);
  RunClientSession(cdir, 50, "x", {5});
  StopServer(server);

  const auto slog = ReadFile(sdir + "/LogS.txt");
  const auto clog = ReadFile(cdir + "/LogC.txt");
  ASSERT_TRUE(slog.has_value());
  ASSERT_TRUE(clog.has_value());
  // One line spelled out byte by byte, so that the conversion itself is
  // checked and not only compared with itself.
  const std::string closing("\xc7\xe0\xea\xf0\xfb\xf2\xe8\xe5\x20\xf1\xe5\xf0\xe2\xe5\xf0\xe0\r\n");
  EXPECT_EQ(Cp1251Line("Закрытие сервера"), closing);
  EXPECT_NE(slog->find(closing), std::string::npos);
  EXPECT_NE(slog->find(Cp1251Line("Успешно запущен сервер")), std::string::npos);
  EXPECT_LT(slog->find(Cp1251Line("Успешно запущен сервер")), slog->find(closing));
  // The registration entry as received: block 0 of provisional peer 1, 22
  // bytes ('R', the 16-byte description, 1 byte of data).
  EXPECT_NE(slog->find(Cp1251Line("Отпр. ответ сервера на рег. запрос 0 1 22  ")),
            std::string::npos);

  for (const char* line : {"Отправляется регистрационный запрос к серверу",
                           "Отпр. запрос 22 б ",               // the registration message
                           "Передается клиенту при рег.4  б",  // "1okx"
                           "Принято для отправки от клиента 5  б", "Отпр. запрос 6 б ",
                           "Получен ответ 131072 5 б ",  // key of id 2, block 0
                           "Передается клиенту ответ сервера5  б",
                           "Отправляется запрос к серверу на снятие регистрации",
                           "Регистрация на сервере успешно снята"}) {
    EXPECT_NE(clog->find(Cp1251Line(line)), std::string::npos) << line;
  }
  // Written before Net.ini is read, so under the switch as it was at load.
  EXPECT_EQ(clog->find(Cp1251Line("Принято для регистрации от клиента 1  б")), std::string::npos);
}

TEST_F(E2E, QuietRunWritesNothingToTheLogs) {
  const std::string& sdir = Dir(IniBody(ServerIniLines()));
  const std::string& cdir = Dir(IniBody(ClientIniLines(0)));
  HostProcess& server = StartServerIn(sdir);
  RunClientSession(cdir, 51, "q", {3000});
  StopServer(server);
  EXPECT_EQ(ReadFile(sdir + "/LogS.txt"), std::string());
  EXPECT_EQ(ReadFile(cdir + "/LogC.txt"), std::string());
}

TEST_F(E2E, BadNetIniFailsTheStart) {
  struct Case {
    const char* name;
    std::function<std::string(std::vector<std::string>)> ini;
  };
  const Case cases[] = {
      {"without LocalPort",
       [](std::vector<std::string> l) {
         l.erase(l.begin() + 1);
         return IniBody(l);
       }},
      {"LF line ends",
       [](std::vector<std::string> l) {
         std::string s;
         for (const auto& x : l) s += x + "\n";
         return s;
       }},
      {"CountSockets=0",
       [](std::vector<std::string> l) {
         l[2] = "CountSockets=0";
         return IniBody(l);
       }},
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HostProcess& server = StartServerIn(Dir(k.ini(ServerIniLines())), {}, BLOCKWIRE_E_FAILED);
    StopServer(server, BLOCKWIRE_E_FAILED);
    const std::string& cdir = Dir(k.ini(ClientIniLines(i)));
    HostProcess& c = RunClient(cdir, 60 + i, {"reg=bad", "untouched"});
    auto reg = c.WaitFor("reg", milliseconds(0));
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ((*reg)["null"], "1") << reg->raw;
    EXPECT_EQ((*reg)["size"], "0") << reg->raw;
    EXPECT_EQ((*reg)["status"], kFailed) << reg->raw;
    EXPECT_EQ((*reg)["ret"], "same") << reg->raw;
    auto untouched = c.WaitFor("untouched", milliseconds(0));
    ASSERT_TRUE(untouched.has_value());
    EXPECT_EQ((*untouched)["ok"], "1");
    const auto clog = ReadFile(cdir + "/LogC.txt");
    ASSERT_TRUE(clog.has_value());
    EXPECT_NE(clog->find("PrepareClient\r\n"), std::string::npos);
    ++i;
  }
}

}  // namespace
}  // namespace blockwire::e2e
