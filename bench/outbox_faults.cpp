// Faults on a shared PostgreSQL outbox, full size: three `wctp outbox run` workers on one
// database, 10 000 pages added from three nodes, workers killed with SIGKILL at 30 random points
// and started again, the server restarted twice, one worker's server process stopped for 20 s.
//   wctp_outbox_faults CLUSTER_DIR [PAGES [KILLS [RESTARTS [STOP_SECONDS]]]]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/OutboxFaults.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CLUSTER_DIR [PAGES [KILLS [RESTARTS [STOP_SECONDS]]]]\n",
                 argv[0]);
    return 2;
  }
  wctp::testing::FaultPlan plan;
  plan.program = WCTP_CLI_PATH;
  plan.clusterDirectory = argv[1];
  plan.pages = argc > 2 ? std::atoi(argv[2]) : 10000;
  plan.kills = argc > 3 ? std::atoi(argv[3]) : 30;
  plan.restarts = argc > 4 ? std::atoi(argv[4]) : 2;
  plan.stopFor = std::chrono::seconds(argc > 5 ? std::atoi(argv[5]) : 20);
  plan.gatewayDelay = std::chrono::milliseconds(20);
  plan.leaseSeconds = 5;
  plan.patience = std::chrono::seconds(600);
  const auto home =
      std::filesystem::temp_directory_path() / ("wctp-outbox-faults-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  plan.env = {{"XDG_CONFIG_HOME", home.string()},
              {"XDG_STATE_HOME", home.string()},
              {"HOME", home.string()},
              {"WCTP_SETTINGS", ""},
              {"WCTP_SYSTEM_SETTINGS", (home / "system-settings.json").string()}};
  const auto counts = wctp::testing::runFaults(plan);
  std::filesystem::remove_all(home);
  std::printf(
      "pages added %d from %d nodes, stored %d, lost %d, not final %d, accepted %d\n"
      "kills %d, server restarts %d, connections stopped %d (for %lld s)\n"
      "posts %d, sent again %d, most posts of one page %d\n"
      "pages held by the stopped worker and completed by another: %d; completed twice: %d\n",
      plan.pages, plan.nodes, counts.pages, counts.lost, counts.notFinal, counts.accepted,
      counts.kills, counts.restarts, counts.stops, static_cast<long long>(plan.stopFor.count()),
      counts.posts, counts.extraPosts, counts.mostPostsOfOne, counts.takenOver,
      counts.completedTwice);
  if (!counts.problems.empty()) std::printf("problems:\n%s", counts.problems.c_str());
  const bool good = counts.lost == 0 && counts.notFinal == 0 && counts.completedTwice == 0 &&
                    counts.problems.empty();
  return good ? 0 : 1;
}
