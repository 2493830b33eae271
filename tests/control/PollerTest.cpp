// The polling cycle on a manual timer, a fixed clock and a fake transfer.
#include <gmock/gmock.h>

#include "modWCTP/Documents.h"
#include "support/ControlFixture.h"
#include "support/TestNames.h"

namespace wctp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Attributes need their leading blank, as they follow the element name directly. With none given,
// the answer names no interval and the poller falls back to MinPollInterval.
Text noMessages(const Text& attributes = "") {
  return wctpDocument("<wctp-PollResponse" + attributes +
                      ">\r\n<wctp-NoMessages/>\r\n</wctp-PollResponse>");
}

// The interval of 0 makes the next poll due at once, so tests can follow this answer with
// tickAfter(1) instead of waiting out a minute. The text is inserted unescaped.
Text oneMessage(const Text& sequence, const Text& text = "hello") {
  return wctpDocument(
      "<wctp-PollResponse minNextPollInterval=\"0\">\r\n<wctp-Message sequenceNo=\"" + sequence +
      "\">\r\n<wctp-SubmitRequest>\r\n<wctp-SubmitHeader>\r\n<wctp-Originator senderID=\"dev\"/>"
      "\r\n<wctp-MessageControl messageID=\"m\"/>\r\n<wctp-Recipient recipientID=\"me\"/>\r\n"
      "</wctp-SubmitHeader>\r\n<wctp-Payload>\r\n<wctp-Alphanumeric>" +
      text +
      "</wctp-Alphanumeric>\r\n</wctp-Payload>\r\n</wctp-SubmitRequest>\r\n</wctp-Message>\r\n"
      "</wctp-PollResponse>");
}

// Nothing here runs by itself. A test moves the clock, ticks the timer, finds the request in
// platform.poll and then plays the gateway with answer() or fail(), which in turn sets the wait
// before the next poll.
class PollerTest : public ControlFixture {
 protected:
  // These two values are the first arguments of every BuildPollForMessages call that the tests on
  // this fixture compare with, unless a test sets another password.
  void SetUp() override {
    control.PollerID("me");
    control.pollerpassword("pw");
  }

  // Counts from the start of the test and is never reset, so the expected numbers are running
  // totals.
  std::size_t polls() const { return platform.poll->requests.size(); }
  // Needs at least one poll to have gone out, since back() on an empty list is undefined.
  const Text& lastPoll() const { return platform.poll->requests.back().body; }

  /// Moves the clock on and ticks once.
  void tickAfter(double seconds) {
    // The clock has to move before the tick, because the tick compares the current time with the
    // time the next poll is due. The other way round it would decide by the old time.
    platform.clock->advanceSeconds(seconds);
    platform.pollTimer->tick();
  }

  /// Starts polling and sends the first poll.
  void startAndPoll() {
    // ASSERT macros return from the function they stand in, so this helper must return void, and a
    // failure here ends the helper but not the calling test.
    ASSERT_EQ(control.WCTPPolling(WCTPPollingStart), 1);
    tickAfter(1);
    ASSERT_EQ(polls(), 1u);
  }
};

// The values 0 and 3 are neither start nor stop. They are refused with 0, and the timer stays as
// it was.
TEST_F(PollerTest, OnlyStartAndStopAreOperations) {
  EXPECT_EQ(control.WCTPPolling(static_cast<WCTPPollingOperation>(0)), 0);
  EXPECT_EQ(control.WCTPPolling(static_cast<WCTPPollingOperation>(3)), 0);
  EXPECT_FALSE(platform.pollTimer->Enabled());
  EXPECT_EQ(control.WCTPPolling(WCTPPollingStart), 1);
  EXPECT_TRUE(platform.pollTimer->Enabled());
  EXPECT_EQ(control.WCTPPolling(WCTPPollingStop), 1);
  EXPECT_FALSE(platform.pollTimer->Enabled());
}

