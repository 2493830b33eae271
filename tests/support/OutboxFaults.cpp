#include "support/OutboxFaults.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ControlFixture.h"
#include "support/LoopbackGateway.h"
#include "support/PostgresScratch.h"

namespace wctp::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string messageIdOf(const std::string& document) {
  const auto at = document.find("messageID=\"");
  if (at == std::string::npos) return {};
  return document.substr(at + 11, document.find('"', at + 11) - at - 11);
}

/// The workers, each started again after a kill; what every one of them printed.
class Workers {
 public:
  Workers(const FaultPlan& plan, std::vector<std::string> args) : plan_(plan), args_(args) {
    for (int n = 0; n < plan.nodes; ++n) running_.push_back(start());
  }
  ~Workers() { stopAll(); }

  std::unique_ptr<ChildProcess> start() {
    return std::make_unique<ChildProcess>(plan_.program, args_, plan_.env);
  }
  /// Kills worker n; whileDead(its PID) runs before it is started again.
  void kill(int n, const std::function<void(int)>& whileDead) {
    auto& worker = running_[static_cast<std::size_t>(n)];
    worker->signal(SIGKILL);
    collect(*worker, worker->wait(10s));
    whileDead(worker->pid());
    worker = start();
  }
  int pid(int n) const { return running_[static_cast<std::size_t>(n)]->pid(); }
  /// Reads what they have printed so far: a full pipe would stop them.
  void drain() {
    for (auto& worker : running_) worker->outputSoFar();
  }
  void stopAll() {
    for (auto& worker : running_) worker->signal(SIGTERM);
    for (auto& worker : running_) collect(*worker, worker->wait(30s));
    running_.clear();
  }
  /// What each worker process printed, by its PID.
  const std::map<int, std::string>& outputs() const { return outputs_; }

 private:
  void collect(const ChildProcess& worker, const ProcessResult& result) {
    outputs_[worker.pid()] += result.out;
  }

  const FaultPlan& plan_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<ChildProcess>> running_;
  std::map<int, std::string> outputs_;
};

/// The server processes of worker pid's connections.
std::vector<std::string> backendsOf(const PostgresScratch& admin, int pid) {
  return admin.column("SELECT pid FROM pg_stat_activity WHERE application_name LIKE 'wctp %/" +
                      std::to_string(pid) + "/%'");
}

/// The message identifiers of the pages worker pid holds.
std::vector<std::string> heldBy(const PostgresScratch& db, int pid) {
  return db.column(
      "SELECT convert_from(message_id, 'UTF8') FROM outbox_pages WHERE lease_owner IS NOT NULL"
      " AND convert_from(lease_owner, 'UTF8') LIKE '%/" +
      std::to_string(pid) + "/%'");
}

/// The message identifiers of the pages any worker holds.
std::vector<std::string> heldByAnyone(const PostgresScratch& db) {
  return db.column(
      "SELECT convert_from(message_id, 'UTF8') FROM outbox_pages WHERE lease_owner IS NOT NULL");
}

std::string pagesFile(const FaultPlan& plan, int node) {
  std::string lines;
  for (int n = node; n < plan.pages; n += plan.nodes)
    lines += "{\"device\":\"dev-" + std::to_string(n) + "\",\"text\":\"page " + std::to_string(n) +
             "\",\"msgid\":\"fault-" + std::to_string(n) + "\"}\n";
  return lines;
}

}  // namespace

