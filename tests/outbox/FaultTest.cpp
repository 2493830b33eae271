// Faults on a shared PostgreSQL outbox, small: three workers on one database, pages added from
// three nodes, workers killed and started again, the server restarted, one worker's database
// connection stopped past its leases. bench/outbox_faults runs the same at full size.
#include <gtest/gtest.h>

#include <iostream>

#include "support/CliFixture.h"
#include "support/OutboxFaults.h"
#include "support/PostgresScratch.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;

class FaultTest : public CliFixture {};

TEST_F(FaultTest, KillsARestartAndAStoppedConnectionLoseNoPageAndCompleteNoneTwice) {
  FaultPlan plan;
  plan.program = WCTP_CLI_PATH;
  plan.env = env();
  plan.clusterDirectory = testClusterDirectory() + "-faults";  // the fault test's own
  plan.pages = 1000;
  plan.kills = 5;
  plan.restarts = 1;
  plan.stops = 1;
  plan.stopFor = 8s;
  plan.gatewayDelay = 50ms;
  plan.leaseSeconds = 3;
  const auto counts = runFaults(plan);
  EXPECT_EQ(counts.problems, "");
  EXPECT_EQ(counts.lost, 0);
  EXPECT_EQ(counts.pages, plan.pages);
  EXPECT_EQ(counts.notFinal, 0);
  EXPECT_EQ(counts.accepted, plan.pages);
  EXPECT_EQ(counts.completedTwice, 0) << "a worker completed a page another worker held";
  EXPECT_EQ(counts.kills + counts.restarts + counts.stops, 7);
  // Sent again: at most the pages a worker held at a kill (in flight, or answered and not yet
  // committed), those whose lease ran out while the connection stood still, and those whose
  // commit the restart ended.
  EXPECT_LE(counts.extraPosts,
            (counts.kills + counts.restarts + 2 * counts.stops) * 3 * plan.parallel * 3);
  std::cout << "pages " << counts.pages << ", posts " << counts.posts << ", sent again "
            << counts.extraPosts << " (at most " << counts.mostPostsOfOne
            << " posts of one page), taken over from the stopped worker " << counts.takenOver
            << '\n';
}

}  // namespace
}  // namespace wctp::testing
