// What carrier gateways need of the control on fakes: the sender's security code, misc info and
// authorization code in every submission, the message controls of the options value, the TLS
// settings of both channels, their persistence, bad input refused before posting, and the lookup.
#include <gmock/gmock.h>

#include "modWCTP/Documents.h"
#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds the sender's settings to the shared fixture, together with the extras expected from them.
// Most tests compare the posted document with one made by the same builder function, so they check
// what the control passes on, not the XML that the builder writes.
class CarrierSettingsTest : public ControlFixture {
 protected:
  // The security code holds a quote, an ampersand and a less-than sign, which must be escaped
  // inside an attribute. Its first four characters need no escaping, so the debug test can search
  // for them in any form of the document.
  void setSenderAuthentication() {
    control.SenderID("me");
    control.SecurityCode("s3cr\"t&<");
    control.MiscInfo("dept 7");
    control.AuthorizationCode("auth-1");
  }
  /// The extras the settings of setSenderAuthentication give a document of kind.
  static SubmitExtras settingsExtras(ExtrasKind kind) {
    SubmitExtras extras;
    // The client form has no place for a security code, so it is left out of the expected extras
    // there; misc info and authorization code go into each kind.
    if (kind != ExtrasKind::Client) extras.securityCode = "s3cr\"t&<";
    extras.miscInfo = "dept 7";
    extras.authorizationCode = "auth-1";
    return extras;
  }
  /// Lets the next submission go out: the channel is free again.
  void answerEmpty() { platform.submit->answer(""); }
};

TEST_F(CarrierSettingsTest, NewControlDefaultsAndNotices) {
  EXPECT_EQ(control.SecurityCode(), "");
  EXPECT_EQ(control.MiscInfo(), "");
  EXPECT_EQ(control.AuthorizationCode(), "");
  EXPECT_EQ(control.CaFile(), "");
  EXPECT_EQ(control.ClientCertFile(), "");
  EXPECT_EQ(control.ClientKeyFile(), "");
  EXPECT_EQ(control.ClientKeyPassphrase(), "");
  EXPECT_EQ(control.TlsVerify(), WctpTrue);

  control.SecurityCode("a");
  control.MiscInfo("b");
  control.AuthorizationCode("c");
  control.CaFile("d");
  control.ClientCertFile("e");
  control.ClientKeyFile("f");
  control.ClientKeyPassphrase("g");
  control.TlsVerify(WctpFalse);
  // Each setter must report its property once, under its own name and in the order of the calls
  // above.
  EXPECT_THAT(site.changed,
              ElementsAre("SecurityCode", "MiscInfo", "AuthorizationCode", "CaFile",
                          "ClientCertFile", "ClientKeyFile", "ClientKeyPassphrase", "TlsVerify"));
  // Initialise has to bring back the defaults, which for TlsVerify means switching the checks on
  // again.
  control.Initialise();
  EXPECT_EQ(control.SecurityCode(), "");
  EXPECT_EQ(control.TlsVerify(), WctpTrue);
}

TEST_F(CarrierSettingsTest, SecretsAreStoredProtectedAndPlainOnesStillLoad) {
  control.SecurityCode("code-123");
  control.ClientKeyPassphrase("phrase-456");
  fakes::MemoryPropertyBag bag;
  control.Save(bag);
  for (const auto& [key, plain] :
       {std::pair{"SecurityCode", "code-123"}, std::pair{"ClientKeyPassphrase", "phrase-456"}}) {
    // The stored value must be there and must not contain the plain text, so neither an empty
    // entry nor a prefix put before the secret would pass.
    const auto stored = std::get<Text>(bag.values[key]);
    EXPECT_FALSE(stored.empty()) << key;
    EXPECT_THAT(stored, Not(HasSubstr(plain))) << key;
  }
  // Emptied first, so that the value found after Load can only have come from the bag.
  control.SecurityCode("");
  control.Load(bag);
  EXPECT_EQ(control.SecurityCode(), "code-123");
  EXPECT_EQ(control.ClientKeyPassphrase(), "phrase-456");

  bag.values["SecurityCode"] = Text("typed-in");  // written by hand, not protected
  control.Load(bag);
  EXPECT_EQ(control.SecurityCode(), "typed-in");
}

