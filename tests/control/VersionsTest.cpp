// The WCTP versions on fakes: documents in the setting's version, "auto" asking the gateway once,
// the version query, many recipients, locations, the token, and the server and the poller
// reading every version.
#include <gmock/gmock.h>

#include "modWCTP/Documents.h"
#include "modWCTP/Replies.h"
#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Wraps one operation's markup in the prolog and closing of a version, for replies the tests write
// by hand, such as a bare wctp-Failure. The empty second member beside the version is the token,
// so the envelope is built without one.
Text inVersion(ProtocolVersion version, const Text& operation) {
  return EnvelopeProlog({version, {}}) + operation + "\r\n" + EnvelopeClosing();
}

Text accepted(ProtocolVersion version = ProtocolVersion::V1_0) {
  return BuildConfirmation(version);
}

// The refusal a gateway gives to a version it does not know: a confirmation that carries a
// failure, code 300. The parameter is the version the refusal is written in, not the one refused.
Text refusedVersion(ProtocolVersion version) {
  return BuildFailureConfirmation(UnsupportedVersionCode, UnsupportedVersionText, version);
}

// The answer to a version query. Its own document is in the version "in", which need not be among
// those listed; the four contact texts come back as arguments of the VersionResponse event.
Text versionsListed(ProtocolVersion in, std::vector<ProtocolVersion> listed) {
  return BuildVersionResponse("gw.test", "me", {"noc@gw.test", "+1 555", "https://gw.test", ""},
                              listed, {in, {}});
}

/// The wctpVersion of a request's body.
Text versionOf(const Text& body) {
  // The value is the raw attribute, "1.0" or a DTD name such as "wctp-dtd-v1r2", not the short
  // "1.2" that the setting takes.
  return DocumentVersion(body).value;
}

// Base of the fixtures here. A test calls the control, reads what the fake transfer recorded,
// plays the gateway by answering, and then checks the events raised to the host.
class VersionsTest : public ControlFixture {
 protected:
  // The expected documents name "me" as the sender, so it is set before a test body runs. Derived
  // fixtures call this SetUp first.
  void SetUp() override { control.SenderID("me"); }
  // A reference to the fake's own list, which grows with each Execute, also with those the control
  // makes while it handles an answer. The tests therefore count it again after answering.
  const std::vector<fakes::FakeHttpTransfer::Request>& submitted() const {
    return platform.submit->requests;
  }
};

// ---- The setting ----------------------------------------------------------------------

TEST_F(VersionsTest, EachDocumentGoesOutInTheSettingsVersion) {
  // One control goes through all the versions, so each round answers its request before the next
  // round sends.
  for (const auto version : AllVersions) {
    SCOPED_TRACE(VersionName(version));
    control.WctpVersion(Text(VersionName(version)));
    Text id = "m-1";
    ASSERT_EQ(control.SendMsg(id, "dev", 0, "Hi"), 1);
    // A message without reply choices is expected as a submit request whose choices are a single
    // empty text.
    EXPECT_EQ(lastSubmitted(), BuildSubmitRequest("Hi", "m-1", "dev", 0, TextArray(0, {""}), "me",
                                                  {}, {version, {}}));
    platform.submit->answer(accepted(version));
    EXPECT_THAT(events.named("SubmitResponse"), Not(::testing::IsEmpty()));
  }
}

TEST_F(VersionsTest, ASettingThatNamesNoVersionIsRefused) {
  // The setting takes exact short names: the DTD name belongs in documents, and "AUTO" fails where
  // "auto" is accepted.
  for (const Text value : {"1.4", "", "wctp-dtd-v1r3", "AUTO"}) {
    try {
      control.WctpVersion(value);
      ADD_FAILURE() << value;
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), errc::InvalidCall);
    }
  }
  // The refused values left the setting as it was, so a failed assignment has no partial effect.
  EXPECT_EQ(control.WctpVersion(), "1.0");
  // Loading saved properties applies the same rule: a stored "2.0" throws instead of falling back
  // to a default.
  fakes::MemoryPropertyBag bag;
  bag.values["WctpVersion"] = Text("2.0");
  EXPECT_THROW(control.Load(bag), Error);
}

