// The embedded server on a fake socket array: slots, framing, replies and limits.
#include <gmock/gmock.h>

#include "modWCTP/Replies.h"
#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Text submitRequest(const Text& text) {
  return wctpDocument(
      "<wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator senderID=\"gw\"/>"
      "<wctp-Recipient recipientID=\"host\"/></wctp-SubmitHeader><wctp-Payload>"
      "<wctp-Alphanumeric>" +
      text + "</wctp-Alphanumeric></wctp-Payload></wctp-SubmitRequest>");
}

Text post(const Text& body, const Text& requestLine = "POST /wctp HTTP/1.1") {
  return requestLine + "\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class ServerTest : public ControlFixture {
 protected:
  void start(std::int16_t maxServers, std::int32_t port = 8080) {
    site.userMode = false;
    control.MaxServers(maxServers);
    ASSERT_EQ(control.WCTPServer(WCTPServerStart, port), 1);
  }
  fakes::FakeSocketArray& sockets() { return *platform.server; }
  /// Raises a connection request; the slot that took it, or 0.
  std::int16_t connect(std::int32_t requestId) {
    sockets().connectionRequest(requestId);
    for (std::int16_t i = 1; i <= sockets().UBound(); ++i)
      if (sockets().element(i).acceptedRequest == requestId) return i;
    return 0;
  }
  Text confirmed() const {
    return BuildXmlReplyHeader(0, *platform.clock, *platform.zone) + BuildConfirmation();
  }
  const std::vector<Text>& sent(std::int16_t i) { return sockets().element(i).sent; }
};

TEST_F(ServerTest, StartCreatesTheSlotsAndListensOnThePort) {
  EXPECT_FALSE(control.ServerListening());
  start(3, 2501);
  EXPECT_EQ(sockets().UBound(), 3);
  EXPECT_EQ(sockets().LocalPort(0), 2501);
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(control.ServerLocalPort(), 2501);
  EXPECT_TRUE(control.ServerListening());
  EXPECT_TRUE(events.events.empty());
  control.WCTPServer(WCTPServerStop, 0);
  EXPECT_FALSE(control.ServerListening());
}

TEST_F(ServerTest, OnlyStartAndStopAreOperations) {
  EXPECT_EQ(control.WCTPServer(static_cast<WCTPServerOperation>(0), 1), 0);
  EXPECT_EQ(control.WCTPServer(static_cast<WCTPServerOperation>(3), 1), 0);
  EXPECT_EQ(sockets().UBound(), 0);
  EXPECT_FALSE(sockets().listening());
}

TEST_F(ServerTest, APortInUseLeavesTheServerSilent) {
  sockets().busyPorts.insert(2501);
  start(2, 2501);
  EXPECT_FALSE(sockets().listening());
  EXPECT_TRUE(events.events.empty());
}

TEST_F(ServerTest, WithNoSlotsTheListenerTakesNoConnection) {
  fakes::MemoryPropertyBag bag;
  bag.values["MaxServers"] = 0;
  control.Load(bag);
  ASSERT_EQ(control.WCTPServer(WCTPServerStart, 80), 1);
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(connect(1), 0);
  EXPECT_TRUE(events.events.empty());
}

TEST_F(ServerTest, ANegativeSlotCountServesLikeZero) {
  start(-3);
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(connect(1), 0);
  EXPECT_TRUE(events.events.empty());
}

TEST_F(ServerTest, OneSlotTakesOneConnectionAtATime) {
  start(1);
  EXPECT_EQ(connect(11), 1);
  EXPECT_FALSE(sockets().listening());
  sockets().sendComplete(1);
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(sockets().element(1).state, SocketArray::StateClosed);
  EXPECT_EQ(connect(12), 1);
  EXPECT_FALSE(sockets().listening());
}

TEST_F(ServerTest, TheHighestSlotClosesTheListenerAndAReleaseReopensIt) {
  start(5);
  for (std::int32_t id = 1; id <= 5; ++id) EXPECT_EQ(connect(id), id);
  EXPECT_FALSE(sockets().listening());
  EXPECT_EQ(connect(6), 0);  // nothing free: not accepted

  sockets().peerClose(2);
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(connect(7), 2);
  EXPECT_TRUE(sockets().listening());  // slot 2 is not the highest
  EXPECT_EQ(connect(8), 0);
}