TEST_F(CarrierSettingsTest, SettingsGoIntoEverySubmissionTheDtdAllows) {
  setSenderAuthentication();
  // A list holding one empty text is how the expected documents say that a message offers no
  // choices.
  const TextArray noChoices(0, {Text()});
  const TextArray choices(0, {"Y", "N"});
  Text msgId = "m1";
  ASSERT_EQ(control.SendMsg(msgId, "dev", 0, "Hi"), 1);
  EXPECT_EQ(lastSubmitted(), BuildSubmitRequest("Hi", "m1", "dev", 0, noChoices, "me",
                                                settingsExtras(ExtrasKind::Request)));
  // The control handles one submission at a time on this channel, so each must be answered before
  // the next call can return 1.
  answerEmpty();
  ASSERT_EQ(control.SendMCRMsg(msgId, "dev", 0, "Q", choices), 1);
  EXPECT_EQ(lastSubmitted(), BuildSubmitRequest("Q", "m1", "dev", 0, choices, "me",
                                                settingsExtras(ExtrasKind::Request)));
  answerEmpty();
  // The two flags change places on the way: the call passes true, false and the builder gets
  // false, true. They differ here on purpose, since equal values would hide a mix-up. The
  // transient call further down uses the opposite pair.
  ASSERT_EQ(control.SendBinaryMsg(msgId, "dev", 0, WctpTrue, WctpFalse, {1, 2}), 1);
  EXPECT_EQ(lastSubmitted(), BuildBinarySubmitRequest({1, 2}, "m1", "dev", 0, false, true, "me",
                                                      settingsExtras(ExtrasKind::Request)));
  answerEmpty();
  ASSERT_EQ(control.SendTransientMsg("dev", 0, "Hi"), 1);
  EXPECT_EQ(lastSubmitted(), BuildSubmitClientMessage("Hi", "dev", 0, noChoices, "me",
                                                      settingsExtras(ExtrasKind::Client)));
  answerEmpty();
  ASSERT_EQ(control.SendTransientBinaryMsg("dev", 0, WctpFalse, WctpTrue, {3}), 1);
  EXPECT_EQ(lastSubmitted(), BuildBinarySubmitClientMessage({3}, "dev", 0, true, false, "me",
                                                            settingsExtras(ExtrasKind::Client)));
  answerEmpty();
  // A status query has no originator: it stays as it was.
  ASSERT_EQ(control.SendTransientQuery("dev", "T1"), 1);
  EXPECT_EQ(lastSubmitted(), BuildClientQuery("dev", "T1", "me"));
}

TEST_F(CarrierSettingsTest, OptionsAddTheMessageControlsAndTheirAuthorizationCodeWins) {
  setSenderAuthentication();
  WctpMessageOptions options;
  options.transactionID = "tx-9";
  options.sendResponsesToID = "desk";
  options.deliveryAfter = "2027-01-02T03:04:05";
  options.deliveryBefore = "2027-01-03T03:04:05";
  options.authorizationCode = "per-send";
  // Starts from the settings, so the security code and misc info are still expected. The
  // authorization code alone is replaced: "per-send" from the options takes the place of "auth-1".
  SubmitExtras request = settingsExtras(ExtrasKind::Request);
  request.transactionID = "tx-9";
  request.sendResponsesToID = "desk";
  request.deliveryAfter = options.deliveryAfter;
  request.deliveryBefore = options.deliveryBefore;
  request.authorizationCode = "per-send";

  Text msgId = "m2";
  ASSERT_EQ(control.SendMsg(msgId, "dev", WCTPNotifyWhenRead, "Hi", options), 1);
  EXPECT_EQ(lastSubmitted(), BuildSubmitRequest("Hi", "m2", "dev", WCTPNotifyWhenRead,
                                                TextArray(0, {Text()}), "me", request));
  answerEmpty();
  ASSERT_EQ(control.SendBinaryMsg(msgId, "dev", 0, WctpTrue, WctpFalse, {7}, options), 1);
  EXPECT_EQ(lastSubmitted(),
            BuildBinarySubmitRequest({7}, "m2", "dev", 0, false, true, "me", request));
  answerEmpty();

  options.transactionID.clear();  // the transient form has none
  SubmitExtras client = request;
  // Turns the request form into the client form by removing the two fields it cannot carry.
  client.securityCode.clear();
  client.transactionID.clear();
  ASSERT_EQ(control.SendTransientMCRMsg("dev", 0, "Q", TextArray(0, {"A"}), options), 1);
  EXPECT_EQ(lastSubmitted(),
            BuildSubmitClientMessage("Q", "dev", 0, TextArray(0, {"A"}), "me", client));
}

