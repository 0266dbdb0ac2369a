// The C++ API of an installed blockwire, as a C++17 host uses it: the
// library's version must be the header's, the error category must name its
// codes, a server with no Net.ini in the current directory must fail with
// blockwire::failure, and the counters must show no port bound.
#include <cstdio>

#include "blockwire.hpp"

int main() {
  const std::error_code ec = blockwire::errc::unanswered;
  bool refused = false;
  try {
    blockwire::Server s([](const blockwire::Message& m) { return m.data; });
  } catch (const blockwire::failure& f) {
    refused = f.code() == blockwire::errc::failed;
  }
  const auto counters = blockwire::stats();
  std::printf(
      "C++: version=%d category=%s unanswered=\"%s\" server_without_ini_refused=%d "
      "first_port=%llu\n",
      static_cast<int>(blockwire::version()), ec.category().name(), ec.message().c_str(), refused,
      static_cast<unsigned long long>(counters.first_port));
  return blockwire::version() == BLOCKWIRE_VERSION && ec.value() == BLOCKWIRE_E_UNANSWERED &&
                 refused && counters.first_port == 0
             ? 0
             : 1;
}
