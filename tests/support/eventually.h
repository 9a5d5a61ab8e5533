// Waiting for a condition in a test: the machine running the tests may be busy, so a test waits for
// what it needs to see, up to a generous limit, never for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace qm::test {

// Checks `done` every `poll` until it holds or `limit` has passed; answers whether it held (checked
// once more at the limit, so a condition met while the last wait ran still counts).
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace qm::test
