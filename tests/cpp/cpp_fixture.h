// What the tests of blockwire.hpp share: a directory of the test's own that
// is the current directory while the test runs (the library reads Net.ini
// there and writes its log there), a block of loopback ports, and bytes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "blockwire.hpp"
#include "cpp_bytes.h"
#include "temp_dir.h"
#include "test_ports.h"

namespace blockwire::cpp_test {

inline void WriteIni(const std::string& dir, const std::vector<std::string>& lines) {
  std::ofstream f(dir + "/Net.ini", std::ios::binary);
  for (const auto& l : lines) f << l << "\r\n";
}

// A server on ports 0 to 2 of the block, a client on 8 and 9; extra lines
// (BlockTimeout) go to both.
class Sides : public ::testing::Test {
 protected:
  uint16_t ServerPort() const { return ports_.port(0); }
  uint16_t ClientPort() const { return ports_.port(8); }

  void WriteServerIni(const std::string& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> l{"LocalHost=127.0.0.1", "LocalPort=" + std::to_string(ServerPort()),
                               "CountSockets=3"};
    l.insert(l.end(), extra.begin(), extra.end());
    WriteIni(dir, l);
  }
  void WriteClientIni(const std::string& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> l{"LocalHost=127.0.0.1", "LocalPort=" + std::to_string(ClientPort()),
                               "CountSockets=2", "ServerHost=127.0.0.1",
                               "ServerPort=" + std::to_string(ServerPort())};
    l.insert(l.end(), extra.begin(), extra.end());
    WriteIni(dir, l);
  }

  // This process's side works in `dir` from now until the test ends.
  void Enter(const std::string& dir) { std::filesystem::current_path(dir); }

  void SetUp() override { home_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(home_); }

  testing::PortBlock ports_{16};
  testing::TempDir here_{"blockwire-cpp-"};
  testing::TempDir there_{"blockwire-cpp-"};
  std::filesystem::path home_;
};

}  // namespace blockwire::cpp_test