TEST_F(VersionsTest, TheTokenRidesFrom1_1OnAndIsNeverShown) {
  control.WctpToken("s3cret-token");
  // Without the debug flag the checks below would have no DebugData documents to look at.
  control.DebugFlag(WctpTrue);
  Text id = "m";
  control.SendMsg(id, "dev", 0, "Hi");
  // 1.0 has no place for it.
  EXPECT_THAT(lastSubmitted(), Not(HasSubstr("wctpToken")));
  platform.submit->answer(accepted());
  control.WctpVersion("1.3");
  control.SendMsg(id, "dev", 0, "Hi");
  EXPECT_THAT(lastSubmitted(), HasSubstr("wctpToken=\"s3cret-token\""));
  // No debug event may show the token. This loop alone would also pass if the document were never
  // reported, so the check after it demands an event in which the masked attribute appears.
  for (const auto& e : events.named("DebugData"))
    EXPECT_THAT(e.args[1], Not(HasSubstr("s3cret-token")));
  const auto debug = events.named("DebugData");
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const Event& e) {
    return e.args[1].find("wctpToken=\"********\"") != Text::npos;
  }));
}

TEST_F(VersionsTest, WhatAVersionHasNoPlaceForIsRefusedBeforeAnythingGoesOut) {
  Text id;
  // The setting is still 1.0 for the first three calls. Each returns 0 and reports through an
  // Error event rather than by throwing.
  EXPECT_EQ(control.SendMsgMulti(id, TextArray(0, {"a", "b"}), 0, "Hi", {}, WctpFalse), 0);
  EXPECT_EQ(control.DeviceLocation(id, "dev", "", {}), 0);
  EXPECT_EQ(control.ReturnToSvc("dev"), 0);
  WctpMessageOptions pairs;
  // Reply choices turn the plain choices into pairs, which 1.2 accepts in the next test but 1.1
  // refuses.
  pairs.replyChoices = {"Y", "N"};
  control.WctpVersion("1.1");
  EXPECT_EQ(control.SendMCRMsg(id, "dev", 0, "Q", TextArray(0, {"Yes", "No"}), pairs), 0);
  EXPECT_TRUE(submitted().empty());
  const auto errors = events.named("Error");
  // One Error per refused call, in the order of the calls, so index 3 is the SendMCRMsg made under
  // 1.1. The arguments are the source, the number and the text.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].args[0], "Internal SendMsgMulti");
  EXPECT_THAT(errors[0].args[2], HasSubstr("WCTP 1.0 has no wctp-SendMsgMulti"));
  EXPECT_THAT(errors[3].args[2], HasSubstr("WCTP 1.1 has no wctp-ChoicePair"));
}

TEST_F(VersionsTest, ReplyChoicesGoOutAsChoicePairs) {
  control.WctpVersion("1.2");
  WctpMessageOptions options;
  // Shorter than the list of choices on purpose: "Yes" is paired with "Y", while "No" has no
  // partner and goes out with an empty reply.
  options.replyChoices = {"Y"};
  Text id = "m";
  ASSERT_EQ(control.SendMCRMsg(id, "dev", 0, "Q", TextArray(0, {"Yes", "No"}), options), 1);
  EXPECT_EQ(lastSubmitted(), BuildSubmitRequest("Q", "m", "dev", 0,
                                                std::vector<ChoicePair>{{"Yes", "Y"}, {"No", ""}},
                                                "me", {}, {ProtocolVersion::V1_2, {}}));
}

// ---- Asking the gateway -----------------------------------------------------------------

