// wctp send-many end to end: JSON lines in, one result line per page in completion order, pages
// in flight bounded by --parallel, retries, and lines that cannot be read.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// Runs send-many as a child process and compares its exit status, result lines and summary with
// what a loopback gateway received. A test that pages first tells the gateway how to answer, then
// supplies JSON lines through standard input, a file or a named pipe. The fixture's sendMany
// starts the program with a private home directory, and results indexes the printed JSON by input
// line number, so each outcome can be traced to the line that caused it. The request count then
// shows which lines were refused before anything was posted. The parameterized tests mix outcomes
// through answerFor to fix which exit status wins.
const std::string Accepted = wctpDocument(
    "<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\"/>"
    "</wctp-Confirmation>");

// Gives each test its own home directory, so settings stored for the user running the tests cannot
// change the outcome, and tests running at the same time do not share files.
class SendManyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("wctp-send-many-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A parameterized test's name holds a slash, so the path can be two new levels deep;
    // create_directories makes both.
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // Blocks until the program ends, so the whole input has to be known beforehand. A test that
  // reacts to output while the program runs needs ChildProcess instead.
  testing::ProcessResult sendMany(const std::vector<std::string>& args, const std::string& input) {
    const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", home_.string()},
                                                    {"HOME", home_.string()}};
    return testing::runProcess(WCTP_CLI_PATH, args, env, input, 60s);
  }

  /// The result lines by input line number.
  static std::multimap<int, json> results(const std::string& out) {
    // Results come in completion order, so they are keyed by line number. A multimap keeps a
    // second result for the same line, which lets the size and count checks notice duplicates that
    // a map would drop.
    std::multimap<int, json> byLine;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // Parsing throws on anything that is not JSON, and at() throws when "line" is absent, so
      // stray text on standard output fails the test.
      const auto result = json::parse(line);
      byLine.emplace(result.at("line").get<int>(), result);
    }
    return byLine;
  }

  std::filesystem::path home_;
};

// Twenty good lines are followed by four that give no page: broken JSON, no device, a blank line
// and two payloads at once. The good ones must all be accepted, yet the run still exits with 1.
TEST_F(SendManyTest, EveryLineEndsInOneResultAndBadLinesDoNotStopTheOthers) {
  LoopbackGateway gateway;
  gateway.respondWith([](const LoopbackRequest&) {
    auto answer = LoopbackResponse::withBody(Accepted);
    // The delay keeps requests open long enough to overlap; with instant answers the check on
    // mostAtOnce would say little about the limit of 4.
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
  // The input gives no msgid, so the program has to supply one for each page; the set would shrink
  // below 20 if two pages shared an identifier.
  EXPECT_EQ(identifiers.size(), 20u);
  EXPECT_THAT(byLine.find(21)->second.at("error").get<std::string>(), HasSubstr("parse error"));
  EXPECT_EQ(byLine.find(22)->second.at("error"), "invalid page");
  EXPECT_THAT(byLine.find(24)->second.at("error").get<std::string>(), HasSubstr("either"));
  // Only the 20 good lines were posted; the bad ones were refused before reaching the gateway.
  EXPECT_EQ(gateway.requestCount(), 20u);
  EXPECT_LE(gateway.mostAtOnce(), 4u);
  for (const auto& request : gateway.requests())
    EXPECT_THAT(request.body, HasSubstr("Fire &amp; smoke"));
}

// Two hostile lines sit between two good ones. The page after them shows that reading resumes at
// the right place and that the line numbers still agree.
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
  // The queued 503 is used up by the first attempt; the standing answer set next accepts the
  // retry.
  gateway.enqueue(LoopbackResponse::withBody("busy", 503));
  gateway.respondWith(Accepted);
  const auto file = home_ / "pages.jsonl";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program opens it.
  std::ofstream(file)
      << R"({"device":"p1","data":"AAEC/w==","priority":"high","notify-read":true,"msgid":"m-1"})"
      << "\n";
  const auto run =
      sendMany({"--url", gateway.url(), "send-many", "--retries", "2", file.string()}, "");
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  const auto byLine = results(run.out);
  ASSERT_EQ(byLine.size(), 1u);
  // One attempt met the 503 and the second was accepted, within the two retries allowed.
  EXPECT_EQ(byLine.begin()->second.at("attempts"), 2);
  EXPECT_EQ(byLine.begin()->second.at("msgid"), "m-1");
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body) << "a retry posts the same document";
  EXPECT_THAT(requests[1].body, HasSubstr("AAEC/w=="));
  EXPECT_THAT(requests[1].body, HasSubstr("deliveryPriority = \"HIGH\""));
  EXPECT_THAT(requests[1].body, HasSubstr("notifyWhenRead = \"true\""));
}