TEST_F(CarrierSettingsTest, InputADocumentCannotCarryIsRefusedBeforePosting) {
  // Debug output is on, yet each case expects a single event. This shows that the refusal comes
  // before any document is logged as traffic.
  control.DebugFlag(WctpTrue);
  struct Case {
    const char* name;
    WctpMessageOptions options;
    bool transient;
    const char* says;
  };
  // Takes a pointer to a member, so each row can name the one field it spoils while the others
  // keep their defaults.
  const auto with = [](Text WctpMessageOptions::*field, const char* value) {
    WctpMessageOptions options;
    options.*field = value;
    return options;
  };
  // Each date is valid by itself; only their order is wrong. That keeps this row apart from the
  // ImpossibleDate row, where 30 February has the right form but no such day exists.
  WctpMessageOptions reversed;
  reversed.deliveryAfter = "2027-01-02T00:00:00";
  reversed.deliveryBefore = "2027-01-01T00:00:00";
  const Case cases[] = {
      {"DateNotInTheDtdForm", with(&WctpMessageOptions::deliveryAfter, "tomorrow"), false,
       "YYYY-MM-DDTHH:MM:SS"},
      {"ImpossibleDate", with(&WctpMessageOptions::deliveryBefore, "2027-02-30T00:00:00"), false,
       "deliveryBefore"},
      {"WindowReversed", reversed, false, "lies after"},
      {"TransactionOfATransientMessage", with(&WctpMessageOptions::transactionID, "t"), true,
       "transactionID"},
      {"ControlCharacter", with(&WctpMessageOptions::sendResponsesToID, "a\x01"), false,
       "control character"},
  };
  for (const auto& c : cases) {
    events.clear();
    Text msgId = "m";
    const auto result = c.transient ? control.SendTransientMsg("dev", 0, "Hi", c.options)
                                    : control.SendMsg(msgId, "dev", 0, "Hi", c.options);
    EXPECT_EQ(result, 0) << c.name;
    ASSERT_EQ(events.events.size(), 1u) << c.name;
    const auto& error = events.events[0];
    EXPECT_EQ(error.name, "Error") << c.name;
    // The plain sends report under the names of the multiple-choice calls, so a host that looks at
    // the task name sees SendMCRMsg even after calling SendMsg.
    EXPECT_EQ(error.args[0], c.transient ? "Internal SendTransientMCRMsg" : "Internal SendMCRMsg");
    EXPECT_EQ(error.args[1], "5");
    EXPECT_THAT(error.args[2], HasSubstr(c.says)) << c.name;
  }
  EXPECT_TRUE(platform.submit->requests.empty());

  // Split in two because the c of "code" is a hex digit and would be read as part of the escape.
  control.SecurityCode(
      "bad\x02"
      "code");
  events.clear();
  Text msgId;
  EXPECT_EQ(control.SendMsg(msgId, "dev", 0, "Hi"), 0);
  ASSERT_EQ(events.named("Error").size(), 1u);
  EXPECT_THAT(events.named("Error")[0].args[2], HasSubstr("securityCode"));
  // The message has to name the setting without quoting its value, since error texts may end up in
  // places where a secret must not.
  EXPECT_THAT(events.named("Error")[0].args[2], Not(HasSubstr("bad")));
  EXPECT_TRUE(platform.submit->requests.empty());
}

TEST_F(CarrierSettingsTest, TheSecurityCodeNeverShowsInDebugData) {
  setSenderAuthentication();
  control.DebugFlag(WctpTrue);
  Text msgId = "m3";
  ASSERT_EQ(control.SendMsg(msgId, "dev", 0, "Hi"), 1);
  // The gateway still gets the real code, in escaped form; the masking applies to the debug text
  // alone.
  EXPECT_THAT(lastSubmitted(), HasSubstr("securityCode=\"s3cr&quot;t&amp;&lt;\""));
  platform.submit->answer("<echo/>");
  ASSERT_EQ(control.LookupSubscriber(msgId, "dev"), 1);
  platform.submit->answer("<echo/>");
  // This document brings a code that was never set as a property. Masking must therefore find the
  // attribute in the text, and a search for the stored value would miss it.
  ASSERT_EQ(control.SubmitXML("<wctp-Originator senderID=\"x\" securityCode=\"s3cr-own\"/>"), 1);
  const auto debug = events.named("DebugData");
  ASSERT_FALSE(debug.empty());
  for (const auto& e : debug) {
    EXPECT_THAT(e.args[1], Not(HasSubstr("s3cr")));
    // Debug events without an originator, such as the echoed answers, have nothing to mask. Where
    // there is one, the mask must be present, so leaving out the attribute altogether would fail
    // as well.
    if (e.args[1].find("<wctp-Originator") != Text::npos) {
      EXPECT_THAT(e.args[1], HasSubstr("securityCode=\"********\""));
    }
  }
}