FaultCounts runFaults(const FaultPlan& plan) {
  FaultCounts counts;
  const PostgresScratch db(plan.clusterDirectory);
  const auto conninfo = db.conninfo();
  LoopbackGateway gateway;
  auto answer = LoopbackResponse::withBody(
      wctpDocument("<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\"/>"
                   "</wctp-Confirmation>"));
  answer.delay = plan.gatewayDelay;
  gateway.respondWith(answer);

  // The schema first, so that the workers start on a made database.
  const auto migrated =
      runProcess(plan.program, {"outbox", "--outbox", conninfo, "migrate"}, plan.env, "", 60s);
  if (migrated.exitCode != 0) throw std::runtime_error("migrate failed: " + migrated.err);

  Workers workers(plan, {"--url", gateway.url(), "--timeout", "2", "outbox", "--outbox", conninfo,
                         "run", "--parallel", std::to_string(plan.parallel), "--lease",
                         std::to_string(plan.leaseSeconds)});
  std::vector<std::unique_ptr<ChildProcess>> adders;
  for (int node = 0; node < plan.nodes; ++node)
    adders.push_back(std::make_unique<ChildProcess>(
        plan.program, std::vector<std::string>{"outbox", "--outbox", conninfo, "add-many", "-"},
        plan.env, pagesFile(plan, node)));

  // The faults, spread over the time the pages take at the gateway's pace.
  const double perSecond = plan.nodes * plan.parallel * 1000.0 /
                           static_cast<double>(std::max<long>(plan.gatewayDelay.count(), 1));
  const auto sending = std::chrono::milliseconds(static_cast<long>(plan.pages / perSecond * 1000));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, plan.nodes - 1);
  enum class Fault { Kill, Restart, Stop };
  std::vector<std::pair<std::chrono::milliseconds, Fault>> faults;
  std::uniform_real_distribution<double> when(0.05, 0.9);
  const auto at = [&] {
    return std::chrono::milliseconds(static_cast<long>(when(random) * sending.count()));
  };
  for (int n = 0; n < plan.kills; ++n) faults.emplace_back(at(), Fault::Kill);
  for (int n = 0; n < plan.restarts; ++n) faults.emplace_back(at(), Fault::Restart);
  for (int n = 0; n < plan.stops; ++n) faults.emplace_back(at(), Fault::Stop);
  std::sort(faults.begin(), faults.end());

  // Waits, reading the output of every process meanwhile.
  const auto pause = [&](Clock::time_point until) {
    do {
      workers.drain();
      for (auto& adder : adders) adder->outputSoFar();
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < until);
  };
  const auto began = Clock::now();
  std::set<std::string> heldByStopped;
  // How often each page was held by a worker at its death, its stop or a restart of the server:
  // each may cost one post.
  std::map<std::string, int> heldAtFaults;
  int stoppedPid = 0;
  for (const auto& [after, fault] : faults) {
    pause(began + after);
    if (fault == Fault::Kill) {
      workers.kill(pick(random), [&](int pid) {
        // Dead, so its holds stand still; the next worker of this host frees them at its start.
        for (const auto& id : heldBy(db, pid)) {
          ++heldAtFaults[id];
          ++counts.heldAtKills;
        }
      });
      ++counts.kills;
    } else if (fault == Fault::Restart) {
      // A page held now may have its post's outcome cut off by the restart; when reconnecting
      // outlasts its lease, another worker rightly posts it again. So may one claimed while the
      // restart was on its way: the holds standing once it is done count as well (once each).
      const auto heldBefore = heldByAnyone(db);
      std::set<std::string> heldAtRestart(heldBefore.begin(), heldBefore.end());
      const auto restarted = runProcess(
          "/bin/sh",
          {"-c", std::string(WCTP_POSTGRES_CLUSTER) + " restart " + plan.clusterDirectory}, {}, "",
          120s);
      if (restarted.exitCode != 0) counts.problems += "restart failed: " + restarted.err + "\n";
      for (const auto& id : heldByAnyone(db)) heldAtRestart.insert(id);
      for (const auto& id : heldAtRestart) ++heldAtFaults[id];
      ++counts.restarts;
    } else {
      const int worker = pick(random);
      stoppedPid = workers.pid(worker);
      const auto backends = backendsOf(db, stoppedPid);
      for (const auto& pid : backends) ::kill(std::stoi(pid), SIGSTOP);
      // Its connections stand still: what it holds now is what the others may take.
      for (const auto& id : heldBy(db, stoppedPid)) {
        heldByStopped.insert(id);
        ++heldAtFaults[id];
      }
      pause(Clock::now() + plan.stopFor);
      for (const auto& pid : backends) ::kill(std::stoi(pid), SIGCONT);
      ++counts.stops;
    }
  }
  for (auto& adder : adders) {
    const auto added = adder->wait(120s);
    if (added.exitCode != 0)
      counts.problems +=
          "add-many ended with " + std::to_string(added.exitCode) + ": " + added.err + "\n";
  }

  // Every page to its outcome.
  const auto deadline = Clock::now() + plan.patience;
  std::vector<std::string> pending;
  do {
    pause(Clock::now() + 200ms);
    pending = db.column("SELECT count(*) FROM outbox_pages WHERE state IN ('queued', 'sending')");
  } while (Clock::now() < deadline && pending.at(0) != "0");
  workers.stopAll();

  counts.pages = std::stoi(db.column("SELECT count(*) FROM outbox_pages").at(0));
  counts.notFinal = std::stoi(pending.at(0));
  counts.accepted =
      std::stoi(db.column("SELECT count(*) FROM outbox_pages WHERE state = 'accepted'").at(0));
  std::set<std::string> stored;
  for (const auto& id : db.column("SELECT convert_from(message_id, 'UTF8') FROM outbox_pages"))
    stored.insert(id);
  for (int n = 0; n < plan.pages; ++n)
    if (!stored.count("fault-" + std::to_string(n))) ++counts.lost;

  std::map<std::string, int> posts;
  for (const auto& request : gateway.requests()) ++posts[messageIdOf(request.body)];
  counts.posts = static_cast<int>(gateway.requestCount());
  for (const auto& [id, seen] : posts) {
    counts.extraPosts += std::max(seen - 1, 0);
    counts.mostPostsOfOne = std::max(counts.mostPostsOfOne, seen);
  }
  // A post with no attempt on record had its outcome lost: only a worker that died or stood
  // still holding the page, or held it across a restart of the server, may lose one, once each
  // time.
  for (const auto& row :
       db.column("SELECT convert_from(message_id, 'UTF8') || ' ' || attempts FROM outbox_pages")) {
    const auto blank = row.rfind(' ');
    const auto id = row.substr(0, blank);
    const int recorded = std::stoi(row.substr(blank + 1));
    const auto held = heldAtFaults.find(id);
    const int unrecorded = posts[id] - recorded;
    if (unrecorded > (held == heldAtFaults.end() ? 0 : held->second)) {
      ++counts.sentTooOften;
      if (counts.sentTooOften <= 10)
        counts.problems += id + ": " + std::to_string(posts[id]) + " posts, " +
                           std::to_string(recorded) + " on record\n";
    }
  }
  // A page is completed by the worker whose move committed, which then prints it: never two.
  std::map<std::string, int> completions;
  std::set<std::string> completedByOthers;
  static const std::regex accepted(R"re(MsgID="([^"]+)" State="accepted")re");
  for (const auto& [pid, out] : workers.outputs())
    for (std::sregex_iterator it(out.begin(), out.end(), accepted), end; it != end; ++it) {
      ++completions[(*it)[1]];
      if (pid != stoppedPid) completedByOthers.insert((*it)[1]);
    }
  for (const auto& [id, times] : completions)
    if (times > 1) ++counts.completedTwice;
  for (const auto& id : heldByStopped)
    if (completedByOthers.count(id)) ++counts.takenOver;
  return counts;
}

}  // namespace wctp::testing
