// The other process of the tests of blockwire.hpp: a process holds one side,
// so a test that is the client runs its server here, and the other way round.
//
//   cpp_peer server DIR
//     Serves from DIR (its Net.ini) until stdin closes, then closes. Every
//     message is answered with its type letter and its bytes; a request
//     "throw" makes the handler throw. DIR/ready appears once it runs.
//   cpp_peer client DIR REGISTRATION REQUEST...
//     Registers, sends each request, unregisters. Writes DIR/reg.bin (the
//     registration's answer) and DIR/reply<i>.bin; "pattern:N:SEED" stands
//     for the N bytes of Pattern(N, SEED). One line per step on stdout.
//
// Exit status: 0 when every step succeeded, 1 when one failed, 2 for usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "blockwire.hpp"
#include "cpp_bytes.h"

namespace {

using blockwire::bytes;
using namespace blockwire::cpp_test;

bytes FromArg(const std::string& a) {
  if (a.rfind("pattern:", 0) != 0) return B(a);
  const size_t colon = a.find(':', 8);
  const unsigned seed = colon == std::string::npos ? 1u : std::stoul(a.substr(colon + 1));
  return Pattern(std::stoul(a.substr(8, colon - 8)), seed);
}

int Serve() {
  blockwire::Server s([](const blockwire::Message& m) {
    if (m.type == 'Q' && m.data.size() == 5 && std::memcmp(m.data.data(), "throw", 5) == 0)
      throw std::runtime_error("asked to throw");
    bytes answer(m.data.size() + 1);
    answer[0] = static_cast<std::byte>(m.type);
    std::copy(m.data.begin(), m.data.end(), answer.begin() + 1);
    return answer;
  });
  std::ofstream("ready") << "ready\n";
  std::printf("serving\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  s.close();
  std::printf("closed\n");
  return 0;
}

int Ask(int argc, char** argv) {
  const bytes reg = FromArg(argv[3]);
  blockwire::Client c(reg.data(), reg.size());
  WriteBytes("reg.bin", c.registration_reply());
  std::printf("registered\n");
  int result = 0;
  for (int i = 4; i < argc; ++i) {
    const bytes req = FromArg(argv[i]);
    std::error_code ec;
    const bytes reply = c.request(req.data(), req.size(), ec);
    if (ec) {
      std::printf("request %d failed: %s\n", i - 4, ec.message().c_str());
      result = 1;
      continue;
    }
    WriteBytes("reply" + std::to_string(i - 4) + ".bin", reply);
    std::printf("request %d answered, %zu bytes\n", i - 4, reply.size());
  }
  c.close();
  std::printf("unregistered\n");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (!((mode == "server" && argc == 3) || (mode == "client" && argc >= 4))) {
    std::fprintf(stderr,
                 "usage: cpp_peer server DIR | cpp_peer client DIR REGISTRATION REQUEST...\n");
    return 2;
  }
  try {
    std::filesystem::current_path(argv[2]);
    return mode == "server" ? Serve() : Ask(argc, argv);
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
}