TEST_F(ServerTest, ASecondStartEndsTheOpenConnectionsAndStartsAfresh) {
  start(2);
  connect(1);
  connect(2);
  ASSERT_EQ(control.WCTPServer(WCTPServerStart, 9090), 1);
  EXPECT_THAT(sockets().destroyed, ElementsAre(1, 2));
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(sockets().LocalPort(0), 9090);
  EXPECT_EQ(connect(3), 1);
}

TEST_F(ServerTest, AStoppedServerStaysStoppedWhenAnOpenConnectionEnds) {
  start(2);
  connect(1);
  ASSERT_EQ(control.WCTPServer(WCTPServerStop, 0), 1);
  EXPECT_FALSE(sockets().listening());
  sockets().peerClose(1);
  EXPECT_FALSE(sockets().listening());
  EXPECT_EQ(sockets().element(1).state, SocketArray::StateClosed);
}

TEST_F(ServerTest, ASocketErrorReachesTheHostAndFreesTheSlot) {
  start(5);
  for (std::int32_t id = 1; id <= 3; ++id) connect(id);
  EXPECT_TRUE(sockets().error(3, 10054, "Connection reset by peer"));
  EXPECT_THAT(events.events,
              ElementsAre(Event{"Error", {"WCTPServer(3)", "10054", "Connection reset by peer"}}));
  EXPECT_EQ(connect(4), 3);
}

TEST_F(ServerTest, AFailedAcceptIsReportedAndTheSlotStaysTaken) {
  start(2);
  sockets().failAccept.insert(1);
  sockets().connectionRequest(1);
  ASSERT_THAT(events.names(), ElementsAre("Error"));
  EXPECT_EQ(events.events[0].args[0], "Internal m_WCTPServer_ConnectionRequest");
  EXPECT_EQ(connect(2), 2);
}

TEST_F(ServerTest, DebuggingNamesThePeerOfAConnectionRequest) {
  control.DebugFlag(WctpTrue);
  start(2);
  connect(1);
  EXPECT_THAT(
      events.events,
      ElementsAre(Event{"DebugData", {"WCTP Server", "Connection Request From 127.0.0.1"}}));
}

TEST(TwoServers, KeepTheirOwnSlots) {
  fakes::FakePlatform first, second;
  RecordingEvents firstEvents, secondEvents;
  fakes::RecordingSite site;
  site.userMode = false;
  WctpControl a(first.components(), firstEvents, &site),
      b(second.components(), secondEvents, &site);
  a.MaxServers(1);
  b.MaxServers(3);
  a.WCTPServer(WCTPServerStart, 1000);
  b.WCTPServer(WCTPServerStart, 2000);
  first.server->connectionRequest(1);
  second.server->connectionRequest(1);
  EXPECT_EQ(first.server->element(1).acceptedRequest, 1);
  EXPECT_EQ(second.server->element(1).acceptedRequest, 1);
  EXPECT_FALSE(first.server->listening());
  EXPECT_TRUE(second.server->listening());
}

// --- Framing ---

TEST_F(ServerTest, ARequestInManyChunksIsAnsweredOnceAfterTheLastOne) {
  start(2);
  connect(1);
  const Text body = submitRequest("Hello");
  const Text request = post(body);
  const auto headerEnd = request.find("\r\n\r\n") + 4;
  sockets().dataArrival(1, request.substr(0, 5));
  sockets().dataArrival(1, request.substr(5, 20));
  sockets().dataArrival(1, request.substr(25, headerEnd - 25));
  sockets().dataArrival(1, body.substr(0, 40));
  EXPECT_TRUE(sent(1).empty());
  sockets().dataArrival(1, body.substr(40));
  EXPECT_THAT(sent(1), ElementsAre(confirmed()));
  EXPECT_THAT(events.events, ElementsAre(Event{"NewMsg", {"gw", "host", "Hello"}}));
  sockets().sendComplete(1);
  EXPECT_EQ(connect(2), 1);  // released
}

TEST_F(ServerTest, WithoutContentLengthTheHeaderBlockCompletesTheRequest) {
  start(1);
  connect(1);
  sockets().dataArrival(1, "POST /wctp HTTP/1.0\r\n\r\n" + submitRequest("now"));
  EXPECT_THAT(sent(1), ElementsAre(confirmed()));
  EXPECT_THAT(events.names(), ElementsAre("NewMsg"));
}