TEST_F(PollerTest, TheFirstPollGoesOutAtTheFirstTickAfterTheStart) {
  control.URL("gw/wctp");
  // The start only switches the timer on and sets the due time; the request itself waits for a
  // tick.
  control.WCTPPolling(WCTPPollingStart);
  platform.pollTimer->tick();  // the clock has not moved past the start
  EXPECT_EQ(polls(), 0u);
  tickAfter(1);
  ASSERT_EQ(polls(), 1u);
  const auto& request = platform.poll->requests[0];
  EXPECT_EQ(request.url, "gw/wctp");
  EXPECT_EQ(request.verb, "POST");
  // Timeout and port were not set by the test, so 60 and 80 are what a poll uses by default.
  EXPECT_EQ(request.timeout, 60);
  EXPECT_EQ(request.port, 80);
  // The empty third argument stands for a poll that acknowledges nothing.
  EXPECT_EQ(request.body, BuildPollForMessages("me", "pw", ""));
  // Polls have a transfer of their own, so they leave the one for submitting messages untouched.
  EXPECT_TRUE(platform.submit->requests.empty());
}

TEST_F(PollerTest, NoSecondRequestWhileOneIsUnderWay) {
  startAndPoll();
  // 500 seconds go by, far more than the longest wait of 60, so it is the unanswered request that
  // holds back the next poll and not the schedule.
  for (int i = 0; i < 5; ++i) tickAfter(100);
  EXPECT_EQ(polls(), 1u);
}

// The wait after an answer: the gateway's value, capped by MinPollInterval (60).
struct ScheduleCase {
  // Inserted as it is into the answer, with its leading blank; empty means that the gateway names
  // no interval.
  Text attribute;
  // In seconds, counted from the answer.
  double wait;
};

class PollScheduleTest : public PollerTest, public ::testing::WithParamInterface<ScheduleCase> {};

// Ticks half a second before and half a second after the expected moment. For a wait of 30 the
// tick at 29.5 must send nothing and the one at 30.5 must send the second poll.
TEST_P(PollScheduleTest, NextPollFollowsTheWait) {
  startAndPoll();
  platform.poll->answer(noMessages(GetParam().attribute));
  tickAfter(GetParam().wait - 0.5);
  EXPECT_EQ(polls(), 1u) << "too early";
  tickAfter(1);
  EXPECT_EQ(polls(), 2u) << "not polled after the wait";
}

// An interval with a fraction is rounded, and a half goes to the even neighbour: 30.5 gives 30 but
// 31.5 gives 32. The 120 is cut to 60, and a missing attribute also gives 60.
INSTANTIATE_TEST_SUITE_P(Waits, PollScheduleTest,
                         ::testing::Values(ScheduleCase{" minNextPollInterval=\"30\"", 30},
                                           ScheduleCase{" minNextPollInterval=\"120\"", 60},
                                           ScheduleCase{" minNextPollInterval=\"30.5\"", 30},
                                           ScheduleCase{" minNextPollInterval=\"31.5\"", 32},
                                           ScheduleCase{"", 60}),
                         [](const auto& info) {
                           // The wait alone would not do as a name, since 30 and 60 each occur
                           // twice and names within a suite must differ. The attribute and the
                           // index are therefore added.
                           return wctp::testing::caseName(
                               "Wait" + std::to_string(static_cast<int>(info.param.wait)) +
                                   info.param.attribute,
                               info.index);
                         });

TEST_F(PollerTest, AnUnreadableWaitIsReportedAndPollsAtTheNextTick) {
  startAndPoll();
  // The quote after 30 is missing, so the value has no end. No wait can be taken from it, and the
  // poller does not fall back to 60 seconds either.
  platform.poll->answer("<wctp-PollResponse minNextPollInterval=\"30><wctp-NoMessages/>");
  EXPECT_THAT(events.names(), ElementsAre("Error"));
  EXPECT_EQ(events.events[0].args[0], "Internal ProcessPollResponse");
  tickAfter(1);
  EXPECT_EQ(polls(), 2u);
}

