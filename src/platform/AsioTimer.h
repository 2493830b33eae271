// The periodic timer on an asio::steady_timer.
#pragma once

#include <memory>

#include "wctp/platform/Timer.h"

namespace asio {
class io_context;
}

namespace wctp {

/// Ticks every Interval milliseconds while enabled, measured from when it was enabled (or its
/// interval last changed); created disabled with 1000 ms. An interval of 0 or less never ticks.
/// No tick arrives after Enabled(false) or destruction, also when its expiry is already queued.
class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(asio::io_context& io);
  ~AsioTimer() override;
  AsioTimer(const AsioTimer&) = delete;
  AsioTimer& operator=(const AsioTimer&) = delete;

  void Enabled(bool enabled) override;
  bool Enabled() const override;
  void Interval(std::int32_t milliseconds) override;
  std::int32_t Interval() const override;

 private:
  struct Clockwork;
  std::shared_ptr<Clockwork> clockwork_;
};

}  // namespace wctp