TEST_F(VersionsTest, AutoAsksOnceFromTheNewestDownAndSendsInTheVersionFound) {
  control.WctpVersion("auto");
  control.URL("gw.test/wctp");
  Text id = "m-1";
  ASSERT_EQ(control.SendMsg(id, "dev", 0, "Hi"), 1);
  // SendMsg has reported success although the page itself is not out yet: the control holds it
  // while it asks, and counts as busy meanwhile.
  EXPECT_EQ(control.StillExecuting(), WctpTrue);
  ASSERT_EQ(submitted().size(), 1u);
  EXPECT_EQ(submitted()[0].body, BuildVersionQuery("me", "", {ProtocolVersion::V1_3, {}}));
  // The refusal is written in 1.1, yet the next query goes out in 1.2: the search steps down one
  // version at a time and does not jump to the version of the refusal.
  platform.submit->answer(refusedVersion(ProtocolVersion::V1_1));
  ASSERT_EQ(submitted().size(), 2u);
  EXPECT_EQ(versionOf(submitted()[1].body), "wctp-dtd-v1r2");
  platform.submit->answer(refusedVersion(ProtocolVersion::V1_1));
  ASSERT_EQ(submitted().size(), 3u);
  EXPECT_EQ(submitted()[2].body, BuildVersionQuery("me", "", {ProtocolVersion::V1_1, {}}));
  // The third query is answered with a list, which ends the search. The held page is posted while
  // this answer is being handled, with no further call from the host.
  platform.submit->answer(versionsListed(ProtocolVersion::V1_1, {ProtocolVersion::V1_1}));
  // The page itself follows, in 1.1; nothing but its outcome reaches the host.
  ASSERT_EQ(submitted().size(), 4u);
  EXPECT_EQ(submitted()[3].body, BuildSubmitRequest("Hi", "m-1", "dev", 0, TextArray(0, {""}), "me",
                                                    {}, {ProtocolVersion::V1_1, {}}));
  // The queries, the two refusals and the list stay internal: a search started by a send raises no
  // VersionResponse.
  EXPECT_TRUE(events.withoutDebug().empty());
  platform.submit->answer(accepted(ProtocolVersion::V1_1));
  EXPECT_THAT(events.withoutDebug(),
              ElementsAre(Event{"SubmitResponse", {"Accepted ... \r\n", "1"}}));
  EXPECT_EQ(control.NegotiatedVersion(), "1.1");

  // Asked once: the next page goes straight out; another gateway is asked again.
  control.SendMsg(id, "dev", 0, "Again");
  EXPECT_EQ(versionOf(lastSubmitted()), "wctp-dtd-v1r1");
  platform.submit->answer(accepted(ProtocolVersion::V1_1));
  // The found version belongs to the gateway it was asked of, so a new URL clears it and the next
  // send starts again from 1.3.
  control.URL("other.test/wctp");
  EXPECT_EQ(control.NegotiatedVersion(), "");
  control.SendMsg(id, "dev", 0, "There");
  EXPECT_EQ(lastSubmitted(), BuildVersionQuery("me", "", {ProtocolVersion::V1_3, {}}));
}

// Three useless answers use up the queries in 1.3, 1.2 and 1.1. What is left is 1.0, which is
// assumed without a query, so the fourth request is the page itself.
TEST_F(VersionsTest, AGatewayThatAnswersNoVersionQueryGets1_0) {
  control.WctpVersion("auto");
  Text id = "m";
  ASSERT_EQ(control.SendMsg(id, "dev", 0, "Hi"), 1);
  // An error page, a failure outside a confirmation, an answer to another question.
  platform.submit->answer("<html>no</html>", "HTTP/1.1 400 Bad Request\r\n");
  platform.submit->answer(inVersion(ProtocolVersion::V1_0, "<wctp-Failure errorCode=\"301\"/>"));
  // A plain confirmation is a valid document, but it lists no versions, so it counts as no answer
  // to the query.
  platform.submit->answer(accepted());
  ASSERT_EQ(submitted().size(), 4u);
  EXPECT_EQ(versionOf(submitted()[3].body), "1.0");
  EXPECT_EQ(control.NegotiatedVersion(), "1.0");
}

TEST_F(VersionsTest, AFoundVersionCanBeRestoredAndForgotten) {
  control.WctpVersion("auto");
  // The host can hand back a version found earlier. Under "auto" this spares the query, and the
  // page goes straight out in 1.2.
  control.NegotiatedVersion("1.2");
  Text id = "m";
  control.SendMsg(id, "dev", 0, "Hi");
  EXPECT_EQ(versionOf(lastSubmitted()), "wctp-dtd-v1r2");
  platform.submit->answer(accepted());
  // An empty text forgets the version, so the next send asks before it posts its page.
  control.NegotiatedVersion("");
  control.SendMsg(id, "dev", 0, "Hi");
  EXPECT_THAT(lastSubmitted(), HasSubstr("<wctp-VersionQuery"));
  // "auto" is a value of the setting, not a version that can have been found.
  EXPECT_THROW(control.NegotiatedVersion("auto"), Error);
}

