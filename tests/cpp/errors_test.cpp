// The error codes of blockwire.hpp and the calls that fail in one process:
// no server, no Net.ini, a side that runs already, a closed client.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "cpp_fixture.h"

namespace blockwire::cpp_test {
namespace {

using std::chrono::steady_clock;

TEST(CppErrors, EachCodeHasItsValueAndMessage) {
  struct Case {
    errc e;
    int32_t value;
    const char* words;  // a part of its message
  };
  const Case cases[] = {
      {errc::failed, BLOCKWIRE_E_FAILED, "not sent"},
      {errc::no_answer, BLOCKWIRE_E_NO_ANSWER, "without an answer"},
      {errc::unacknowledged, BLOCKWIRE_E_UNACKED, "unacknowledged"},
      {errc::unanswered, BLOCKWIRE_E_UNANSWERED, "never answered"},
      {errc::incomplete, BLOCKWIRE_E_INCOMPLETE, "did not complete"},
  };
  EXPECT_STREQ(category().name(), "blockwire");
  std::set<std::string> messages;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::error_code ec = c.e;  // through is_error_code_enum
    EXPECT_EQ(ec.value(), c.value);
    EXPECT_EQ(&ec.category(), &category());
    EXPECT_EQ(ec, make_error_code(c.e));
    EXPECT_NE(ec.message().find(c.words), std::string::npos) << ec.message();
    messages.insert(ec.message());

    const failure f(c.e, "WaitSendToServer");
    EXPECT_EQ(f.code(), c.e);
    const std::string what = f.what();
    EXPECT_NE(what.find("WaitSendToServer"), std::string::npos) << what;
    EXPECT_NE(what.find(ec.message()), std::string::npos) << what;
  }
  EXPECT_EQ(messages.size(), std::size(cases));
  // A code of no other category compares unequal, and an unknown one still
  // reads as something.
  EXPECT_NE(std::error_code(-1, std::generic_category()), errc::failed);
  EXPECT_NE(category().message(-7).find("-7"), std::string::npos);
}

TEST(CppErrors, VersionIsTheHeaders) { EXPECT_EQ(version(), BLOCKWIRE_VERSION); }

class CppAlone : public Sides {};

TEST_F(CppAlone, ClientWithoutServerThrowsAfterTheBlockTimeout) {
  // Nobody listens on the server's ports; BlockTimeout makes the library
  // give up after three seconds instead of two minutes.
  WriteClientIni(here_.path(), {"BlockTimeout=3000"});
  Enter(here_.path());
  const auto start = steady_clock::now();
  try {
    Client c("me");
    ADD_FAILURE() << "registered without a server";
  } catch (const failure& f) {
    EXPECT_EQ(f.code(), errc::unacknowledged) << f.what();
  }
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  // The failed registration left the side down: a server may start.
  WriteServerIni(here_.path());
  Server s([](const Message& m) { return m.data; });
  EXPECT_TRUE(s.running());
}

TEST_F(CppAlone, NoNetIniFailsBothSides) {
  Enter(here_.path());
  try {
    Server s([](const Message& m) { return m.data; });
    ADD_FAILURE() << "a server started without Net.ini";
  } catch (const failure& f) {
    EXPECT_EQ(f.code(), errc::failed) << f.what();
  }
  try {
    Client c("me");
    ADD_FAILURE() << "a client registered without Net.ini";
  } catch (const failure& f) {
    EXPECT_EQ(f.code(), errc::failed) << f.what();
  }
  // The failed server gave its place up: with a Net.ini the next one runs.
  WriteServerIni(here_.path());
  Server s([](const Message& m) { return m.data; }, 1);
  EXPECT_TRUE(s.running());
}

TEST_F(CppAlone, OneSidePerProcess) {
  WriteServerIni(here_.path());
  Enter(here_.path());
  Server first([](const Message& m) { return m.data; });
  EXPECT_THROW(Server([](const Message& m) { return m.data; }), failure);
  EXPECT_THROW(Server([](Message) {}, manual), failure);
  // A client of this process while its server runs.
  try {
    Client c("me");
    ADD_FAILURE() << "a client registered beside the server";
  } catch (const failure& f) {
    EXPECT_EQ(f.code(), errc::failed);
  }
  EXPECT_TRUE(first.running());
  first.close();
  Server again([](const Message& m) { return m.data; });
  EXPECT_TRUE(again.running());
}

TEST_F(CppAlone, BadArgumentsAreRefusedBeforeAnythingStarts) {
  WriteServerIni(here_.path());
  Enter(here_.path());
  EXPECT_THROW(Server(Server::handler_type{}), std::invalid_argument);
  EXPECT_THROW(Server([](const Message& m) { return m.data; }, 0), std::invalid_argument);
  EXPECT_THROW(Server(Server::on_message_type{}, manual), std::invalid_argument);
  // None of them took the process's side.
  Server s([](const Message& m) { return m.data; });
  EXPECT_TRUE(s.running());
}

TEST_F(CppAlone, StatsShowTheServersPortsWhileItRuns) {
  WriteServerIni(here_.path());
  Enter(here_.path());
  std::optional<Server> s;
  s.emplace([](const Message& m) { return m.data; });
  const auto running = stats();
  EXPECT_EQ(running.first_port, ServerPort());
  EXPECT_EQ(running.last_port, ServerPort() + 2u);
  EXPECT_EQ(running.port_count, 3u);
  s.reset();
  const auto closed = stats();
  EXPECT_EQ(closed.first_port, 0u);
  EXPECT_EQ(closed.port_count, 0u);
}

TEST_F(CppAlone, ServerMovesAndClosesOnce) {
  WriteServerIni(here_.path());
  Enter(here_.path());
  Server a([](const Message& m) { return m.data; });
  Server b(std::move(a));
  EXPECT_FALSE(a.running());
  EXPECT_TRUE(b.running());
  a.close();  // moved from: nothing to close
  EXPECT_THROW(Server([](Message) {}, manual), failure) << "b still runs";
  a = std::move(b);
  EXPECT_TRUE(a.running());
  // Assigning an empty Server closes the one that ran.
  a = std::move(b);
  EXPECT_FALSE(a.running());
  Server c([](Message) {}, manual);
  EXPECT_TRUE(c.running());
  c.close();
  c.close();
  EXPECT_FALSE(c.running());
  // A closed server answers nothing.
  std::error_code ec;
  EXPECT_FALSE(c.reply(Message{1, 1, 'Q', {}}, "x", ec));
  EXPECT_EQ(ec, errc::failed);
  EXPECT_THROW(c.reply(Message{1, 1, 'Q', {}}, "x"), failure);
}

}  // namespace
}  // namespace blockwire::cpp_test
