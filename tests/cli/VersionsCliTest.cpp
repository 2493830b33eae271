// The program and the WCTP versions, end to end: probe finds what gateways that speak only 1.1
// or only 1.3 speak, auto then sends pages each accepts (asking once, across runs), and a
// message to many shows every recipient's result.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "modWCTP/Answers.h"
#include "modWCTP/Replies.h"
#include "modWCTP/Versions.h"
#include "support/CliFixture.h"
#include "support/DeepJson.h"
#include "support/LoopbackGateway.h"
#include "support/VersionedGateway.h"

namespace wctp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shares the CLI runs, the scratch home and the query counter among the version tests. What one
// run learns about a gateway reaches the next through files under home_, so the order of runs
// within a test matters.
class VersionsCliTest : public CliFixture {
 protected:
  /// How many version queries gw received.
  static std::size_t queries(const LoopbackGateway& gw) {
    // The total covers everything gw has received so far, so a test that runs several commands
    // against one gateway must compare it with an earlier reading or with the sum over all runs.
    std::size_t count = 0;
    for (const auto& request : gw.requests())
      if (OperationIs(request.body, "wctp-VersionQuery")) ++count;
    return count;
  }
};

// The fixture already brings the gtest Test base, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class ProbeTest : public VersionsCliTest, public ::testing::WithParamInterface<ProtocolVersion> {};

// Runs in a fixed order: the probe, a send without a version setting, then two sends under auto.
// The final query count covers all four commands, so it also shows that none but the probe asked.
TEST_P(ProbeTest, FindsTheVersionAndAutoThenSendsPagesItAccepts) {
  const auto version = GetParam();
  const std::string name(VersionName(version));
  LoopbackGateway gw;
  gw.respondWith(versionedGateway(version));

  const auto probed = wctp({"--url", gw.url(), "--sender", "me", "probe"});
  ASSERT_EQ(probed.exitCode, 0) << probed.err;
  // Compared whole, so the advice on which setting fits must stay out of standard output; it is
  // looked for in err instead.
  EXPECT_EQ(probed.out, "VersionResponse Responder=\"loopback\" Versions=[\"" + name +
                            "\"] Email=\"noc@loopback.test\" Phone=\"+1 555 0100\" Www=\"\" "
                            "Info=\"\" Status=1 (accepted) Msg=\"\" Code=0 HttpStatus=200\n");
  EXPECT_THAT(probed.err, HasSubstr("the setting that fits is WctpVersion " + name));

  // A 1.0 page is refused outright; with auto the pages go out in the gateway's version.
  const auto refused = wctp({"--url", gw.url(), "send", "dev", "Hi"});
  // The probe advises but does not change the setting, so the same gateway still refuses this
  // page. The send has to come before config set, or it would go out under auto.
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.out, HasSubstr("Msg=\"Unsupported WCTP version ... "));
  ASSERT_EQ(wctp({"config", "set", "WctpVersion", "auto"}).exitCode, 0);
  for (int run = 0; run < 2; ++run) {
    const auto sent = wctp({"--url", gw.url(), "send", "dev", "page " + std::to_string(run)});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_THAT(sent.out, HasSubstr("SubmitResponse Msg=\"Accepted ... "));
    // The page is the last request of its run, so back() is the page and not a version query.
    EXPECT_EQ(DocumentVersion(gw.requests().back().body).version, version);
  }
  // The probe found it, so neither run asked again: it is kept in the state directory.
  const auto askedByProbe =
      1 + static_cast<std::size_t>(AllVersions.back()) - static_cast<std::size_t>(version);
  // The sum counts the versions from the last of AllVersions down to the gateway's own, both
  // included: a gateway that speaks the last one costs one query, and every step below it costs
  // one more.
  EXPECT_EQ(queries(gw), askedByProbe);
  EXPECT_THAT(read(home_ / ".local" / "state" / "wctp" / "versions.json"),
              HasSubstr("\"version\": \"" + name + "\""));
}