// Follows one sequence number through its whole life: it is pending after the answer that brought
// message 17, travels in the second poll, and is dropped once that poll is answered, so the third
// poll carries nothing.
TEST_F(PollerTest, AReceivedMessageIsRaisedAndAcknowledgedInExactlyTheNextPoll) {
  startAndPoll();
  EXPECT_TRUE(control.PollExecuting());
  EXPECT_FALSE(control.AcknowledgementPending());
  platform.poll->answer(oneMessage("17"));
  EXPECT_THAT(events.events, ElementsAre(Event{"NewMsg", {"dev", "me", "hello"}}));
  EXPECT_FALSE(control.PollExecuting());
  EXPECT_TRUE(control.AcknowledgementPending());
  tickAfter(1);
  ASSERT_EQ(polls(), 2u);
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", "17"));
  EXPECT_TRUE(control.AcknowledgementPending());  // riding in the poll under way
  platform.poll->answer(noMessages(" minNextPollInterval=\"0\""));
  // Only a good answer shows that the gateway has received the acknowledgement; until then it may
  // have to be sent again.
  EXPECT_FALSE(control.AcknowledgementPending());
  tickAfter(1);
  ASSERT_EQ(polls(), 3u);
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", ""));
}

TEST_F(PollerTest, AHostReadsTheAcknowledgementStateWhileTheMessageIsRaisedAndRestoresIt) {
  Text pendingDuringTheEvent;
  // The number has to be set before NewMsg is raised. That lets a host store it together with the
  // message, so that a restart between the two cannot lose the acknowledgement.
  events.onEvent = [&](const Event& e) {
    if (e.name == "NewMsg") pendingDuringTheEvent = control.PendingSequenceNo();
  };
  startAndPoll();
  EXPECT_EQ(control.PendingSequenceNo(), "");
  platform.poll->answer(oneMessage("17"));
  EXPECT_EQ(pendingDuringTheEvent, "17");
  EXPECT_EQ(control.SequenceNoInFlight(), "");
  // When the poll goes out, the number moves from pending to in flight, so a host that saves its
  // state has to look at both.
  tickAfter(1);
  EXPECT_EQ(control.PendingSequenceNo(), "");
  EXPECT_EQ(control.SequenceNoInFlight(), "17");
  platform.poll->answer(noMessages(" minNextPollInterval=\"0\""));
  EXPECT_EQ(control.SequenceNoInFlight(), "");

  // A restarted host gives back what it saved: the first poll acknowledges it.
  control.PendingSequenceNo("41");
  tickAfter(1);
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", "41"));
  control.SequenceNoInFlight("42");  // during a poll: it comes back when the poll fails
  // The poll went out with 41, but 42 has since replaced it as the number in flight. The failure
  // makes that current value pending again, not the one that was sent.
  platform.poll->fail(7, "Couldn't connect to server");
  EXPECT_EQ(control.PendingSequenceNo(), "42");
  control.PendingSequenceNo("");
  control.SequenceNoInFlight("43");  // no poll under way: it is the pending one
  EXPECT_EQ(control.PendingSequenceNo(), "43");
  control.SequenceNoInFlight("44");  // one is pending already: that one stays
  EXPECT_EQ(control.PendingSequenceNo(), "43");
}

// The poller must not write the number again after the handler returns, or the host could not
// decline the acknowledgement. The poll that follows goes out as if no message had come.
TEST_F(PollerTest, AHostThatClearsThePendingNumberInItsHandlerSendsNoAcknowledgement) {
  events.onEvent = [&](const Event& e) {
    if (e.name == "NewMsg") control.PendingSequenceNo("");
  };
  startAndPoll();
  platform.poll->answer(oneMessage("17"));
  EXPECT_FALSE(control.AcknowledgementPending());
  tickAfter(1);
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", ""));
}

TEST_F(PollerTest, OnlyTheFirstMessageOfAnAnswerIsAcknowledged) {
  startAndPoll();
  auto two = oneMessage("1");
  // Adds a second message to the same answer. Only the first is raised, so acknowledging 2 would
  // tell the gateway that a message the host never saw had arrived.
  two.insert(two.find("</wctp-PollResponse>"), "<wctp-Message sequenceNo=\"2\"></wctp-Message>");
  platform.poll->answer(two);
  tickAfter(1);
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", "1"));
}

