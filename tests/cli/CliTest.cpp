// The wctp program end to end, against loopback gateways and its own server.
#include <gmock/gmock.h>
#include <signal.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "Base64/TransparentData.h"
#include "modWCTP/Documents.h"
#include "modWCTP/Replies.h"
#include "support/ChildProcess.h"
#include "support/CliFixture.h"
#include "support/ControlFixture.h"
#include "support/DeepJson.h"
#include "support/LoopbackGateway.h"
#include "support/LoopbackProxy.h"
#include "support/LoopbackTls.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The text inside the element is joined to successText with " ... ", so tests that post a page
// against this answer expect the message "Accepted ... queued".
const std::string Success = wctpDocument(
    "<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\">queued"
    "</wctp-Success></wctp-Confirmation>");

// Adds nothing to CliFixture; it gives the suite its name and is the base that CliTlsTest extends
// with certificates.
class CliTest : public CliFixture {};

// --- send ---

TEST_F(CliTest, SendIsAcceptedAndTheGatewaySawExactlyTheDocument) {
  // No identifier is passed, so the program makes one. The test reads it from the first output
  // line and builds the expected document with it, which proves that the printed identifier is the
  // one that was posted.
  LoopbackGateway gateway;
  gateway.respondWith(Success);
  const auto result = wctp({"--url", gateway.url(), "--sender", "me", "send", "pager-1", "Hello"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto out = lines(result.out);
  ASSERT_EQ(out.size(), 2u) << result.out;
  ASSERT_THAT(out[0], StartsWith("MsgID "));
  // Skips the six characters of "MsgID ", which the assertion above has just shown to be there.
  const auto msgId = out[0].substr(6);
  EXPECT_EQ(
      out[1],
      "SubmitResponse Msg=\"Accepted ... queued\" Status=1 (accepted) Code=200 HttpStatus=200");
  ASSERT_EQ(gateway.requestCount(), 1u);
  const auto request = gateway.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/wctp");
  EXPECT_EQ(request.header("Content-Type"), "text/xml");
  // The comparison covers the whole body. TextArray(0, {""}), one empty entry, is how a page
  // without choices is passed to the builder.
  EXPECT_EQ(request.body,
            BuildSubmitRequest("Hello", msgId, "pager-1", 0, TextArray(0, {""}), "me"));
}

TEST_F(CliTest, SendWithJsonChoicesAndFlags) {
  LoopbackGateway gateway;
  gateway.respondWith(Success);
  // A fixed --msgid makes the output and the posted document predictable, so both can be compared
  // in full.
  const auto result =
      wctp({"--json", "--url", gateway.url(), "send", "pager-1", "Come?", "--choice", "Yes",
            "--choice", "No", "--notify-delivered", "--priority", "high", "--msgid", "m-77"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(withoutTimes(result.out),
              ElementsAre(R"({"event":"MsgID","MsgID":"m-77"})",
                          R"({"event":"SubmitResponse","Msg":"Accepted ... queued","Status":1,)"
                          R"("Code":200,"HttpStatus":200})"));
  ASSERT_EQ(gateway.requestCount(), 1u);
  // The two options end up in one flags value, combined with a bitwise or. With no --sender and
  // nothing in the settings the sender is empty.
  EXPECT_EQ(
      gateway.requests()[0].body,
      BuildSubmitRequest("Come?", "m-77", "pager-1", WCTPNotifyWhenDelivered | WCTPPriorityHigh,
                         TextArray(0, {"Yes", "No"}), ""));
}

TEST_F(CliTest, ARefusalExitsWithOne) {
  LoopbackGateway gateway;
  gateway.respondWith(
      wctpDocument("<wctp-Confirmation><wctp-Failure errorCode=\"403\" errorText=\"Unknown pager\">"
                   "</wctp-Failure></wctp-Confirmation>"));
  const auto result = wctp({"--url", gateway.url(), "send", "nobody", "x"});
  EXPECT_EQ(result.exitCode, 1);
  // The separator stays even though the failure element holds no text, hence the blank after the
  // dots.
  EXPECT_THAT(result.out, HasSubstr("SubmitResponse Msg=\"Unknown pager ... \" Status=0"));
}

TEST_F(CliTest, AnAnswerWithoutAnOutcomeExitsWithSeven) {
  LoopbackGateway gateway;
  // Without a WCTP outcome the HTTP status becomes the error number, and the run ends with 7
  // rather than the 1 of a refusal.
  gateway.respondWith(LoopbackResponse::withBody("<html>Bad Gateway</html>", 502));
  const auto result = wctp({"--url", gateway.url(), "send", "pager", "x"});
  EXPECT_EQ(result.exitCode, 7);
  EXPECT_THAT(result.out, HasSubstr("Error Task=\"WCTPSubmit\" ErrNum=502"));
}

// A step of reading an answer that fails is reported as the control's own Error; the outcome that
// follows it (or the lack of one) decides the exit status, not the report.
TEST_F(CliTest, AReadingFailureLeavesTheExitStatusToTheOutcome) {
  // The first answer still holds a readable success, so the run ends with 0 in spite of the
  // reported error. The second breaks off inside the operation tag, no outcome can be found, and
  // the status is 7.
  const struct {
    const char* name;
    std::string answer;
    int exitCode;
  } cases[] = {
      {"success without its end tag",
       wctpDocument("<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"OK\">"
                    "</wctp-Confirmation>"),
       0},
      {"operation tag cut short",
       "<?xml version=\"1.0\"?><wctp-Operation wctpVersion=\"1.0\"><wctp-Confirm", 7},
  };
  LoopbackGateway gateway;
  for (const auto& c : cases) {
    gateway.respondWith(c.answer);
    const auto result = wctp({"--url", gateway.url(), "send", "pager", "x"});
    // The expected text stops after "Internal Process", so it fits whichever processing step
    // reports the failure.
    EXPECT_THAT(result.out, HasSubstr("Error Task=\"Internal Process")) << c.name;
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.out << result.err;
  }
}

// What real gateways answer, through send, send --transient and query: one outcome line each,
// with the gateway's code and the HTTP status, and the exit status that goes with it.
struct GatewayAnswer {
  const char* name;
  // Left at its default in rows where the body depends on the command; the test then fills in the
  // body from the row's bodies.
  LoopbackResponse response;
  // For send, send --transient and query: the outcome event, its Code, and the exit status.
  std::array<const char*, 3> events;
  // Zero where the answer carries no code, as with an HTML page or a query that finds no messages.
  std::array<int, 3> codes;
  // 0 for an accepted outcome, 1 for a WCTP failure, 7 for an answer in which no outcome can be
  // found.
  std::array<int, 3> exits;
  std::array<std::string, 3> bodies = {};  // the body per command, when it differs
};

LoopbackResponse answer(std::string body, int status = 200, std::string type = "text/xml") {
  // Sets the content type after the body and status, so that a test can send HTML or plain text
  // labelled as such; text/xml is what a caller gets by default.
  auto response = LoopbackResponse::withBody(std::move(body), status);
  response.contentType = std::move(type);
  return response;
}

// Runs seven answers through three commands, 21 runs of the program in all, and holds each to a
// single outcome line whose codes, HTTP status and exit status agree with the table.
TEST_F(CliTest, EveryGatewayAnswerEndsInOneOutcomeWithItsCodesAndExitStatus) {
  const std::string failure = R"(<wctp-Failure errorCode="403" errorText="Invalid recipient"/>)";
  // Puts an element inside a named operation: "Confirmation" yields a wctp-Confirmation element
  // around it. The three commands expect different operations, so the same failure is wrapped
  // three ways.
  const auto inOperation = [](const std::string& op, const std::string& inner) {
    return wctpDocument("<wctp-" + op + ">" + inner + "</wctp-" + op + ">");
  };
  const std::array<std::string, 3> failures = {inOperation("Confirmation", failure),
                                               inOperation("SubmitClientResponse", failure),
                                               inOperation("ClientQueryResponse", failure)};
  // In the success row the query has code 0 and the two sends have 200, because wctp-NoMessages
  // carries no successCode to report.
  const std::vector<GatewayAnswer> cases = {
      {"self-closing success",
       {},
       {"SubmitResponse", "TransientSubmitResponse", "TransientQueryResponse"},
       {200, 200, 0},
       {0, 0, 0},
       {inOperation("Confirmation", R"(<wctp-Success successCode="200" successText="OK"/>)"),
        inOperation("SubmitClientResponse",
                    R"(<wctp-ClientSuccess successCode="200" trackingNumber="T1"/>)"),
        inOperation("ClientQueryResponse", "<wctp-NoMessages/>")}},
      {"self-closing failure",
       {},
       {"SubmitResponse", "TransientSubmitResponse", "TransientQueryResponse"},
       {403, 403, 403},
       {1, 1, 1},
       failures},
      {"failure outside a confirmation",
       answer(wctpDocument(R"(<wctp-Failure errorCode="302" errorText="XML parse error"/>)")),
       {"SubmitResponse", "TransientSubmitResponse", "TransientQueryResponse"},
       {302, 302, 302},
       {1, 1, 1}},
      {"HTTP 500 with HTML",
       answer("<html><body>Internal Server Error</body></html>", 500, "text/html"),
       {"Error", "Error", "Error"},
       {0, 0, 0},
       {7, 7, 7}},
      {"HTTP 401 empty", answer("", 401), {"Error", "Error", "Error"}, {0, 0, 0}, {7, 7, 7}},
      {"plain text",
       answer("Service temporarily unavailable", 200, "text/plain"),
       {"Error", "Error", "Error"},
       {0, 0, 0},
       {7, 7, 7}},
      {"WCTP failure with HTTP 400",
       {},
       {"SubmitResponse", "TransientSubmitResponse", "TransientQueryResponse"},
       {403, 403, 403},
       {1, 1, 1},
       failures},
  };
  // The order here is the index k into events, codes, exits and bodies. Moving a command means
  // moving its column in the rows above.
  const std::array<std::vector<std::string>, 3> commands = {
      std::vector<std::string>{"send", "pager", "hello"},
      std::vector<std::string>{"send", "--transient", "pager", "hello"},
      std::vector<std::string>{"query", "pager", "T1"}};
  LoopbackGateway gateway;
  for (const auto& c : cases) {
    for (std::size_t k = 0; k < commands.size(); ++k) {
      SCOPED_TRACE(std::string(c.name) + ": " + commands[k][0] + (k == 1 ? " --transient" : ""));
      // A copy, since the body and the status are changed for one command while the row is used
      // again for the next.
      auto response = c.response;
      if (!c.bodies[k].empty()) response.body = c.bodies[k];
      // The row is recognised by its name, so the text must stay the same here and in the table.
      // It shows that a WCTP failure decides the outcome even when HTTP reports 400: exit status
      // 1, not 7.
      if (std::string(c.name) == "WCTP failure with HTTP 400") response.status = 400;
      gateway.respondWith(response);
      std::vector<std::string> args = {"--json", "--url", gateway.url()};
      args.insert(args.end(), commands[k].begin(), commands[k].end());
      const auto result = wctp(args);
      std::vector<nlohmann::json> outcomes;
      for (const auto& line : lines(result.out)) {
        // parse throws on a line that is not JSON, so this also checks that with --json standard
        // output holds nothing else.
        const auto event = nlohmann::json::parse(line);
        // A plain send prints its identifier before the outcome. Leaving that line out lets the
        // three commands share the check for one event.
        if (event.contains("event") && event["event"] != "MsgID") outcomes.push_back(event);
      }
      ASSERT_EQ(outcomes.size(), 1u) << result.out;
      const auto& outcome = outcomes[0];
      EXPECT_EQ(outcome["event"], c.events[k]) << result.out;
      EXPECT_EQ(outcome["Code"], c.codes[k]) << result.out;
      EXPECT_EQ(outcome["HttpStatus"], response.status) << result.out;
      if (outcome["event"] == "Error") {
        EXPECT_EQ(outcome["Task"], "WCTPSubmit");
        // HTTP 200 is no error in itself, so a plain text answer with 200 gives number 0, whereas
        // the 401 and 500 answers give their own status.
        EXPECT_EQ(outcome["ErrNum"], response.status == 200 ? 0 : response.status);
      }
      EXPECT_EQ(result.exitCode, c.exits[k]) << result.out << result.err;
    }
  }
}

TEST_F(CliTest, TextModeShowsTheCodesOfAnErrorFromAnAnswer) {
  LoopbackGateway gateway;
  gateway.respondWith(answer("", 401));
  const auto result = wctp({"--url", gateway.url(), "send", "pager", "x"});
  // The description is put together from the status line and a note on the body, here that it is
  // empty. The newline at the end of the expected text shows that HttpStatus is the last field.
  EXPECT_THAT(result.out, HasSubstr("Error Task=\"WCTPSubmit\" ErrNum=401 ErrDesc=\"HTTP/1.1 401 "
                                    "Unauthorized, empty body\" Code=0 HttpStatus=401\n"));
}

TEST_F(CliTest, AGatewayThatNeverAnswersEndsInErrorAfterTheTimeout) {
  LoopbackGateway gateway;
  gateway.neverAnswer();
  // One second keeps the test short. The run must end by itself with 5, the status for a timeout,
  // and not with the 4 of a gateway that cannot be reached.
  const auto result = wctp({"--url", gateway.url(), "--timeout", "1", "send", "pager", "x"});
  EXPECT_EQ(result.exitCode, 5);
  EXPECT_THAT(result.out, HasSubstr("Error Task=\"WCTPSubmit\""));
}

TEST_F(CliTest, AProxySettingSendsTheRequestThroughTheProxy) {
  LoopbackGateway gateway;
  gateway.respondWith(Success);
  LoopbackProxy proxy;
  const auto result =
      wctp({"--url", gateway.url(), "--proxy", proxy.address(), "send", "pager", "via proxy"});
  ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A client that talks to an HTTP proxy names the full address in its request line, not just the
  // path. gateway.url() comes without a scheme here, so it is added for the comparison.
  EXPECT_EQ(proxy.requests()[0].target, "http://" + gateway.url());
  // Shows that the proxy passed the request on and that it was not also sent directly.
  EXPECT_EQ(gateway.requestCount(), 1u);
}

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  // Covers a missing argument, a value outside the allowed words, an unknown command and no
  // command at all. Asking for help is a success, so it ends with 0.
  EXPECT_EQ(wctp({"send", "only-a-device"}).exitCode, 2);
  EXPECT_EQ(wctp({"send", "d", "t", "--priority", "urgent"}).exitCode, 2);
  EXPECT_EQ(wctp({"frobnicate"}).exitCode, 2);
  EXPECT_EQ(wctp({}).exitCode, 2);
  EXPECT_EQ(wctp({"--help"}).exitCode, 0);
}

// --- transient messages and queries ---

TEST_F(CliTest, ATransientSendPrintsTheTrackingNumber) {
  LoopbackGateway gateway;
  gateway.respondWith(wctpDocument(
      "<wctp-SubmitClientResponse><wctp-ClientSuccess successCode=\"200\" successText=\"ok\" "
      "trackingNumber=\"TRK-5\"></wctp-ClientSuccess></wctp-SubmitClientResponse>"));
  const auto result = wctp({"--url", gateway.url(), "send", "--transient", "pager", "hi"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // ElementsAre with one entry also requires that there is no other line: a transient send prints
  // no MsgID, and the tracking number from the gateway identifies the message.
  EXPECT_THAT(
      lines(result.out),
      ElementsAre(
          "TransientSubmitResponse Msg=\"ok ... \" TrackingNumber=\"TRK-5\" Status=1 (accepted) "
          "Code=200 HttpStatus=200"));
  EXPECT_EQ(gateway.requests()[0].body,
            BuildSubmitClientMessage("hi", "pager", 0, TextArray(0, {""}), ""));
}

TEST_F(CliTest, ATransientSendAnsweredWithAPlainConfirmationCounts) {
  LoopbackGateway gateway;
  // This answer is a wctp-Confirmation, the form a normal send gets, instead of a
  // wctp-SubmitClientResponse. It has no tracking number, yet the page counts as accepted.
  gateway.respondWith(Success);
  EXPECT_EQ(wctp({"--url", gateway.url(), "send", "--transient", "pager", "hi"}).exitCode, 0);
}

TEST_F(CliTest, QueryPrintsTextAndWritesBinaryReplies) {
  LoopbackGateway gateway;
  // Queued answers are used in order, so the first query gets the text reply and the second the
  // binary one.
  gateway.enqueue(wctpDocument(
      "<wctp-ClientQueryResponse><wctp-ClientMessage><wctp-ClientMessageReply><wctp-Payload>"
      "<wctp-Alphanumeric>Yes</wctp-Alphanumeric></wctp-Payload></wctp-ClientMessageReply>"
      "</wctp-ClientMessage></wctp-ClientQueryResponse>"));
  gateway.enqueue(wctpDocument(
      "<wctp-ClientQueryResponse><wctp-ClientMessage><wctp-ClientMessageReply><wctp-Payload>"
      "<wctp-TransparentData type=\"OPAQUE\" encoding=\"base64\">AP8B</wctp-TransparentData>"
      "</wctp-Payload></wctp-ClientMessageReply></wctp-ClientMessage></wctp-ClientQueryResponse>"));

  const auto text = wctp({"--url", gateway.url(), "query", "pager", "TRK-5"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The reply text ends in a carriage return, which the text form prints as a backslash and the
  // letter r, keeping the event on one line.
  EXPECT_EQ(text.out, "TransientQueryResponse Msg=\"MessageReply:Yes\\r\" Code=0 HttpStatus=200\n");
  EXPECT_EQ(gateway.requests()[0].body, BuildClientQuery("pager", "TRK-5", ""));

  const auto out = file("reply.bin");
  const auto binary =
      wctp({"--json", "--url", gateway.url(), "query", "pager", "TRK-6", "--out", out.string()});
  ASSERT_EQ(binary.exitCode, 0) << binary.err;
  // The event still carries the data in base64 when --out is given; the file is written in
  // addition to it.
  EXPECT_THAT(withoutTimes(binary.out),
              ElementsAre(R"({"event":"TransientQueryResponseBinary","Msg":"","bData":"AP8B",)"
                          R"("Code":0,"HttpStatus":200})"));
  std::ifstream in(out, std::ios::binary);
  // The base64 text AP8B stands for the bytes 00, FF and 01. The length 3 is given because the
  // first byte is zero and would otherwise end the literal at once.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\x00\xff\x01", 3));
}

// --- binary pages and ready-made documents ---

TEST_F(CliTest, ABinaryPageOfHundredThousandBytesArrivesWholeInBothEncodings) {
  ByteArray payload(100000);
  // The factor is odd, so 256 bytes in a row hold each byte value once, starting 0, 239, 222. Zero
  // bytes, line ends and markup characters therefore all pass through both encodings.
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>((i * 7919) % 256);
  write(file("payload.bin"), std::string(payload.begin(), payload.end()));
  LoopbackGateway gateway;
  gateway.respondWith(Success);
  // The base64 run comes first and the --standard run second; the check below relies on this order
  // when it passes i == 0 as the base64 choice.
  for (const bool base64 : {true, false}) {
    std::vector<std::string> args = {
        "--url",   gateway.url(), "send-binary", "pager", file("payload.bin").string(),
        "--msgid", "bin-1"};
    if (!base64) args.push_back("--standard");
    const auto result = wctp(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  ASSERT_EQ(gateway.requestCount(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto body = gateway.requests()[i].body;
    EXPECT_EQ(body, BuildBinarySubmitRequest(payload, "bin-1", "pager", 0, false, i == 0, ""));
    // Decoding the body again proves that the page can be recovered, beyond matching what the
    // builder would write.
    ByteArray received;
    ExtractTransparentData(body, received);
    EXPECT_EQ(received, payload);
  }
}

TEST_F(CliTest, SubmitXmlPostsTheDocumentUnchanged) {
  LoopbackGateway gateway;
  gateway.respondWith(Success);
  // Neither a WCTP document nor one with plain line feeds: the CR LF pairs and the unknown element
  // must reach the gateway byte for byte, with nothing parsed, escaped or trimmed.
  const std::string document = "<?xml version=\"1.0\"?>\r\n<anything at=\"all\"/>\r\n";
  const auto result = wctp({"--url", gateway.url(), "submit-xml", "-"}, document);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(gateway.requests()[0].body, document);
}

// --- poll ---

TEST_F(CliTest, PollPrintsTwoMessagesInOrderAndAcknowledgesEachOnce) {
  LoopbackGateway gateway;
  // The queued messages are handed out first, and the standing answer takes over when the queue is
  // empty. A poll after the second message therefore finds nothing new.
  gateway.enqueue(polledMessage(1));
  gateway.enqueue(polledMessage(2));
  gateway.respondWith(NoMessages);
  // The line end belongs to the file and not to the password, as the expected poll documents below
  // show.
  write(file("password"), "s3cret\n");
  const auto result = wctp({"--url", gateway.url(), "poll", "--poller-id", "me", "--password-file",
                            file("password").string(), "--interval", "1", "--count", "2"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(lines(result.out),
              ElementsAre("NewMsg DeviceID=\"dev\" Addressee=\"me\" Msg=\"message 1\"",
                          "NewMsg DeviceID=\"dev\" Addressee=\"me\" Msg=\"message 2\""));
  const auto polls = gateway.requests();
  // Two messages need three polls, because a message is acknowledged by the poll that follows it.
  // More polls may arrive before the program stops, so the count is a lower bound.
  ASSERT_GE(polls.size(), 3u);
  // The last argument is the sequence number being acknowledged: nothing at first, then 1, then 2.
  // Later polls must go back to an empty one, or a message would be acknowledged twice.
  EXPECT_EQ(polls[0].body, BuildPollForMessages("me", "s3cret", ""));
  EXPECT_EQ(polls[1].body, BuildPollForMessages("me", "s3cret", "1"));
  EXPECT_EQ(polls[2].body, BuildPollForMessages("me", "s3cret", "2"));
  for (std::size_t i = 3; i < polls.size(); ++i)
    EXPECT_EQ(polls[i].body, BuildPollForMessages("me", "s3cret", ""));
  EXPECT_THAT(result.out + result.err, Not(HasSubstr("s3cret")));
}

TEST_F(CliTest, PollAgainstARefusingGatewayPrintsTheErrorAndBacksOff) {
  LoopbackGateway gateway;
  // Guards arrivals, which the responder fills while the gateway serves polls and the test reads
  // at the end.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  gateway.respondWith([&](const LoopbackRequest&) {
    const std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    return answer(
        wctpDocument("<wctp-PollResponse><wctp-Failure errorCode=\"432\" "
                     "errorText=\"Invalid pollerID or securityCode\"/>"
                     "</wctp-PollResponse>"));
  });
  // Without --count the program polls until a signal arrives, so it is started as a child process
  // instead of being run to its end.
  const auto child = start({"--url", gateway.url(), "poll", "--poller-id", "me"});
  ASSERT_TRUE(child->waitForOutput("ErrNum=432", 10s)) << child->errorsSoFar();
  EXPECT_THAT(child->outputSoFar(),
              HasSubstr("Error Task=\"WCTPPoll\" ErrNum=432 ErrDesc=\"Invalid pollerID or "
                        "securityCode\" Code=432 HttpStatus=200\n"));
  // Four arrivals give the three gaps compared below. The waits add up to about seven seconds, and
  // 30 leaves room for a slow machine.
  ASSERT_TRUE(gateway.waitForRequests(4, 30s));
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(10s).exitCode, 0);
  // The waits after the failures grow (1, 2, 4 seconds): the third gap outlasts the first.
  const std::lock_guard lock(mutex);
  // Comparing two gaps with each other, about four seconds against one, needs no exact timing and
  // so holds under load.
  EXPECT_GT(arrivals[3] - arrivals[2], arrivals[1] - arrivals[0]);
}

TEST_F(CliTest, PollAgainstAGatewayFailingEveryOtherPollAcknowledgesEachMessageOnce) {
  LoopbackGateway gateway;
  std::mutex mutex;
  // polls counts requests from zero, and next is the number of the first message not yet
  // acknowledged.
  int polls = 0, next = 1;
  gateway.respondWith([&](const LoopbackRequest& request) {
    const std::lock_guard lock(mutex);
    // Polls 0, 2, 4 and so on fail before the request is looked at, so an acknowledgement sent
    // with one of them is lost. The program has to send it again: message 1 goes out on poll 1 and
    // can be acknowledged on poll 3 at the earliest.
    if (polls++ % 2 == 0) return answer("<html>busy</html>", 500, "text/html");
    // The number moves on only when the request names the message that is due. If the
    // acknowledgement were missing, the same message would be handed out again and appear twice in
    // the output.
    if (request.body.find("sequenceNo = \"" + std::to_string(next) + "\"") != std::string::npos)
      ++next;
    return answer(next <= 3 ? polledMessage(next) : NoMessages);
  });
  const auto result = wctp({"--url", gateway.url(), "poll", "--poller-id", "me", "--count", "3"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The failed polls print Error lines in between, so the messages are picked out before their
  // order is compared.
  std::vector<std::string> messages;
  for (const auto& line : lines(result.out))
    if (line.starts_with("NewMsg")) messages.push_back(line);
  EXPECT_THAT(messages, ElementsAre("NewMsg DeviceID=\"dev\" Addressee=\"me\" Msg=\"message 1\"",
                                    "NewMsg DeviceID=\"dev\" Addressee=\"me\" Msg=\"message 2\"",
                                    "NewMsg DeviceID=\"dev\" Addressee=\"me\" Msg=\"message 3\""));
  const std::lock_guard lock(mutex);
  // Reaching 4 means that message 3 was acknowledged too, although --count had already been met
  // when it was printed.
  EXPECT_EQ(next, 4) << "not every message was acknowledged";
}

TEST_F(CliTest, PollStopsCleanlyOnAnInterrupt) {
  LoopbackGateway gateway;
  gateway.respondWith(NoMessages);
  for (const int signal : {SIGINT, SIGTERM}) {
    const auto child = start({"--url", gateway.url(), "poll", "--poller-id", "me"});
    // The signal must not arrive before the program is at work, so the test first waits for its
    // word that it is polling.
    ASSERT_TRUE(child->waitForOutput("polling", 10s)) << child->errorsSoFar();
    child->signal(signal);
    EXPECT_EQ(child->wait(10s).exitCode, 0);
  }
}

// --- serve and demo ---

std::string withoutDate(const std::string& reply) {
  // The pattern stops at the carriage return, so only the value of the Date header is replaced.
  // Replies built at different moments can then be compared with the rest of their headers intact.
  return std::regex_replace(reply, std::regex("Date: [^\r]*\r\n"), "Date: -\r\n");
}

TEST_F(CliTest, ServeConfirmsACurlPostAndTellsTheHost) {
  // Port 0 lets the system pick a free port, which keeps parallel runs apart. servedPort finds the
  // real number in what the server prints, and 0 means that it found none.
  const auto server = start({"serve", "--port", "0", "--max-servers", "2"});
  const auto port = servedPort(*server);
  ASSERT_NE(port, 0) << server->errorsSoFar();
  const auto base = "http://127.0.0.1:" + std::to_string(port);
  const auto document = BuildSubmitRequest("Hello server", "m1", "host", 0, TextArray(), "gw");

  // With -i curl prints the headers too, so the whole reply is compared. --data-binary with @-
  // posts standard input without touching its line ends, as --data would.
  const auto posted = runProcess(
      "/usr/bin/curl",
      {"-s", "-i", "-H", "Content-Type: text/xml", "--data-binary", "@-", base + "/wctp"}, {},
      document, 20s);
  ASSERT_EQ(posted.exitCode, 0) << posted.err;
  // The builders need a clock and a zone for the date. The values do not matter, as the date is
  // masked on both sides.
  fakes::FixedClock clock;
  fakes::FixedZone zone;
  EXPECT_EQ(withoutDate(posted.out), withoutDate(BuildXmlReply(BuildConfirmation(), clock, zone)));
  EXPECT_TRUE(
      server->waitForOutput("NewMsg DeviceID=\"gw\" Addressee=\"host\" Msg=\"Hello server\"", 10s))
      << server->outputSoFar();

  const auto page = runProcess("/usr/bin/curl", {"-s", "-i", base + "/index.html"}, {}, "", 20s);
  // curl stops at the announced length, before the extra line end the server sends.
  EXPECT_EQ(withoutDate(page.out), withoutDate(BuildNotSupportedReply(clock, zone)));

  server->signal(SIGINT);
  EXPECT_EQ(server->wait(10s).exitCode, 0);
}

TEST_F(CliTest, ServeSpeaksHttpsWithTheGivenCertificate) {
  // Without TLS in the test support no certificate can be made, so the test is skipped instead of
  // failing.
  if (!loopbackTlsAvailable()) GTEST_SKIP() << "no TLS in this build";
  const auto tls = makeLoopbackCertificate();
  const auto certificate = home_ / "cert.pem";
  const auto key = home_ / "key.pem";
  write(certificate, tls.certificatePem);
  write(key, tls.privateKeyPem);
  const auto server = start({"serve", "--port", "0", "--bind", "127.0.0.1", "--tls-cert",
                             certificate.string(), "--tls-key", key.string()});
  const auto port = servedPort(*server);
  ASSERT_NE(port, 0) << server->errorsSoFar();
  EXPECT_THAT(server->errorsSoFar(), HasSubstr(", bound to 127.0.0.1, over TLS"));
  const auto document = BuildSubmitRequest("Hello over TLS", "m1", "host", 0, TextArray(), "gw");
  const auto url = "https://127.0.0.1:" + std::to_string(port) + "/wctp";

  // --cacert makes curl trust this one certificate. There is no -i here, so the output is the body
  // alone and must equal the confirmation.
  const auto posted = runProcess("/usr/bin/curl",
                                 {"-s", "-S", "--cacert", certificate.string(), "-H",
                                  "Content-Type: text/xml", "--data-binary", "@-", url},
                                 {}, document, 20s);
  ASSERT_EQ(posted.exitCode, 0) << posted.err;
  EXPECT_EQ(posted.out, BuildConfirmation());
  EXPECT_TRUE(server->waitForOutput("Msg=\"Hello over TLS\"", 10s)) << server->outputSoFar();
  // A client that does not trust the certificate is not served.
  const auto untrusted =
      runProcess("/usr/bin/curl", {"-s", "--data-binary", "x", url}, {}, "", 20s);
  EXPECT_NE(untrusted.exitCode, 0);

  server->signal(SIGINT);
  EXPECT_EQ(server->wait(10s).exitCode, 0);
}

TEST_F(CliTest, ServeRefusesAnAllowListItCannotRead) {
  // An IPv4 prefix has at most 32 bits, so /99 cannot be read. The server must refuse to start
  // rather than run with a list that is not what was meant.
  const auto result = wctp({"serve", "--port", "0", "--allow", "10.0.0.0/99"});
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_THAT(result.err, HasSubstr("not a list of CIDR ranges"));
}

TEST_F(CliTest, DemoShowsBothPagesArriving) {
  // Needs neither a gateway nor settings: the output shows both the sending side, with
  // SubmitResponse, and the receiving side, with a text and a binary page.
  const auto result = wctp({"demo"});
  ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
  EXPECT_THAT(result.out, HasSubstr("NewMsg DeviceID=\"wctp-demo\" Addressee=\"demo-pager\""));
  EXPECT_THAT(result.out, HasSubstr("NewMsgBinary"));
  EXPECT_THAT(result.out, HasSubstr("SubmitResponse"));
}

// --- config ---

TEST_F(CliTest, ConfigSetKeepsSettingsAndNeverShowsThePassword) {
  EXPECT_EQ(wctp({"config", "set", "URL", "gw.example/wctp"}).exitCode, 0);
  EXPECT_EQ(wctp({"config", "set", "MaxServers", "3"}).exitCode, 0);
  // The dash takes the value from standard input, so the password is not part of the command line,
  // which other users of the machine may be able to list.
  EXPECT_EQ(wctp({"config", "set", "PollerPassword", "-"}, "TopSecret\n").exitCode, 0);
  // The key was stored as URL and is asked for as url, so its case does not matter.
  EXPECT_EQ(wctp({"config", "get", "url"}).out, "gw.example/wctp\n");

  std::ifstream in(settings());
  const std::string stored(std::istreambuf_iterator<char>(in), {});
  EXPECT_THAT(stored, Not(HasSubstr("TopSecret")));

  const auto shown = wctp({"config", "show"});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_THAT(shown.out, HasSubstr("MaxServers=3"));
  EXPECT_THAT(shown.out, HasSubstr("PollerPassword=(set)"));
  EXPECT_THAT(shown.out, Not(HasSubstr("TopSecret")));
  // A password can be neither read back nor given as an argument; both are usage errors with
  // status 2, as are a value that is no number and an unknown key below.
  EXPECT_EQ(wctp({"config", "get", "PollerPassword"}).exitCode, 2);
  EXPECT_EQ(wctp({"config", "set", "PollerPassword", "TopSecret"}).exitCode, 2);
  EXPECT_EQ(wctp({"config", "set", "MinPollInterval", "soon"}).exitCode, 2);
  EXPECT_EQ(wctp({"config", "set", "NoSuchKey", "1"}).exitCode, 2);
}

TEST_F(CliTest, ADamagedSettingsFileIsNamedAndLeftAsItWas) {
  // No earlier command has stored settings in this test, so the directory is made here before the
  // file is written.
  std::filesystem::create_directories(settings().parent_path());
  write(settings(), "{ not json");
  const auto result = wctp({"config", "show"});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_THAT(result.err, HasSubstr(settings().string()));
  // Setting a value must not replace the damaged file with a fresh one, which would throw away
  // what its owner could still repair.
  EXPECT_EQ(wctp({"config", "set", "URL", "x"}).exitCode, 3);
  std::ifstream in(settings());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
}

TEST_F(CliTest, ASettingsValueNestedDeepIsADamagedFileForEveryCommandThatReadsIt) {
  std::filesystem::create_directories(settings().parent_path());
  // Three sizes from the shared table, so that the reader is tried with moderate and with very
  // deep nesting.
  for (const std::size_t depth : {HostileDepths[0], HostileDepths[2], HostileDepths[4]}) {
    const auto content = nestedArrays(R"({"URL": )", depth, "}");
    write(settings(), content);
    // One command shows a setting, one needs settings on the way to sending, one rewrites the
    // file. They reach the same reader and must end with the same status and message.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"config", "get", "URL"}, {"send", "pager", "Hi"}, {"config", "set", "URL", "x"}}) {
      SCOPED_TRACE(std::to_string(depth) + " deep: " + args[0] + " " + args[1]);
      const auto result = wctp(args);
      EXPECT_EQ(result.exitCode, 3);
      EXPECT_THAT(result.err,
                  HasSubstr("the settings file \"" + settings().string() + "\" is damaged"));
    }
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts on a failure and the
    // content can be very long.
    EXPECT_TRUE(read(settings()) == content);
  }
}

// --- values typed as text, standard input ---

TEST_F(CliTest, TypedValuesAreEscapedUnlessRawXml) {
  LoopbackGateway gateway;
  gateway.respondWith(Success);
  struct Case {
    bool raw;
    // The values as typed on the command line; the line after this holds the same values as they
    // must stand in the document.
    std::string device, text, choice, msgid;
    std::string documentDevice, documentText, documentChoice, documentMsgid;
  };
  const Case cases[] = {
      {false, "pager-42", "Room 12 & 13", "Yes <now>", "m\"1", "pager-42", "Room 12 &amp; 13",
       "Yes &lt;now&gt;", "m&quot;1"},
      {true, "pager-42", "<b>bold</b> &amp; sure", "Yes", "m-2", "pager-42",
       "<b>bold</b> &amp; sure", "Yes", "m-2"},
      {false, "a<b", "plain", "No", "m-3", "a&lt;b", "plain", "No", "m-3"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--url", gateway.url(), "--sender", "me & you"};
    if (c.raw) args.push_back("--raw-xml");
    // The entries are wrapped in std::string because the elements of a braced list in a loop must
    // share one type.
    for (const auto& arg : {std::string("send"), c.device, c.text, std::string("--choice"),
                            c.choice, std::string("--msgid"), c.msgid})
      args.push_back(arg);
    // One gateway serves all cases and keeps its requests, so the count before the run is the
    // index of the request this run adds.
    const auto before = gateway.requestCount();
    const auto result = wctp(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The identifier line shows the value as typed.
    EXPECT_EQ(lines(result.out)[0], "MsgID " + c.msgid);
    ASSERT_EQ(gateway.requestCount(), before + 1);
    // --raw-xml covers the sender as well: "me & you" is passed on as typed then, and is written
    // with an escaped ampersand otherwise.
    EXPECT_EQ(
        gateway.requests()[before].body,
        BuildSubmitRequest(c.documentText, c.documentMsgid, c.documentDevice, 0,
                           TextArray(0, {c.documentChoice}), c.raw ? "me & you" : "me &amp; you"));
  }
}

TEST_F(CliTest, TheTextDashIsReadFromStandardInput) {
  LoopbackGateway gateway;
  gateway.respondWith(Success);
  struct Case {
    std::string input, text;
  };
  // One line end is taken off, either LF or CR LF, and a line break inside the text is kept. Text
  // from standard input is escaped like text typed as an argument.
  const Case cases[] = {
      {"Disk full\n", "Disk full"}, {"two\nlines\r\n", "two\nlines"}, {"A & B", "A &amp; B"}};
  for (const auto& c : cases) {
    const auto before = gateway.requestCount();
    const auto result =
        wctp({"--url", gateway.url(), "send", "pager", "-", "--msgid", "s"}, c.input);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(gateway.requestCount(), before + 1);
    EXPECT_EQ(gateway.requests()[before].body,
              BuildSubmitRequest(c.text, "s", "pager", 0, TextArray(0, {""}), ""));
  }
}

// --- exit statuses, messages and hints ---

TEST_F(CliTest, EachFailureKindHasItsExitStatusAndMessage) {
  // Three gateways at once, because the table below holds their addresses and its rows run one
  // after another.
  LoopbackGateway refusing, failingHttp, noOutcome;
  refusing.respondWith(
      wctpDocument("<wctp-Confirmation><wctp-Failure errorCode=\"403\" errorText=\"Unknown pager\">"
                   "</wctp-Failure></wctp-Confirmation>"));
  failingHttp.respondWith(LoopbackResponse::withBody("<html>Service Unavailable</html>", 503));
  noOutcome.respondWith(LoopbackResponse::withBody("<html>hello</html>", 200));
  std::uint16_t closedPort = 0;
  {
    LoopbackGateway gone;  // a port that was free a moment ago, now closed
    // The port is remembered past the inner block; leaving the block destroys the gateway, so
    // connections to that port are refused.
    closedPort = gone.port();
  }
  const auto closed = "127.0.0.1:" + std::to_string(closedPort) + "/wctp";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;  ///< a piece of standard error
  };
  // The missing file gives 3 even though the gateway is closed too, so the file is read before a
  // connection is tried. The last row is one more than fits in 32 bits: 4294967296 against a limit
  // of 4294967295.
  const std::vector<Case> cases = {
      {{"--url", refusing.url(), "send", "nobody", "x"}, 1, "WCTP code 403: Unknown pager"},
      {{"--url", closed, "send", "pager", "x"}, 4, "gateway unreachable"},
      {{"--url", failingHttp.url(), "send", "pager", "x"}, 7, "503"},
      {{"--url", noOutcome.url(), "send", "pager", "x"}, 7, "HTTP error or no outcome"},
      {{"--url", "ftp://127.0.0.1/wctp", "send", "pager", "x"}, 3, "only http and https"},
      {{"send", "pager", "x"}, 3, "no gateway configured"},
      {{"--url", closed, "send-binary", "pager", file("missing.bin").string()}, 3, "cannot read"},
      {{"--url", closed, "send", "pager", "x", "--flags", "4294967296"}, 2, "from 0 to 4294967295"},
  };
  for (const auto& c : cases) {
    const auto result = wctp(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args[1] << "\n" << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.args[1];
  }
}

TEST_F(CliTest, AnHttpsGatewayWithAnUntrustedCertificateIsATlsFailure) {
  if (!loopbackTlsAvailable()) GTEST_SKIP() << "TLS is not built into the test support";
  // The certificate is made for this test and handed to nobody, so the program has no reason to
  // trust it and must stop with 6.
  LoopbackGateway gateway(makeLoopbackCertificate());
  gateway.respondWith(Success);
  const auto result = wctp({"--url", gateway.url(), "send", "pager", "x"});
  EXPECT_EQ(result.exitCode, 6) << result.err;
  EXPECT_THAT(result.err, HasSubstr("TLS failure"));
}

TEST_F(CliTest, MistypedNamesGetTheNearestValidOne) {
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  };
  // The slips cover commands, an option before the command, options after it, and a setting key.
  // The send rows name no gateway, yet end with 2 instead of 3, so names are checked before the
  // settings are needed.
  const Case cases[] = {
      {{"sedn", "pager", "x"}, "did you mean send?"},
      {{"--josn", "version"}, "did you mean --json?"},
      {{"send", "pager", "x", "--notfy-read"}, "did you mean --notify-read?"},
      {{"send-binary", "pager", "f", "--standrd"}, "did you mean --standard?"},
      {{"config", "set", "SubmitTmeout", "5"}, "did you mean SubmitTimeout?"},
  };
  for (const auto& c : cases) {
    const auto result = wctp(c.args);
    EXPECT_EQ(result.exitCode, 2) << c.args[0];
    EXPECT_THAT(result.err, HasSubstr(c.hint)) << c.args[0];
  }
}

TEST_F(CliTest, SettingsAreCheckedByTheRangesOfTheControl) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The same limits apply whether a number comes through config set or through an option, and the
  // message names the range so that the user can correct it.
  const Case cases[] = {
      {{"config", "set", "SubmitTimeout", "-1"}, "from 0 to 32767, not -1"},
      {{"config", "set", "MaxServers", "-3"}, "from 0 to 32767, not -3"},
      {{"config", "set", "MaxServers", "abc"}, "'abc' is not a number"},
      {{"config", "set", "ServerPort", "70000"}, "from 0 to 65535"},
      {{"config", "set", "MinPollInterval", "0"}, "from 1 to"},
      {{"--timeout", "abc", "send", "p", "x"}, "'abc' is not a number"},
      {{"--timeout", "-5", "send", "p", "x"}, "from 0 to 32767, not -5"},
      {{"serve", "--max-servers", "-1"}, "from 0 to 32767"},
  };
  for (const auto& c : cases) {
    const auto result = wctp(c.args);
    EXPECT_EQ(result.exitCode, 2) << c.args[1];
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.args[1];
  }
  // None of the refused commands may leave a settings file behind, not even one with defaults.
  EXPECT_FALSE(std::filesystem::exists(settings()));
  // Without a terminal the password is the first line of standard input, and never empty.
  EXPECT_EQ(wctp({"config", "set", "PollerPassword", "-"}, "\n").exitCode, 2);
  EXPECT_EQ(wctp({"config", "set", "PollerPassword", "-"}, "s3cret\n").exitCode, 0);
}

TEST_F(CliTest, AtATerminalThePasswordIsAskedTwice) {
  // script(1) gives the program a terminal for its standard input.
  if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is not installed";
  struct Case {
    std::string typed;
    bool stored;
    std::string message;
  };
  // A match is stored; two different entries and an empty one are refused with status 2. The empty
  // case types a single line, so it is turned down before a second entry is asked for.
  const Case cases[] = {{"s3cret\ns3cret\n", true, "stored PollerPassword"},
                        {"s3cret\nother\n", false, "the two entries differ"},
                        {"\n", false, "an empty PollerPassword is refused"}};
  for (const auto& c : cases) {
    // Removed before each run, so that the file's existence afterwards tells whether this run
    // stored something.
    std::filesystem::remove(settings());
    // -q drops script's own messages, -e hands on the program's exit status and -c names the
    // command; the transcript goes to /dev/null. What the program writes to its terminal, prompts
    // included, arrives as standard output.
    const auto result = runProcess(
        "/usr/bin/script",
        {"-qec", std::string(WCTP_CLI_PATH) + " config set PollerPassword -", "/dev/null"}, env(),
        c.typed, 60s);
    EXPECT_EQ(result.exitCode, c.stored ? 0 : 2) << result.out;
    EXPECT_THAT(result.out, HasSubstr("PollerPassword: "));
    EXPECT_THAT(result.out, HasSubstr(c.message));
    EXPECT_EQ(std::filesystem::exists(settings()), c.stored);
    if (c.stored) {
      EXPECT_THAT(wctp({"config", "show"}).out, HasSubstr("PollerPassword=(set)"));
    }
  }
}

TEST_F(CliTest, VersionNamesTheProgramAndTheLibrariesItRunsWith) {
  // The option and the command must print the same five lines in the same order.
  for (const auto& args : {std::vector<std::string>{"--version"}, {"version"}}) {
    const auto result = wctp(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto out = lines(result.out);
    ASSERT_EQ(out.size(), 5u) << result.out;
    EXPECT_THAT(out[0], StartsWith("wctp "));
    EXPECT_THAT(out[1], StartsWith("libwctp "));
    EXPECT_THAT(out[2], StartsWith("libcurl "));
    EXPECT_THAT(out[3], StartsWith("OpenSSL "));
    EXPECT_THAT(out[4], StartsWith("libsodium "));
  }
  const auto json = wctp({"--json", "version"});
  ASSERT_EQ(json.exitCode, 0);
  EXPECT_THAT(withoutTimes(json.out)[0], StartsWith(R"({"event":"Version","wctp":")"));
}

// libcurl (and the libraries it brings) is opened by the first transfer only: a command that
// makes none starts without loading it, and one that does finds it.
TEST_F(CliTest, OnlyACommandThatTransfersLoadsLibcurl) {
  auto tracing = env();
  // Makes the dynamic loader of glibc write the libraries it looks for to standard error, where
  // the test can find libcurl by name.
  tracing["LD_DEBUG"] = "libs";
  // Pairs the exit status with whether libcurl was mentioned, so one comparison checks that the
  // command worked and what it loaded.
  const auto loads = [&](const std::vector<std::string>& args) {
    const auto result = runProcess(WCTP_CLI_PATH, args, tracing, "", std::chrono::seconds(60));
    return std::pair(result.exitCode, result.err.find("libcurl") != std::string::npos);
  };
  const auto outbox = file("outbox.db").string();
  EXPECT_EQ(loads({"--help"}), std::pair(0, false));
  // Adding to the outbox and listing it only touch the database file, so neither needs libcurl.
  EXPECT_EQ(loads({"outbox", "--outbox", outbox, "add", "pager", "a page"}), std::pair(0, false));
  EXPECT_EQ(loads({"outbox", "--outbox", outbox, "list"}), std::pair(0, false));
  // Makes no transfer, but has to load the library to report the version that it runs with.
  EXPECT_EQ(loads({"version"}), std::pair(0, true));
  // Nothing listens on the discard port: the transfer is tried, and fails as unreachable.
  EXPECT_EQ(loads({"--url", "http://127.0.0.1:9/wctp", "send", "pager", "x"}), std::pair(4, true));
}

TEST_F(CliTest, JsonStatusLinesGoToStandardErrorWithTime) {
  // No address is given on the command line or in the settings, so the run stops with 3, and its
  // message takes the JSON form on standard error instead of plain text.
  const auto result = wctp({"--json", "send", "pager", "x"});
  EXPECT_EQ(result.exitCode, 3);
  const auto err = withoutTimes(result.err);
  ASSERT_EQ(err.size(), 1u) << result.err;
  EXPECT_THAT(err[0], StartsWith(R"({"event":"Status","Message":"no gateway configured)"));
  const auto usage = withoutTimes(wctp({"--json", "sedn"}).err);
  ASSERT_FALSE(usage.empty());
  // The hint comes last, after the line that says what was wrong.
  EXPECT_THAT(usage.back(), StartsWith(R"({"event":"Hint","Message":")"));
}

// --- settings files ---

TEST_F(CliTest, TheSystemSettingsLieUnderTheUsersAndWctpSettingsNamesTheFile) {
  LoopbackGateway gateway;
  gateway.respondWith(Success);
  write(home_ / "system-settings.json",
        "{\"URL\": \"" + gateway.url() + "\", \"SenderID\": \"system\"}");
  // The first run has only the system file to take a sender from. The second sees the user's value
  // on top of it, and the third the value of the file named by WCTP_SETTINGS.
  ASSERT_EQ(wctp({"--url", gateway.url(), "send", "p", "x", "--msgid", "1"}).exitCode, 0);
  ASSERT_EQ(wctp({"config", "set", "SenderID", "user"}).exitCode, 0);
  // No --url here: the address still comes from the system file although a user file now exists,
  // so the files are merged key by key.
  ASSERT_EQ(wctp({"send", "p", "x", "--msgid", "2"}).exitCode, 0);
  // A copy under the same name as the member function, hence the this->. The change to it affects
  // only the run it is passed to.
  auto env = this->env();
  env["WCTP_SETTINGS"] = file("named.json").string();
  write(file("named.json"), "{\"SenderID\": \"named\"}");
  ASSERT_EQ(runProcess(WCTP_CLI_PATH, {"send", "p", "x", "--msgid", "3"}, env, "", 60s).exitCode,
            0);
  ASSERT_EQ(gateway.requestCount(), 3u);
  const char* senders[] = {"system", "user", "named"};
  // Request i was sent with identifier i + 1, so the loop ties each sender to the run that should
  // have used it.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(gateway.requests()[i].body, BuildSubmitRequest("x", std::to_string(i + 1), "p", 0,
                                                             TextArray(0, {""}), senders[i]));
  // config show tells the effective values, config set wrote only the user's file.
  EXPECT_THAT(wctp({"config", "show"}).out, HasSubstr("URL=" + gateway.url()));
  const auto json = withoutTimes(wctp({"--json", "config", "show"}).out);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_THAT(json[0], StartsWith(R"({"event":"Settings","Proxy":"","SenderID":"user",)"));
  std::ifstream in(settings());
  // The address came from the system file, and config set must not copy such inherited values into
  // the user's file, where they would hide later changes to the system one.
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(in), {}), Not(HasSubstr("URL")));
}

TEST_F(CliTest, ServeReReadsItsSettingsOnAHangupAndKeepsServing) {
  // No settings file exists at this point; the versions below are written while the server runs.
  const auto server = start({"serve", "--port", "0"});
  const auto port = servedPort(*server);
  ASSERT_NE(port, 0) << server->errorsSoFar();
  std::filesystem::create_directories(settings().parent_path());
  write(settings(), "{ damaged");
  server->signal(SIGHUP);
  // A file that cannot be read must not stop the server or change its settings, only be reported.
  // The messages are awaited one by one, so that each signal meets its own version of the file.
  EXPECT_TRUE(server->waitForOutput("the settings were not re-read", 10s)) << server->errorsSoFar();
  // Nested deep, or past the size a settings file may have, it is damaged as well.
  write(settings(), nestedArrays(R"({"URL": )", HostileDepths[2], "}"));
  server->signal(SIGHUP);
  EXPECT_TRUE(server->waitForOutput("more than 64 deep", 10s)) << server->errorsSoFar();
  write(settings(), nestedArrays(R"({"URL": )", HostileDepths[4], "}"));
  server->signal(SIGHUP);
  // This text is so long that the size limit stops it, where the one before it was within that
  // limit and failed on its depth.
  EXPECT_TRUE(server->waitForOutput("larger than 1048576 bytes", 10s)) << server->errorsSoFar();
  write(settings(), "{\"SenderID\": \"after\"}");
  server->signal(SIGHUP);
  // The failure message reads "settings were not re-read", so this text does not occur in it and
  // the wait cannot end early on an old line.
  EXPECT_TRUE(server->waitForOutput("settings re-read", 10s)) << server->errorsSoFar();
  // Still on its port.
  const auto document = BuildSubmitRequest("Still here", "m1", "host", 0, TextArray(), "gw");
  const auto posted = runProcess("/usr/bin/curl",
                                 {"-s", "-H", "Content-Type: text/xml", "--data-binary", "@-",
                                  "http://127.0.0.1:" + std::to_string(port) + "/wctp"},
                                 {}, document, 20s);
  EXPECT_EQ(posted.exitCode, 0) << posted.err;
  EXPECT_TRUE(server->waitForOutput("Msg=\"Still here\"", 10s)) << server->outputSoFar();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(10s).exitCode, 0);
}

// --- carrier gateways: sender authentication, TLS, message controls, lookup ---

/// A gateway that takes a SubmitRequest only with the right security code, and otherwise
/// answers 302 like a PHP gateway that sends the sender to its login.
LoopbackResponse securityCodeGate(const LoopbackRequest& request) {
  // Looks for the escaped form, so the code passes only if its ampersand was turned into an entity
  // on the way into the attribute.
  if (request.body.find("securityCode=\"right&amp;code\"") != std::string::npos) {
    return LoopbackResponse::withBody(Success);
  }
  // The redirect must be reported and not followed; the caller checks that both 302 and the
  // Location header reach the user.
  auto refusal = LoopbackResponse::withBody("securityCode required", 302);
  refusal.headers.push_back({"Location", "/login.php"});
  return refusal;
}

TEST_F(CliTest, AGatewayThatDemandsASecurityCodeTakesThePageOnceItIsSet) {
  LoopbackGateway gateway;
  // The cast to Responder makes clear that the function is to be called for each request, as
  // respondWith also takes ready answers.
  gateway.respondWith(LoopbackGateway::Responder(securityCodeGate));
  const auto refused = wctp({"--url", gateway.url(), "send", "pager", "Hi"});
  EXPECT_EQ(refused.exitCode, 7);  // an answer without an outcome
  EXPECT_THAT(refused.out, HasSubstr("ErrNum=302"));
  EXPECT_THAT(refused.out, HasSubstr("Location: /login.php"));

  // A secret given as an argument is refused with 2, like the poller password; the next line gives
  // it through standard input.
  EXPECT_EQ(wctp({"config", "set", "SecurityCode", "right&code"}).exitCode, 2);
  ASSERT_EQ(wctp({"config", "set", "SecurityCode", "-"}, "right&code\n").exitCode, 0);
  // --debug adds output in which the posted document might show up, so the search for the code
  // below covers that case as well.
  const auto accepted = wctp({"--debug", "--url", gateway.url(), "send", "pager", "Hi",
                              "--misc-info", "desk \"7\"", "--auth-code", "a<b"});
  ASSERT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
  const auto body = gateway.requests().back().body;
  EXPECT_THAT(body, HasSubstr("miscInfo=\"desk &quot;7&quot;\""));
  EXPECT_THAT(body, HasSubstr("authorizationCode=\"a&lt;b\""));
  // "right&" is the beginning of both the typed and the escaped form, so one search finds either
  // of them.
  EXPECT_THAT(accepted.out + accepted.err, Not(HasSubstr("right&")));

  std::ifstream in(settings());
  const std::string stored(std::istreambuf_iterator<char>(in), {});
  EXPECT_THAT(stored, HasSubstr("SecurityCode"));
  EXPECT_THAT(stored, Not(HasSubstr("right&")));
  const auto shown = wctp({"config", "show"});
  EXPECT_THAT(shown.out, HasSubstr("SecurityCode=(set)"));
  EXPECT_THAT(shown.out, Not(HasSubstr("right&")));
  EXPECT_EQ(wctp({"config", "get", "SecurityCode"}).exitCode, 2);
}

TEST_F(CliTest, ASecurityCodeFileServesOneRun) {
  LoopbackGateway gateway;
  gateway.respondWith(LoopbackGateway::Responder(securityCodeGate));
  write(file("code"), "right&code\n");
  // The code file doubles as the binary payload, simply because send-binary needs some file to
  // send.
  const auto result = wctp({"--url", gateway.url(), "--security-code-file", file("code").string(),
                            "send-binary", "pager", file("code").string()});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // The gate turns this run away, which shows that the code from the file was used once and not
  // stored in the settings.
  EXPECT_EQ(wctp({"--url", gateway.url(), "send", "pager", "again"}).exitCode, 7);
}

TEST_F(CliTest, TheMessageControlsGoIntoTheDocumentAndBadOnesStopBeforePosting) {
  LoopbackGateway gateway;
  gateway.respondWith(Success);
  const auto result =
      wctp({"--url", gateway.url(), "--sender", "me", "send", "pager", "Hi", "--msgid", "m-1",
            "--transaction-id", "tx-1", "--responses-to", "desk", "--deliver-after",
            "2027-01-02T03:04:05", "--deliver-before", "2027-01-03T00:00:00"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The same values are put into the builder's structure, so that the comparison proves each
  // option lands in its own field.
  SubmitExtras extras;
  extras.transactionID = "tx-1";
  extras.sendResponsesToID = "desk";
  extras.deliveryAfter = "2027-01-02T03:04:05";
  extras.deliveryBefore = "2027-01-03T00:00:00";
  ASSERT_EQ(gateway.requestCount(), 1u);
  EXPECT_EQ(gateway.requests()[0].body,
            BuildSubmitRequest("Hi", "m-1", "pager", 0, TextArray(0, {""}), "me", extras));

  // Covers a time that is no time, a day that February does not have, a control that a transient
  // message cannot carry, a period that ends before it starts, and a control character that XML
  // 1.0 does not allow.
  const std::vector<std::vector<std::string>> refused = {
      {"send", "pager", "Hi", "--deliver-after", "tomorrow"},
      {"send", "pager", "Hi", "--deliver-before", "2027-02-30T00:00:00"},
      {"send", "pager", "Hi", "--transient", "--transaction-id", "t"},
      {"send", "pager", "Hi", "--deliver-after", "2027-01-02T00:00:00", "--deliver-before",
       "2027-01-01T00:00:00"},
      {"send", "pager", "Hi", "--misc-info", std::string("bell\x07")},
  };
  // Taken by value, because the address is put in front of each list.
  for (auto args : refused) {
    args.insert(args.begin(), {"--url", gateway.url()});
    const auto bad = wctp(args);
    EXPECT_EQ(bad.exitCode, 2) << args.back() << ": " << bad.err;
  }
  // Still the one request of the accepted page: the refused commands stopped before posting.
  EXPECT_EQ(gateway.requestCount(), 1u);
}

// Adds a set of test certificates to CliTest. Tests of this class are skipped where the support
// was built without OpenSSL, so their bodies can rely on pki being set.
class CliTlsTest : public CliTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so the empty pki pointer is
    // not used.
    if (!loopbackTlsAvailable()) GTEST_SKIP() << "test support built without OpenSSL";
    CliTest::SetUp();
    // Comes after the base SetUp because the certificate files are placed in home_, which the base
    // prepares.
    pki = std::make_unique<TestPki>(home_);
  }
  std::unique_ptr<TestPki> pki;
};

TEST_F(CliTlsTest, AnHttpsGatewayOfATestCaNeedsItsCaOrInsecure) {
  LoopbackGateway gateway(pki->gateway);
  gateway.respondWith(Success);
  const auto untrusted = wctp({"--url", gateway.url(), "send", "pager", "Hi"});
  EXPECT_EQ(untrusted.exitCode, 6) << untrusted.out << untrusted.err;
  EXPECT_THAT(untrusted.out, HasSubstr("TLS: certificate verification failed"));
  // Verification fails during the handshake, before the page is sent, so the gateway has no
  // request to count.
  EXPECT_EQ(gateway.requestCount(), 0u);

  const auto trusted =
      wctp({"--url", gateway.url(), "--cacert", pki->caFile.string(), "send", "pager", "Hi"});
  EXPECT_EQ(trusted.exitCode, 0) << trusted.out << trusted.err;
  // The warning belongs to switched-off verification; naming a CA keeps the check on and must stay
  // quiet.
  EXPECT_THAT(trusted.err, Not(HasSubstr("warning")));

  const auto insecure = wctp({"--url", gateway.url(), "--insecure", "send", "pager", "Hi"});
  EXPECT_EQ(insecure.exitCode, 0) << insecure.out << insecure.err;
  EXPECT_THAT(insecure.err, HasSubstr("warning: TLS verification is off"));
  // Off by the setting warns on every run as well.
  ASSERT_EQ(wctp({"config", "set", "TlsVerify", "false"}).exitCode, 0);
  const auto bySetting = wctp({"--url", gateway.url(), "send", "pager", "Hi"});
  EXPECT_EQ(bySetting.exitCode, 0);
  EXPECT_THAT(bySetting.err, HasSubstr("warning: TLS verification is off"));
  // The run with the CA, the one with --insecure and the one after the setting; the first,
  // untrusted run added nothing.
  EXPECT_EQ(gateway.requestCount(), 3u);
}

TEST_F(CliTlsTest, AGatewayThatDemandsAClientCertificate) {
  // The second argument is the CA that a client certificate must come from, and passing it makes
  // the gateway demand one.
  LoopbackGateway gateway(pki->gateway, pki->ca.certificatePem);
  gateway.respondWith(Success);
  const std::vector<std::string> trusting = {"--url", gateway.url(), "--cacert",
                                             pki->caFile.string()};
  // Puts the extra options between the common ones and the command, so the runs differ only in the
  // certificate they offer.
  const auto with = [&](std::vector<std::string> more) {
    auto args = trusting;
    args.insert(args.end(), more.begin(), more.end());
    for (const char* tail : {"send", "pager", "Hi"}) args.push_back(tail);
    return wctp(args);
  };
  const auto refused = with({});
  EXPECT_EQ(refused.exitCode, 6) << refused.out << refused.err;
  EXPECT_THAT(refused.out, HasSubstr("requires a client certificate"));

  const auto plainKey =
      with({"--cert", pki->clientCertFile.string(), "--key", pki->clientKeyFile.string()});
  EXPECT_EQ(plainKey.exitCode, 0) << plainKey.out << plainKey.err;

  // The line end is not part of the passphrase; if it were kept, the key could not be decrypted.
  write(file("passphrase"), pki->passphrase + "\n");
  const auto encrypted =
      with({"--cert", pki->clientCertFile.string(), "--key", pki->encryptedKeyFile.string(),
            "--key-passphrase-file", file("passphrase").string()});
  EXPECT_EQ(encrypted.exitCode, 0) << encrypted.out << encrypted.err;
  EXPECT_THAT(encrypted.out + encrypted.err, Not(HasSubstr(pki->passphrase)));
  // The runs with the plain and the encrypted key; the one without a certificate was turned away
  // before it could post.
  EXPECT_EQ(gateway.requestCount(), 2u);
}

TEST_F(CliTlsTest, FilesThatCannotServeAreNamedBeforeAnythingIsPosted) {
  LoopbackGateway gateway(pki->gateway);
  gateway.respondWith(Success);
  // The gateway itself is reachable, so the failure can only come from the missing file, and the
  // message has to say which file it was.
  const auto missing = wctp(
      {"--url", gateway.url(), "--cacert", file("absent.pem").string(), "send", "pager", "Hi"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_THAT(missing.out, HasSubstr(file("absent.pem").string()));
  // The key belongs to another certificate. Such a pair must be noticed on the client's side,
  // before a request is made.
  const auto mismatched = wctp({"--url", gateway.url(), "--cacert", pki->caFile.string(), "--cert",
                                pki->clientCertFile.string(), "--key",
                                pki->strangerKeyFile.string(), "send", "pager", "Hi"});
  EXPECT_NE(mismatched.exitCode, 0);
  EXPECT_THAT(mismatched.out, HasSubstr("does not match the certificate"));
  EXPECT_EQ(gateway.requestCount(), 0u);
}

TEST_F(CliTest, LookupReportsWhatTheDeviceAcceptsOrTheFailure) {
  LoopbackGateway gateway;
  // Hides the answer function of this file within the test. The qualified lookupAnswer comes from
  // the test support and wraps an element as the reply to a lookup.
  const auto answer = [](const std::string& inner) { return testing::lookupAnswer(inner); };
  gateway.enqueue(
      answer(R"(<wctp-LookupData maxMessageLength="160" mcrSupported="true" canRespond="true"/>)"));
  gateway.enqueue(answer(R"(<wctp-Failure errorCode="403" errorText="Unknown device"/>)"));

  const auto found = wctp({"--url", gateway.url(), "--sender", "me", "lookup", "pager-9", "--msgid",
                           "L-1", "--auth-code", "k"});
  ASSERT_EQ(found.exitCode, 0) << found.out << found.err;
  // The flags in the answer are the words true, and the event shows them as -1. Code is 0 because
  // the reply carries lookup data and no code.
  EXPECT_THAT(
      lines(found.out),
      ElementsAre("MsgID L-1",
                  "LookupResponse OriginalMsgId=\"L-1\" DeviceID=\"pager-9\" Status=1 (accepted) "
                  "MaxMessageLength=160 MCRSupported=-1 CanRespond=-1 Msg=\"\" Code=0 "
                  "HttpStatus=200"));
  SubmitExtras extras;
  extras.authorizationCode = "k";
  EXPECT_EQ(gateway.requests()[0].body, BuildLookupSubscriber("L-1", "pager-9", "me", extras));

  const auto unknown = wctp({"--json", "--url", gateway.url(), "lookup", "nobody"});
  // A failure for the device ends with 1, like a refused page, and is reported as a LookupResponse
  // and not as an Error.
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_THAT(unknown.out, HasSubstr(R"("event":"LookupResponse")"));
  EXPECT_THAT(unknown.out, HasSubstr(R"("Msg":"Unknown device ... ")"));
  // A delivery time means nothing to a lookup, so the option is refused as a usage error instead
  // of being ignored.
  EXPECT_EQ(wctp({"--url", gateway.url(), "lookup", "x", "--deliver-after", "2027-01-01T00:00:00"})
                .exitCode,
            2);
}

}  // namespace
}  // namespace wctp::testing