TEST_F(VersionsTest, AFailedRequestWhileAskingIsTheOutcome) {
  control.WctpVersion("auto");
  Text id = "m";
  control.SendMsg(id, "dev", 0, "Hi");
  // A transport failure differs from a refusal: the search does not step down to 1.2 but ends, and
  // the host gets the Error in place of the page's outcome.
  platform.submit->fail(12029, "cannot connect");
  EXPECT_THAT(events.withoutDebug(),
              ElementsAre(Event{"Error", {"WCTPSubmit", "12029", "cannot connect"}}));
  EXPECT_EQ(control.StillExecuting(), WctpFalse);
  // Nothing was learnt from the failed request, so no version is kept; 1.0 is not assumed as it is
  // after three useless answers.
  EXPECT_EQ(control.NegotiatedVersion(), "");
}

TEST_F(VersionsTest, VersionQueryRaisesTheVersionsAndTheContact) {
  // A query the host asks for itself does end in a VersionResponse, unlike the silent one under
  // "auto".
  ASSERT_EQ(control.VersionQuery(), 1);
  // Refusing the 1.3 query makes the control ask again in 1.2, which the next answer settles.
  platform.submit->answer(refusedVersion(ProtocolVersion::V1_2));
  platform.submit->answer(
      versionsListed(ProtocolVersion::V1_2, {ProtocolVersion::V1_0, ProtocolVersion::V1_2}));
  // The arguments are the responder, the versions joined by commas, the four contact texts, "1"
  // for success and an empty error text.
  EXPECT_THAT(events.withoutDebug(),
              ElementsAre(Event{"VersionResponse",
                                {"gw.test", "1.0,1.2", "noc@gw.test", "+1 555", "https://gw.test",
                                 "", "1", ""}}));
  // The found version is kept although the setting is not "auto" here.
  EXPECT_EQ(control.NegotiatedVersion(), "1.2");
}

TEST_F(VersionsTest, VersionQueryOfAGatewayThatRefusesEveryVersion) {
  ASSERT_EQ(control.VersionQuery(), 1);
  // The refusals answer the queries in 1.3, 1.2 and 1.1. The count after the loop shows that no
  // fourth query follows in 1.0.
  for (int i = 0; i < 3; ++i) platform.submit->answer(refusedVersion(ProtocolVersion::V1_0));
  EXPECT_EQ(submitted().size(), 3u);
  // Failure is raised once, after the last refusal: the list and contact are empty, the flag is
  // "0" and the refusal's text comes last.
  EXPECT_THAT(
      events.withoutDebug(),
      ElementsAre(Event{"VersionResponse",
                        {"", "", "", "", "", "", "0", "Unsupported WCTP version ... \r\n"}}));
}

// ---- Many recipients, locations, returns ------------------------------------------------

TEST_F(VersionsTest, SendMsgMultiToFiveOfWhichTwoFail) {
  control.WctpVersion("1.2");
  // The ID goes in empty and is read back after the call, so the expected document holds whatever
  // ID the call left in it.
  Text id;
  // This array starts at index 1 and the one in the next test at 0: the recipients are taken from
  // the array's own lower bound.
  ASSERT_EQ(control.SendMsgMulti(id, TextArray(1, {"p1", "p2", "p3", "p4", "p5"}), 0, "Fire", {},
                                 WctpTrue),
            1);
  EXPECT_EQ(lastSubmitted(), BuildSendMsgMulti("Fire", id, {"p1", "p2", "p3", "p4", "p5"}, 0, {},
                                               true, "me", {}, {ProtocolVersion::V1_2, {}}));
  platform.submit->answer(BuildSendMsgMultiResponse(
      10, 3, {{"p2", "401", "Invalid recipient"}, {"p5", "402", "Over quota"}}, std::nullopt,
      {ProtocolVersion::V1_2, {}}));
  // The gateway names only p2 and p5. The control fills in the others from its own request as 200
  // Accepted, in the order sent, each as recipient:flag:code:text with bars between them.
  EXPECT_THAT(events.withoutDebug(),
              ElementsAre(Event{"SendMsgMultiResponse",
                                {"Accepted ... ", "1",
                                 "p1:1:200:Accepted|p2:0:401:Invalid recipient|p3:1:200:Accepted|"
                                 "p4:1:200:Accepted|p5:0:402:Over quota"}}));
  // The message as a whole counts as accepted, so the failures of single recipients do not show in
  // the last result code.
  EXPECT_EQ(control.LastResultCode(), 200);
}