TEST_F(PollerTest, TheAcknowledgementOfAFailedPollGoesWithTheNextOne) {
  startAndPoll();
  platform.poll->answer(oneMessage("17"));
  tickAfter(1);
  ASSERT_EQ(polls(), 2u);
  platform.poll->fail(7, "Couldn't connect to server");
  // A transfer that breaks down after it started is reported under WCTPPoll, with the number and
  // text of the transfer error.
  EXPECT_EQ(events.events.back(),
            (Event{"Error", {"WCTPPoll", "7", "Couldn't connect to server"}}));
  tickAfter(1.5);  // the first failure waits a second
  ASSERT_EQ(polls(), 3u);
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", "17"));
}

TEST_F(PollerTest, TheAcknowledgementOfAPollThatCannotStartIsKept) {
  startAndPoll();
  platform.poll->answer(oneMessage("17"));
  // The fake keeps failing until reset() is called, so both ticks below try to start a poll and
  // fail. Such failures are reported under Internal PollForMessages instead of WCTPPoll, and 17
  // has to survive each of them.
  platform.poll->executeFails = wctp::Error(35750, "bad URL");
  tickAfter(1);
  tickAfter(1);
  EXPECT_THAT(events.named("Error"),
              ElementsAre(Event{"Error", {"Internal PollForMessages", "35750", "bad URL"}},
                          Event{"Error", {"Internal PollForMessages", "35750", "bad URL"}}));
  platform.poll->executeFails.reset();
  tickAfter(1);
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", "17"));
}

TEST_F(PollerTest, AnAnswerWithoutAMessageLeavesNothingToAcknowledge) {
  startAndPoll();
  // The failure mentions sequenceNo twice, in an attribute value and as plain text with a 9.
  // Neither belongs to a message, so a plain search for the word would wrongly acknowledge 9.
  platform.poll->answer(wctpDocument(
      "<wctp-Confirmation><wctp-Failure errorCode=\"401\" errorText=\"sequenceNo=&quot;\">"
      "denied sequenceNo=\"9\"</wctp-Failure></wctp-Confirmation>"));
  // 61 seconds is past the longest wait of 60, so the poll is due however the answer was
  // scheduled.
  tickAfter(61);
  ASSERT_EQ(polls(), 2u);
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", ""));
}

TEST_F(PollerTest, NoMessagesRaisesNothing) {
  startAndPoll();
  platform.poll->answer(noMessages());
  EXPECT_TRUE(events.events.empty());
}

TEST_F(PollerTest, StopWhileAnAnswerIsOnItsWayStillDeliversIt) {
  startAndPoll();
  // Stopping switches off the timer but does not cancel the request under way, and its answer is
  // handled as usual.
  control.WCTPPolling(WCTPPollingStop);
  platform.poll->answer(oneMessage("5"));
  EXPECT_THAT(events.names(), ElementsAre("NewMsg"));
  tickAfter(100);
  EXPECT_EQ(polls(), 1u);  // the timer is off
  control.WCTPPolling(WCTPPollingStart);
  tickAfter(1);
  ASSERT_EQ(polls(), 2u);
  // The pending number outlives the stop: the first poll after the new start acknowledges 5, so
  // the gateway need not send that message again.
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", "5"));
}

