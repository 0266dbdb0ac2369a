// cpp_peer (peer.cpp) run from the tests of blockwire.hpp: the other side of
// an exchange, since a process holds one side.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cpp_fixture.h"
#include "wait_until.h"

extern char** environ;

namespace blockwire::cpp_test {

// cpp_peer in `dir`, its stdout and stderr in dir/out.txt, its stdin a pipe
// that the server mode waits on. Killed when its owner goes.
class Peer {
 public:
  Peer(std::string dir, const std::string& mode, const std::vector<std::string>& rest = {})
      : dir_(std::move(dir)) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    const std::string out = dir_ + "/out.txt";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args{BLOCKWIRE_CPP_PEER, mode, dir_};
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~Peer() {
    Kill();
    CloseStdin();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // True once it has exited (it is reaped then).
  bool Ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    exited_ = true;
    return true;
  }
  // Its exit code; -1 when it ran past `limit` (it is killed then), -2 when
  // it never ran or was killed.
  int Wait(std::chrono::seconds limit) {
    if (!testing::WaitUntil([&] { return Ended(); }, limit, std::chrono::milliseconds(10))) {
      Kill();
      return -1;
    }
    if (!exited_) return -2;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Output() const { return S(ReadBytes(dir_ + "/out.txt")); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  int status_ = 0;  // what waitpid said once it exited
};

constexpr std::chrono::seconds kLimit{60};

// Sides with a cpp_peer server in there_ at hand.
class PeerSides : public Sides {
 protected:
  // A cpp_peer server in there_, running once this returns.
  std::unique_ptr<Peer> StartPeerServer(const std::vector<std::string>& extra_ini = {}) {
    WriteServerIni(there_.path(), extra_ini);
    auto p = std::make_unique<Peer>(there_.path(), "server");
    EXPECT_TRUE(p->started());
    const std::string ready = there_.path() + "/ready";
    EXPECT_TRUE(
        testing::WaitUntil([&] { return std::filesystem::exists(ready) || p->Ended(); }, kLimit));
    EXPECT_TRUE(std::filesystem::exists(ready)) << p->Output();
    return p;
  }
  void StopPeerServer(Peer& p) {
    p.CloseStdin();
    EXPECT_EQ(p.Wait(kLimit), 0) << p.Output();
  }
  std::string Reply(int i) {
    return S(ReadBytes(there_.path() + "/reply" + std::to_string(i) + ".bin"));
  }
};

}  // namespace blockwire::cpp_test
