// wctp outbox on a PostgreSQL database: migrate, pages added by several processes seen by every
// one of them, two workers sharing the pages and each named in the attempts it made, and a
// connection string with a password refused without being shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"
#include "support/PostgresScratch.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;

std::string hostName() {
  std::array<char, 256> host{};
  ::gethostname(host.data(), host.size() - 1);
  return host.data();
}

class PostgresCliTest : public CliFixture {
 protected:
  ProcessResult box(std::vector<std::string> args, bool json = false,
                    const std::string& input = "") {
    args.insert(args.begin(), {"outbox", "--outbox", database_.conninfo()});
    if (json) args.insert(args.begin(), "--json");
    return wctp(args, input);
  }
  PostgresScratch database_;
};

TEST_F(PostgresCliTest, MigrateSaysFromWhichVersionAndEveryNodeSeesThePagesOfTheOthers) {
  const auto first = box({"migrate"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "Migrated Version=1 From=0\n");
  EXPECT_EQ(box({"migrate"}).out, "Schema Version=1 From=1\n");

  for (const auto* text : {"from node a", "from node b"}) {
    const auto added = box({"add", "4155551212", text});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out.rfind("Queued ID=", 0), 0u) << added.out;
  }
  EXPECT_EQ(lines(box({"list"}).out).size(), 2u);
  const auto stats = box({"stats"}, true);
  EXPECT_NE(stats.out.find("\"queued\":2,"), std::string::npos) << stats.out;
  const auto shown = box({"show", "2"});
  EXPECT_NE(shown.out.find("from node b"), std::string::npos) << shown.out;
}

TEST_F(PostgresCliTest, TwoWorkersShareThePagesAndEachNamesItselfInTheAttemptsItRecords) {
  ASSERT_EQ(box({"migrate"}).exitCode, 0);
  constexpr int Pages = 40;
  for (int node = 0; node < 2; ++node) {
    std::string lines;
    for (int n = node; n < Pages; n += 2)
      lines += "{\"device\":\"dev\",\"text\":\"page " + std::to_string(n) + "\"}\n";
    const auto added = box({"add-many", "-"}, false, lines);
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }
  LoopbackGateway gateway;
  auto answer = LoopbackResponse::withBody(
      wctpDocument("<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\"/>"
                   "</wctp-Confirmation>"));
  answer.delay = 50ms;  // slow enough that both workers find pages
  gateway.respondWith(answer);
  const std::vector<std::string> run{"--url",    gateway.url(),        "outbox",
                                     "--outbox", database_.conninfo(), "run",
                                     "--drain",  "--parallel",         "2"};
  auto first = start(run);
  auto second = start(run);
  const std::map<int, ProcessResult> ran{{first->pid(), first->wait(60s)},
                                         {second->pid(), second->wait(60s)}};

  // Each page accepted by the worker that says so, and its attempt names that worker.
  static const std::regex accepted(R"re(ID=(\d+) MsgID="[^"]+" State="accepted")re");
  std::map<std::string, int> senderOf;
  for (const auto& [pid, result] : ran) {
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), accepted), end; it != end;
         ++it)
      senderOf[(*it)[1]] = pid;
  }
  ASSERT_EQ(senderOf.size(), static_cast<std::size_t>(Pages));
  std::set<int> senders;
  for (const auto& [id, pid] : senderOf) {
    const auto shown = box({"show", id}, true);
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const auto page = nlohmann::json::parse(shown.out);
    ASSERT_EQ(page["AttemptList"].size(), 1u) << shown.out;
    EXPECT_EQ(page["AttemptList"][0]["Owner"].get<std::string>().rfind(
                  hostName() + "/" + std::to_string(pid) + "/", 0),
              0u)
        << shown.out;
    senders.insert(pid);
  }
  EXPECT_EQ(senders.size(), 2u) << "one worker sent every page";
  const auto stats = box({"stats"}, true);
  EXPECT_NE(stats.out.find("\"accepted\":40"), std::string::npos) << stats.out;
}

TEST_F(PostgresCliTest, AConnectionStringWithAPasswordIsRefusedWithWhereToPutIt) {
  const auto refused =
      wctp({"outbox", "--outbox", "postgresql://pager:s3cret@127.0.0.1/pages", "list"});
  EXPECT_EQ(refused.exitCode, 3);
  EXPECT_NE(refused.err.find(".pgpass"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("s3cret"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace wctp::testing