// Checks the posted text rather than the result line. With --raw-xml the typed characters go out
// untouched, even where that leaves the document malformed; the gateway here accepts it
// regardless.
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
    // A new gateway for each case, so that requests()[0] is this case's page and the count of 1
    // holds.
    LoopbackGateway gateway;
    gateway.respondWith(Accepted);
    std::vector<std::string> args = {"--url", gateway.url(), "--sender", "a&b"};
    // The extra option goes in before the command name, next to the other options that apply to
    // the whole program.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"send-many", "-"});
    sendMany(args, R"({"device":"p<1","text":"Room 12 & 13","choices":["\"yes\""]})"
                   "\n");
    ASSERT_EQ(gateway.requests().size(), 1u);
    for (const auto& expected : c.expected)
      EXPECT_THAT(gateway.requests()[0].body, HasSubstr(expected));
  }
}

// Options on the command line serve as defaults for each page: p1 takes them all, p2 overrides two
// of them, and p3 shows that a default can also make a line invalid.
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
  // Bodies are filed by device, not by position, because pages in flight together may arrive in
  // either order. A body that does not mention "p1" in quotes is filed under p2.
  for (const auto& request : gateway.requests())
    bodies[request.body.find("\"p1\"") != std::string::npos ? "p1" : "p2"] = request.body;
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies["p1"], HasSubstr("authorizationCode=\"shared\""));
  EXPECT_THAT(bodies["p1"], HasSubstr("transactionID=\"T-1\""));
  EXPECT_THAT(bodies["p1"], HasSubstr("miscInfo=\"ward 7\""));
  EXPECT_THAT(bodies["p2"], HasSubstr("authorizationCode=\"own\""));
  EXPECT_THAT(bodies["p2"], HasSubstr("transactionID=\"T-2\""));
}

// The gateway's answer by device: accepted, refused (a WCTP failure), an HTTP error without an
// outcome, or no answer at all (a time-out under --timeout 1).
LoopbackResponse answerFor(const LoopbackRequest& request) {
  // Matches the whole attribute including its quotes, so a device name that appears in the page's
  // text or as part of a longer name does not count.
  const auto to = [&](const char* device) {
    return request.body.find("recipientID=\"" + std::string(device) + "\"") != std::string::npos;
  };
  if (to("refused"))
    return LoopbackResponse::withBody(wctpDocument(
        "<wctp-Confirmation><wctp-Failure errorCode=\"403\" errorText=\"Unknown pager\"/>"
        "</wctp-Confirmation>"));
  if (to("broken")) return LoopbackResponse::withBody("<html>down</html>", 500);
  if (to("silent")) return LoopbackResponse::noAnswer();
  return LoopbackResponse::withBody(Accepted);
}

// One row of the exit status table: the pages to send, the status expected from the whole run and
// the summary text that follows "send-many: " on standard error.
struct ExitCase {
  const char* name;
  std::vector<std::string> devices;  ///< one page each; "" for a line that cannot be read
  int exitStatus;
  const char* summary;
  bool unreachable = false;  ///< sent to a port where nothing listens
};

class SendManyExitTest : public SendManyTest, public ::testing::WithParamInterface<ExitCase> {};

// The status describes the run as a whole, while each line, readable or not, still gets a result
// line of its own.
TEST_P(SendManyExitTest, ExitsWithTheMostSeriousStatusAmongItsPagesAndCountsThem) {
  const auto& given = GetParam();
  LoopbackGateway gateway;
  gateway.respondWith(answerFor);
  std::string input;
  for (const auto& device : given.devices)
    input += device.empty() ? "{not json\n"
                            : R"({"device":")" + device +
                                  R"(","text":"x"})"
                                  "\n";
  const auto url = given.unreachable ? std::string("127.0.0.1:1/wctp") : gateway.url();

  // The one-second limit is what turns the "silent" device into a time-out without holding up the
  // suite.
  const auto run = sendMany({"--url", url, "--timeout", "1", "send-many", "-"}, input);

  EXPECT_EQ(run.exitCode, given.exitStatus) << run.err << run.out;
  EXPECT_THAT(run.err, HasSubstr("send-many: " + std::string(given.summary))) << run.err;
  EXPECT_EQ(results(run.out).size(), given.devices.size()) << run.out;
}

