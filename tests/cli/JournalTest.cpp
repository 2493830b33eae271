// Under the journal every line the program writes starts with its syslog priority, so that
// `journalctl -p err` finds the errors; elsewhere the lines stay as they are.
#include <gmock/gmock.h>

#include <regex>

#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"

namespace wctp::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

class JournalTest : public CliFixture {
 protected:
  /// The program run with its standard output and error as one journal stream.
  ProcessResult underJournal(const std::vector<std::string>& args) {
    ChildOptions options;
    options.journalStream = true;
    return runProcess(WCTP_CLI_PATH, args, env(), "", std::chrono::seconds(60), options);
  }
};

const std::string Refusal = wctpDocument(
    "<wctp-Confirmation><wctp-Failure errorCode=\"403\" errorText=\"Invalid recipient\">no such"
    "</wctp-Failure></wctp-Confirmation>");

TEST_F(JournalTest, EveryLineCarriesItsPriorityAndTheErrorsAreErrors) {
  LoopbackGateway gateway;
  gateway.respondWith(Refusal);
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"--url", gateway.url(), "--debug", "send", "pager", "hi"};
    if (json) args.insert(args.begin(), "--json");
    const auto result = underJournal(args);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto all = lines(result.err);
    EXPECT_THAT(all, Each(MatchesRegex("<[3-7]>.*"))) << result.err;
    EXPECT_THAT(all, Contains(AllOf(StartsWith("<6>"), HasSubstr("MsgID"))));
    EXPECT_THAT(all, Contains(AllOf(StartsWith("<6>"), HasSubstr("SubmitResponse"))));
    EXPECT_THAT(all,
                Contains(AllOf(StartsWith("<3>"), HasSubstr("refused it with WCTP code 403"))));
    // The traffic is debug, each of its lines.
    EXPECT_THAT(all, Contains(AllOf(StartsWith("<7>"), HasSubstr("wctp-SubmitRequest"))));
    EXPECT_THAT(all, Contains(AllOf(StartsWith("<7>"), HasSubstr("Content-Length"))));
  }
}

TEST_F(JournalTest, AStreamThatIsNotTheJournalsGetsNoPriorities) {
  LoopbackGateway gateway;
  gateway.respondWith(Refusal);
  auto environment = env();
  // A journal stream of another process: standard error is not it.
  environment["JOURNAL_STREAM"] = "8:12345";
  const auto result =
      runProcess(WCTP_CLI_PATH, {"--url", gateway.url(), "send", "pager", "hi"}, environment);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_THAT(lines(result.out), Each(Not(StartsWith("<"))));
  EXPECT_THAT(lines(result.err), Each(StartsWith("wctp: ")));
}

}  // namespace
}  // namespace wctp::testing
