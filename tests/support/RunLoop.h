// Bounded runs of an io_context for tests on the real platform.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace wctp::testing {

/// Runs io until done() holds or patience has passed; true when it holds.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// Lets io run for a moment, for checks that something does not happen.
inline void settle(asio::io_context& io,
                   std::chrono::milliseconds span = std::chrono::milliseconds(100)) {
  io.restart();
  io.run_for(span);
}

}  // namespace wctp::testing