TEST_F(CarrierSettingsTest, TlsSettingsReachBothChannels) {
  control.CaFile("/etc/wctp/ca.pem");
  control.ClientCertFile("/etc/wctp/me.pem");
  control.ClientKeyFile("/etc/wctp/me.key");
  control.ClientKeyPassphrase("phrase");
  control.TlsVerify(1);  // anything but false keeps the checks on
  control.PollerID("p");
  Text msgId;
  ASSERT_EQ(control.SendMsg(msgId, "dev", 0, "Hi"), 1);
  ASSERT_EQ(control.WCTPPolling(WCTPPollingStart), 1);
  // Starting to poll posts nothing by itself in this test: the clock is moved on and the timer
  // ticked by hand before the poll channel is expected to hold its one request.
  platform.clock->advanceSeconds(2);
  platform.pollTimer->tick();
  ASSERT_EQ(platform.poll->requests.size(), 1u);
  // The fields are given by position: CA file, certificate, key, passphrase, verification. The
  // three paths and the passphrase differ, so two swapped values would be noticed.
  const TlsSettings expected{"/etc/wctp/ca.pem", "/etc/wctp/me.pem", "/etc/wctp/me.key", "phrase",
                             true};
  EXPECT_EQ(platform.submit->requests[0].tls, expected);
  EXPECT_EQ(platform.poll->requests[0].tls, expected);

  control.TlsVerify(WctpFalse);
  platform.submit->answer("");
  ASSERT_EQ(control.SendMsg(msgId, "dev", 0, "Hi"), 1);
  // Settings are read again for each request, so a change takes effect with the next submission
  // and needs no new control.
  EXPECT_FALSE(platform.submit->requests.back().tls.verify);
}

// ---- Lookup -------------------------------------------------------------------------------

Text lookupResponse(const Text& inner) {
  // Has line breaks between its elements, which must not turn up in the text of the event. The id
  // and the recipient are fixed, so a test can tell whether the event took them from the answer or
  // from the request.
  return wctpDocument(
      "<wctp-LookupResponse responseToMessageID=\"L1\">\r\n"
      "<wctp-Originator senderID=\"gateway\"/>\r\n"
      "<wctp-Recipient recipientID=\"pager-7\"/>\r\n" +
      inner + "\r\n</wctp-LookupResponse>");
}

TEST_F(CarrierSettingsTest, LookupPostsTheDocumentAndRaisesWhatTheDeviceAccepts) {
  setSenderAuthentication();
  Text msgId;
  WctpMessageOptions options;
  options.transactionID = "tx";
  ASSERT_EQ(control.LookupSubscriber(msgId, "pager-7", options), 1);
  // An empty id is filled in by the call, and the document must carry that same id. The event
  // below nevertheless reports L1, because an id in the answer goes before the one that was sent.
  ASSERT_FALSE(msgId.empty());
  SubmitExtras extras = settingsExtras(ExtrasKind::Lookup);
  extras.transactionID = "tx";
  EXPECT_EQ(lastSubmitted(), BuildLookupSubscriber(msgId, "pager-7", "me", extras));

  platform.submit->answer(lookupResponse(
      "<wctp-LookupData maxMessageLength=\"240\" mcrSupported=\"true\" canRespond=\"false\"/>"));
  // True is reported as -1 and false as 0. A capability that the answer does not mention is also
  // 0, so the host cannot tell "no" from "not said".
  EXPECT_THAT(events.withoutDebug(),
              ElementsAre(Event{"LookupResponse", {"L1", "pager-7", "1", "240", "-1", "0", ""}}));
}

