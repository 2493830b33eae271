// wctp send-many end to end: JSON lines in, one result line per page in completion order, pages
// in flight bounded by --parallel, retries, and lines that cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ControlFixture.h"
#include "support/DeepJson.h"
#include "support/LoopbackGateway.h"

namespace wctp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::LoopbackGateway;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::wctpDocument;

const std::string Accepted = wctpDocument(
    "<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\"/>"
    "</wctp-Confirmation>");

class SendManyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("wctp-send-many-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  testing::ProcessResult sendMany(const std::vector<std::string>& args, const std::string& input) {
    const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", home_.string()},
                                                    {"HOME", home_.string()}};
    return testing::runProcess(WCTP_CLI_PATH, args, env, input, 60s);
  }

  /// The result lines by input line number.
  static std::multimap<int, json> results(const std::string& out) {
    std::multimap<int, json> byLine;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const auto result = json::parse(line);
      byLine.emplace(result.at("line").get<int>(), result);
    }
    return byLine;
  }

  std::filesystem::path home_;
};

TEST_F(SendManyTest, EveryLineEndsInOneResultAndBadLinesDoNotStopTheOthers) {
  LoopbackGateway gateway;
  gateway.respondWith([](const LoopbackRequest&) {
    auto answer = LoopbackResponse::withBody(Accepted);
    answer.delay = 20ms;
    return answer;
  });
  std::string input;
  for (int i = 1; i <= 20; ++i)
    input += R"({"device":"pager-)" + std::to_string(i) +
             R"(","text":"Fire & smoke"})"
             "\n";
  input += "{this is not json\n";  // line 21
  input += R"({"text":"nobody to page"})"
           "\n";  // line 22
  input += "\n";  // line 23: blank, skipped
  input += R"({"device":"x","text":"a","data":"AA=="})"
           "\n";  // line 24: both payloads

  const auto run = sendMany({"--url", gateway.url(), "send-many", "--parallel", "4", "-"}, input);

  EXPECT_EQ(run.exitCode, 1) << run.err;
  const auto byLine = results(run.out);
  EXPECT_EQ(byLine.size(), 23u) << run.out;
  std::set<std::string> identifiers;
  for (int line = 1; line <= 20; ++line) {
    ASSERT_EQ(byLine.count(line), 1u) << line;
    const auto& result = byLine.find(line)->second;
    EXPECT_EQ(result.at("status"), "accepted") << result.dump();
    EXPECT_EQ(result.at("code"), 200);
    identifiers.insert(result.at("msgid").get<std::string>());
  }
  EXPECT_EQ(identifiers.size(), 20u);
  EXPECT_THAT(byLine.find(21)->second.at("error").get<std::string>(), HasSubstr("parse error"));
  EXPECT_EQ(byLine.find(22)->second.at("error"), "invalid page");
  EXPECT_THAT(byLine.find(24)->second.at("error").get<std::string>(), HasSubstr("either"));
  EXPECT_EQ(gateway.requestCount(), 20u);
  EXPECT_LE(gateway.mostAtOnce(), 4u);
  for (const auto& request : gateway.requests())
    EXPECT_THAT(request.body, HasSubstr("Fire &amp; smoke"));
}

TEST_F(SendManyTest, ALineNestedDeepOrLongerThanAPageGetsItsOwnResultLine) {
  LoopbackGateway gateway;
  gateway.respondWith(Accepted);
  const std::string page = R"({"device":"pager","text":"Fire"})"
                           "\n";
  const auto input = page +
                     testing::nestedArrays(R"({"device":"x","text":"a","more":)",
                                           testing::HostileDepths[3], "}\n") +
                     R"({"device":"x","text":")" + std::string(17 * 1024 * 1024, 'a') + "\"}\n" +
                     page;

  const auto run = sendMany({"--url", gateway.url(), "send-many", "-"}, input);

  EXPECT_EQ(run.exitCode, 1) << run.err;
  const auto byLine = results(run.out);
  ASSERT_EQ(byLine.size(), 4u) << run.out;
  EXPECT_EQ(byLine.find(1)->second.at("status"), "accepted");
  EXPECT_THAT(byLine.find(2)->second.at("error").get<std::string>(), HasSubstr("64 deep"));
  EXPECT_THAT(byLine.find(3)->second.at("error").get<std::string>(),
              HasSubstr("larger than 16777216 bytes"));
  EXPECT_EQ(byLine.find(4)->second.at("status"), "accepted");
  EXPECT_EQ(gateway.requestCount(), 2u);
}

