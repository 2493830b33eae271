#include "platform/AsioTimer.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace wctp {

/// The timer's state. Pending waits hold it weakly and carry the run they belong to, so a wait
/// that completes after a restart, a stop or destruction does nothing.
struct AsioTimer::Clockwork : std::enable_shared_from_this<Clockwork> {
  Clockwork(asio::io_context& io, AsioTimer& timer) : steady(io), owner(timer) {}

  void restart() {
    ++run;
    steady.cancel();
    if (!enabled || intervalMs <= 0) return;
    steady.expires_after(std::chrono::milliseconds(intervalMs));
    wait();
  }

  void wait() {
    steady.async_wait([weak = weak_from_this(), current = run](const asio::error_code& error) {
      const auto self = weak.lock();
      if (error || !self || self->run != current) return;
      self->tick();
    });
  }

  void tick() {
    // The next expiry counts from the last one, so ticks do not drift; after a stall it counts
    // from now instead of firing a burst to catch up.
    const auto now = std::chrono::steady_clock::now();
    auto next = steady.expiry() + std::chrono::milliseconds(intervalMs);
    if (next <= now) next = now + std::chrono::milliseconds(intervalMs);
    steady.expires_at(next);
    wait();
    owner.raiseTimer();  // may disable or destroy the timer: nothing may follow
  }

  asio::steady_timer steady;
  AsioTimer& owner;
  bool enabled = false;
  std::int32_t intervalMs = 1000;
  std::uint64_t run = 0;
};

AsioTimer::AsioTimer(asio::io_context& io) : clockwork_(std::make_shared<Clockwork>(io, *this)) {}

AsioTimer::~AsioTimer() = default;

void AsioTimer::Enabled(bool enabled) {
  if (clockwork_->enabled == enabled) return;
  clockwork_->enabled = enabled;
  clockwork_->restart();
}

bool AsioTimer::Enabled() const {
  return clockwork_->enabled;
}

void AsioTimer::Interval(std::int32_t milliseconds) {
  clockwork_->intervalMs = milliseconds;
  if (clockwork_->enabled) clockwork_->restart();
}

std::int32_t AsioTimer::Interval() const {
  return clockwork_->intervalMs;
}

}  // namespace wctp
