// The driver of the end-to-end tests: every test runs a server host and
// client hosts as separate processes (linux_host, the test host of
// tests/windows/), each in its own directory with its own Net.ini, and judges
// them by their exit codes, the lines they print and the logs they leave. The
// hosts load the built library with dlopen, as a host application does.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blockwire.h"
#include "temp_dir.h"
#include "test_ports.h"

namespace blockwire::e2e {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Bounds for one host process. Generous, since ctest runs many test
// processes at once and the sanitizer builds are slow; none is a
// measurement.
constexpr seconds kStartLimit{30};
constexpr seconds kClientLimit{60};
constexpr seconds kStopLimit{60};

// The word a host prints for a call that failed.
inline const std::string kFailed = std::to_string(BLOCKWIRE_E_FAILED);

// Net.ini lines end with CR LF.
std::string IniBody(const std::vector<std::string>& lines);
std::optional<std::string> ReadFile(const std::string& path);

// One line a host printed: its first word and its key=value words.
struct Event {
  std::string name;
  std::map<std::string, std::string> f;
  std::string raw;
  std::string operator[](const std::string& k) const;
  // The bytes printed in hex under `k` ("data"), as testing::Hex writes them.
  std::string Data(const std::string& k = "data") const;
};

// A host process with its stdin at hand and its stdout and stderr collected
// by a reader thread. Killed when it outlives its bound or its owner.
class HostProcess {
 public:
  // Runs the test host on the built library with these arguments.
  HostProcess(std::string label, const std::vector<std::string>& args);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool started() const { return pid_ > 0 || exit_code_.has_value(); }
  const std::string& label() const { return label_; }

  void Send(const std::string& line);
  void CloseStdin();

  // The first printed line named `name` that satisfies `pred`, waiting for
  // it up to `limit`.
  std::optional<Event> WaitFor(const std::string& name, milliseconds limit,
                               const std::function<bool(const Event&)>& pred = nullptr);
  // Waits for the exit; a process still running after `limit` is killed
  // and reported as -1. Otherwise the exit code (128 + signal if killed by
  // one).
  int Wait(milliseconds limit);
  // Ends the process at once (SIGKILL), as a crash would, and reaps it.
  void Kill();
  // Its resident memory in KiB (VmRSS), or -1 once it has ended.
  long ResidentKiB() const;

  std::vector<Event> Events(const std::string& name);
  std::string Output();

 private:
  void Read(int fd);

  std::string label_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> exit_code_;
  bool timed_out_ = false;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool eof_ = false;
};

// A server host and its clients on one block of loopback ports: the server
// binds ports 0 to 2 of the block, client i ports 8 + 2i and 9 + 2i.
class E2E : public ::testing::Test {
 protected:
  static constexpr uint16_t kServerSockets = 3;
  static constexpr uint16_t kClientSockets = 2;

  void TearDown() override;

  uint16_t ServerPort() const { return ports_.port(0); }
  uint16_t ClientPort(int i) const { return ports_.port(static_cast<uint16_t>(8 + 2 * i)); }

  std::vector<std::string> ServerIniLines() const;
  std::vector<std::string> ClientIniLines(int i) const;

  // A new directory holding `ini` as its Net.ini.
  const std::string& Dir(const std::string& ini);

  HostProcess& Spawn(const std::string& label, const std::vector<std::string>& args);

  // Starts a server host in `dir` and waits for InitNetServerM's result.
  HostProcess& StartServerIn(const std::string& dir, const std::vector<std::string>& opts = {},
                             int32_t want = 1);
  HostProcess& StartServer(const std::vector<std::string>& opts = {});

  // Closes the server host and checks that it closed cleanly and that the
  // closed server refuses to answer and to close again.
  void StopServer(HostProcess& s, int32_t want_close = 1);

  HostProcess& StartClient(const std::string& dir, int tag, const std::vector<std::string>& steps);
  // Runs a client to its end; it must exit normally having done every step.
  HostProcess& RunClient(const std::string& dir, int tag, const std::vector<std::string>& steps,
                         seconds limit = kClientLimit);
  // Runs a client that registers with `data`, makes these requests and
  // unregisters, and expects every step to succeed; the client's id.
  int RunClientSession(const std::string& dir, int tag, const std::string& data,
                       const std::vector<size_t>& requests);

  testing::PortBlock ports_{32};
  std::vector<std::unique_ptr<testing::TempDir>> dirs_;
  std::vector<std::unique_ptr<HostProcess>> procs_;
};

// A registration answered as accepted ('1', then the server host's "ok" and
// the registration data), with the record and the result agreeing and the
// data released.
void ExpectRegistered(HostProcess& c, const std::string& data);
// Every request of the client came back as its bytes reversed; returns the
// client's id as the requests' status showed it (-1 if none).
int ExpectAllAnswered(HostProcess& c, size_t want_requests);
void ExpectClosed(HostProcess& c, int32_t want = 1);

}  // namespace blockwire::e2e
