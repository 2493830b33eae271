// A worker killed at any point loses no page: 1000 pages, `wctp outbox run` killed with SIGKILL
// at 50 random points and started again, against a loopback gateway that logs every post.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <random>
#include <thread>

#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;

constexpr int Pages = 1000;
constexpr int Kills = 50;
constexpr int InFlight = 4;

std::string messageIdOf(const std::string& document) {
  const auto at = document.find("messageID=\"");
  if (at == std::string::npos) return {};
  return document.substr(at + 11, document.find('"', at + 11) - at - 11);
}

class CrashTest : public CliFixture {};

TEST_F(CrashTest, AWorkerKilledAtFiftyRandomPointsLosesNoPageAndSendsEachAtMostOnceMorePerKill) {
  LoopbackGateway gateway;
  // A slow gateway: every kill finds posts in flight.
  auto answer = LoopbackResponse::withBody(
      wctpDocument("<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\"/>"
                   "</wctp-Confirmation>"));
  answer.delay = 5ms;
  gateway.respondWith(answer);

  const auto outbox = file("outbox.db").string();
  std::string pages;
  for (int n = 0; n < Pages; ++n)
    pages += "{\"device\":\"dev-" + std::to_string(n) + "\",\"text\":\"page " + std::to_string(n) +
             "\",\"msgid\":\"crash-" + std::to_string(n) + "\"}\n";
  const auto added = wctp({"outbox", "--outbox", outbox, "add-many", "-"}, pages);
  ASSERT_EQ(added.exitCode, 0) << added.err;

  const std::vector<std::string> run = {
      "--url", gateway.url(), "outbox",     "--outbox",
      outbox,  "run",         "--parallel", std::to_string(InFlight)};
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> killAfterMs(5, 60);
  for (int kill = 0; kill < Kills; ++kill) {
    auto worker = start(run);
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
    worker->signal(SIGKILL);
    EXPECT_EQ(worker->wait(10s).exitCode, 128 + SIGKILL);
  }
  auto drainRun = run;
  drainRun.push_back("--drain");
  const auto drained = wctp(drainRun);
  ASSERT_EQ(drained.exitCode, 0) << drained.err;

  const auto stats = wctp({"--json", "outbox", "--outbox", outbox, "stats"});
  EXPECT_NE(stats.out.find("\"queued\":0,\"sending\":0,\"accepted\":1000"), std::string::npos)
      << stats.out;
  std::map<std::string, int> posts;
  for (const auto& request : gateway.requests()) ++posts[messageIdOf(request.body)];
  int extra = 0;
  for (int n = 0; n < Pages; ++n) {
    const auto seen = posts["crash-" + std::to_string(n)];
    EXPECT_GE(seen, 1) << "page " << n << " never reached the gateway";
    EXPECT_LE(seen, 1 + Kills) << "page " << n;
    extra += std::max(seen - 1, 0);
  }
  EXPECT_EQ(posts.size(), static_cast<std::size_t>(Pages)) << "only the outbox's identifiers";
  // At most the pages a worker holds at a kill go out again: those in flight, and those whose
  // answer came but whose outcome was not yet committed (no more than the requests in flight
  // again).
  EXPECT_LE(extra, Kills * 2 * InFlight);
  std::cout << "posts: " << gateway.requestCount() << ", sent again after a kill: " << extra
            << '\n';
}

}  // namespace
}  // namespace wctp::testing
