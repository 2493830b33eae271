// The session's event loop: looking for work before sleeping changes neither what runs nor when
// the loop stops, and a loop with nothing to do still sleeps.
#include <gmock/gmock.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <vector>

#include "ExitStatus.h"
#include "Session.h"
#include "support/TestNames.h"

namespace wctp::cli {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class SessionLoopTest : public ::testing::TestWithParam<std::chrono::microseconds> {
 protected:
  SessionLoopTest() { session.spinBeforeSleeping(GetParam()); }
  Session session{GlobalOptions{}, SettingsUse::Defaults};
};

TEST_P(SessionLoopTest, EveryHandlerRunsInOrderWithAfterEachBetween) {
  std::vector<int> seen;
  asio::post(session.io(), [&] {
    seen.push_back(1);
    asio::post(session.io(), [&] {
      seen.push_back(2);
      session.finish(0);
    });
  });
  // A timer's handler after the posted ones: the loop has to wait for it.
  asio::steady_timer later(session.io(), 20ms);
  later.async_wait([&](std::error_code) { seen.push_back(3); });
  int afterEach = 0;
  EXPECT_EQ(session.run(5s, [&] { ++afterEach; }), 0);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(afterEach, 1);  // after the first handler; the second one finished the run

  session.restart();
  asio::steady_timer stop(session.io(), 30ms);
  stop.async_wait([&](std::error_code) { session.finish(7); });
  EXPECT_EQ(session.run(5s), 7);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST_P(SessionLoopTest, AnIdleLoopSleeps) {
  // One handler, then 200 ms with nothing to do: the loop spins once at most, then sleeps.
  asio::post(session.io(), [] {});
  asio::steady_timer stop(session.io(), 200ms);
  stop.async_wait([&](std::error_code) { session.finish(0); });
  const auto before = threadCpuTime();
  EXPECT_EQ(session.run(5s), 0);
  EXPECT_LT(threadCpuTime() - before, 100ms);
}

TEST_P(SessionLoopTest, TheDeadlineStillEndsTheRun) {
  asio::post(session.io(), [] {});
  EXPECT_EQ(session.run(50ms), exitstatus::TimedOut);
}

TEST(SessionSpinTest, WorkThatComesSeldomIsWaitedForAsleep) {
  // Ten handlers 20 ms apart with a 5 ms spin: spinning after each would cost 50 ms of CPU; the
  // loop spins once, finds nothing, and sleeps at once from then on.
  Session session{GlobalOptions{}, SettingsUse::Defaults};
  session.spinBeforeSleeping(5ms);
  asio::steady_timer tick(session.io());
  int ticks = 0;
  std::function<void()> next = [&] {
    tick.expires_after(20ms);
    tick.async_wait([&](std::error_code) {
      if (++ticks == 10) return session.finish(0);
      next();
    });
  };
  next();
  const auto before = threadCpuTime();
  EXPECT_EQ(session.run(5s), 0);
  EXPECT_LT(threadCpuTime() - before, 25ms);
}

INSTANTIATE_TEST_SUITE_P(Spins, SessionLoopTest, ::testing::Values(0us, 50us, 5000us),
                         [](const auto& info) {
                           return wctp::testing::caseName(
                               "Spin" + std::to_string(info.param.count()) + "us", info.index);
                         });

}  // namespace
}  // namespace wctp::cli
