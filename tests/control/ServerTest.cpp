// The embedded server on a fake socket array: slots, framing, replies and limits.
#include <gmock/gmock.h>

#include <sstream>

#include "modWCTP/Replies.h"
#include "support/ControlFixture.h"
#include "support/TestNames.h"

namespace wctp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Comes out as NewMsg with the arguments "gw", "host" and the text. The text goes in unescaped, so
// it must hold no markup characters.
Text submitRequest(const Text& text) {
  return wctpDocument(
      "<wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator senderID=\"gw\"/>"
      "<wctp-Recipient recipientID=\"host\"/></wctp-SubmitHeader><wctp-Payload>"
      "<wctp-Alphanumeric>" +
      text + "</wctp-Alphanumeric></wctp-Payload></wctp-SubmitRequest>");
}

// The request line may bring header lines of its own after a "\r\n", which one of the WctpPostTest
// rows uses.
Text post(const Text& body, const Text& requestLine = "POST /wctp HTTP/1.1") {
  return requestLine + "\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class ServerTest : public ControlFixture {
 protected:
  void start(std::int16_t maxServers, std::int32_t port = 8080) {
    // Cleared before MaxServers is set, an order kept by every test here that sets the slot count
    // through that property.
    site.userMode = false;
    control.MaxServers(maxServers);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_EQ(control.WCTPServer(WCTPServerStart, port), 1);
  }
  fakes::FakeSocketArray& sockets() { return *platform.server; }
  /// Raises a connection request, each from an address of its own (127.0.0.<id>); the slot that
  /// took it, or 0.
  std::int16_t connect(std::int32_t requestId) {
    // The id becomes the last part of the address, so keep it between 1 and 254. Different
    // addresses keep the share of slots per peer from getting in the way; tests about that share
    // call connectionRequestFrom with one fixed address.
    sockets().connectionRequestFrom(requestId, "127.0.0." + std::to_string(requestId));
    // Slots count from 1, as index 0 is the listener. A request that waits or was refused is found
    // in no slot and gives 0.
    for (std::int16_t i = 1; i <= sockets().UBound(); ++i)
      if (sockets().element(i).acceptedRequest == requestId) return i;
    return 0;
  }
  // The expected bytes are built on the same fake clock and zone as the server's reply, so whole
  // replies can be compared for equality.
  Text confirmed() const {
    return BuildXmlReply(BuildConfirmation(), *platform.clock, *platform.zone);
  }
  Text refused(int status) const {
    return BuildErrorReply(status, *platform.clock, *platform.zone);
  }
  // One tick stands for 250 ms, so 4 ticks are a second and 40 are the 10 s header deadline. This
  // fires the server timer without moving platform.clock.
  void tick(int times = 1) {
    for (int n = 0; n < times; ++n) platform.serverTimer->tick();
  }
  // Collects over the life of the slot. Tests that use a slot for several connections clear it in
  // between.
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
  // A successful start is silent; the host learns of it from the return value and ServerListening.
  EXPECT_TRUE(events.events.empty());
  control.WCTPServer(WCTPServerStop, 0);
  EXPECT_FALSE(control.ServerListening());
}

TEST_F(ServerTest, OnlyStartAndStopAreOperations) {
  // 0 and 3 lie just outside Start and Stop. The result is 0, and the checks below make sure that
  // no slots were created on the way.
  EXPECT_EQ(control.WCTPServer(static_cast<WCTPServerOperation>(0), 1), 0);
  EXPECT_EQ(control.WCTPServer(static_cast<WCTPServerOperation>(3), 1), 0);
  EXPECT_EQ(sockets().UBound(), 0);
  EXPECT_FALSE(sockets().listening());
}

TEST_F(ServerTest, APortInUseLeavesTheServerSilent) {
  // start() itself asserts a result of 1, so a port in use shows neither in the return value nor
  // in an event, but only in the listening state.
  sockets().busyPorts.insert(2501);
  start(2, 2501);
  EXPECT_FALSE(sockets().listening());
  EXPECT_TRUE(events.events.empty());
}

TEST_F(ServerTest, WithNoSlotsTheListenerTakesNoConnection) {
  fakes::MemoryPropertyBag bag;
  // The count of zero comes in through the stored properties here and not through MaxServers().
  bag.values["MaxServers"] = 0;
  control.Load(bag);
  ASSERT_EQ(control.WCTPServer(WCTPServerStart, 80), 1);
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(connect(1), 0);
  EXPECT_TRUE(events.events.empty());
}

TEST_F(ServerTest, ANegativeSlotCountServesLikeZero) {
  // The negative count is accepted: start() still gets its 1, the listener opens, and a connection
  // finds no slot.
  start(-3);
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(connect(1), 0);
  EXPECT_TRUE(events.events.empty());
}

TEST_F(ServerTest, OneSlotTakesOneConnectionAtATimeAndTheNextWaits) {
  start(1);
  EXPECT_EQ(connect(11), 1);
  EXPECT_TRUE(sockets().listening());
  // The request is held and not refused, so it keeps its place until the slot is released.
  EXPECT_EQ(connect(12), 0);
  EXPECT_THAT(sockets().held, ElementsAre(12));
  // The end of sending releases the slot, and the waiting connection is accepted within this same
  // call.
  sockets().sendComplete(1);
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(sockets().element(1).acceptedRequest, 12);  // the waiting one, on a fresh socket
  EXPECT_TRUE(sockets().held.empty());
}

TEST_F(ServerTest, BusySlotsLeaveTheListenerOpenAndAReleaseAdmitsTheOldestWaiting) {
  start(5);
  // The lowest free slot is taken first, so with an empty server the slot number equals the id.
  for (std::int32_t id = 1; id <= 5; ++id) EXPECT_EQ(connect(id), id);
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(connect(6), 0);  // nothing free: it waits
  EXPECT_EQ(connect(7), 0);
  EXPECT_THAT(sockets().held, ElementsAre(6, 7));

  sockets().peerClose(2);
  // The released slot is filled straight away with 6, which waited longer than 7.
  EXPECT_EQ(sockets().element(2).acceptedRequest, 6);
  EXPECT_THAT(sockets().held, ElementsAre(7));
  EXPECT_TRUE(sockets().refused.empty());
}

