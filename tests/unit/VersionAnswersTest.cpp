// Reading the answers that came with the versions after 1.0 (the versions a gateway speaks, the
// recipients a many-recipient message failed for, where a device is, the 1.2 choices) and the
// later forms of the 1.0 answers.
#include <gtest/gtest.h>

#include <vector>

#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"

namespace wctp {
namespace {

// The version goes into the root element, where the readers find it; several tests below send the
// same inner text under two versions and expect different results.
Text document(std::string_view version, std::string_view inner) {
  return "<?xml version=\"1.0\"?>\r\n<wctp-Operation wctpVersion=\"" + Text(version) + "\">\r\n" +
         Text(inner) + "\r\n</wctp-Operation>\r\n";
}

// Counts the steps that failed.
struct CountingSteps {
  // Stays 0 when the reader reports no failed step, which is how a test tells a clean reading from
  // one that carried on past damage.
  int failures = 0;
  // The callback keeps a pointer to this object, so the object must outlive the Steps and stay
  // where it is while they are used.
  Steps steps() {
    return Steps::reportAndContinue([this](const Error&) { ++failures; });
  }
};

// ---- wctp-VersionResponse -------------------------------------------------------------

TEST(VersionResponse, ReadsWhoAnsweredTheirContactAndTheirVersions) {
  // The four entries differ in what they leave out. The version comes from dtdName, with or
  // without ".dtd" at its end, and a missing supportType counts as Supported. A name that is not
  // known keeps its entry but gets no version.
  const Text answer = document("wctp-dtd-v1r3", R"(<wctp-VersionResponse responder="gw.example"
      inquirer="me" dateTimeOfRsp="2030-01-02T03:04:05" invalidAfter="2031-01-01T00:00:00">
    <wctp-ContactInfo email="ops@gw.example" phone="+1 555 0100" www="https://gw.example"
        info="24/7 &amp; weekends"/>
    <wctp-DTDSupport dtdName="wctpv1-0" verToken="1.0" supportType="Deprecated"
        supportUntil="2030-12-31T00:00:00" replacement="wctp-dtd-v1r3"/>
    <wctp-DTDSupport dtdName="wctp-dtd-v1r1.dtd" supportType="NotSupported"/>
    <wctp-DTDSupport dtdName="wctp-dtd-v1r3"/>
    <wctp-DTDSupport dtdName="acme-private-v7"/>
  </wctp-VersionResponse>)");
  CountingSteps counting;
  const auto v = ReadVersionResponse(answer, counting.steps());
  EXPECT_EQ(counting.failures, 0);
  EXPECT_TRUE(v.accepted);
  EXPECT_EQ(v.responder, "gw.example");
  EXPECT_EQ(v.inquirer, "me");
  EXPECT_EQ(v.dateTimeOfRsp, "2030-01-02T03:04:05");
  EXPECT_EQ(v.invalidAfter, "2031-01-01T00:00:00");
  // The contact's text is kept as it was sent, with "&amp;" not decoded.
  EXPECT_EQ(v.contact, (ContactInfo{"ops@gw.example", "+1 555 0100", "https://gw.example",
                                    "24/7 &amp; weekends"}));
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(v.dtds.size(), 4u);
  EXPECT_EQ(v.dtds[0].supportType, "Deprecated");
  EXPECT_EQ(v.dtds[0].supportUntil, "2030-12-31T00:00:00");
  EXPECT_EQ(v.dtds[0].replacement, "wctp-dtd-v1r3");
  EXPECT_EQ(v.dtds[1].version, ProtocolVersion::V1_1);
  EXPECT_EQ(v.dtds[2].supportType, "Supported");
  EXPECT_EQ(v.dtds[3].version, std::nullopt);
  // Deprecated still counts; NotSupported and unknown names do not.
  EXPECT_EQ(v.versions(), (std::vector{ProtocolVersion::V1_0, ProtocolVersion::V1_3}));
  EXPECT_EQ(v.highest(), ProtocolVersion::V1_3);
}

TEST(VersionResponse, WhatItsOwnBuilderWritesReadsBack) {
  // These are the versions the answer lists, apart from the version the answer itself is written
  // in, which the loop varies. Both documents must give back the same list. The two empty contact
  // fields must come back empty.
  const std::vector<ProtocolVersion> listed = {ProtocolVersion::V1_1, ProtocolVersion::V1_2};
  const ContactInfo contact{"a@b", "", "https://c", ""};
  for (const auto version : {ProtocolVersion::V1_1, ProtocolVersion::V1_3}) {
    const auto v = ReadVersionResponse(
        BuildVersionResponse("gw", "me", contact, listed, {version, {}}), Steps::skipSilently());
    EXPECT_EQ(v.responder, "gw");
    EXPECT_EQ(v.contact, contact);
    EXPECT_EQ(v.versions(), listed);
  }
}

TEST(VersionResponse, FailuresAndDamage) {
  // An answer is accepted when it lists at least one DTD and reports no failure, even if the entry
  // is damaged. So accepted does not promise that highest() has a value: in NoClosingQuote it is
  // empty. In Failure the text is the errorText, then " ... ", then the trimmed content of the
  // element. Only the truncated answer, whose quote is never closed, counts a failed step; an
  // answer of another kind is simply not accepted.
  const struct {
    const char* name;
    Text answer;
    bool accepted;
    std::int32_t code;
    Text text;
    std::optional<ProtocolVersion> highest;
    int failures;
  } cases[] = {
      {"Failure", document("wctp-dtd-v1r1", R"(<wctp-VersionResponse responder="gw"><wctp-Failure
            errorCode="300" errorText="Not supported"> later </wctp-Failure>
            </wctp-VersionResponse>)"),
       false, 300, "Not supported ... later", std::nullopt, 0},
      {"NothingListed", document("wctp-dtd-v1r3", R"(<wctp-VersionResponse responder="gw"/>)"),
       false, 0, "", std::nullopt, 0},
      {"NoClosingQuote",
       document("wctp-dtd-v1r3", R"(<wctp-VersionResponse responder="gw"><wctp-DTDSupport
            dtdName="wctp-dtd-v1r2/><wctp-DTDSupport dtdName="wctp-dtd-v1r1"/>)"),
       true, 0, "", std::nullopt, 0},
      {"QuoteInsideATagThenATag",
       document("wctp-dtd-v1r3", R"(<wctp-VersionResponse responder="g>w"><wctp-DTDSupport
            dtdName="wctp-dtd-v1r2" verToken="a>b"/>)"),
       true, 0, "", ProtocolVersion::V1_2, 0},
      {"Truncated", document("wctp-dtd-v1r3", R"(<wctp-VersionResponse responder="gw)"), false, 0,
       "", std::nullopt, 1},
      {"NotAVersionAnswer", document("1.0", "<wctp-Confirmation/>"), false, 0, "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh counter for each row, so that failures do not add up across the cases.
    CountingSteps counting;
    const auto v = ReadVersionResponse(c.answer, counting.steps());
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.highest(), c.highest);
    EXPECT_EQ(counting.failures, c.failures);
  }
}

// ---- wctp-SendMsgMultiResponse --------------------------------------------------------

const std::vector<Text> Five = {"A", "B", "C", "D", "E"};

TEST(SendMsgMultiResponse, FiveRecipientsOfWhichTwoFail) {
  // The builder gets the codes as text, and they come back as numbers. It is told of 3 valid
  // recipients and handed two failed ones; the reader must then report 2 invalid.
  const Text answer = BuildSendMsgMultiResponse(
      10, 3, {{"B", "401", "Invalid recipient"}, {"D", "403", "Recipient not allowed"}},
      std::nullopt, {ProtocolVersion::V1_3, {}});
  CountingSteps counting;
  const auto m = ReadSendMsgMultiResponse(answer, counting.steps());
  EXPECT_EQ(counting.failures, 0);
  EXPECT_TRUE(m.accepted);
  // No success code or text was passed to the builder, yet the answer reads as 200 "Accepted". The
  // recipients without an entry of their own take over both values.
  EXPECT_EQ(m.code, 200);
  EXPECT_EQ(m.gatewayText, "Accepted");
  EXPECT_EQ(m.maxNumRecips, 10);
  EXPECT_EQ(m.numValidRecips, 3);
  EXPECT_EQ(m.numInvalidRecips, 2);
  // The results follow the order of the recipients sent, not that of the failures. B and D get
  // their own entries, while A, C and E share the outcome of the whole message.
  EXPECT_EQ(ResultsFor(m, Five), (RecipientResults{
                                     {"A", WCTPAccepted, 200, "Accepted"},
                                     {"B", WCTPSubmitFailed, 401, "Invalid recipient"},
                                     {"C", WCTPAccepted, 200, "Accepted"},
                                     {"D", WCTPSubmitFailed, 403, "Recipient not allowed"},
                                     {"E", WCTPAccepted, 200, "Accepted"},
                                 }));
}

TEST(SendMsgMultiResponse, AFailureOfTheWholeFailsEveryRecipient) {
  // The failure of the whole stands beside an entry for E alone, to show which of the two wins for
  // that recipient.
  const Text answer = document("wctp-dtd-v1r2", R"(<wctp-SendMsgMultiResponse maxNumRecips="3">
      <wctp-Failure errorCode="405" errorText="Too many recipients"/>
      <wctp-FailedRecipient recipientID="E" errorCode="401"/></wctp-SendMsgMultiResponse>)");
  const auto m = ReadSendMsgMultiResponse(answer, Steps::skipSilently());
  EXPECT_FALSE(m.accepted);
  EXPECT_EQ(m.code, 405);
  // The separator stays even though the element has no content. The result for a single recipient
  // below uses the bare errorText without it.
  EXPECT_EQ(m.text, "Too many recipients ... ");
  // A count the gateway did not send is empty and not 0, so that it can be told from a real zero.
  EXPECT_EQ(m.numValidRecips, std::nullopt);
  // A has no entry and takes the 405 of the whole. E keeps its own 401 with an empty text, since
  // its entry gave none; the text of the whole is not borrowed.
  const auto results = ResultsFor(m, {"A", "E"});
  EXPECT_EQ(results, (RecipientResults{{"A", WCTPSubmitFailed, 405, "Too many recipients"},
                                       {"E", WCTPSubmitFailed, 401, ""}}));
}

TEST(SendMsgMultiResponse, NothingTheGatewaySaidIsLost) {
  // A is reported twice, Z was not among the recipients sent, and Q's entry is damaged. None of
  // these may vanish from the results.
  const Text answer = document("wctp-dtd-v1r3", R"(<wctp-SendMsgMultiResponse maxNumRecips="9">
      <wctp-Success successCode="200" successText="OK"/>
      <wctp-FailedRecipient recipientID="A" errorCode="401"/>
      <wctp-FailedRecipient recipientID="A" errorCode="402"/>
      <wctp-FailedRecipient recipientID="Z" errorCode="401" errorText="never sent"/>
      <wctp-FailedRecipient recipientID="Q" errorCode="4>01" errorText="x/>
      </wctp-SendMsgMultiResponse>)");
  CountingSteps counting;
  const auto m = ReadSendMsgMultiResponse(answer, counting.steps());
  // The last entry's text has no closing quote inside its tag: that step fails, the rest stand.
  EXPECT_EQ(counting.failures, 1);
  ASSERT_EQ(m.failed.size(), 4u);
  // The damaged entry is kept with what could be read: its recipient, and 4 as the code, the digit
  // before the ">".
  EXPECT_EQ(m.failed[3].RecipientID, "Q");
  EXPECT_EQ(m.failed[3].Code, 4);
  // A was sent twice, so its two entries go to the two places in order, 401 first and then 402. B
  // has no entry and counts as accepted. The entries for Z and Q match nobody sent and are added
  // at the end, which makes 3 + 2 = 5 results.
  const auto results = ResultsFor(m, {"A", "A", "B"});
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].Code, 401);
  EXPECT_EQ(results[1].Code, 402);
  EXPECT_EQ(results[2].Status, WCTPAccepted);
  EXPECT_EQ(results[3], (RecipientResult{"Z", WCTPSubmitFailed, 401, "never sent"}));
}

