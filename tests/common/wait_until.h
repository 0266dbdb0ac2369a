// A bounded poll: a lost signal or a stuck thread fails the test that waits
// instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace blockwire::testing {

// Polls pred every `poll` until it holds; false once `limit` has passed.
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace blockwire::testing