/// Two connections wait for one slot: what each has sent; the second goes first.
struct WaitingOrder {
  const char* name;
  // What requests 2 and 3 have sent while waiting; request 2 is the older one.
  Text first, second;
};

class WaitingOrderTest : public ServerTest, public ::testing::WithParamInterface<WaitingOrder> {};

// By age alone request 2 would win. The server looks at the data of the waiting connections at the
// moment a slot comes free, so waitingData must be set before peerClose.
TEST_P(WaitingOrderTest, TheConnectionFurtherOnWithItsRequestGoesFirst) {
  start(1);
  connect(1);
  connect(2);
  connect(3);
  sockets().waitingData[2] = GetParam().first;
  sockets().waitingData[3] = GetParam().second;
  sockets().peerClose(1);
  EXPECT_EQ(sockets().element(1).acceptedRequest, 3);
  EXPECT_THAT(sockets().held, ElementsAre(2));
}

// Two comparisons: a cut-off request line loses to a finished header block, and a finished header
// block with 2 of its 100000 body bytes loses to a request that is complete.
INSTANTIATE_TEST_SUITE_P(
    , WaitingOrderTest,
    ::testing::Values(WaitingOrder{"AHeaderBlockThatHasArrived", "POST /wc",
                                   "POST /wctp HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
                      WaitingOrder{"AWholeRequestBeforeABodyStillToCome",
                                   "POST /wctp HTTP/1.1\r\nContent-Length: 100000\r\n\r\nxx",
                                   post(submitRequest("whole"))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, ARequestThatArrivesWholeLaterIsFoundBehindOthersAtTheNextTick) {
  start(1);
  connect(1);
  // Five connections wait, and the one that will be complete is the youngest, behind four that
  // have sent nothing.
  for (std::int32_t id = 2; id <= 6; ++id) connect(id);
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\n");  // slot 1 trickles
  // Set without any callback, so the server can find out only by looking through the queue itself.
  sockets().waitingData[6] = post(submitRequest("late but whole"));
  tick(5);  // past the grace: slot 1 gives way, to the whole one
  // Slot 1 is passed on once its 408 has gone out, and request 6 overtakes 2 to 5.
  sockets().sendComplete(1);
  EXPECT_EQ(sockets().element(1).acceptedRequest, 6);
}

TEST_F(ServerTest, ASlotWhosePeerSaysNothingGivesWayToAWholeRequestOfThatPeerBeforeTheGrace) {
  // With a share of 1, the second connection of the same peer waits although slot 2 is free.
  start(2);  // a share of 1
  const Text peer = "192.0.2.7";
  sockets().connectionRequestFrom(1, peer);
  sockets().connectionRequestFrom(2, peer);
  sockets().waitingData[2] = post(submitRequest("whole"));
  tick();  // within its first tick a slot's first bytes may still be on their way
  EXPECT_TRUE(sent(1).empty());
  // The second tick, at 0.5 s, is enough here. Elsewhere an incomplete request may keep its slot
  // for a grace of about a second; a silent one loses it earlier to a complete request of its own
  // peer.
  tick();
  EXPECT_THAT(sent(1), ElementsAre(refused(408)));
  sockets().sendComplete(1);
  EXPECT_EQ(sockets().element(1).acceptedRequest, 2);
}

TEST_F(ServerTest, ATlsConnectionTakesASlotOnlyOnceItsHandshakeIsDone) {
  control.ServerTlsCert("cert.pem");
  control.ServerTlsKey("key.pem");
  start(2);
  // Both slots are free, so it is the unfinished handshake alone that keeps these two waiting.
  sockets().readiness[1] = SocketArray::Readiness::Securing;
  sockets().readiness[2] = SocketArray::Readiness::Securing;
  EXPECT_EQ(connect(1), 0);
  EXPECT_EQ(connect(2), 0);
  EXPECT_THAT(sockets().held, ElementsAre(1, 2));
  // Request 2 takes slot 1 although request 1 came first: what counts is whose handshake is done.
  sockets().requestSettled(2, SocketArray::Readiness::Ready);
  EXPECT_EQ(sockets().element(1).acceptedRequest, 2);
  // A failed handshake takes the connection out of the queue and closes it, without its ever using
  // a slot.
  sockets().requestSettled(1, SocketArray::Readiness::Gone);  // its handshake failed
  EXPECT_THAT(sockets().refused, ElementsAre(1));
  EXPECT_TRUE(sockets().held.empty());
  EXPECT_FALSE(sockets().element(2).acceptedRequest.has_value());
}

TEST_F(ServerTest, ATlsHandshakeNotDoneWithinTheHeaderDeadlineIsClosed) {
  control.DebugFlag(WctpTrue);
  control.ServerTlsCert("cert.pem");
  control.ServerTlsKey("key.pem");
  // Slots are plentiful, so the wait is due to the handshake and not to a full server.
  start(5);
  sockets().readiness[1] = SocketArray::Readiness::Securing;
  connect(1);
  // 39 ticks are 9.75 s, one tick short of the deadline.
  tick(39);
  EXPECT_TRUE(sockets().refused.empty());
  tick();  // 10 s
  EXPECT_THAT(sockets().refused, ElementsAre(1));
  EXPECT_THAT(events.named("DebugData").back().args[1],
              "Connection Request From 127.0.0.1 closed: TLS handshake not done in time");
  // A connection that has gone while it waited is forgotten at the next tick.
  sockets().readiness[2] = SocketArray::Readiness::Securing;
  connect(2);
  // Changed without a requestSettled call, so it is the tick that has to notice it.
  sockets().readiness[2] = SocketArray::Readiness::Gone;
  tick();
  EXPECT_THAT(sockets().refused, ElementsAre(1, 2));
}

TEST(ServerQueue, AFullQueueClosesItsOldestIdleConnectionForTheNewOne) {
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpOptions options;
  // Limits the connections that wait, not those in slots.
  options.serverMaxWaitingConnections = 3;
  WctpControl control(platform.components(), events, nullptr, options);
  control.WCTPServer(WCTPServerStart, 1);  // 5 slots, a share of 2
  auto& sockets = *platform.server;
  // Requests 1 and 2 use up the peer's share, and 3, 4 and 5 fill the queue to its limit of 3,
  // although three slots are still free.
  for (std::int32_t id = 1; id <= 5; ++id) sockets.connectionRequestFrom(id, "127.0.0.1");
  EXPECT_THAT(sockets.held, ElementsAre(3, 4, 5));
  sockets.waitingData[3] = "POST /wctp HTTP/1.1\r\n";  // sending, so not idle
  sockets.connectionRequestFrom(6, "127.0.0.1");
  // Request 3 is older but has begun to send, so 4 is the oldest idle one and makes room; 6 joins
  // at the end.
  EXPECT_THAT(sockets.refused, ElementsAre(4));
  EXPECT_THAT(sockets.held, ElementsAre(3, 5, 6));
}

TEST_F(ServerTest, OnePeerHoldsAtMostItsShareOfTheSlots) {
  start(5);  // a share of 2
  const Text peer = "192.0.2.7";
  // The third request waits with three slots still free, because its peer already has two.
  for (std::int32_t id = 1; id <= 3; ++id) sockets().connectionRequestFrom(id, peer);
  EXPECT_EQ(sockets().element(1).acceptedRequest, 1);
  EXPECT_EQ(sockets().element(2).acceptedRequest, 2);
  EXPECT_FALSE(sockets().element(3).acceptedRequest.has_value());
  EXPECT_THAT(sockets().held, ElementsAre(3));
  EXPECT_EQ(connect(4), 3);  // another peer still finds a slot
  // The waiting one takes a slot only once its peer has one free again.
  sockets().peerClose(3);
  // Slot 3 belonged to the other peer, so its release changes nothing for a peer that is at its
  // share.
  EXPECT_THAT(sockets().held, ElementsAre(3));
  sockets().peerClose(1);
  EXPECT_EQ(sockets().element(1).acceptedRequest, 3);
}

TEST_F(ServerTest, WhenConnectionsWaitTheOldestIncompleteRequestGivesItsSlotUpAfterTheGrace) {
  control.DebugFlag(WctpTrue);
  start(2);
  connect(1);
  // This tick, before the second connection, makes slot 1 the older by 250 ms, which decides below
  // which of the two gives way.
  tick();
  connect(2);
  sockets().dataArrival(2, "POST /wctp HTTP/1.1\r\n");
  tick(4);  // 1.25 s for slot 1, 1 s for slot 2: nothing waits yet
  EXPECT_TRUE(sent(1).empty());
  // Being past the grace costs nothing until somebody waits; from here on the next tick may free a
  // slot.
  connect(3);
  // Drops the notices of the connection requests, so that front() below is the first event of the
  // tick.
  events.clear();
  tick();
  EXPECT_THAT(sent(1), ElementsAre(refused(408)));
  // One connection waits, so one slot is freed, even though slot 2 holds an incomplete request as
  // well.
  EXPECT_TRUE(sent(2).empty());
  EXPECT_THAT(events.events.front(),
              (Event{"DebugData",
                     {"WCTP Server", "Connection 1: slot freed for a waiting connection (408)"}}));
  // The 408 has to go out first; the slot changes hands only when sending is complete.
  sockets().sendComplete(1);
  EXPECT_EQ(sockets().element(1).acceptedRequest, 3);
}

TEST_F(ServerTest, AfterASecondWithNothingToTimeTheTimerRestsUntilTheNextConnection) {
  start(1);
  // Three ticks are 0.75 s; the fourth completes the second after which the timer stops.
  tick(3);  // nothing open, nothing waiting
  EXPECT_TRUE(platform.serverTimer->Enabled());
  tick();
  EXPECT_FALSE(platform.serverTimer->Enabled());
  connect(1);
  EXPECT_TRUE(platform.serverTimer->Enabled());
  connect(2);  // waits
  // Request 2 moves into the slot within this call, so there is still something to time and the
  // four ticks must not stop the timer.
  sockets().peerClose(1);
  tick(4);
  EXPECT_TRUE(platform.serverTimer->Enabled());  // the waiting one took the slot
  sockets().peerClose(1);
  tick(4);
  EXPECT_FALSE(platform.serverTimer->Enabled());
  EXPECT_TRUE(sockets().listening());
}

TEST_F(ServerTest, TheLastConnectionToGoRestsTheTimerAtOnceAndTheNextStartsItAgain) {
  // A server taking a few connections a second would otherwise wake four times a second.
  start(2);
  connect(1);
  connect(2);
  sockets().peerClose(1);
  EXPECT_TRUE(platform.serverTimer->Enabled());  // slot 2 is still timed
  sockets().peerClose(2);
  EXPECT_FALSE(platform.serverTimer->Enabled());
  // Compared below to show that the new connection starts the timer exactly once.
  const auto starts = platform.serverTimer->starts();
  connect(1);
  EXPECT_TRUE(platform.serverTimer->Enabled());
  EXPECT_EQ(platform.serverTimer->starts(), starts + 1);
}

TEST_F(ServerTest, WithoutWaitingConnectionsNoSlotIsFreedEarly) {
  start(1);
  connect(1);
  // 25 s, far past the grace. The connection has sent nothing, so the header deadline is not
  // running either, and the 60 s idle limit is not reached yet.
  tick(100);
  EXPECT_TRUE(sent(1).empty());
}

TEST_F(ServerTest, AHeaderBlockMustArriveWithinItsDeadline) {
  start(1);
  connect(1);
  tick(10);  // before the first byte the deadline does not run
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\n");
  // Counted from the first byte: 9.75 s, just inside the 10 s.
  tick(39);
  EXPECT_TRUE(sent(1).empty());
  sockets().dataArrival(1, "Host: x\r\n");  // bytes that trickle in do not restart it
  // The 40th tick after the first byte. Were the deadline restarted by the second piece, this
  // would be only 0.25 s into it.
  tick();
  EXPECT_THAT(sent(1), ElementsAre(refused(408)));
}

TEST_F(ServerTest, ABodyMustKeepTheMinimumRate) {
  start(1);
  connect(1);
  // The header block is complete, so from here on the rate of the body is what counts, not the
  // header deadline.
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
  tick(4);  // the first second is free
  // After the free first second, 1 KiB is due for each second. At 2 s exactly 1024 bytes are due
  // and there, so the connection stays; at 3 s 2048 are due, still with 1024 there, and it gets a
  // 408.
  sockets().dataArrival(1, Text(1024, 'x'));
  tick(4);  // 2 s, 1 KiB due and there
  EXPECT_TRUE(sent(1).empty());
  tick(4);  // 3 s, 2 KiB due
  EXPECT_THAT(sent(1), ElementsAre(refused(408)));
}

TEST_F(ServerTest, TheTopSlotCountStartsAndServes) {
  site.userMode = false;
  // The largest value of std::int16_t: a counter of that type cannot step past the last slot.
  // Start, a tick and a second start are all run at this size.
  control.MaxServers(32767);
  ASSERT_EQ(control.WCTPServer(WCTPServerStart, 80), 1);
  EXPECT_EQ(sockets().UBound(), 32767);
  EXPECT_EQ(connect(1), 1);
  tick();
  ASSERT_EQ(control.WCTPServer(WCTPServerStart, 80), 1);  // destroys all of them again
  EXPECT_EQ(sockets().destroyed.size(), 32767u);
}

TEST(ServerAllow, OnlyAllowedPeersTakeASlot) {
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpControl control(platform.components(), events);
  control.DebugFlag(WctpTrue);
  // Two blocks separated by a space, one for IPv4 and one for IPv6.
  control.ServerAllow("10.1.0.0/16 2001:db8::/32");
  control.WCTPServer(WCTPServerStart, 1);
  platform.server->connectionRequestFrom(1, "10.2.0.1");
  platform.server->connectionRequestFrom(2, "::ffff:10.1.2.3");
  platform.server->connectionRequestFrom(3, "2001:db8::5");
  // The refused request 1 used up no slot, so request 2 gets the first one. It does not wait
  // either, as held stays empty.
  EXPECT_EQ(platform.server->element(1).acceptedRequest, 2);
  EXPECT_EQ(platform.server->element(2).acceptedRequest, 3);
  EXPECT_TRUE(platform.server->held.empty());
  EXPECT_EQ(events.named("DebugData").front().args[1],
            "Connection Request From 10.2.0.1 refused: address not allowed");
}

TEST(ServerAllow, AListThatCannotBeReadTakesNoPeer) {
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpControl control(platform.components(), events);
  // An IPv4 prefix has at most 32 bits, so this entry cannot be read. The list then admits nobody,
  // not even the address it names, rather than being ignored.
  control.ServerAllow("127.0.0.1/33");
  control.WCTPServer(WCTPServerStart, 1);
  platform.server->connectionRequestFrom(1, "127.0.0.1");
  EXPECT_FALSE(platform.server->element(1).acceptedRequest.has_value());
}

TEST(ServerReach, WithoutItsCertificateATlsServerDoesNotListenAndSaysWhy) {
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpControl control(platform.components(), events);
  platform.server->unreadableFiles.insert("missing.pem");
  control.ServerTlsCert("missing.pem");
  control.ServerTlsKey("key.pem");
  // The result is 1 even so. That the server is not listening shows in the Error event and in
  // listening().
  EXPECT_EQ(control.WCTPServer(WCTPServerStart, 1), 1);
  EXPECT_FALSE(platform.server->listening());
  EXPECT_THAT(
      events.events,
      ElementsAre(Event{"Error", {"Internal WCTPServer", "2", "No such file or directory"}}));
}

TEST(ServerReach, TheBindAddressAndTlsFilesGoToTheListener) {
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpControl control(platform.components(), events);
  control.ServerBindAddress("::1");
  control.ServerTlsCert("cert.pem");
  control.ServerTlsKey("key.pem");
  control.WCTPServer(WCTPServerStart, 1);
  // Index 0 is the listener; address and files are applied to it and not to a slot.
  EXPECT_EQ(platform.server->localAddresses[0], "::1");
  EXPECT_EQ(platform.server->tlsFiles[0], (std::pair<Text, Text>{"cert.pem", "key.pem"}));
  EXPECT_TRUE(platform.server->listening());
}

TEST_F(ServerTest, ASecondStartEndsTheOpenConnectionsAndStartsAfresh) {
  start(2);
  connect(1);
  connect(2);
  // The new start gets another port, so the check on LocalPort tells the new listener from the old
  // one.
  ASSERT_EQ(control.WCTPServer(WCTPServerStart, 9090), 1);
  EXPECT_THAT(sockets().destroyed, ElementsAre(1, 2));
  EXPECT_TRUE(sockets().listening());
  EXPECT_EQ(sockets().LocalPort(0), 9090);
  // Slot 1 is free again although its earlier connection was never closed by the peer.
  EXPECT_EQ(connect(3), 1);
}

TEST_F(ServerTest, AStoppedServerStaysStoppedWhenAnOpenConnectionEnds) {
  start(2);
  connect(1);
  // Stop closes the listener but leaves the connection in slot 1 to end by itself.
  ASSERT_EQ(control.WCTPServer(WCTPServerStop, 0), 1);
  EXPECT_FALSE(sockets().listening());
  sockets().peerClose(1);
  // Releasing a slot normally admits the next connection; after a stop it must not bring the
  // listener back.
  EXPECT_FALSE(sockets().listening());
  EXPECT_EQ(sockets().element(1).state, SocketArray::StateClosed);
}

TEST_F(ServerTest, ASocketErrorReachesTheHostAndFreesTheSlot) {
  start(5);
  for (std::int32_t id = 1; id <= 3; ++id) connect(id);
  EXPECT_TRUE(sockets().error(3, 10054, "Connection reset by peer"));
  // The source of the event carries the slot number, and the socket's own number and text are
  // passed on unchanged.
  EXPECT_THAT(events.events,
              ElementsAre(Event{"Error", {"WCTPServer(3)", "10054", "Connection reset by peer"}}));
  // Slots 4 and 5 are free too, but the lowest free slot, the one just released, is taken.
  EXPECT_EQ(connect(4), 3);
}

TEST_F(ServerTest, AFailedAcceptIsReportedAndTheSlotStaysTaken) {
  start(2);
  // Keyed by request id: accepting request 1 fails.
  sockets().failAccept.insert(1);
  sockets().connectionRequest(1);
  ASSERT_THAT(events.names(), ElementsAre("Error"));
  EXPECT_EQ(events.events[0].args[0], "Internal m_WCTPServer_ConnectionRequest");
  // Slot 1 was marked as taken before the accept failed and is not given back, so the next
  // connection lands in slot 2.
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
  // The two controls share a site but have separate platforms and event sinks, so whatever one has
  // of the other's slots would have to come from state shared between controls.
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
  first.server->connectionRequestFrom(2, "127.0.0.2");
  second.server->connectionRequestFrom(2, "127.0.0.2");
  // The same two requests end differently: with one slot the second waits, with three it gets slot
  // 2.
  EXPECT_THAT(first.server->held, ElementsAre(2));
  EXPECT_EQ(second.server->element(2).acceptedRequest, 2);
}

// --- Framing ---

TEST_F(ServerTest, ARequestInManyChunksIsAnsweredOnceAfterTheLastOne) {
  start(2);
  connect(1);
  const Text body = submitRequest("Hello");
  const Text request = post(body);
  // The 4 skips the blank line, so this is the index of the first body byte.
  const auto headerEnd = request.find("\r\n\r\n") + 4;
  // The cuts fall inside the request line, inside the header lines and inside the body, so no
  // arrival lines up with a part of the request except the end of the header block.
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
  // With no length announced, what came along with the header block is taken as the document, and
  // the server waits for nothing more.
  sockets().dataArrival(1, "POST /wctp HTTP/1.0\r\n\r\n" + submitRequest("now"));
  EXPECT_THAT(sent(1), ElementsAre(confirmed()));
  EXPECT_THAT(events.names(), ElementsAre("NewMsg"));
}

TEST_F(ServerTest, OnlyTheAnnouncedBytesAreTheDocument) {
  start(1);
  connect(1);
  const Text body = submitRequest("whole");
  // What follows the announced body (a second request, smuggled or pipelined) is not read.
  sockets().dataArrival(1, post(body) + post(submitRequest("smuggled")));
  // One event and one confirmation for two posts in a single arrival: the server stops reading at
  // the announced length.
  EXPECT_THAT(events.events, ElementsAre(Event{"NewMsg", {"gw", "host", "whole"}}));
  EXPECT_THAT(sent(1), ElementsAre(confirmed()));
  events.clear();
  connect(2);
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\nContent-Length: 10\r\n\r\n" + body);
  EXPECT_TRUE(events.named("NewMsg").empty());  // ten characters are no document
}

TEST_F(ServerTest, ANegativeLengthIsRefusedAtOnce) {
  start(1);
  connect(1);
  // The odd spelling shows that header names are matched without regard to case. The request is
  // refused before any body arrives, and the host hears nothing.
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\ncontent-LENGTH: -5\r\n\r\n");
  EXPECT_THAT(sent(1), ElementsAre(refused(400)));
  EXPECT_TRUE(events.events.empty());
}

TEST_F(ServerTest, ARequestThatExpectsContinueGetsItOnceBeforeItsBody) {
  start(1);
  connect(1);
  const Text body = submitRequest("go on");
  // The body is held back, as a client does that waits for permission to send it.
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_THAT(sent(1), ElementsAre("HTTP/1.1 100 Continue\r\n\r\n"));
  // Still open for sending, because the real answer has yet to follow the interim one.
  EXPECT_FALSE(sockets().element(1).sendingEnded);
  sockets().sendComplete(1);  // the interim reply going out ends nothing
  EXPECT_EQ(sockets().element(1).closes, 0);
  sockets().dataArrival(1, body.substr(0, 10));
  sockets().dataArrival(1, body.substr(10));
  // The body came in two arrivals, but the interim reply appears once.
  EXPECT_THAT(sent(1), ElementsAre("HTTP/1.1 100 Continue\r\n\r\n", confirmed()));
  // The answer is the last the connection sends.
  EXPECT_TRUE(sockets().element(1).sendingEnded);
}

TEST_F(ServerTest, TheConfirmationCarriesItsLengthBeforeTheConnectionLine) {
  start(1);
  connect(1);
  sockets().dataArrival(1, post(submitRequest("x")));
  const auto document = BuildConfirmation();
  // The header for a length of 0 serves as the template; the expected reply is this text with the
  // length line inserted right before the Connection line.
  const auto header = BuildXmlReplyHeader(0, *platform.clock, *platform.zone);
  const auto connection = header.find("Connection: Close\r\n");
  // The comparison is exact to the byte, including the missing space after "Content-Length:".
  const Text expected = header.substr(0, connection) +
                        "Content-Length:" + std::to_string(document.size()) + "\r\n" +
                        header.substr(connection) + document;
  EXPECT_THAT(sent(1), ElementsAre(expected));
}

TEST_F(ServerTest, ChunkedPostsAreDecoded) {
  start(1);
  connect(1);
  const Text body = submitRequest("chunks");
  std::ostringstream chunked;
  // std::hex stays in force for the whole stream, so both chunk sizes are hexadecimal, as chunked
  // coding demands. The second has an extension after the semicolon, which the decoder must skip,
  // and the chunk of size 0 ends the body.
  chunked << std::hex << 7 << "\r\n"
          << body.substr(0, 7) << "\r\n"
          << body.size() - 7 << ";ext=1\r\n"
          << body.substr(7) << "\r\n0\r\n\r\n";
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  sockets().dataArrival(1, chunked.str());
  EXPECT_THAT(events.events, ElementsAre(Event{"NewMsg", {"gw", "host", "chunks"}}));
  EXPECT_THAT(sent(1), ElementsAre(confirmed()));
}

TEST_F(ServerTest, PastTheBufferCapARequestIsAskedToComeBack) {
  // The options go in through the constructor, so this test builds a platform and a control of its
  // own instead of using the fixture's.
  fakes::FakePlatform small;
  RecordingEvents smallEvents;
  WctpOptions options;
  // The cap covers all connections together. Each arrival below is 45 bytes of header and 500 of
  // body: the first makes 545, the second would make 1090. What is announced does not count, or
  // the first with its 5000 would be refused already.
  options.serverMaxBufferedBytes = 1000;
  WctpControl capped(small.components(), smallEvents, nullptr, options);
  capped.WCTPServer(WCTPServerStart, 1);
  small.server->connectionRequestFrom(1, "127.0.0.1");
  small.server->connectionRequestFrom(2, "127.0.0.2");
  small.server->dataArrival(1,
                            "POST /wctp HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + Text(500, 'a'));
  small.server->dataArrival(2,
                            "POST /wctp HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + Text(500, 'b'));
  ASSERT_EQ(small.server->element(2).sent.size(), 1u);
  EXPECT_THAT(small.server->element(2).sent[0], HasSubstr("HTTP/1.1 503 Service Unavailable\r\n"));
  // The 503 tells the client when to try again; the first connection, which was within the cap, is
  // left alone.
  EXPECT_THAT(small.server->element(2).sent[0], HasSubstr("\r\nRetry-After: 1\r\n"));
  EXPECT_TRUE(small.server->element(1).sent.empty());
}

TEST_F(ServerTest, ALargeBodyIsGatheredByTheSocketAndTakenBackOnceComplete) {
  start(1);
  connect(1);
  // Large enough for the server to leave the body with the socket instead of collecting it chunk
  // by chunk.
  const Text text(100 * 1024, 'g');
  const Text body = submitRequest(text);
  const Text request = post(body);
  const auto headerEnd = request.find("\r\n\r\n") + 4;
  sockets().dataArrival(1, request.substr(0, headerEnd + 100));
  // What came with the header is lent to the socket, which reads the rest behind it.
  EXPECT_EQ(sockets().element(1).gatherUntil, body.size());
  EXPECT_EQ(sockets().element(1).pending, body.substr(0, 100));
  sockets().dataArrival(1, body.substr(100, 50000));
  EXPECT_TRUE(sent(1).empty());
  EXPECT_EQ(sockets().element(1).pending.size(), 50100u);  // left with the socket
  // Completes the body and adds the start of another request, which must end up neither in the
  // text nor in an event of its own.
  sockets().dataArrival(1, body.substr(50100) + "GET / HTTP/1.1\r\n\r\n");
  EXPECT_THAT(sent(1), ElementsAre(confirmed()));
  EXPECT_EQ(events.named("NewMsg").size(), 1u);
  EXPECT_EQ(events.events.at(0).args.at(2), text);
  // The socket is back to normal delivery once the body has been taken.
  EXPECT_EQ(sockets().element(1).gatherUntil, 0u);
}

TEST_F(ServerTest, WhileDebuggingALargeBodyStillPassesChunkByChunk) {
  start(1);
  control.DebugFlag(WctpTrue);
  connect(1);
  sockets().dataArrival(1, "POST /wctp HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
  // A gathered body would not be passed on as it arrives, and DebugData shows each chunk, so
  // gathering stays off while debugging.
  EXPECT_EQ(sockets().element(1).gatherUntil, 0u);
}

TEST_F(ServerTest, AGatheredBodyCountsAgainstTheBufferCapAndARefusalEndsItsGathering) {
  fakes::FakePlatform small;
  RecordingEvents smallEvents;
  WctpOptions options;
  // Lies between one body and two. The first connection brings 121000 body bytes and the second
  // would bring 101000, together 222000, so the second is refused and the first goes on.
  options.serverMaxBufferedBytes = 200000;
  WctpControl capped(small.components(), smallEvents, nullptr, options);
  capped.WCTPServer(WCTPServerStart, 1);
  auto& sockets = *small.server;
  const Text header = "POST /wctp HTTP/1.1\r\nContent-Length: 150000\r\n\r\n";
  sockets.connectionRequestFrom(1, "127.0.0.1");
  sockets.connectionRequestFrom(2, "127.0.0.2");
  sockets.dataArrival(1, header + Text(1000, 'a'));
  sockets.dataArrival(1, Text(120000, 'a'));
  sockets.dataArrival(2, header + Text(1000, 'b'));
  ASSERT_EQ(sockets.element(2).gatherUntil, 150000u);
  sockets.dataArrival(2, Text(100000, 'b'));
  ASSERT_EQ(sockets.element(2).sent.size(), 1u);
  EXPECT_THAT(sockets.element(2).sent[0], HasSubstr("HTTP/1.1 503 Service Unavailable\r\n"));
  // A refusal also has to call off the gathering and drop the 101000 bytes, or they would go on
  // counting for a request that is already answered.
  EXPECT_EQ(sockets.element(2).gatherUntil, 0u);
  EXPECT_TRUE(sockets.element(2).pending.empty());
  EXPECT_TRUE(sockets.element(1).sent.empty());
}

struct WctpPostCase {
  // Passed to post() as it stands, so a row can add a header line to it.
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
    // The server sends one more line end after the reply that BuildNotSupportedReply returns.
    EXPECT_EQ(sent(1)[0], BuildNotSupportedReply(*platform.clock, *platform.zone) + "\r\n");
    EXPECT_TRUE(events.events.empty());
  }
}

// Case does not matter and a query is allowed, but the path must end after "wctp": "/wctp/abc" and
// "/wctpx" are not taken. The row with "X: post /wctp" shows that a match further down in the
// headers does not count.
INSTANTIATE_TEST_SUITE_P(RequestLines, WctpPostTest,
                         ::testing::Values(WctpPostCase{"POST /wctp HTTP/1.1", true},
                                           WctpPostCase{"post /wctp HTTP/1.1", true},
                                           WctpPostCase{"POST /WCTP HTTP/1.1", true},
                                           WctpPostCase{"POST /wctp?id=1 HTTP/1.1", true},
                                           WctpPostCase{"POST /wctp/abc HTTP/1.0", false},
                                           WctpPostCase{"POST /wctpx HTTP/1.0", false},
                                           WctpPostCase{"GET /wctp HTTP/1.1", false},
                                           WctpPostCase{"GET /x HTTP/1.1\r\nX: post /wctp", false},
                                           WctpPostCase{"POST /other HTTP/1.1", false}),
                         [](const auto& info) {
                           // Request lines hold spaces and slashes, which a gtest name may not
                           // contain.
                           return wctp::testing::caseName(info.param.requestLine, info.index);
                         });

TEST_F(ServerTest, APostTheControlCannotUseIsNotConfirmed) {
  // Each body with the failure it gets: 300 for a document whose operation is not handled, 301 for
  // text that is no document.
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
    EXPECT_EQ(sent(1)[0], BuildXmlReply(failure, *platform.clock, *platform.zone));
    // There is one slot, so it must be released before the next row can connect; the log is then
    // cleared to let the size check count this row's reply alone.
    sockets().sendComplete(1);
    sockets().element(1).sent.clear();
  }
}

// A refusal raises nothing by default; with DebugFlag it is named among the traffic, and a control
// made to notice refusals names it alone.
TEST(ServerRefusalTest, IsNoticedWhileDebuggingOrWhenAsked) {
  const Text refused =
      "refused wctp-LookupSubscriber: an operation this control does not handle (300 Operation "
      "not supported)";
  struct Case {
    const char* name;
    // Goes into WctpOptions; DebugFlag stays off for these rows.
    bool noticeRefusals;
    std::vector<Event> debugData;
  };
  const Case cases[] = {
      {"Default", false, {}},
      {"Asked", true, {Event{"DebugData", {"WCTP Server", refused}}}},
  };
  for (const auto& c : cases) {
    fakes::FakePlatform platform;
    RecordingEvents events;
    fakes::RecordingSite site;
    site.userMode = false;
    WctpOptions options;
    options.noticeRefusals = c.noticeRefusals;
    WctpControl control{platform.components(), events, &site, options};
    ASSERT_EQ(control.WCTPServer(WCTPServerStart, 8080), 1);
    platform.server->connectionRequestFrom(1, "127.0.0.1");
    platform.server->dataArrival(
        1, post(wctpDocument("<wctp-LookupSubscriber></wctp-LookupSubscriber>")));
    // Compares the complete list, so "Asked" must give the notice and none of the traffic that
    // DebugFlag would add.
    EXPECT_EQ(events.named("DebugData"), c.debugData) << c.name;
    EXPECT_EQ(events.withoutDebug(), std::vector<Event>{}) << c.name;
  }
  // While debugging, the notice stands between the request and the reply.
  fakes::FakePlatform platform;
  RecordingEvents events;
  fakes::RecordingSite site;
  site.userMode = false;
  WctpControl control{platform.components(), events, &site};
  control.DebugFlag(WctpTrue);
  ASSERT_EQ(control.WCTPServer(WCTPServerStart, 8080), 1);
  platform.server->connectionRequestFrom(1, "127.0.0.1");
  platform.server->dataArrival(1, post(wctpDocument("<wctp-LookupSubscriber/>")));
  const auto debug = events.named("DebugData");
  // Guards the index size() - 2 below.
  ASSERT_GE(debug.size(), 2u);
  // The last entry is the reply, so the one before it must be the notice.
  EXPECT_EQ(debug[debug.size() - 2], (Event{"DebugData", {"WCTP Server", refused}}));
}

// What real gateways post: each gets its event, and a confirmation only when the host got it whole.
TEST_F(ServerTest, NoticesGetTheirEventAndTheirReply) {
  const Text header =
      "<wctp-ResponseHeader responseToMessageID=\"m7\"><wctp-Originator "
      "senderID=\"gw\"/><wctp-Recipient recipientID=\"host\"/></wctp-ResponseHeader>";
  // The events field lists the names in the order they are raised, while event is the last of them
  // with its arguments. The undecodable row raises two: a single base64 character holds 6 bits,
  // less than a byte, so there is an Error first and then ReplyMsgBinary with empty content. That
  // row alone is answered with a failure.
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
    // The notice itself comes last, after an Error where there is one.
    EXPECT_EQ(events.events.back(), c.event);
    ASSERT_EQ(sent(1).size(), 1u);
    EXPECT_EQ(sent(1)[0],
              c.confirmed ? confirmed()
                          : BuildXmlReply(BuildFailureConfirmation("301", "Input cannot be parsed"),
                                          *platform.clock, *platform.zone));
    sockets().sendComplete(1);
    sockets().element(1).sent.clear();
  }
}

TEST_F(ServerTest, DebuggingShowsEachChunkAndTheReply) {
  control.DebugFlag(WctpTrue);
  start(1);
  connect(1);
  // Removes the notice of the connection request, so the indexes below start at the first chunk.
  events.clear();
  const Text request = post(submitRequest("x"));
  sockets().dataArrival(1, request.substr(0, 30));
  sockets().dataArrival(1, request.substr(30));
  const auto debug = events.named("DebugData");
  ASSERT_EQ(debug.size(), 3u);
  // Each chunk is shown as it arrived, even though the first 30 characters are not yet a request.
  EXPECT_EQ(debug[0].args, (std::vector<std::string>{"WCTP Server", request.substr(0, 30)}));
  EXPECT_EQ(debug[1].args, (std::vector<std::string>{"WCTP Server", request.substr(30)}));
  EXPECT_EQ(debug[2].args, (std::vector<std::string>{"WCTP Server", confirmed()}));
}

TEST_F(ServerTest, APeerThatClosesAfterItsRequestStillGetsTheReply) {
  start(1);
  connect(1);
  sockets().dataArrival(1, post(submitRequest("x")));
  // Arrives while the reply is on its way. The close is put off until sendComplete, or the peer
  // would lose the confirmation.
  sockets().peerClose(1);
  EXPECT_EQ(sockets().element(1).closes, 0);  // the reply is still going out
  sockets().sendComplete(1);
  EXPECT_EQ(sockets().element(1).closes, 1);
  EXPECT_TRUE(sockets().listening());
}

TEST_F(ServerTest, DataOnTheListenerAndAfterTheReplyIsIgnored) {
  start(1);
  // Index 0 is the listener, which never carries a request.
  sockets().dataArrival(0, post(submitRequest("x")));
  EXPECT_TRUE(events.events.empty());
  connect(1);
  sockets().dataArrival(1, post(submitRequest("one")));
  // The first post has been answered, so this one gets neither an event nor a second reply, though
  // the connection is still open.
  sockets().dataArrival(1, post(submitRequest("two")));
  EXPECT_EQ(sent(1).size(), 1u);
  EXPECT_EQ(events.events.size(), 1u);
}

// --- Limits ---

TEST_F(ServerTest, AnIdleConnectionIsClosedAndItsSlotFreed) {
  control.DebugFlag(WctpTrue);
  start(1);
  connect(1);
  // Worked out from the timer's own interval: 60000 / 250 gives 240 ticks.
  const int ticksPerMinute = 60 * 1000 / platform.serverTimer->Interval();
  // Nobody waits and no byte has come, so neither the grace nor the header deadline can end the
  // connection before the idle limit does.
  tick(ticksPerMinute - 1);
  EXPECT_EQ(sockets().element(1).state, 7);
  events.clear();
  tick();
  EXPECT_EQ(sockets().element(1).state, SocketArray::StateClosed);
  EXPECT_THAT(
      events.events,
      ElementsAre(Event{"DebugData", {"WCTP Server", "Connection 1 closed: idle for 60 seconds"}}));
  EXPECT_EQ(connect(2), 1);
}

TEST(ServerIdle, ActivityRestartsTheIdleCount) {
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpOptions options;
  // Moved out of the way: with the usual 10 s the partial header sent below would get a 408 long
  // before the idle limit.
  options.serverHeaderTimeout = std::chrono::hours(1);
  WctpControl control(platform.components(), events, nullptr, options);
  control.WCTPServer(WCTPServerStart, 1);
  platform.server->connectionRequest(1);
  const int ticksPerMinute = 60 * 1000 / platform.serverTimer->Interval();
  for (int n = 0; n < ticksPerMinute - 1; ++n) platform.serverTimer->tick();
  platform.server->dataArrival(1, "POST /wctp HTTP/1.1\r\n");
  // 239 ticks, then data, then 239 more: 478 in all, but only 239 since the last activity, so the
  // connection is still open. The next tick is the 240th and closes it.
  for (int n = 0; n < ticksPerMinute - 1; ++n) platform.serverTimer->tick();
  EXPECT_EQ(platform.server->element(1).state, 7);
  platform.serverTimer->tick();
  EXPECT_EQ(platform.server->element(1).state, SocketArray::StateClosed);
}

TEST(ServerLimits, ARequestBeyondTheSizeLimitIsRefusedWith413) {
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpOptions options;
  // The limit holds before the header block is complete: the first arrival has 21 + 60 = 81 bytes
  // and passes, the second brings it to 141 and is refused.
  options.serverMaxRequestBytes = 100;
  WctpControl control(platform.components(), events, nullptr, options);
  control.DebugFlag(WctpTrue);
  control.WCTPServer(WCTPServerStart, 1);
  platform.server->connectionRequest(1);
  platform.server->dataArrival(1, "POST /wctp HTTP/1.1\r\n" + Text(60, 'h'));
  platform.server->dataArrival(1, Text(60, 'h'));
  ASSERT_EQ(platform.server->element(1).sent.size(), 1u);
  EXPECT_THAT(platform.server->element(1).sent[0], HasSubstr("HTTP/1.1 413 Payload Too Large\r\n"));
  // Entry 3, because the connection request and the two chunks come before it as entries 0 to 2.
  EXPECT_THAT(events.named("DebugData")[3].args[1],
              HasSubstr("Connection 1: request refused (413)"));
  // The connection stays up until the 413 has gone out and is closed then.
  platform.server->sendComplete(1);
  EXPECT_EQ(platform.server->element(1).state, SocketArray::StateClosed);
}

}  // namespace
}  // namespace wctp::testing