// ---- wctp-DeviceLocationResponse ------------------------------------------------------

TEST(DeviceLocationResponse, WhereTheDeviceIs) {
  // The values come from several levels: the message and transaction from the response element,
  // the sender and the device from the two elements inside it, and the position from
  // wctp-LocationData.
  const Text answer = document("wctp-dtd-v1r3",
                               R"(<wctp-DeviceLocationResponse responseToMessageID="loc-1"
        transactionID="T9"><wctp-Originator senderID="gw"/><wctp-Recipient recipientID="dev"/>
      <wctp-LocationData status="ok" fixType="precise" fixTimeStamp="2030-01-02T03:04:05"
        longitude="-122.4194" latitude="37.7749" altitude="16"/></wctp-DeviceLocationResponse>)");
  CountingSteps counting;
  const auto l = ReadDeviceLocationResponse(answer, counting.steps());
  EXPECT_EQ(counting.failures, 0);
  EXPECT_TRUE(l.accepted);
  EXPECT_EQ(l.originalMsgId, "loc-1");
  EXPECT_EQ(l.transactionID, "T9");
  EXPECT_EQ(l.senderID, "gw");
  EXPECT_EQ(l.deviceID, "dev");
  EXPECT_EQ(l.status, "ok");
  EXPECT_EQ(l.fixType, "precise");
  EXPECT_EQ(l.fixTimeStamp, "2030-01-02T03:04:05");
  // The coordinates stay text, exactly as the gateway wrote them, so no digit is lost to rounding.
  EXPECT_EQ(l.longitude, "-122.4194");
  EXPECT_EQ(l.latitude, "37.7749");
  EXPECT_EQ(l.altitude, "16");
}