// The rows rank the outcomes. A refusal or an unreadable line (1) wins over an HTTP error (7),
// which wins over a time-out (5); an unreadable line also wins over an unreachable gateway (4).
// The ranking is therefore not numeric order, and the position of a page in the input does not
// decide it. Unreadable lines count among the pages in the summary.
INSTANTIATE_TEST_SUITE_P(
    Table, SendManyExitTest,
    ::testing::Values(
        ExitCase{"AllAccepted", {"p1", "p2"}, 0, "2 pages: 2 accepted"},
        ExitCase{"RefusedOverHttpError",
                 {"broken", "refused", "p1"},
                 1,
                 "3 pages: 1 accepted, 1 refused by the gateway, 1 HTTP error or no outcome"},
        ExitCase{"UnreadableLineOverTimeOut",
                 {"silent", ""},
                 1,
                 "2 pages: 1 timed out, 1 line unreadable"},
        ExitCase{"HttpErrorOverTimeOut",
                 {"silent", "broken"},
                 7,
                 "2 pages: 1 timed out, 1 HTTP error or no outcome"},
        ExitCase{"TimeOutOverAccepted", {"p1", "silent"}, 5, "2 pages: 1 accepted, 1 timed out"},
        ExitCase{"Unreachable", {"p1", "p2"}, 4, "2 pages: 2 gateway unreachable", true},
        ExitCase{"UnreadableOverUnreachable",
                 {"p1", ""},
                 1,
                 "2 pages: 1 gateway unreachable, 1 line unreadable",
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows that a page goes out as soon as its line is complete, without waiting for the end of the
// input.
TEST_F(SendManyTest, PagesAsTheLinesArriveFromAPipeThatStaysOpen) {
  LoopbackGateway gateway;
  gateway.respondWith(Accepted);
  const auto fifo = home_ / "pages";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing (and reading, so the open does not wait) until the test closes it.
  const int producer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(producer, 0);
  // Insists that the line is written in one call. A failed ASSERT here leaves only the lambda, not
  // the test.
  const auto say = [&](const std::string& line) {
    ASSERT_EQ(::write(producer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // Started directly because sendMany would wait for an end of input that has not come yet.
  // O_CLOEXEC keeps the child from inheriting the producer's descriptor; if it held a writing end
  // itself, the close below would not end its input.
  testing::ChildProcess child(WCTP_CLI_PATH, {"--url", gateway.url(), "send-many", fifo.string()},
                              {{"XDG_CONFIG_HOME", home_.string()}, {"HOME", home_.string()}});

  say(R"({"device":"first","text":"one"})"
      "\n");
  // The second line is not written until this result appears, so the first page cannot have
  // depended on later input.
  EXPECT_TRUE(child.waitForOutput(R"("line":1)", 20s)) << child.errorsSoFar();
  say(R"({"device":"second",)");  // half a line waits for its end
  say(R"("text":"two"})"
      "\n");
  EXPECT_TRUE(child.waitForOutput(R"("line":2)", 20s)) << child.errorsSoFar();
  EXPECT_EQ(gateway.requestCount(), 2u);
  ::close(producer);

  // Closing the producer removed the last writer, so the child reads end of file and can finish.
  const auto run = child.wait(20s);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("send-many: 2 pages: 2 accepted"));
}

// Sets two kinds of bad input apart: an overlong line fails alone and reading goes on, whereas a
// NUL byte stops the run with status 3.
TEST_F(SendManyTest, ALineTooLongIsRefusedAloneAndANulByteEndsTheInput) {
  LoopbackGateway gateway;
  gateway.respondWith(Accepted);
  const std::string page = R"({"device":"p","text":"x"})"
                           "\n";
  const auto overlong = R"({"device":"p","text":")" + std::string(17 * 1024 * 1024, 'a') + "\"}\n";

  const auto cut = sendMany({"--url", gateway.url(), "send-many", "-"}, page + overlong + page);
  EXPECT_EQ(cut.exitCode, 1) << cut.err;
  const auto byLine = results(cut.out);
  // The dump is cut to 2000 characters to keep a failure message readable.
  ASSERT_EQ(byLine.size(), 3u) << cut.out.substr(0, 2000);
  EXPECT_EQ(byLine.find(1)->second.at("status"), "accepted");
  EXPECT_EQ(byLine.find(2)->second.at("status"), "failed");
  EXPECT_EQ(byLine.find(3)->second.at("status"), "accepted");

  // The explicit length of 3 is needed because a string built from the bare literal would stop at
  // the first NUL and be empty.
  const auto binary =
      sendMany({"--url", gateway.url(), "send-many", "-"}, page + std::string("\0\0\n", 3) + page);
  EXPECT_EQ(binary.exitCode, 3) << binary.err;
  EXPECT_THAT(binary.err, HasSubstr("line 2 of standard input holds a NUL byte"));
  EXPECT_EQ(results(binary.out).size(), 1u) << "the page before it went";
  // Two pages from the first run and one from the second; the page after the NUL bytes was not
  // sent.
  EXPECT_EQ(gateway.requestCount(), 3u);
}

// Nothing needs to listen at this address: status 3 rather than 4 shows that the file error
// decides the outcome.
TEST_F(SendManyTest, AFileThatCannotBeReadIsAFileError) {
  const auto run =
      sendMany({"--url", "127.0.0.1:1/wctp", "send-many", (home_ / "none").string()}, "");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_THAT(run.err, HasSubstr("cannot read"));
}

}  // namespace
}  // namespace wctp
