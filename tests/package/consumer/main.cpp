// The C++ API of an installed blockwire, as a C++17 host uses it: the
// library's version must be the header's, the error category must name its
// codes, and a server with no Net.ini in the current directory must fail
// with blockwire::failure.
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
  std::printf("C++: version=%d category=%s unanswered=\"%s\" server_without_ini_refused=%d\n",
              static_cast<int>(blockwire::version()), ec.category().name(), ec.message().c_str(),
              refused);
  return blockwire::version() == BLOCKWIRE_VERSION && ec.value() == BLOCKWIRE_E_UNANSWERED &&
                 refused
             ? 0
             : 1;
}