TEST_F(VersionsTest, AMessageToManyRefusedAsAWholeFailsEveryRecipient) {
  control.WctpVersion("1.3");
  Text id;
  control.SendMsgMulti(id, TextArray(0, {"a", "b"}), 0, "x", {}, WctpFalse);
  // This answer is a general refusal with no recipients in it. The control spreads its code and
  // text over those of the request, so the host still gets an entry for "a" and one for "b".
  platform.submit->answer(refusedVersion(ProtocolVersion::V1_3));
  EXPECT_THAT(events.withoutDebug(),
              ElementsAre(Event{"SendMsgMultiResponse",
                                {"Unsupported WCTP version ... \r\n", "0",
                                 "a:0:300:Unsupported WCTP version|b:0:300:Unsupported WCTP "
                                 "version"}}));
}

TEST_F(VersionsTest, DeviceLocationRaisesWhereTheDeviceIs) {
  control.WctpVersion("1.3");
  Text id;
  ASSERT_EQ(control.DeviceLocation(id, "dev", "precise", {}), 1);
  EXPECT_EQ(lastSubmitted(),
            BuildDeviceLocation(id, "dev", "me", "precise", {}, {ProtocolVersion::V1_3, {}}));
  // Written by hand around the ID the call produced, so that the answer refers to the request
  // actually posted.
  platform.submit->answer(
      inVersion(ProtocolVersion::V1_3,
                "<wctp-DeviceLocationResponse responseToMessageID=\"" + id +
                    "\"><wctp-Originator senderID=\"gw\"/><wctp-Recipient recipientID=\"dev\"/>"
                    "<wctp-LocationData status=\"ok\" fixType=\"precise\" "
                    "fixTimeStamp=\"2030-01-02T03:04:05\""
                    " latitude=\"37.7749\" longitude=\"-122.4194\" altitude=\"16\"/>"
                    "</wctp-DeviceLocationResponse>"));
  // Position and time reach the host as the texts of the document, with no conversion. The "1"
  // marks success and the empty last argument is the error text.
  EXPECT_THAT(events.withoutDebug(),
              ElementsAre(Event{"DeviceLocationResponse",
                                {id, "dev", "1", "ok", "precise", "2030-01-02T03:04:05", "37.7749",
                                 "-122.4194", "16", ""}}));
}

TEST_F(VersionsTest, AFailedLocationRequestNamesTheRequestPosted) {
  control.WctpVersion("1.3");
  Text id = "loc-1";
  control.DeviceLocation(id, "dev", "", {});
  // The failure names neither request nor device, so the "loc-1" and "dev" of the event must come
  // from what the control remembers of its request. The six location fields stay empty.
  platform.submit->answer(
      inVersion(ProtocolVersion::V1_3,
                "<wctp-Failure errorCode=\"401\" errorText=\"Unknown device\"></wctp-Failure>"));
  EXPECT_THAT(
      events.withoutDebug(),
      ElementsAre(Event{"DeviceLocationResponse",
                        {"loc-1", "dev", "0", "", "", "", "", "", "", "Unknown device ... "}}));
}

TEST_F(VersionsTest, ReturnToSvcIsAnsweredAsASubmission) {
  control.WctpVersion("1.2");
  // This request has no event of its own: the gateway answers with a confirmation, and the host
  // sees a SubmitResponse as for a page.
  ASSERT_EQ(control.ReturnToSvc("dev-7"), 1);
  EXPECT_EQ(lastSubmitted(), BuildReturnToSvc("dev-7", {ProtocolVersion::V1_2, {}}));
  platform.submit->answer(accepted(ProtocolVersion::V1_2));
  EXPECT_THAT(events.withoutDebug(),
              ElementsAre(Event{"SubmitResponse", {"Accepted ... \r\n", "1"}}));
}

// ---- Reading every version ----------------------------------------------------------------