TEST_F(CarrierSettingsTest, LookupAnswers) {
  struct Case {
    const char* name;
    Text answer;
    Event expected;
  };
  // A length that is not a number counts as 0 and leaves the status at 1, whereas a failure sets
  // the status to 0 and supplies the text. The last two answers name neither message nor device,
  // so the event falls back on the L1 and pager-7 of the request.
  const Case cases[] = {
      {"OnlyTheLength",
       lookupResponse("<wctp-LookupData maxMessageLength=\"80\"/>"),
       {"LookupResponse", {"L1", "pager-7", "1", "80", "0", "0", ""}}},
      {"UnreadableLength",
       lookupResponse("<wctp-LookupData maxMessageLength=\"many\"/>"),
       {"LookupResponse", {"L1", "pager-7", "1", "0", "0", "0", ""}}},
      {"Failure",
       lookupResponse("<wctp-Failure errorCode=\"401\" errorText=\"Unknown device\">gone"
                      "</wctp-Failure>"),
       {"LookupResponse", {"L1", "pager-7", "0", "0", "0", "0", "Unknown device ... gone"}}},
      {"OperationFailure",
       wctpDocument(R"(<wctp-Failure errorCode="302" errorText="XML parse error"/>)"),
       {"LookupResponse", {"L1", "pager-7", "0", "0", "0", "0", "XML parse error ... "}}},
      {"ConfirmationFailure",
       wctpDocument("<wctp-Confirmation><wctp-Failure errorCode=\"300\" errorText=\"Not "
                    "supported\"></wctp-Failure></wctp-Confirmation>"),
       {"LookupResponse", {"L1", "pager-7", "0", "0", "0", "0", "Not supported ... "}}},
  };
  for (const auto& c : cases) {
    events.clear();
    Text msgId = "L1";
    ASSERT_EQ(control.LookupSubscriber(msgId, "pager-7"), 1) << c.name;
    platform.submit->answer(c.answer);
    EXPECT_THAT(events.withoutDebug(), ElementsAre(c.expected)) << c.name;
  }
}

TEST_F(CarrierSettingsTest, ALookupAnsweredLaterThroughAPollIsRaisedToo) {
  const Text polled = wctpDocument(
      "<wctp-PollResponse><wctp-Message sequenceNo=\"4\">"
      "<wctp-LookupResponse responseToMessageID=\"L9\">"
      "<wctp-Originator senderID=\"gw\"/><wctp-Recipient recipientID=\"pager-2\"/>"
      "<wctp-LookupData maxMessageLength=\"500\" canRespond=\"true\"/>"
      "</wctp-LookupResponse></wctp-Message></wctp-PollResponse>");
  // No lookup was submitted by this control, so the id L9 and the device pager-2 can only come
  // from the polled message itself.
  EXPECT_EQ(incomingReader().ProcessWCTPServerData(polled), ControlAccess::Interpretation::Raised);
  EXPECT_THAT(events.withoutDebug(),
              ElementsAre(Event{"LookupResponse", {"L9", "pager-2", "1", "500", "0", "-1", ""}}));
}

// A polled lookup whose data cannot be read whole is still raised, its failure reported as the
// incoming message's with the document, so the poller acknowledges it as damaged.
TEST_F(CarrierSettingsTest, ALookupPolledWithUnreadableDataIsRaisedAsDamaged) {
  // The length 99999999999 is made of digits but lies beyond the 32-bit limit of 2147483647.
  // Unlike the word "many" in the test above, it counts as damage and not simply as 0.
  const Text polled = wctpDocument(
      "<wctp-PollResponse><wctp-Message sequenceNo=\"5\">"
      "<wctp-LookupResponse responseToMessageID=\"L9\">"
      "<wctp-Recipient recipientID=\"pager-2\"/>"
      "<wctp-LookupData maxMessageLength=\"99999999999\"/>"
      "</wctp-LookupResponse></wctp-Message></wctp-PollResponse>");
  EXPECT_EQ(incomingReader().ProcessWCTPServerData(polled), ControlAccess::Interpretation::Damaged);
  const auto raised = events.withoutDebug();
  // The order is part of the contract: first the Error, whose description ends with the complete
  // document, then the lookup event with the length at 0 and the rest as read.
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].name, "Error");
  EXPECT_EQ(raised[0].args[0], "Internal ProcessWCTPServerData");
  EXPECT_TRUE(raised[0].args[2].ends_with("\r\nRaw XML:\r\n" + polled));
  EXPECT_EQ(raised[1], (Event{"LookupResponse", {"L9", "pager-2", "1", "0", "0", "0", ""}}));
}

TEST_F(CarrierSettingsTest, ALookupCarriesNoDeliveryTimes) {
  WctpMessageOptions options;
  options.deliveryAfter = "2027-01-02T03:04:05";
  Text msgId;
  // A transaction id is accepted for a lookup, but a delivery time is not, although the date is
  // well formed. The call returns 0, reports under its own name and posts nothing.
  EXPECT_EQ(control.LookupSubscriber(msgId, "dev", options), 0);
  ASSERT_EQ(events.named("Error").size(), 1u);
  EXPECT_EQ(events.named("Error")[0].args[0], "Internal LookupSubscriber");
  EXPECT_TRUE(platform.submit->requests.empty());
}

}  // namespace
}  // namespace wctp::testing