TEST_F(SendManyTest, AllAcceptedExitsZeroWithFlagsDataAndRetries) {
  LoopbackGateway gateway;
  gateway.enqueue(LoopbackResponse::withBody("busy", 503));
  gateway.respondWith(Accepted);
  const auto file = home_ / "pages.jsonl";
  std::ofstream(file)
      << R"({"device":"p1","data":"AAEC/w==","priority":"high","notify-read":true,"msgid":"m-1"})"
      << "\n";
  const auto run =
      sendMany({"--url", gateway.url(), "send-many", "--retries", "2", file.string()}, "");
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  const auto byLine = results(run.out);
  ASSERT_EQ(byLine.size(), 1u);
  EXPECT_EQ(byLine.begin()->second.at("attempts"), 2);
  EXPECT_EQ(byLine.begin()->second.at("msgid"), "m-1");
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body) << "a retry posts the same document";
  EXPECT_THAT(requests[1].body, HasSubstr("AAEC/w=="));
  EXPECT_THAT(requests[1].body, HasSubstr("deliveryPriority = \"HIGH\""));
  EXPECT_THAT(requests[1].body, HasSubstr("notifyWhenRead = \"true\""));
}

TEST_F(SendManyTest, TypedValuesAreEscapedOnceUnlessRawXml) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"escaped",
       {},
       {"Room 12 &amp; 13", "senderID=\"a&amp;b\"", "recipientID=\"p&lt;1\"", "&quot;yes&quot;"}},
      {"raw", {"--raw-xml"}, {"Room 12 & 13", "senderID=\"a&b\"", "recipientID=\"p<1\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackGateway gateway;
    gateway.respondWith(Accepted);
    std::vector<std::string> args = {"--url", gateway.url(), "--sender", "a&b"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"send-many", "-"});
    sendMany(args, R"({"device":"p<1","text":"Room 12 & 13","choices":["\"yes\""]})"
                   "\n");
    ASSERT_EQ(gateway.requests().size(), 1u);
    for (const auto& expected : c.expected)
      EXPECT_THAT(gateway.requests()[0].body, HasSubstr(expected));
  }
}

TEST_F(SendManyTest, TheMessageOptionsGoToEveryPageUnlessALineGivesItsOwn) {
  LoopbackGateway gateway;
  gateway.respondWith(Accepted);
  const std::string input = R"({"device":"p1","text":"a"})"
                            "\n"
                            R"({"device":"p2","text":"b","auth-code":"own","transaction-id":"T-2"})"
                            "\n"
                            R"({"device":"p3","text":"c","transient":true})"
                            "\n";
  const auto run = sendMany({"--url", gateway.url(), "send-many", "--misc-info", "ward 7",
                             "--auth-code", "shared", "--transaction-id", "T-1", "-"},
                            input);
  const auto byLine = results(run.out);
  ASSERT_EQ(byLine.size(), 3u) << run.out << run.err;
  EXPECT_EQ(byLine.find(1)->second.at("status"), "accepted");
  EXPECT_EQ(byLine.find(2)->second.at("status"), "accepted");
  // The transient form has no place for a transaction identifier.
  EXPECT_THAT(byLine.find(3)->second.at("error").get<std::string>(), HasSubstr("transient"));
  EXPECT_EQ(run.exitCode, 1);
  std::map<std::string, std::string> bodies;
  for (const auto& request : gateway.requests())
    bodies[request.body.find("\"p1\"") != std::string::npos ? "p1" : "p2"] = request.body;
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies["p1"], HasSubstr("authorizationCode=\"shared\""));
  EXPECT_THAT(bodies["p1"], HasSubstr("transactionID=\"T-1\""));
  EXPECT_THAT(bodies["p1"], HasSubstr("miscInfo=\"ward 7\""));
  EXPECT_THAT(bodies["p2"], HasSubstr("authorizationCode=\"own\""));
  EXPECT_THAT(bodies["p2"], HasSubstr("transactionID=\"T-2\""));
}

TEST_F(SendManyTest, AFileThatCannotBeReadIsAFileError) {
  const auto run =
      sendMany({"--url", "127.0.0.1:1/wctp", "send-many", (home_ / "none").string()}, "");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_THAT(run.err, HasSubstr("cannot read"));
}

}  // namespace
}  // namespace wctp