// Unlike the test above, no probe comes first, so the first send has to do the asking itself and
// the second has to find the answer on disk.
TEST_P(ProbeTest, AutoAsksOnceWhenNothingIsKept) {
  const auto version = GetParam();
  LoopbackGateway gw;
  gw.respondWith(versionedGateway(version));
  for (int run = 0; run < 2; ++run) {
    const auto sent = wctp({"--wctp-version", "auto", "--url", gw.url(), "send", "dev", "Hi"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
  }
  EXPECT_EQ(queries(gw),
            1 + static_cast<std::size_t>(AllVersions.back()) - static_cast<std::size_t>(version));
  // The two extra requests are the pages, one per run; a retry or a repeated page would break the
  // sum.
  EXPECT_EQ(gw.requestCount(), queries(gw) + 2);
}

// What auto found is only a cache: a file that is no JSON, nested deep or too large is asked
// again and written anew, at any depth.
TEST_F(VersionsCliTest, AVersionsFileDamagedNestedDeepOrTooLargeIsAskedAgain) {
  LoopbackGateway gw;
  gw.respondWith(versionedGateway(ProtocolVersion::V1_3));
  const auto file = home_ / ".local" / "state" / "wctp" / "versions.json";
  // No command has run yet in this test, so the directory is made here for the damaged file to be
  // put in.
  std::filesystem::create_directories(file.parent_path());
  // The first does not parse at all; the second is valid JSON but an array where the kept versions
  // are an object.
  std::vector<std::string> damaged{"{not json", "[]"};
  for (const auto depth : {HostileDepths[0], HostileDepths[3], HostileDepths[4]})
    damaged.push_back(nestedArrays(R"({"x": )", depth, "}"));
  for (const auto& content : damaged) {
    // Cut to 16 characters because the nested contents can be very long and would flood a failure
    // message.
    SCOPED_TRACE(content.substr(0, 16));
    // The run before has left a good file behind, so it is overwritten on each pass; otherwise the
    // later contents would never be tried.
    write(file, content);
    const auto asked = queries(gw);
    const auto sent = wctp({"--wctp-version", "auto", "--url", gw.url(), "send", "dev", "Hi"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    // One more query is enough because this gateway speaks 1.3, the version auto asks for first.
    EXPECT_EQ(queries(gw), asked + 1);
    EXPECT_THAT(read(file), HasSubstr("\"version\": \"1.3\""));
  }
}

INSTANTIATE_TEST_SUITE_P(Gateways, ProbeTest,
                         ::testing::Values(ProtocolVersion::V1_1, ProtocolVersion::V1_3),
                         [](const auto& info) {
                           // A gtest case name may hold only letters, digits and underscores, so
                           // the version is written without its dot.
                           return info.param == ProtocolVersion::V1_1 ? "OnlyV1_1" : "OnlyV1_3";
                         });

// The gateway answers everything with failure 300. After three requests without a version the
// probe falls back to advising 1.0, yet exits with 1 because no gateway version was confirmed.
TEST_F(VersionsCliTest, ProbeOfAGatewayThatAnswersNoVersionQuery) {
  LoopbackGateway gw;
  gw.respondWith(BuildFailureConfirmation("300", "Operation not supported"));
  const auto probed = wctp({"--url", gw.url(), "probe"});
  EXPECT_EQ(probed.exitCode, 1);
  EXPECT_THAT(probed.err, HasSubstr("the setting that fits is WctpVersion 1.0"));
  EXPECT_EQ(gw.requestCount(), 3u);
}

TEST_F(VersionsCliTest, AMessageToFiveOfWhichTwoFailShowsEveryResult) {
  LoopbackGateway gw;
  gw.respondWith(versionedGateway(ProtocolVersion::V1_3, {"p2", "p4"}));
  const auto sent =
      wctp({"--json", "--wctp-version", "1.3", "--url", gw.url(), "send", "--to", "p1", "--to",
            "p2", "--to", "p3", "--to", "p4", "--to", "p5", "--msgid", "m-5", "Fire, hall B"});
  // Two refusals make the run fail although the response as a whole carries Status 1 and Code 200;
  // a caller has to look at Recipients to see who was missed.
  EXPECT_EQ(sent.exitCode, 1) << sent.err;
  EXPECT_THAT(sent.err, HasSubstr("2 of 5 recipients refused"));
  EXPECT_THAT(
      withoutTimes(sent.out),
      ElementsAre(
          R"({"event":"MsgID","MsgID":"m-5"})",
          R"({"event":"SendMsgMultiResponse","Msg":"Accepted ... ","Status":1,"Recipients":[)"
          R"({"RecipientID":"p1","Status":1,"Code":200,"Msg":"Accepted"},)"
          R"({"RecipientID":"p2","Status":0,"Code":401,"Msg":"Invalid recipient"},)"
          R"({"RecipientID":"p3","Status":1,"Code":200,"Msg":"Accepted"},)"
          R"({"RecipientID":"p4","Status":0,"Code":401,"Msg":"Invalid recipient"},)"
          R"({"RecipientID":"p5","Status":1,"Code":200,"Msg":"Accepted"}],)"
          R"("Code":200,"HttpStatus":200})"));
  // All five recipients travel in a single document, so the results above come from one answer and
  // not from five sends.
  ASSERT_EQ(gw.requestCount(), 1u);
  EXPECT_EQ(RecipientsOf(gw.requests()[0].body), (std::vector<Text>{"p1", "p2", "p3", "p4", "p5"}));

  // Names only recipients this gateway accepts, so the exit code is 0.
  const auto all = wctp({"--wctp-version", "1.3", "--url", gw.url(), "send", "--to", "p1", "--to",
                         "p3", "--all-required", "Hi"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  EXPECT_THAT(all.out, HasSubstr("Recipients=[{RecipientID=\"p1\" Status=1 (accepted) Code=200 "
                                 "Msg=\"Accepted\"},{RecipientID=\"p3\""));
  EXPECT_THAT(gw.requests().back().body, HasSubstr("allRecipsRequired = \"true\""));
}

TEST_F(VersionsCliTest, AVersionWithoutTheDocumentSaysSoOrSendsOnePageEach) {
  LoopbackGateway gw;
  gw.respondWith(BuildConfirmation());
  const auto refused = wctp({"--url", gw.url(), "send", "--to", "a", "--to", "b", "Hi"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_THAT(refused.err, HasSubstr("WCTP 1.0 has no wctp-SendMsgMulti"));
  EXPECT_THAT(refused.err, HasSubstr("--one-by-one"));
  // The refusal happens before anything is sent. The indexes 0 and 1 below rely on it, since the
  // same gateway serves the next command.
  EXPECT_EQ(gw.requestCount(), 0u);

  const auto each =
      wctp({"--url", gw.url(), "send", "--to", "a", "--to", "b", "--one-by-one", "Hi"});
  EXPECT_EQ(each.exitCode, 0) << each.err;
  ASSERT_EQ(gw.requestCount(), 2u);
  EXPECT_EQ(RecipientsOf(gw.requests()[0].body), std::vector<Text>{"a"});
  EXPECT_EQ(RecipientsOf(gw.requests()[1].body), std::vector<Text>{"b"});
  EXPECT_THAT(gw.requests()[1].body, HasSubstr("<wctp-Alphanumeric>Hi</wctp-Alphanumeric>"));
  EXPECT_EQ(wctp({"--url", gw.url(), "send", "--to", "a", "--to", "b"}).exitCode, 2);
  EXPECT_EQ(lines(each.out).size(), 4u) << each.out;  // a MsgID and an outcome each
}

TEST_F(VersionsCliTest, TheSettingIsCheckedAndTheTokenIsSecret) {
  EXPECT_EQ(wctp({"config", "set", "WctpVersion", "1.4"}).exitCode, 2);
  EXPECT_EQ(wctp({"--wctp-version", "2", "probe"}).exitCode, 2);
  EXPECT_EQ(wctp({"config", "set", "WctpToken", "in-the-clear"}).exitCode, 2);
  // A dash takes the token from standard input, where it is given twice; as an argument it was
  // refused just above.
  ASSERT_EQ(wctp({"config", "set", "WctpToken", "-"}, "t0ken\nt0ken\n").exitCode, 0);
  EXPECT_THAT(read(settings()), ::testing::Not(HasSubstr("t0ken")));
  LoopbackGateway gw;
  gw.respondWith(versionedGateway(ProtocolVersion::V1_3));
  // Debug output is switched on so that the document appears in err; without it the check that the
  // token is absent there would prove nothing.
  const auto sent =
      wctp({"--debug", "--wctp-version", "1.3", "--url", gw.url(), "send", "dev", "Hi"});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_THAT(gw.requests()[0].body, HasSubstr("wctpToken=\"t0ken\""));
  EXPECT_THAT(sent.err, ::testing::Not(HasSubstr("t0ken")));
  // Shows that the attribute was printed and masked, while the gateway received the real value.
  EXPECT_THAT(sent.err, HasSubstr("wctpToken=\"********\""));
}

TEST_F(VersionsCliTest, LocateSaysWhereTheDeviceIs) {
  LoopbackGateway gw;
  gw.respondWith(versionedGateway(ProtocolVersion::V1_3));
  // The message ID is given, so both output lines can be compared whole; it comes back as
  // OriginalMsgId.
  const auto located =
      wctp({"--wctp-version", "1.3", "--url", gw.url(), "locate", "dev", "--msgid", "L-1"});
  ASSERT_EQ(located.exitCode, 0) << located.err;
  EXPECT_THAT(lines(located.out),
              ElementsAre("MsgID L-1",
                          "DeviceLocationResponse OriginalMsgId=\"L-1\" DeviceID=\"dev\" Status=1 "
                          "(accepted) LocationStatus=\"ok\" FixType=\"precise\" FixTimeStamp=\"\" "
                          "Latitude=\"37.7749\" Longitude=\"-122.4194\" Altitude=\"16\" Msg=\"\" "
                          "Code=0 HttpStatus=200"));
}

}  // namespace
}  // namespace wctp::testing