TEST_F(PollerTest, DebuggingShowsThePollMaskedThenTheHeadersThenTheBody) {
  control.DebugFlag(WctpTrue);
  // Replaces the password from SetUp; the poll is built when it is sent and so uses the new one.
  control.pollerpassword("TopSecret");
  startAndPoll();
  const auto body = noMessages();
  platform.poll->answer(body, "HTTP/1.1 200 OK\r\n");
  const auto debug = events.named("DebugData");
  // One for the poll when it goes out, then one each for the headers and the body when the answer
  // comes.
  ASSERT_EQ(debug.size(), 3u);
  for (const auto& e : debug) EXPECT_EQ(e.args[0], "WCTP Poll");
  EXPECT_THAT(debug[0].args[1], HasSubstr("securityCode=\""));
  EXPECT_THAT(debug[0].args[1], Not(HasSubstr("TopSecret")));
  EXPECT_THAT(debug[0].args[1], HasSubstr("pollerID=\"me\""));
  EXPECT_EQ(debug[1].args[1], "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(debug[2].args[1], body);
  EXPECT_THAT(lastPoll(), HasSubstr("securityCode=\"TopSecret\""));  // the gateway gets it
}

// A poll the gateway refuses or cannot answer: one Error "WCTPPoll", and the acknowledgement it
// carried goes with the next poll.
struct RefusalCase {
  const char* name;
  // The status line in here takes part in the decision: a status such as 503 makes the poll a
  // failure even when the body is a readable answer.
  Text headers;
  Text body;
  // The complete event, with the WCTP or HTTP code as its second argument, or 0 when there is
  // neither a failure code nor an error status.
  Event error;
};

class PollRefusalTest : public PollerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PollRefusalTest, IsReportedAndKeepsTheAcknowledgement) {
  startAndPoll();
  platform.poll->answer(oneMessage("17"));
  tickAfter(1);
  ASSERT_EQ(polls(), 2u);
  // Removes the NewMsg of message 17, so that the refusal must be the one event found below.
  events.clear();
  platform.poll->answer(GetParam().body, GetParam().headers);
  EXPECT_THAT(events.events, ElementsAre(GetParam().error));
  // A first failure waits one second whatever its cause, so 1.5 seconds is enough for every case.
  tickAfter(1.5);
  ASSERT_EQ(polls(), 3u);
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", "17"));
}

// Used with status 200 inside a poll response and with status 403 outside one. Both must report
// 432, so the failure named in the document takes precedence over the HTTP status.
const Text Refused =
    R"(<wctp-Failure errorCode="432" errorText="Invalid pollerID or securityCode"/>)";

