// Faults on a shared PostgreSQL outbox, on loopback: several `wctp outbox run` workers on one
// database and one gateway that logs every post, pages added from every node while workers are
// killed (SIGKILL) and started again, the server restarted (a fast shutdown), and one worker's
// server process stopped (SIGSTOP) long enough for its leases to run out. The test runs it small,
// bench/outbox_faults full size.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace wctp::testing {

struct FaultPlan {
  std::string program;                     ///< the wctp program
  std::map<std::string, std::string> env;  ///< its environment (settings out of the way)
  std::string clusterDirectory;            ///< the cluster, restarted by scripts/postgres-cluster
  int nodes = 3;                           ///< workers, and processes adding pages
  int pages = 1000;                        ///< in all, a share from each node
  int kills = 5;
  int restarts = 1;
  int stops = 1;
  std::chrono::seconds stopFor{8};
  int parallel = 4;                            ///< requests in flight per worker
  std::chrono::milliseconds gatewayDelay{20};  ///< before each answer: posts in flight at a kill
  int leaseSeconds = 3;
  std::chrono::seconds patience{240};  ///< for every page to reach its outcome
};

struct FaultCounts {
  int pages = 0;     ///< stored
  int lost = 0;      ///< added and not stored
  int notFinal = 0;  ///< still queued or being sent at the end
  int accepted = 0;
  int posts = 0;       ///< requests the gateway received
  int extraPosts = 0;  ///< posts of a page beyond its first
  int mostPostsOfOne = 0;
  int completedTwice = 0;  ///< pages two workers reported as completed: one completed another's
  int kills = 0, restarts = 0, stops = 0;
  int takenOver = 0;  ///< pages the stopped worker held that another worker completed
  std::string problems;
};

/// Runs the plan on a schema of its own in the cluster; what it found. Throws
/// std::runtime_error when the run cannot be set up.
FaultCounts runFaults(const FaultPlan& plan);

}  // namespace wctp::testing