TEST(DeviceLocationResponse, WhyTheGatewayCannotSay) {
  const Text answer =
      document("wctp-dtd-v1r3", R"(<wctp-DeviceLocationResponse responseToMessageID="loc-2">
      <wctp-Originator senderID="gw"/><wctp-Recipient recipientID="dev"/>
      <wctp-Failure errorCode="407" errorText="Location unavailable">switched off</wctp-Failure>
      </wctp-DeviceLocationResponse>)");
  // The failure does not stop the rest from being read: the message it answers is still known, so
  // the caller can match the refusal to its question. The status stays empty because no
  // wctp-LocationData came.
  const auto l = ReadDeviceLocationResponse(answer, Steps::skipSilently());
  EXPECT_FALSE(l.accepted);
  EXPECT_EQ(l.code, 407);
  EXPECT_EQ(l.text, "Location unavailable ... switched off");
  EXPECT_EQ(l.originalMsgId, "loc-2");
  EXPECT_EQ(l.status, "");
}

// ---- The 1.2 multiple-choice forms ----------------------------------------------------

TEST(MultipleChoice, PlainChoicesAndPairsInTheirOrder) {
  // Each choice becomes a pair, with an empty second part if no reply text was given. Plain
  // choices and pairs keep their common order from the document, and an empty choice keeps its
  // place, since dropping it would shift those after it. Blanks around the message text are
  // trimmed. A choice that is not closed ends the list: "two" is left out, and "one" before it
  // stays.
  const struct {
    const char* name;
    Text document;
    Text messageText;
    std::vector<ChoicePair> choices;
  } cases[] = {
      {"Pairs",
       BuildSubmitRequest("Coffee?", "id", "dev", 0,
                          std::vector<ChoicePair>{{"Yes", "Y"}, {"No", ""}}, "s", {},
                          {ProtocolVersion::V1_2, {}}),
       "Coffee?",
       {{"Yes", "Y"}, {"No", ""}}},
      {"Plain",
       BuildSubmitRequest("Q", "id", "dev", 0, TextArray(0, {"A", "", "B"}), "s"),
       "Q",
       {{"A", ""}, {"", ""}, {"B", ""}}},
      {"Mixed",
       "<wctp-MCR><wctp-MessageText> Q </wctp-MessageText><wctp-Choice>one</wctp-Choice>"
       "<wctp-ChoicePair><wctp-SendChoice>two</wctp-SendChoice><wctp-ReplyChoice>2"
       "</wctp-ReplyChoice></wctp-ChoicePair><wctp-Choice/><wctp-ChoicePair>"
       "<wctp-SendChoice>four</wctp-SendChoice></wctp-ChoicePair></wctp-MCR>",
       "Q",
       {{"one", ""}, {"two", "2"}, {"", ""}, {"four", ""}}},
      {"UnclosedChoiceEndsTheList",
       "<wctp-MCR><wctp-MessageText>Q</wctp-MessageText><wctp-Choice>one</wctp-Choice>"
       "<wctp-Choice>two</wctp-MCR>",
       "Q",
       {{"one", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = ReadMultipleChoice(c.document, Steps::skipSilently());
    // Must hold before the lines below look inside the result.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->messageText, c.messageText);
    EXPECT_EQ(read->choices, c.choices);
  }
  // A message of another kind gives no result at all, which differs from a multiple choice with an
  // empty list.
  EXPECT_FALSE(
      ReadMultipleChoice("<wctp-Alphanumeric>Hi</wctp-Alphanumeric>", Steps::skipSilently()));
}

// ---- Later forms of the 1.0 answers ---------------------------------------------------

AnswerOutcome queryOutcome(const Text& answer) {
  // ReadAnswer takes a function that hands out Steps, not one Steps object. Here each of them
  // skips failures silently, so the tests judge only the outcome.
  const auto outcome =
      ReadAnswer(answer, Posted::Query, [](const char*) { return Steps::skipSilently(); });
  EXPECT_TRUE(outcome);
  // If there is no outcome, the line above has already recorded the failure. The default outcome
  // lets the caller's comparison run on without reading an empty optional.
  return outcome.value_or(AnswerOutcome{});
}

TEST(QueryAnswer, AReplyToAMultipleChoiceMessageIsReadFrom1_2On) {
  // The two texts differ in the version alone, so a difference in the result can come from nothing
  // else.
  const auto answer = [](std::string_view version) {
    return document(version, R"(<wctp-ClientQueryResponse><wctp-ClientMessage>
        <wctp-ClientMessageReply MCRMessageReply="true"><wctp-ClientResponseHeader>
        <wctp-Originator senderID="dev"/><wctp-Recipient recipientID="me"/>
        </wctp-ClientResponseHeader><wctp-Payload><wctp-Alphanumeric>Yes</wctp-Alphanumeric>
        </wctp-Payload></wctp-ClientMessageReply></wctp-ClientMessage>
        </wctp-ClientQueryResponse>)");
  };
  EXPECT_EQ(queryOutcome(answer("wctp-dtd-v1r2")).text, "MessageReply:Yes\r");
  EXPECT_EQ(queryOutcome(answer("wctp-dtd-v1r3")).text, "MessageReply:Yes\r");
  // 1.0 gives that element no attributes: read as 1.0 reads it, the section is not a reply.
  EXPECT_EQ(queryOutcome(answer("1.0")).text, "");
}

TEST(QueryAnswer, TransparentDataWithoutAnEncodingIsBase64From1_1On) {
  // The data stands directly between the tags with no blanks around it, because under 1.0 the
  // bytes are compared exactly as they were sent.
  const auto answer = [](std::string_view version, std::string_view data) {
    return document(version, R"(<wctp-ClientQueryResponse><wctp-ClientMessage>
        <wctp-ClientMessageReply><wctp-ClientResponseHeader><wctp-Originator senderID="dev"/>
        <wctp-Recipient recipientID="me"/></wctp-ClientResponseHeader><wctp-Payload>
        <wctp-TransparentData>)" +
                                 Text(data) + R"(</wctp-TransparentData></wctp-Payload>
        </wctp-ClientMessageReply></wctp-ClientMessage></wctp-ClientQueryResponse>)");
  };
  // "SGk=" is base64 for the two bytes of "Hi". Under 1.0 the same text is taken literally and
  // gives four bytes, the "=" included.
  EXPECT_EQ(queryOutcome(answer("wctp-dtd-v1r1", "SGk=")).bytes, (ByteArray{'H', 'i'}));
  EXPECT_EQ(queryOutcome(answer("1.0", "SGk=")).bytes, (ByteArray{'S', 'G', 'k', '='}));
}

}  // namespace
}  // namespace wctp