TEST_F(ServerTest, ALongerBodyIsHandedOnWhole) {
  start(1);
  connect(1);
  const Text body = submitRequest("whole");
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\nContent-Length: 10\r\n\r\n" + body);
  EXPECT_THAT(events.events, ElementsAre(Event{"NewMsg", {"gw", "host", "whole"}}));
}

TEST_F(ServerTest, ANegativeLengthCompletesTheRequestAtOnce) {
  start(1);
  connect(1);
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\ncontent-LENGTH: -5\r\n\r\n");
  EXPECT_EQ(sent(1).size(), 1u);
}

struct WctpPostCase {
  Text requestLine;
  bool wctp;
};

class WctpPostTest : public ServerTest, public ::testing::WithParamInterface<WctpPostCase> {};

TEST_P(WctpPostTest, OnlyPostsToTheWctpPathAreWctpRequests) {
  start(1);
  connect(1);
  sockets().dataArrival(1, post(submitRequest("x"), GetParam().requestLine));
  ASSERT_EQ(sent(1).size(), 1u);
  if (GetParam().wctp) {
    EXPECT_EQ(sent(1)[0], confirmed());
  } else {
    EXPECT_EQ(sent(1)[0], BuildNotSupportedReply(*platform.clock, *platform.zone) + "\r\n");
    EXPECT_TRUE(events.events.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(RequestLines, WctpPostTest,
                         ::testing::Values(WctpPostCase{"POST /wctp HTTP/1.1", true},
                                           WctpPostCase{"POST /WCTP HTTP/1.1", true},
                                           WctpPostCase{"POST /wctp/abc HTTP/1.0", true},
                                           WctpPostCase{"GET /wctp HTTP/1.1", false},
                                           WctpPostCase{"POST /other HTTP/1.1", false}));

TEST_F(ServerTest, APostTheControlCannotUseIsNotConfirmed) {
  const std::pair<Text, Text> cases[] = {
      {wctpDocument("<wctp-LookupSubscriber></wctp-LookupSubscriber>"),
       BuildFailureConfirmation("300", "Operation not supported")},
      {"this is no document", BuildFailureConfirmation("301", "Input cannot be parsed")},
  };
  start(1);
  for (const auto& [body, failure] : cases) {
    const auto slot = connect(1);
    ASSERT_EQ(slot, 1);
    sockets().dataArrival(1, post(body));
    ASSERT_EQ(sent(1).size(), 1u);
    EXPECT_EQ(sent(1)[0], BuildXmlReplyHeader(0, *platform.clock, *platform.zone) + failure);
    sockets().sendComplete(1);
    sockets().element(1).sent.clear();
  }
}

// What real gateways post: each gets its event, and a confirmation only when the host got it whole.
TEST_F(ServerTest, NoticesGetTheirEventAndTheirReply) {
  const Text header =
      "<wctp-ResponseHeader responseToMessageID=\"m7\"><wctp-Originator "
      "senderID=\"gw\"/><wctp-Recipient recipientID=\"host\"/></wctp-ResponseHeader>";
  const struct {
    const char* name;
    Text body;
    std::vector<std::string> events;
    Event event;
    bool confirmed;
  } cases[] = {
      {"DeliveryFailure",
       wctpDocument(
           "<wctp-StatusInfo>" + header +
           R"(<wctp-Failure errorCode="421" errorText="Not delivered"/></wctp-StatusInfo>)"),
       {"MsgStatusChange"},
       {"MsgStatusChange", {"m7", "gw", "host", "0"}},
       true},
      {"MultipleChoice",
       wctpDocument("<wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator senderID=\"gw\"/>"
                    "<wctp-Recipient recipientID=\"host\"/></wctp-SubmitHeader><wctp-Payload>"
                    "<wctp-MCR><wctp-MessageText>Lunch?</wctp-MessageText><wctp-Choice>Yes"
                    "</wctp-Choice></wctp-MCR></wctp-Payload></wctp-SubmitRequest>"),
       {"NewMsg"},
       {"NewMsg", {"gw", "host", "Lunch?"}},
       true},
      {"UndecodableContent",
       wctpDocument("<wctp-MessageReply>" + header +
                    "<wctp-Payload><wctp-TransparentData encoding=\"base64\">Q"
                    "</wctp-TransparentData></wctp-Payload></wctp-MessageReply>"),
       {"Error", "ReplyMsgBinary"},
       {"ReplyMsgBinary", {"m7", "gw", "host", ""}},
       false},
  };
  start(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    ASSERT_EQ(connect(1), 1);
    sockets().dataArrival(1, post(c.body));
    EXPECT_EQ(events.names(), c.events);
    EXPECT_EQ(events.events.back(), c.event);
    ASSERT_EQ(sent(1).size(), 1u);
    EXPECT_EQ(sent(1)[0], c.confirmed
                              ? confirmed()
                              : BuildXmlReplyHeader(0, *platform.clock, *platform.zone) +
                                    BuildFailureConfirmation("301", "Input cannot be parsed"));
    sockets().sendComplete(1);
    sockets().element(1).sent.clear();
  }
}

TEST_F(ServerTest, DebuggingShowsEachChunkAndTheReply) {
  control.DebugFlag(WctpTrue);
  start(1);
  connect(1);
  events.clear();
  const Text request = post(submitRequest("x"));
  sockets().dataArrival(1, request.substr(0, 30));
  sockets().dataArrival(1, request.substr(30));
  const auto debug = events.named("DebugData");
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[0].args, (std::vector<std::string>{"WCTP Server", request.substr(0, 30)}));
  EXPECT_EQ(debug[1].args, (std::vector<std::string>{"WCTP Server", request.substr(30)}));
  EXPECT_EQ(debug[2].args, (std::vector<std::string>{"WCTP Server", confirmed()}));
}

TEST_F(ServerTest, APeerThatClosesAfterItsRequestStillGetsTheReply) {
  start(1);
  connect(1);
  sockets().dataArrival(1, post(submitRequest("x")));
  sockets().peerClose(1);
  EXPECT_EQ(sockets().element(1).closes, 0);  // the reply is still going out
  sockets().sendComplete(1);
  EXPECT_EQ(sockets().element(1).closes, 1);
  EXPECT_TRUE(sockets().listening());
}

TEST_F(ServerTest, DataOnTheListenerAndAfterTheReplyIsIgnored) {
  start(1);
  sockets().dataArrival(0, post(submitRequest("x")));
  EXPECT_TRUE(events.events.empty());
  connect(1);
  sockets().dataArrival(1, post(submitRequest("one")));
  sockets().dataArrival(1, post(submitRequest("two")));
  EXPECT_EQ(sent(1).size(), 1u);
  EXPECT_EQ(events.events.size(), 1u);
}

// --- Limits ---

TEST_F(ServerTest, AnIdleConnectionIsClosedAndItsSlotFreed) {
  control.DebugFlag(WctpTrue);
  start(1);
  connect(1);
  for (int second = 0; second < 59; ++second) platform.serverTimer->tick();
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\n");  // activity restarts the count
  for (int second = 0; second < 59; ++second) platform.serverTimer->tick();
  EXPECT_FALSE(sockets().listening());
  events.clear();
  platform.serverTimer->tick();
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(sockets().element(1).state, SocketArray::StateClosed);
  EXPECT_THAT(
      events.events,
      ElementsAre(Event{"DebugData", {"WCTP Server", "Connection 1 closed: idle for 60 seconds"}}));
  EXPECT_EQ(connect(2), 1);
}

TEST(ServerLimits, ARequestBeyondTheSizeLimitIsClosed) {
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpOptions options;
  options.serverMaxRequestBytes = 100;
  WctpControl control(platform.components(), events, nullptr, options);
  control.DebugFlag(WctpTrue);
  control.WCTPServer(WCTPServerStart, 1);
  platform.server->connectionRequest(1);
  platform.server->dataArrival(1, "POST /wctp HTTP/1.1\r\n" + Text(60, 'h'));
  platform.server->dataArrival(1, Text(60, 'h'));
  EXPECT_EQ(platform.server->element(1).state, SocketArray::StateClosed);
  EXPECT_TRUE(platform.server->element(1).sent.empty());
  EXPECT_THAT(events.named("DebugData").back().args[1],
              HasSubstr("closed: request larger than 100 bytes"));
}

}  // namespace
}  // namespace wctp::testing
