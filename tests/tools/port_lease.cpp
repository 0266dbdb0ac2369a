// Runs a command while this process holds a block of test ports, so that a
// script's server and client processes never meet another test's sockets.
// The block's first port is passed in BLOCKWIRE_TEST_PORT; the exit status is
// the command's (1 when it could not be run or was killed by a signal).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "test_ports.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: port_lease PORTS COMMAND [ARG ...]\n");
    return 1;
  }
  try {
    blockwire::testing::PortBlock block(static_cast<uint16_t>(std::atoi(argv[1])));
    setenv("BLOCKWIRE_TEST_PORT", std::to_string(block.base()).c_str(), 1);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      execvp(argv[2], argv + 2);
      std::perror("execvp");
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) {
      std::perror("waitpid");
      return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "port_lease: %s\n", e.what());
    return 1;
  }
}
