// The relay's readers of what is posted to it, its documents, and its routes: tables of cases.
#include <gtest/gtest.h>

#include "modWCTP/Versions.h"
#include "relay/Operation.h"
#include "relay/RelayDocuments.h"
#include "relay/RelayPages.h"
#include "relay/Routes.h"
#include "relay/XmlScan.h"
#include "unit/DtdValidation.h"

namespace wctp::testing {
namespace {

using relay::Operation;
using relay::OperationKind;
using relay::Refusal;

std::string envelope(const std::string& body, const std::string& version = "1.0") {
  return "<?xml version=\"1.0\"?>\r\n<!DOCTYPE wctp-Operation SYSTEM "
         "\"http://dtd.wctp.org/wctpv1-0.dtd\">\r\n<wctp-Operation wctpVersion=\"" +
         version + "\">\r\n" + body + "\r\n</wctp-Operation>\r\n";
}

// Originator, control and recipient are raw attribute text, so passing "" leaves the element in
// place without attributes; the refusal table uses that to drop senderID, messageID or recipientID
// one at a time. There is no version parameter, so a submission in another version has to be
// written out through envelope.
std::string submit(const std::string& originator, const std::string& control,
                   const std::string& payload,
                   const std::string& recipient = R"(recipientID="4155551212")") {
  return envelope("<wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator " + originator +
                  "/><wctp-MessageControl " + control + "/><wctp-Recipient " + recipient +
                  "/></wctp-SubmitHeader><wctp-Payload>" + payload +
                  "</wctp-Payload></wctp-SubmitRequest>");
}

// The result is well formed, with depth elements inside the root: nested(40) is 41 levels deep. An
// unknown operation is refused with 300, so the 301 expected for this document can come from its
// depth but not from the name of its elements.
std::string nested(int depth) {
  std::string deep = "<wctp-Operation wctpVersion=\"1.0\">";
  for (int n = 0; n < depth; ++n) deep += "<a>";
  for (int n = 0; n < depth; ++n) deep += "</a>";
  return deep + "</wctp-Operation>";
}

// Reads a document that must be accepted. A refusal is recorded as a non-fatal failure along with
// the document, and a default Operation is returned, so the calling test runs on and its later
// expectations may fail as a consequence; the first message is the one to read.
Operation readOk(const std::string& document) {
  auto read = relay::readOperation(document);
  if (const auto* refusal = std::get_if<Refusal>(&read)) {
    ADD_FAILURE() << "refused " << refusal->code << " " << refusal->text << "\n" << document;
    return {};
  }
  return std::get<Operation>(std::move(read));
}

TEST(RelayReader, ASubmissionIsReadWithEveryControlAndItsReferencesDecoded) {
  // The attributes are deliberately uneven: spaces around an equals sign, single quotes, named and
  // numeric references, and a switch in upper case. Adjacent string literals join into one
  // argument, which is why the second control literal starts with a space.
  const auto operation = readOk(submit(
      R"(senderID = 'nurse-call' securityCode="se&quot;c&amp;r&lt;et" miscInfo="ward 3")",
      R"(messageID="m-1" transactionID="t&#65;" notifyWhenDelivered="true" allowResponse="FALSE")"
      R"( deliveryPriority="HIGH" deliveryBefore="2030-01-02T03:04:05" allowTruncation="false")",
      "<wctp-Alphanumeric>Room 12 &amp; 13 <![CDATA[<now>]]></wctp-Alphanumeric>",
      R"(recipientID="4155551212" authorizationCode="a1")"));
  EXPECT_EQ(operation.kind, OperationKind::Submit);
  EXPECT_EQ(operation.version, ProtocolVersion::V1_0);
  EXPECT_EQ(operation.senderId, "nurse-call");
  EXPECT_EQ(operation.securityCode, "se\"c&r<et");
  EXPECT_EQ(operation.miscInfo, "ward 3");
  EXPECT_EQ(operation.messageId, "m-1");
  // The numeric reference in "t&#65;" is character 65, the letter A, so the value is decoded
  // before it is stored.
  EXPECT_EQ(operation.controls.transactionID, "tA");
  EXPECT_EQ(operation.controls.deliveryBefore, "2030-01-02T03:04:05");
  EXPECT_EQ(operation.controls.authorizationCode, "a1");
  EXPECT_EQ(operation.recipientId, "4155551212");
  // Equality on the whole set also proves that a switch left out, such as notifyWhenRead, sets no
  // flag. Two flags are negative: allowResponse="FALSE" becomes NoResponse and
  // allowTruncation="false" becomes NoTruncation.
  EXPECT_EQ(operation.flags, PageFlags::NotifyWhenDelivered | PageFlags::NoResponse |
                                 PageFlags::PriorityHigh | PageFlags::NoTruncation);
  // Character data and the CDATA section join into one text. The reference outside the section is
  // decoded, while the angle brackets inside it are taken literally.
  EXPECT_EQ(std::get<TextContent>(operation.payload).text, "Room 12 & 13 <now>");
  const auto page = operation.page();
  EXPECT_EQ(page.device, "4155551212");
  EXPECT_FALSE(page.transient);
}

TEST(RelayReader, EveryPayloadAndEveryOperationIsRead) {
  const auto choices = readOk(submit(R"(senderID="s")", R"(messageID="1")",
                                     "<wctp-MCR><wctp-MessageText>Come?</wctp-MessageText>"
                                     "<wctp-Choice>Yes</wctp-Choice><wctp-Choice>No</wctp-Choice>"
                                     "</wctp-MCR>"));
  EXPECT_EQ(std::get<TextContent>(choices.payload).choices,
            (std::vector<std::string>{"Yes", "No"}));
  // Written out in full because submit cannot name a version. The second pair has no
  // wctp-ReplyChoice on purpose.
  const auto pairs = readOk(envelope(
      "<wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator senderID=\"s\"/>"
      "<wctp-MessageControl messageID=\"1\"/><wctp-Recipient recipientID=\"r\"/>"
      "</wctp-SubmitHeader><wctp-Payload><wctp-MCR><wctp-MessageText>Come?</wctp-MessageText>"
      "<wctp-ChoicePair><wctp-SendChoice>Yes</wctp-SendChoice><wctp-ReplyChoice>Y"
      "</wctp-ReplyChoice></wctp-ChoicePair><wctp-ChoicePair><wctp-SendChoice>No"
      "</wctp-SendChoice></wctp-ChoicePair></wctp-MCR></wctp-Payload></wctp-SubmitRequest>",
      "wctp-dtd-v1r2"));
  EXPECT_EQ(pairs.version, ProtocolVersion::V1_2);
  EXPECT_EQ(std::get<TextContent>(pairs.payload).choices, (std::vector<std::string>{"Yes", "No"}));
  // The missing reply is kept as an empty text, so the reply at an index still belongs to the
  // choice at the same index: Yes goes with Y, No with "". Dropping the empty one would break that
  // pairing as soon as a gap came before a filled reply.
  EXPECT_EQ(pairs.page().controls.replyChoices, (std::vector<Text>{"Y", ""}));

  // Eight base64 characters, the last two of them padding, give 3 + 1 = 4 bytes. The type
  // attribute is what sets flexSuite.
  const auto data = readOk(submit(R"(senderID="s")", R"(messageID="1")",
                                  R"(<wctp-TransparentData type="FLEXSuite" encoding="base64">)"
                                  "AAEC/w==</wctp-TransparentData>"));
  EXPECT_EQ(std::get<BinaryContent>(data.payload).bytes, (ByteArray{0, 1, 2, 255}));
  EXPECT_TRUE(std::get<BinaryContent>(data.payload).flexSuite);
  // With no encoding attribute the characters themselves are the data, and each reference stands
  // for one byte: &#255; has to give the single byte 255, not its two-byte UTF-8 form. XML 1.0
  // does not allow &#0;, yet the reader must take it here, since binary data may hold a zero.
  const auto standard = readOk(submit(R"(senderID="s")", R"(messageID="1")",
                                      "<wctp-TransparentData>a&#0;&#255;</wctp-TransparentData>"));
  EXPECT_EQ(std::get<BinaryContent>(standard.payload).bytes, (ByteArray{'a', 0, 255}));

  // A client message carries no messageID, which a wctp-SubmitRequest is refused for leaving out.
  // Its page is marked transient, unlike the page of a wctp-SubmitRequest in the test above.
  const auto transient = readOk(envelope(
      "<wctp-SubmitClientMessage><wctp-SubmitClientHeader><wctp-ClientOriginator "
      "senderID=\"s\"/><wctp-ClientMessageControl notifyWhenRead=\"true\"/><wctp-Recipient "
      "recipientID=\"r\"/></wctp-SubmitClientHeader><wctp-Payload><wctp-Alphanumeric>hi"
      "</wctp-Alphanumeric></wctp-Payload></wctp-SubmitClientMessage>",
      "wctp-dtd-v1r3"));
  EXPECT_EQ(transient.kind, OperationKind::SubmitClient);
  EXPECT_EQ(transient.flags, PageFlags::NotifyWhenRead);
  EXPECT_TRUE(transient.page().transient);

  const auto query =
      readOk(envelope(R"(<wctp-ClientQuery senderID="s" recipientID="r" trackingNumber="T-1"/>)"));
  EXPECT_EQ(query.kind, OperationKind::ClientQuery);
  EXPECT_EQ(query.trackingNumber, "T-1");

  const auto lookup = readOk(
      envelope(R"(<wctp-LookupSubscriber><wctp-Originator senderID="s" securityCode="c"/>)"
               R"(<wctp-LookupMessageControl messageID="L1"/><wctp-Recipient recipientID="r"/>)"
               "</wctp-LookupSubscriber>"));
  EXPECT_EQ(lookup.kind, OperationKind::Lookup);
  EXPECT_EQ(lookup.securityCode, "c");

  const auto versions =
      readOk(envelope(R"(<wctp-VersionQuery inquirer="probe"/>)", "wctp-dtd-v1r1"));
  EXPECT_EQ(versions.kind, OperationKind::VersionQuery);
  EXPECT_EQ(versions.inquirer, "probe");
  // This leaves out the attribute altogether, which is accepted as 1.0; a version that is named
  // but unknown, such as "2.0" in the table below, is refused with 300.
  const auto unnamed =
      readOk("<wctp-Operation><wctp-VersionQuery inquirer=\"x\"/></wctp-Operation>");
  EXPECT_EQ(unnamed.version, ProtocolVersion::V1_0) << "a document naming no version is 1.0";

  const auto notice = readOk(envelope(
      R"(<wctp-StatusInfo><wctp-ResponseHeader responseToMessageID="abc"><wctp-Originator )"
      R"(senderID="4155551212"/><wctp-MessageControl messageID="n1"/><wctp-Recipient )"
      R"(recipientID="relay"/></wctp-ResponseHeader><wctp-Failure errorCode="421" )"
      R"(errorText="Not delivered">pager off</wctp-Failure></wctp-StatusInfo>)"));
  EXPECT_EQ(notice.kind, OperationKind::StatusInfo);
  EXPECT_EQ(notice.responseToMessageId, "abc");
  EXPECT_EQ(notice.notice.errorCode, 421);
  // The errorText attribute and the element's own text are joined with " ... " between them, so
  // neither half of a carrier's explanation is lost.
  EXPECT_EQ(notice.notice.errorText, "Not delivered ... pager off");

  // The response header here has neither a wctp-MessageControl nor a wctp-Recipient, and the reply
  // must still be read.
  const auto reply = readOk(envelope(
      R"(<wctp-MessageReply><wctp-ResponseHeader responseToMessageID="abc"><wctp-Originator )"
      R"(senderID="4155551212"/></wctp-ResponseHeader><wctp-Payload><wctp-Alphanumeric>)"
      R"(On my way</wctp-Alphanumeric></wctp-Payload></wctp-MessageReply>)"));
  EXPECT_EQ(reply.kind, OperationKind::MessageReply);
  EXPECT_EQ(std::get<TextContent>(reply.payload).text, "On my way");
}

// The codes sort the faults. Text that is not well-formed XML, or is nested too deep, gets 301;
// well-formed XML with a missing or unacceptable part gets 302; a version or operation the relay
// does not know gets 300; and a time in the wrong form gets 405.
TEST(RelayReader, WhatCannotBeTakenGetsTheFailureAGatewayGives) {
  struct Case {
    const char* what;
    std::string document;
    std::int32_t code;
  };
  // A new case should carry a single fault, or its code no longer shows which check refused it.
  // The pair "no operation" (302) and "an unknown operation" (300) marks the line between an
  // incomplete document and an unsupported one.
  const Case cases[] = {
      {"empty", "", 301},
      {"not XML", "Hello", 301},
      {"an unclosed tag", envelope("<wctp-SubmitRequest>"), 301},
      {"mismatched end tag", "<wctp-Operation wctpVersion=\"1.0\"></wctp-Other>", 301},
      {"two roots", "<a/><b/>", 301},
      {"an attribute twice", R"(<wctp-Operation wctpVersion="1.0" wctpVersion="1.0"/>)", 301},
      {"an attribute without quotes", "<wctp-Operation wctpVersion=1.0/>", 301},
      {"a reference that does not end", envelope("<wctp-VersionQuery inquirer=\"&amp\"/>"), 301},
      {"nested too deep", nested(40), 301},
      {"another root", "<html><body/></html>", 302},
      {"an unknown version", envelope("<wctp-VersionQuery inquirer=\"x\"/>", "2.0"), 300},
      {"no operation", envelope(""), 302},
      {"an unknown operation", envelope("<wctp-PollForMessages pollerID=\"p\"/>"), 300},
      {"no senderID", submit("", R"(messageID="1")", "<wctp-Alphanumeric/>"), 302},
      {"no messageID", submit(R"(senderID="s")", "", "<wctp-Alphanumeric/>"), 302},
      {"no recipientID", submit(R"(senderID="s")", R"(messageID="1")", "<wctp-Alphanumeric/>", ""),
       302},
      {"a switch neither true nor false",
       submit(R"(senderID="s")", R"(messageID="1" notifyWhenRead="yes")", "<wctp-Alphanumeric/>"),
       302},
      {"an unknown priority",
       submit(R"(senderID="s")", R"(messageID="1" deliveryPriority="URGENT")",
              "<wctp-Alphanumeric/>"),
       302},
      {"a time not in the DTD's form",
       submit(R"(senderID="s")", R"(messageID="1" deliveryAfter="tomorrow")",
              "<wctp-Alphanumeric/>"),
       405},
      {"an empty payload", submit(R"(senderID="s")", R"(messageID="1")", ""), 302},
      {"choices without a choice",
       submit(R"(senderID="s")", R"(messageID="1")",
              "<wctp-MCR><wctp-MessageText>x</wctp-MessageText></wctp-MCR>"),
       302},
      {"data in an unknown encoding",
       submit(R"(senderID="s")", R"(messageID="1")",
              R"(<wctp-TransparentData encoding="hex">00</wctp-TransparentData>)"),
       302},
  };
  for (const auto& one : cases) {
    const auto read = relay::readOperation(one.document);
    const auto* refusal = std::get_if<Refusal>(&read);
    // Fatal, because the lines below dereference the pointer. A document that is wrongly accepted
    // therefore ends the test, and the cases after it are not run.
    ASSERT_NE(refusal, nullptr) << one.what;
    EXPECT_EQ(refusal->code, one.code) << one.what << ": " << refusal->text;
    EXPECT_FALSE(refusal->text.empty()) << one.what;
  }
}

TEST(RelayReader, TheScanReadsCommentsDeclarationsAndAnInternalSubset) {
  // Each piece tempts a simple scanner to stop early: the comment holds a tag, and the entity's
  // quoted value holds "]>", the same characters that close the internal subset. The newline after
  // the root must be tolerated, though a second root is refused.
  const auto document = relay::XmlDocument::scan(
      "<?xml version='1.0'?><!-- a <comment> --><!DOCTYPE a [ <!ENTITY x \"]>\"> ]>"
      "<a k = \"v\"  j='w'><b>one</b><!-- skip --><b>two<c/></b>tail</a>\n");
  ASSERT_TRUE(document.has_value());
  const auto& root = document->root();
  EXPECT_EQ(root.attributeOr("k"), "v");
  EXPECT_EQ(root.attributeOr("j"), "w");
  // An element's text is its own character data without that of its children: "tail", not
  // "onetwotail".
  EXPECT_EQ(root.text, "tail");
  const auto bs = document->children(root, "b");
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[1]->text, "two");
  EXPECT_NE(document->child(*bs[1], "c"), nullptr);
  EXPECT_EQ(document->child(root, "c"), nullptr) << "a grandchild is no child";
}

// --- documents ---

TEST(RelayDocuments, EveryDocumentTheRelayWritesIsValidInEveryVersion) {
  // Skipping leaves the test at once, so without xmllint not even the version check at the end is
  // run.
  if (!haveXmllint()) GTEST_SKIP() << "xmllint is not installed (scripts/setup installs it)";
  // The markup characters in this text, and in the identifiers and notices below, check that the
  // writers escape them; left raw they would make the documents invalid.
  const Refusal refused{402, "Invalid security code <&>"};
  // A notice takes one of two shapes: a notification type with code 0 and no text, or an empty
  // type with an error code and its text.
  const relay::NoticeContent delivered{"DELIVERED", 0, {}};
  const relay::NoticeContent failed{{}, 421, "Not \"delivered\""};
  // The last member holds either a notice or a reply's payload, so the five forwards cover both
  // notice shapes, plain text, text with choices, and binary data. The \x01 in the third is a
  // character XML 1.0 forbids even as a reference, so the writer cannot simply escape it.
  const relay::Forward forwards[] = {
      {"m-1 & 2", "f1", "4155551212", "nurse-call", delivered},
      {"m-1", "f2", "4155551212", "nurse-call", failed},
      {"m-1", "f3", "4155551212", "nurse-call",
       relay::Payload(TextContent{"Yes <b> & \x01 no", {}})},
      {"m-1", "f4", "4155551212", "nurse-call", relay::Payload(TextContent{"Which?", {"A", "B"}})},
      {"m-1", "f5", "4155551212", "nurse-call",
       relay::Payload(BinaryContent{{0, 1, 255}, BinaryEncoding::Base64, false})},
  };
  for (const auto version : AllVersions) {
    // The lookup answers take their version from this operation, not from an argument, so it must
    // be set anew on each pass.
    Operation lookup;
    lookup.kind = OperationKind::Lookup;
    lookup.version = version;
    lookup.senderId = "s&<\"";
    lookup.messageId = "L1";
    lookup.recipientId = "r";
    lookup.controls.transactionID = "t1";
    LookupResult found;
    found.maxMessageLength = 240;
    found.mcrSupported = true;
    std::vector<std::pair<std::string, std::string>> documents = {
        {"confirmation", relay::confirmationDocument(std::nullopt, version)},
        {"failure", relay::confirmationDocument(refused, version)},
        {"client response", relay::clientResponseDocument("T-1", std::nullopt, version)},
        {"client response failure", relay::clientResponseDocument("", refused, version)},
        {"query answer",
         relay::clientQueryResponseDocument(
             {{"4155551212", "s", delivered}, {"4155551212", "s", failed}}, std::nullopt, version)},
        {"query answer empty", relay::clientQueryResponseDocument({}, std::nullopt, version)},
        {"query failure", relay::clientQueryResponseDocument({}, refused, version)},
        {"lookup answer", relay::lookupResponseDocument(lookup, found, std::nullopt)},
        {"lookup failure", relay::lookupResponseDocument(lookup, {}, refused)},
    };
    for (const auto& forward : forwards)
      documents.emplace_back("forward " + forward.messageId,
                             relay::forwardDocument(forward, version));
    // The answer to a version query is not checked for 1.0, although the reader accepts such a
    // query in a 1.0 document.
    if (version != ProtocolVersion::V1_0) {
      Operation query;
      query.kind = OperationKind::VersionQuery;
      query.version = version;
      query.inquirer = "probe & co";
      documents.emplace_back("versions", relay::versionResponseDocument(query));
    }
    for (const auto& [what, document] : documents) {
      // Both checks are needed: validation uses the DTD of the version asked for, and would not by
      // itself show that the document names that version.
      EXPECT_EQ(DocumentVersion(document).version, version) << what;
      EXPECT_TRUE(validAgainstDtdFile(document, dtdFile(DtdName(version))))
          << what << " in " << VersionName(version);
    }
  }
}

TEST(RelayDocuments, AForwardReadsBackAsTheNoticeItPassesOn) {
  // The first two members are both identifiers and easy to swap: the first is the page being
  // answered and comes back as responseToMessageId, the second is the forward's own messageId.
  const relay::Forward failure{"m-1", "f2", "4155551212", "nurse-call",
                               relay::NoticeContent{{}, 421, "Not \"delivered\" & gone"}};
  const auto read = readOk(relay::forwardDocument(failure));
  EXPECT_EQ(read.kind, OperationKind::StatusInfo);
  EXPECT_EQ(read.responseToMessageId, "m-1");
  EXPECT_EQ(read.messageId, "f2");
  EXPECT_EQ(read.notice.errorCode, 421);
  // An exact match shows that the text is not written both as attribute and as element text, which
  // the reader would join with " ... ".
  EXPECT_EQ(read.notice.errorText, "Not \"delivered\" & gone");
}

// --- routes and identifiers ---

TEST(RelayRoutes, RulesMatchExactlyByPrefixOrByPattern) {
  using Match = RelayRoute::Match;
  struct Case {
    Match match;
    const char* rule;
    const char* recipient;
    bool matches;
  };
  // A pattern must cover the whole recipient: "*a*b*c" fails on "xxaxxbxxcxx" because "xx" is left
  // after the c, and a final star takes it. A question mark needs exactly one character: in
  // "ward-x" it uses up the hyphen, and the rule's own hyphen then meets x.
  const Case cases[] = {
      {Match::Exact, "4155551212", "4155551212", true},
      {Match::Exact, "4155551212", "41555512120", false},
      {Match::Prefix, "415", "4155551212", true},
      {Match::Prefix, "415", "41", false},
      {Match::Prefix, "", "anything", true},
      {Match::Pattern, "*-pager", "ward3-pager", true},
      {Match::Pattern, "*-pager", "ward3-pagers", false},
      {Match::Pattern, "ward?-*", "ward3-x", true},
      {Match::Pattern, "ward?-*", "ward-x", false},
      {Match::Pattern, "*a*b*c", "xxaxxbxxcxx", false},
      {Match::Pattern, "*a*b*c*", "xxaxxbxxcxx", true},
      {Match::Pattern, "", "", true},
      {Match::Pattern, "**", "", true},
      {Match::Pattern, ".*", "abc", false},  // a glob, not a regular expression
  };
  for (const auto& one : cases) {
    const RelayRoute route{one.match, one.rule, {"c"}};
    EXPECT_EQ(route.matches(one.recipient), one.matches) << one.rule << " / " << one.recipient;
  }
  // What makes a backtracking matcher take exponential time is a quick miss here.
  const std::string many(20000, 'a');
  // The text has no b, so a matcher that retried each placement of the eight a's among 20,000
  // would not finish in reasonable time. No time limit is asserted; a slow matcher shows up as a
  // test that hangs.
  EXPECT_FALSE(relay::globMatch("*a*a*a*a*a*a*a*a*b", many));
}

TEST(RelayRoutes, TheFirstRuleThatTakesARecipientRoutesItAndNamesTheNextCarrier) {
  // The order matters, as "911" fits all three rules. Moving the "*" rule to the front would hide
  // the other two.
  const std::vector<RelayRoute> routes{{RelayRoute::Match::Exact, "911", {"alpha"}},
                                       {RelayRoute::Match::Prefix, "9", {"bravo", "alpha"}},
                                       {RelayRoute::Match::Pattern, "*", {"alpha", "bravo"}}};
  EXPECT_EQ(relay::routeFor(routes, "911")->carriers[0], "alpha");
  EXPECT_EQ(relay::routeFor(routes, "9110")->carriers[0], "bravo");
  EXPECT_EQ(relay::carrierAfter(routes, "9110", "bravo"), "alpha");
  EXPECT_EQ(relay::carrierAfter(routes, "9110", "alpha"), std::nullopt);
  // The search stays within the one route that took the recipient. The "*" rule also fits "911"
  // and lists bravo after alpha, but it is not consulted once the exact rule's carriers run out.
  EXPECT_EQ(relay::carrierAfter(routes, "911", "alpha"), std::nullopt);
  EXPECT_EQ(relay::carrierAfter(routes, "x", "charlie"), std::nullopt);
  // No matching rule gives a null pointer, so a caller must test the result unless, as above, the
  // rules are known to cover the recipient.
  EXPECT_EQ(relay::routeFor({}, "x"), nullptr);
}

TEST(RelayPages, IdentifiersKeepSendersApartAndCopiesNumbered) {
  const auto a = relay::relayMessageId("nurse-call", "1");
  // The identifier depends on its inputs alone, so it can be worked out again from the sender and
  // the sender's own identifier, as the end-to-end test does to match pages with their senders.
  EXPECT_EQ(a, relay::relayMessageId("nurse-call", "1"));
  EXPECT_NE(a, relay::relayMessageId("fire-panel", "1"));
  // Both pairs run together as "abc", so the boundary between sender and identifier has to count,
  // or two senders' pages could share one identifier.
  EXPECT_NE(relay::relayMessageId("ab", "c"), relay::relayMessageId("a", "bc"));
  EXPECT_EQ(a.size(), 26u);
  EXPECT_EQ(relay::splitSuccessorId(a), std::make_pair(a, 1));
  EXPECT_EQ(relay::splitSuccessorId(relay::successorId(a, 3)), std::make_pair(a, 3));
  // A tail that merely looks like a copy number is not cut off: "x-1" comes back whole, as copy 1,
  // just like an identifier that has no successor number.
  EXPECT_EQ(relay::splitSuccessorId("x-1"), std::make_pair(std::string("x-1"), 1));

  // The byte 0xE9 on its own is not valid UTF-8; the identifier must survive being written as text
  // and read back byte for byte.
  relay::PageOrigin origin{"nurse-call", std::string("caf\xe9", 4),
                           OutboxTime(std::chrono::hours(5)), "1.0"};
  const auto back = relay::PageOrigin::of(origin.text());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->messageId, origin.messageId);
  EXPECT_EQ(back->deadline, origin.deadline);
  // Text that is not a written origin gives nullopt instead of a half-filled one, so the result
  // must be checked before use.
  EXPECT_EQ(relay::PageOrigin::of("free text"), std::nullopt);
}

}  // namespace
}  // namespace wctp::testing