class ServerVersionsTest : public VersionsTest {
 protected:
  void SetUp() override {
    VersionsTest::SetUp();
    site.userMode = false;
    // With a single server connection each post is handled by socket element 1, which replyTo
    // relies on; element 0 is the listener.
    control.MaxServers(1);
    ASSERT_EQ(control.WCTPServer(WCTPServerStart, 8080), 1);
  }
  /// The reply to a post of body.
  Text replyTo(const Text& body) {
    // Plays one whole connection: a request with a new ID, then headers and body in a single
    // arrival. The reply is there on return because the fakes call the control's handlers
    // directly.
    auto& sockets = *platform.server;
    sockets.connectionRequestFrom(++connection, "127.0.0.1");
    sockets.dataArrival(1, "POST /wctp HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body);
    // A copy, taken before the send is reported complete, because the control may then close or
    // destroy the element.
    const auto sent = sockets.element(1).sent;
    // Lets the control finish with this connection, so that a test can post again through element
    // 1.
    sockets.sendComplete(1);
    return sent.empty() ? Text() : sent.back();
  }
  // The expected reply uses the control's own clock and zone. The clock stands still, so whole
  // replies, time included, can be compared as text.
  Text xmlReply(const Text& document) {
    return BuildXmlReply(document, *platform.clock, *platform.zone);
  }
  std::int32_t connection = 0;
};

TEST_F(ServerVersionsTest, AVersionQueryIsAnsweredWithEveryVersionInItsOwnVersion) {
  // Replaces the "me" of the base fixture: the answer names the control by its sender ID.
  control.SenderID("host");
  const auto reply = replyTo(BuildVersionQuery("gw", "", {ProtocolVersion::V1_2, {}}));
  // The list holds every version, while the document itself stays in the 1.2 of the query,
  // whatever the control's own setting is.
  EXPECT_EQ(reply, xmlReply(BuildVersionResponse("host", "gw", {},
                                                 {AllVersions.begin(), AllVersions.end()},
                                                 {ProtocolVersion::V1_2, {}})));
  EXPECT_TRUE(events.withoutDebug().empty());
}

TEST_F(ServerVersionsTest, APostIsConfirmedInItsVersionAndAnUnknownOneRefused) {
  const auto submit = [](const Text& version) {
    return "<?xml version=\"1.0\"?>\r\n<wctp-Operation wctpVersion=\"" + version +
           "\"><wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator senderID=\"gw\"/>"
           "<wctp-Recipient recipientID=\"host\"/></wctp-SubmitHeader><wctp-Payload>"
           "<wctp-Alphanumeric>Hi</wctp-Alphanumeric></wctp-Payload></wctp-SubmitRequest>"
           "</wctp-Operation>";
  };
  EXPECT_EQ(replyTo(submit("wctp-dtd-v1r3")), xmlReply(BuildConfirmation(ProtocolVersion::V1_3)));
  EXPECT_EQ(replyTo(submit("1.0")), xmlReply(BuildConfirmation()));
  // A version the control does not know cannot be used for the answer either, so the refusal is in
  // the builder's default version.
  EXPECT_EQ(replyTo(submit("wctp-dtd-v1r9")),
            xmlReply(BuildFailureConfirmation("300", "Unsupported WCTP version")));
  // Three posts but two events: the refused one is answered and never reaches the host.
  EXPECT_THAT(events.withoutDebug(), ElementsAre(Event{"NewMsg", {"gw", "host", "Hi"}},
                                                 Event{"NewMsg", {"gw", "host", "Hi"}}));
}

TEST_F(ServerVersionsTest, AMessageToManyReachesEachRecipient) {
  // One post and one reply, but the host gets a separate NewMsg for each recipient, in the order
  // of the document.
  const auto reply = replyTo(BuildSendMsgMulti("All hands", "m-9", {"a", "b", "c"}, 0, {}, false,
                                               "gw", {}, {ProtocolVersion::V1_2, {}}));
  EXPECT_EQ(reply, xmlReply(BuildSendMsgMultiResponse(3, 3, {}, std::nullopt,
                                                      {ProtocolVersion::V1_2, {}})));
  EXPECT_THAT(events.withoutDebug(), ElementsAre(Event{"NewMsg", {"gw", "a", "All hands"}},
                                                 Event{"NewMsg", {"gw", "b", "All hands"}},
                                                 Event{"NewMsg", {"gw", "c", "All hands"}}));
}

TEST_F(VersionsTest, IncomingFormsOfTheLaterVersions) {
  const auto reply = [](const Text& version, const Text& payload) {
    return "<wctp-Operation wctpVersion=\"" + version +
           "\"><wctp-MessageReply MCRMessageReply=\"true\"><wctp-ResponseHeader "
           "responseToMessageID=\"m-1\"><wctp-Originator senderID=\"dev\"/>"
           "<wctp-Recipient recipientID=\"me\"/></wctp-ResponseHeader><wctp-Payload>" +
           payload + "</wctp-Payload></wctp-MessageReply></wctp-Operation>";
  };
  // Documents go straight to the reader, without a socket or a poll, so only their interpretation
  // is tested.
  auto& incoming = incomingReader();
  incoming.ProcessWCTPServerData(
      reply("wctp-dtd-v1r3", "<wctp-Alphanumeric>Yes</wctp-Alphanumeric>"));
  // 1.1 writes transparent data in Base64 unless it says otherwise.
  incoming.ProcessWCTPServerData(reply(
      "wctp-dtd-v1r3", "<wctp-TransparentData type=\"FLEXsuite\">SGk=</wctp-TransparentData>"));
  // 1.0 gives a reply no attributes: read as 1.0 reads it, it is not a reply.
  EXPECT_EQ(
      incoming.ProcessWCTPServerData(reply("1.0", "<wctp-Alphanumeric>x</wctp-Alphanumeric>")),
      IncomingReader::Interpretation::NotSupported);
  // Two events for three documents: the 1.0 one raises nothing. The Base64 "SGk=" arrives decoded
  // as "Hi", and in the binary form of the event.
  EXPECT_THAT(events.withoutDebug(),
              ElementsAre(Event{"ReplyMsg", {"m-1", "dev", "me", "Yes"}},
                          Event{"ReplyMsgBinary", {"m-1", "dev", "me", "Hi"}}));
}

class PollerVersionsTest : public VersionsTest {
 protected:
  void SetUp() override {
    VersionsTest::SetUp();
    control.PollerID("me");
    control.pollerpassword("pw");
  }
  // The clock moves first because it stands still otherwise, and a tick alone would show no time
  // passed. The tick has no effect until polling has enabled the timer.
  void tickAfter(double seconds) {
    platform.clock->advanceSeconds(seconds);
    platform.pollTimer->tick();
  }
  const std::vector<fakes::FakeHttpTransfer::Request>& polls() const {
    return platform.poll->requests;
  }
};

TEST_F(PollerVersionsTest, AutoAsksBeforeTheFirstPoll) {
  control.WctpVersion("auto");
  control.WctpToken("tok");
  control.WCTPPolling(WCTPPollingStart);
  // The first tick is spent on the version query, sent through the poll transfer rather than the
  // submit one.
  tickAfter(1);
  ASSERT_EQ(polls().size(), 1u);
  EXPECT_EQ(polls()[0].body, BuildVersionQuery("me", "", {ProtocolVersion::V1_3, "tok"}));
  platform.poll->answer(
      versionsListed(ProtocolVersion::V1_3, {ProtocolVersion::V1_1, ProtocolVersion::V1_3}));
  tickAfter(1);
  ASSERT_EQ(polls().size(), 2u);
  // The first real poll uses the version and the token, and acknowledges nothing: no sequence
  // number and no failure.
  EXPECT_EQ(polls()[1].body,
            BuildPollForMessages("me", "pw", "", std::nullopt, {ProtocolVersion::V1_3, "tok"}));
  EXPECT_TRUE(events.withoutDebug().empty());
}

TEST_F(PollerVersionsTest, AMessageOfAnUnknownVersionIsAcknowledgedAsSuch) {
  control.WCTPPolling(WCTPPollingStart);
  tickAfter(1);
  // An interval of 0 asks for no wait before the next poll, so one more second is enough to see
  // the acknowledgement.
  platform.poll->answer(
      "<wctp-Operation wctpVersion=\"9.9\"><wctp-PollResponse minNextPollInterval=\"0\">"
      "<wctp-Message sequenceNo=\"7\"><wctp-SubmitRequest><wctp-SubmitHeader>"
      "<wctp-Originator senderID=\"dev\"/><wctp-Recipient recipientID=\"me\"/>"
      "</wctp-SubmitHeader><wctp-Payload><wctp-Alphanumeric>x</wctp-Alphanumeric></wctp-Payload>"
      "</wctp-SubmitRequest></wctp-Message></wctp-PollResponse></wctp-Operation>");
  tickAfter(1);
  ASSERT_EQ(polls().size(), 2u);
  // Message 7 is not dropped in silence: the next poll names it together with failure 300, while
  // the host hears nothing of it.
  EXPECT_EQ(
      polls()[1].body,
      BuildPollForMessages("me", "pw", "7", ReceiptFailure{"300", "Unsupported WCTP version"}));
  EXPECT_TRUE(events.withoutDebug().empty());
}

}  // namespace
}  // namespace wctp::testing