// The error text is put together from what is there. A failure with content joins the two parts,
// as in "No ... busy"; an HTTP error gives the status line, a colon and the body; an empty body
// with status 200 gives the status line and "empty body".
INSTANTIATE_TEST_SUITE_P(
    Answers, PollRefusalTest,
    ::testing::Values(
        RefusalCase{"FailureInThePollResponse",
                    "HTTP/1.1 200 OK\r\n",
                    wctpDocument("<wctp-PollResponse>" + Refused + "</wctp-PollResponse>"),
                    {"Error", {"WCTPPoll", "432", "Invalid pollerID or securityCode"}}},
        RefusalCase{
            "TopLevelFailure",
            "HTTP/1.1 200 OK\r\n",
            wctpDocument(R"(<wctp-Failure errorCode="300" errorText="No">busy</wctp-Failure>)"),
            {"Error", {"WCTPPoll", "300", "No ... busy"}}},
        RefusalCase{"FailureWithHttp403",
                    "HTTP/1.1 403 Forbidden\r\n",
                    wctpDocument(Refused),
                    {"Error", {"WCTPPoll", "432", "Invalid pollerID or securityCode"}}},
        RefusalCase{"Http500",
                    "HTTP/1.1 500 Internal Server Error\r\n",
                    "<html>oops</html>",
                    {"Error",
                     {"WCTPPoll", "500", "HTTP/1.1 500 Internal Server Error: <html>oops</html>"}}},
        RefusalCase{"Http503WithAPollResponse",
                    "HTTP/1.1 503 Service Unavailable\r\n",
                    "<wctp-PollResponse><wctp-NoMessages/></wctp-PollResponse>",
                    {"Error",
                     {"WCTPPoll", "503",
                      "HTTP/1.1 503 Service Unavailable: "
                      "<wctp-PollResponse><wctp-NoMessages/></wctp-PollResponse>"}}},
        RefusalCase{"NoPollOutcome",
                    "HTTP/1.1 200 OK\r\n",
                    "",
                    {"Error", {"WCTPPoll", "0", "HTTP/1.1 200 OK, empty body"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PollerTest, FailedPollsBackOffUpToMinPollIntervalAndASuccessResetsIt) {
  // The wait doubles with each failure, and a cap of 10 replaces the 16 that would follow 8.
  control.MinPollInterval(10);
  startAndPoll();
  // After each failure the poll waits 1, 2, 4, 8, then 10 (the cap) seconds.
  for (const double wait : {1, 2, 4, 8, 10, 10}) {
    const auto before = polls();
    platform.poll->answer("", "HTTP/1.1 401 Unauthorized\r\n");
    tickAfter(wait - 0.5);
    EXPECT_EQ(polls(), before) << "polled before " << wait << " s";
    tickAfter(1);
    ASSERT_EQ(polls(), before + 1) << "not polled after " << wait << " s";
  }
  // One good answer ends the series. Without the reset, the failure after it would again wait 10
  // seconds, and the tick at 1.5 would send nothing. The total of 9 is the first poll, six after
  // failures, one after this answer and one after the last failure.
  platform.poll->answer(noMessages(" minNextPollInterval=\"0\""));
  tickAfter(1);
  platform.poll->fail(7, "Couldn't connect to server");
  tickAfter(1.5);
  EXPECT_EQ(polls(), 9u) << "a success did not reset the back-off";
}

// A gateway that answers every other poll with HTTP 500 and otherwise hands out the oldest of its
// messages until that one is acknowledged.
TEST_F(PollerTest, AGatewayFailingEveryOtherPollGetsEveryMessageAcknowledgedOnce) {
  constexpr int Messages = 10;
  int next = 1;  // the oldest message not yet acknowledged
  std::vector<Text> acknowledged;
  control.WCTPPolling(WCTPPollingStart);
  // Message n is handed out at poll 2n-1, its acknowledgement is lost with the failed poll 2n and
  // repeated at poll 2n+1, so the tenth is done at poll 21. The limit of 100 only ends the loop
  // should the acknowledgements never arrive.
  for (int poll = 0; poll < 10 * Messages && next <= Messages; ++poll) {
    // Failures never follow each other here, so the back-off stays at one second and two seconds
    // make every poll due.
    tickAfter(2);
    ASSERT_EQ(polls(), static_cast<std::size_t>(poll + 1));
    if (poll % 2 == 0) {
      platform.poll->answer("<html>busy</html>", "HTTP/1.1 500 Internal Server Error\r\n");
      continue;
    }
    // Polls are written with blanks around the equals sign, unlike the answers built above, so the
    // search text needs them too.
    if (lastPoll().find("sequenceNo = \"" + std::to_string(next) + "\"") != Text::npos) {
      acknowledged.push_back(std::to_string(next));
      ++next;
    }
    // Runs after next has moved on, so the answer to an acknowledgement already holds the
    // following message.
    platform.poll->answer(
        next <= Messages ? oneMessage(std::to_string(next), Text("m").append(std::to_string(next)))
                         : noMessages(" minNextPollInterval=\"0\""));
  }
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(Messages));
  const auto raised = events.named("NewMsg");
  // A lost acknowledgement would make the gateway hand out the same message again, and more than
  // ten events would be raised.
  ASSERT_EQ(raised.size(), static_cast<std::size_t>(Messages));
  for (int i = 0; i < Messages; ++i)
    EXPECT_EQ(raised[i].args[2], Text("m").append(std::to_string(i + 1)));
}

// A message that reached the host not at all, or not whole, is acknowledged as a failure.
struct ReceiptCase {
  const char* name;
  Text message;  // the operation inside wctp-Message
  // Expected in the failure that the next poll carries along with the sequence number.
  Text code, text;
};

class PollReceiptTest : public PollerTest, public ::testing::WithParamInterface<ReceiptCase> {};

// The gateway keeps a message until it is acknowledged, so one the host cannot use still has to be
// answered. Sequence number 8 goes back together with the reason.
TEST_P(PollReceiptTest, AcknowledgesWithAFailure) {
  startAndPoll();
  platform.poll->answer(
      wctpDocument("<wctp-PollResponse minNextPollInterval=\"0\"><wctp-Message sequenceNo=\"8\">" +
                   GetParam().message + "</wctp-Message></wctp-PollResponse>"));
  tickAfter(1);
  ASSERT_EQ(polls(), 2u);
  EXPECT_EQ(lastPoll(), BuildPollForMessages("me", "pw", "8",
                                             ReceiptFailure{GetParam().code, GetParam().text}));
  // The comparison above uses the same builder as the poller and would hold even if both left out
  // the failure. This one checks the text itself.
  EXPECT_THAT(lastPoll(), HasSubstr("      <wctp-Failure\r\n"
                                    "           errorCode = \"" +
                                    GetParam().code + "\"\r\n"));
}

// The first operation is one the reader does not support and gives 300. In the second, a single
// base64 character is too little for even one byte, which gives 301.
INSTANTIATE_TEST_SUITE_P(
    Messages, PollReceiptTest,
    ::testing::Values(ReceiptCase{"BindDomainAlias",
                                  "<wctp-BindDomainAlias><x/></wctp-BindDomainAlias>", "300",
                                  "Operation not supported"},
                      ReceiptCase{"UndecodableData",
                                  "<wctp-SubmitRequest><wctp-Payload><wctp-TransparentData "
                                  "encoding=\"base64\">A</wctp-TransparentData></wctp-Payload>"
                                  "</wctp-SubmitRequest>",
                                  "301", "Input cannot be parsed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PollerTest, ASecurityCodeWithQuotesIsEscapedAndMaskedWhole) {
  control.DebugFlag(WctpTrue);
  // The quotes, the blank and the equals sign make the password look like the end of one attribute
  // and the start of another. Masking that stopped at the first quote would leave the rest
  // readable.
  control.pollerpassword(R"(a"b<c&d" x="y)");
  startAndPoll();
  EXPECT_THAT(lastPoll(), HasSubstr(R"(securityCode="a&quot;b&lt;c&amp;d&quot; x=&quot;y")"));
  const auto debug = events.named("DebugData");
  ASSERT_EQ(debug.size(), 1u);
  // Eight stars stand for a password of 13 characters, so its length does not show either.
  EXPECT_THAT(debug[0].args[1], HasSubstr("securityCode=\"********\"\r\n"));
  for (const char* piece : {"a", "b", "c", "d", "x", "y"}) {
    // The letters alone also occur in the rest of the poll. With an ampersand behind them they
    // point to the escaped password, as in a&quot; or b&lt;.
    EXPECT_THAT(debug[0].args[1], Not(HasSubstr(Text(piece) + "&"))) << piece;
  }
  EXPECT_THAT(debug[0].args[1], Not(HasSubstr("&quot;")));
}

// Each control has its own platform, clock and timer. Should the two share any state, the 42
// received by a could turn up in the poll of b, or the answer to one could move the schedule of
// the other.
TEST(TwoPollers, KeepTheirOwnScheduleAndAcknowledgements) {
  fakes::FakePlatform first, second;
  RecordingEvents firstEvents, secondEvents;
  WctpControl a(first.components(), firstEvents), b(second.components(), secondEvents);
  a.PollerID("a");
  b.PollerID("b");
  a.WCTPPolling(WCTPPollingStart);
  b.WCTPPolling(WCTPPollingStart);
  first.clock->advanceSeconds(1);
  second.clock->advanceSeconds(1);
  first.pollTimer->tick();
  second.pollTimer->tick();
  first.poll->answer(oneMessage("42"));
  second.poll->answer(noMessages(" minNextPollInterval=\"0\""));
  second.clock->advanceSeconds(1);
  second.pollTimer->tick();
  ASSERT_EQ(second.poll->requests.size(), 2u);
  EXPECT_EQ(second.poll->requests.back().body, BuildPollForMessages("b", "", ""));
  first.clock->advanceSeconds(1);
  first.pollTimer->tick();
  EXPECT_EQ(first.poll->requests.back().body, BuildPollForMessages("a", "", "42"));
}

// The waits to the millisecond, in simulated time: a clock that moves a millisecond at a time, a
// timer that ticks a second after each start and every second after that (as the real one does),
// and a gateway that answers each poll after a round trip of its own.
struct WaitCase {
  const char* name;
  std::int32_t minPollInterval;
  Text body, headers;
  // Its length also sets how long the test runs: n waits lie between n+1 polls.
  std::vector<std::int64_t> waitsMs;  ///< from each answer to the next poll
};

class PollWaitTest : public PollerTest, public ::testing::WithParamInterface<WaitCase> {
 protected:
  // Places each answer between two ticks. A timer that kept its old beat would tick 700 and then
  // 1700 ms after the answer, so a wait of exactly 1000 is possible only if the timer is started
  // anew when the answer comes.
  static constexpr std::int64_t RoundTripMs = 300;

  /// Runs the simulated time until count polls have gone out (at most a minute), answering each
  /// after the round trip; the time of each poll and each answer.
  void pollTimes(std::size_t count) {
    const auto start = platform.clock->Now();
    std::int64_t phaseMs = 0;
    // Polling has already been started by now, so that start is counted here and the first phase
    // begins at 0.
    std::size_t startsSeen = platform.pollTimer->starts();
    std::int64_t answerDue = -1;  // none
    for (std::int64_t nowMs = 1; nowMs <= 60000 && sent.size() < count; ++nowMs) {
      // Set from the start time at each step instead of adding up milliseconds, which would also
      // add up rounding errors.
      platform.clock->set(start.plusSeconds(static_cast<double>(nowMs) / 1000));
      // Comes before the look at the timer, so that a restart caused by the answer counts from
      // this same millisecond.
      if (answerDue == nowMs) {
        answerDue = -1;
        answered.push_back(nowMs);
        platform.poll->answer(GetParam().body, GetParam().headers);
      }
      if (platform.pollTimer->starts() != startsSeen) {
        startsSeen = platform.pollTimer->starts();
        phaseMs = nowMs;
      }
      // At the moment of a start the difference is 0, which also divides by 1000, so that case is
      // excluded by name; the first tick comes a full second later.
      if (nowMs == phaseMs || (nowMs - phaseMs) % 1000 != 0) continue;
      const auto before = polls();
      platform.pollTimer->tick();
      // A tick before the wait is over sends nothing and is not recorded.
      if (polls() == before) continue;
      sent.push_back(nowMs);
      answerDue = nowMs + RoundTripMs;
    }
  }

  // In milliseconds from the start. The answer to sent[i] is answered[i]; the last poll stays
  // unanswered because the loop ends with it.
  std::vector<std::int64_t> sent, answered;
};

TEST_P(PollWaitTest, TheNextPollGoesOutWhenTheWaitEnds) {
  const auto& c = GetParam();
  control.MinPollInterval(c.minPollInterval);
  control.WCTPPolling(WCTPPollingStart);
  pollTimes(c.waitsMs.size() + 1);
  // The simulated minute may run out first, and the loop below would then read past the end of the
  // lists.
  ASSERT_EQ(sent.size(), c.waitsMs.size() + 1);
  std::vector<std::int64_t> waits;
  // With an interval of one second the first poll goes out at 1000 and is answered at 1300; the
  // second goes out at 2300, which makes a wait of 1000.
  for (std::size_t i = 0; i < c.waitsMs.size(); ++i) waits.push_back(sent[i + 1] - answered[i]);
  EXPECT_EQ(waits, c.waitsMs);
}

// A gateway wait of 3 is below the cap of 60 and is used as it is. Failures double the wait from
// one second up to the interval, so with a cap of 3 the series is 1, 2, 3, 3 instead of 1, 2, 4,
// 8.
INSTANTIATE_TEST_SUITE_P(
    Waits, PollWaitTest,
    ::testing::Values(
        WaitCase{"IntervalOfOneSecond", 1, noMessages(), "HTTP/1.1 200 OK\r\n", {1000, 1000, 1000}},
        WaitCase{"TheGatewaysWait",
                 60,
                 noMessages(" minNextPollInterval=\"3\""),
                 "HTTP/1.1 200 OK\r\n",
                 {3000, 3000}},
        WaitCase{"BackOffAfterFailures",
                 60,
                 "busy",
                 "HTTP/1.1 503 Service Unavailable\r\n",
                 {1000, 2000, 4000, 8000}},
        WaitCase{"BackOffCappedByTheInterval",
                 3,
                 "busy",
                 "HTTP/1.1 503 Service Unavailable\r\n",
                 {1000, 2000, 3000, 3000}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wctp::testing
