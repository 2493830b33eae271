// The documents of every WCTP version: each built in each version that defines it and valid
// against that version's DTD, refused in the versions that do not; the layout of the documents
// that came after 1.0; and 1.0 documents unchanged by the versions beside them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modWCTP/Documents.h"
#include "modWCTP/Replies.h"
#include "modWCTP/Versions.h"
#include "support/DocumentText.h"
#include "unit/DtdValidation.h"

namespace wctp {
namespace {

using testing::crlf;

// Checks the WCTP document builders against literal text and against the DTD files. A table of
// named build functions is crossed with AllVersions, so one parameterised test covers each
// pairing, and the feature a row names decides whether that pairing has to build or has to throw.
// The tests after it compare documents or fragments character by character, with prologOf
// supplying the expected XML declaration, DOCTYPE and opening operation tag. The last tests turn
// the direction round and read versions from names, attribute values and whole documents. The
// sample values and the table are constant, so the tests do not depend on each other's order.
Text prologOf(ProtocolVersion version, std::string_view tokenAttribute = {}) {
  // The token attribute is pasted straight after the version's closing quote, so a caller passes
  // it already escaped and with its own leading space. Left empty, the tag closes right after the
  // version.
  return crlf("<?xml version=\"1.0\"?>\n<!DOCTYPE wctp-Operation SYSTEM \"" +
              Text(DtdLocation(version)) + "\">\n<wctp-Operation wctpVersion=\"" +
              Text(VersionValue(version)) + "\"" + Text(tokenAttribute) + ">\n");
}

// The seven values go in by position, so reordering the fields of SubmitExtras would change what
// they mean here without a compile error. The last one is what comes out as authorizationCode.
const SubmitExtras Full{
    "code", "misc", "T-1", "reply-to", "2030-01-02T03:04:05", "2030-01-03T00:00:00", "auth"};
// The second pair has a blank reply on purpose: it must produce a SendChoice with no ReplyChoice
// element beside it.
const std::vector<ChoicePair> Pairs = {{"Yes", "Y"}, {"No", ""}};
const std::vector<Text> Group = {"dev-1", "dev-2", "dev-3"};
// Holds a zero byte and a 255, so a builder that treated the data as a terminated string or as
// plain text would not get through it unnoticed.
const ByteArray Bytes = {'H', 'i', 0, 255};

// One row of the table. The name ends up in the generated test name, so it must be unique and hold
// only letters, digits and underscores, as GoogleTest requires.
struct DocumentKind {
  const char* name;
  // Empty means that the document has to build in whichever version is tried.
  std::optional<Feature> needs;  ///< what a version must define for the document
  std::function<Text(const Envelope&)> build;
};

// The table is built on the first call and handed out by reference afterwards, so an index kept in
// a VersionAndKind goes on naming the same row.
const std::vector<DocumentKind>& documentKinds() {
  static const std::vector<DocumentKind> kinds = {
      {"Text",
       {},
       [](const Envelope& e) {
         return BuildSubmitRequest("Hello &amp; bye", "id", "dev", 255, {}, "s", {}, e);
       }},
      {"TextWithExtras",
       {},
       [](const Envelope& e) {
         return BuildSubmitRequest("Hi", "id", "dev", 64, {}, "s", Full, e);
       }},
      {"MultipleChoice",
       {},
       [](const Envelope& e) {
         // The blank choice in the middle must leave the document valid, however the builder
         // treats it.
         return BuildSubmitRequest("Q", "id", "dev", 2, TextArray(0, {"Y", "", "N"}), "s", {}, e);
       }},
      {"ChoicePairs", Feature::ChoicePairs,
       [](const Envelope& e) {
         // Passing pairs where the rows above pass plain choices or none is what ties this row to
         // a feature; the builder itself serves every version.
         return BuildSubmitRequest("Q", "id", "dev", 0, Pairs, "s", {}, e);
       }},
      {"ClientText",
       {},
       [](const Envelope& e) {
         return BuildSubmitClientMessage("Hi", "dev", 255, {}, "s", {}, e);
       }},
      {"ClientMultipleChoice",
       {},
       [](const Envelope& e) {
         return BuildSubmitClientMessage("Q", "dev", 0, TextArray(-1, {"A", "B"}), "s", {}, e);
       }},
      {"ClientChoicePairs", Feature::ChoicePairs,
       [](const Envelope& e) {
         return BuildSubmitClientMessage("Q", "dev", 0, Pairs, "s", {}, e);
       }},
      {"BinaryBase64FLEXSuite",
       {},
       [](const Envelope& e) {
         return BuildBinarySubmitRequest(Bytes, "id", "dev", 8, true, true, "s", {}, e);
       }},
      {"BinaryStandardOpaque",
       {},
       [](const Envelope& e) {
         return BuildBinarySubmitRequest({'a', 'b'}, "id", "dev", 0, false, false, "s", {}, e);
       }},
      {"ClientBinaryFLEXSuite",
       {},
       [](const Envelope& e) {
         return BuildBinarySubmitClientMessage(Bytes, "dev", 128, true, true, "s", {}, e);
       }},
      {"Query", {}, [](const Envelope& e) { return BuildClientQuery("dev", "T1", "s", e); }},
      {"Lookup",
       {},
       [](const Envelope& e) {
         // The fifth and sixth extras, which Full fills with dates, stay blank here, so a mix of
         // present and absent extras is validated too.
         return BuildLookupSubscriber("id", "dev", "s", {"code", "misc", "T", "to", "", "", "a"},
                                      e);
       }},
      {"Poll", {}, [](const Envelope& e) { return BuildPollForMessages("p", "pw", "", {}, e); }},
      {"PollAcknowledging",
       {},
       [](const Envelope& e) { return BuildPollForMessages("p", "pw", "17", {}, e); }},
      {"PollReportingAFailure",
       {},
       [](const Envelope& e) {
         // The three poll rows differ only in their third and fourth arguments: neither given, an
         // identifier alone, then the same identifier with a failure.
         return BuildPollForMessages("p", "pw", "17", ReceiptFailure{"300", "No"}, e);
       }},
      {"Confirmation", {}, [](const Envelope& e) { return BuildConfirmation(e.version); }},
      {"UnsupportedVersion",
       {},
       [](const Envelope& e) {
         // Only the version is handed on, as for the plain confirmation, so a token in the
         // envelope would not reach this document.
         return BuildFailureConfirmation(UnsupportedVersionCode, UnsupportedVersionText, e.version);
       }},
      {"Token", Feature::Token,
       [](const Envelope& e) {
         // Makes its own envelope because the test passes one without a token. The ampersand and
         // the quote would break the attribute if they were written unescaped.
         return BuildSubmitRequest("Hi", "id", "dev", 0, {}, "s", {}, {e.version, "t&k\"n"});
       }},
      {"VersionQuery", Feature::VersionQuery,
       [](const Envelope& e) { return BuildVersionQuery("me", "2030-01-02T03:04:05", e); }},
      {"VersionResponse", Feature::VersionQuery,
       [](const Envelope& e) {
         return BuildVersionResponse("gw", "me", {"ops@example.com", "+1 555", "https://x", "hi"},
                                     {AllVersions.begin(), AllVersions.end()}, e);
       }},
      {"VersionResponseWithoutContact", Feature::VersionQuery,
       [](const Envelope& e) {
         // The counterpart of the row above: no inquirer, no contact details and a single
         // supported version, to show that the optional parts can be left out.
         return BuildVersionResponse("gw", "", {}, {ProtocolVersion::V1_0}, e);
       }},
      {"SendMsgMulti", Feature::SendMsgMulti,
       [](const Envelope& e) {
         return BuildSendMsgMulti("Hi", "id", Group, 255, {}, true, "s", Full, e);
       }},
      {"SendMsgMultiChoices", Feature::SendMsgMulti,
       [](const Envelope& e) {
         return BuildSendMsgMulti("Q", "id", Group, 0, Pairs, false, "s", {}, e);
       }},
      {"BinarySendMsgMulti", Feature::SendMsgMulti,
       [](const Envelope& e) {
         return BuildBinarySendMsgMulti({'H', 'i'}, "id", Group, 0, true, false, false, "s", {}, e);
       }},
      {"SendMsgMultiResponse", Feature::SendMsgMulti,
       [](const Envelope& e) {
         // Two failures are listed, one of them without a text, and the nullopt says that the
         // message as a whole was not refused.
         return BuildSendMsgMultiResponse(
             10, 1, {{"dev-2", "401", "unknown"}, {"dev-3", "402", ""}}, std::nullopt, e);
       }},
      {"SendMsgMultiResponseFailed", Feature::SendMsgMulti,
       [](const Envelope& e) {
         // A FailedRecipient takes the place of the nullopt above. Its recipient is blank because
         // the refusal concerns the whole message and not one device.
         return BuildSendMsgMultiResponse(10, 0, {}, FailedRecipient{"", "403", "all or none"}, e);
       }},
      {"ReturnToSvc", Feature::ReturnToSvc,
       [](const Envelope& e) { return BuildReturnToSvc("http://primary.example/wctp", e); }},
      {"DeviceLocation", Feature::DeviceLocation,
       [](const Envelope& e) {
         return BuildDeviceLocation("id", "dev", "s", "precise", {"c", "m", "T", "to", "", "", "a"},
                                    e);
       }},
      {"DeviceLocationDefaultFix", Feature::DeviceLocation,
       [](const Envelope& e) { return BuildDeviceLocation("id", "dev", "s", "", {}, e); }},
  };
  return kinds;
}

// Carries an index instead of the row itself, which keeps the parameter cheap to copy while the
// name and the builder are looked up when needed.
struct VersionAndKind {
  ProtocolVersion version;
  std::size_t kind;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VersionAndKind. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const VersionAndKind& p, std::ostream* os) {
  *os << VersionName(p.version) << " " << documentKinds()[p.kind].name;
}

// The product of versions and rows, so a new row or a new entry in AllVersions is tested without
// further changes.
std::vector<VersionAndKind> everyVersionAndKind() {
  std::vector<VersionAndKind> all;
  for (const auto version : AllVersions)
    for (std::size_t kind = 0; kind < documentKinds().size(); ++kind)
      all.push_back({version, kind});
  return all;
}

class EveryDocument : public ::testing::TestWithParam<VersionAndKind> {};

TEST_P(EveryDocument, IsValidInEachVersionThatDefinesIt) {
  const auto [version, index] = GetParam();
  const auto& kind = documentKinds()[index];
  const Envelope envelope{version, {}};
  // Where the version lacks the feature, building has to throw; the catch then checks that the
  // error is InvalidCall and that its description names the version.
  if (kind.needs && !Defines(version, *kind.needs)) {
    try {
      kind.build(envelope);
      // Reached only when the builder did not throw. FAIL also returns, so nothing further is
      // checked for a document that should not exist.
      FAIL() << "WCTP " << VersionName(version) << " has no " << kind.name;
    } catch (const Error& refused) {
      EXPECT_EQ(refused.number(), errc::InvalidCall);
      EXPECT_NE(refused.description().find(std::string(VersionName(version))), std::string::npos)
          << refused.description();
    }
    return;
  }
  const Text document = kind.build(envelope);
  // The expected prolog ends in a closing bracket, a carriage return and a line feed. Those three
  // characters are cut from both sides because the Token row writes its attribute before the
  // bracket, and a full comparison would fail there.
  EXPECT_EQ(document.substr(0, prologOf(version).size() - 3),
            prologOf(version).substr(0, prologOf(version).size() - 3));
  // Reading the version back ties the builders to DocumentVersion: what one writes, the other must
  // recognise.
  EXPECT_EQ(DocumentVersion(document).version, version);
  // Placed after the text checks so that those still run on a machine without xmllint; only the
  // DTD validation is skipped.
  if (!testing::haveXmllint()) GTEST_SKIP() << "xmllint not found";
  EXPECT_TRUE(testing::validAgainstDtdFile(document, testing::dtdFile(DtdName(version))));
}

INSTANTIATE_TEST_SUITE_P(Table, EveryDocument, ::testing::ValuesIn(everyVersionAndKind()),
                         [](const auto& info) {
                           // Test names may not contain a dot. For version 1.0 and the row Text
                           // this gives "V1.0_Text", and replacing the character at index 2 makes
                           // it "V1_0_Text". The fixed index relies on a major version of one
                           // digit.
                           Text name = "V" + Text(VersionName(info.param.version)) + "_" +
                                       documentKinds()[info.param.kind].name;
                           name[2] = '_';
                           return name;
                         });

// ---- 1.0 unchanged --------------------------------------------------------------------

TEST(Version1_0, EveryDocumentIsTheOneBuiltWithoutAVersion) {
  const Envelope v1_0{ProtocolVersion::V1_0, {}};
  EXPECT_EQ(EnvelopeProlog(v1_0), EnvelopeProlog());
  // Anchors the default to literal text. The other comparisons only show that two calls agree,
  // which they would also do if both had changed.
  EXPECT_EQ(EnvelopeProlog(), prologOf(ProtocolVersion::V1_0));
  EXPECT_EQ(BuildSubmitRequest("Hi", "id", "dev", 255, TextArray(0, {"A"}), "s", Full, v1_0),
            BuildSubmitRequest("Hi", "id", "dev", 255, TextArray(0, {"A"}), "s", Full));
  EXPECT_EQ(BuildBinarySubmitClientMessage(Bytes, "dev", 1, true, false, "s", {}, v1_0),
            BuildBinarySubmitClientMessage(Bytes, "dev", 1, true, false, "s"));
  EXPECT_EQ(BuildPollForMessages("p", "pw", "1", {}, v1_0), BuildPollForMessages("p", "pw", "1"));
  EXPECT_EQ(BuildConfirmation(ProtocolVersion::V1_0), BuildConfirmation());
}

// Each call asks 1.0 for something it lacks: a token, a version query and choice pairs. The last
// two name no version, so they also show that the default envelope counts as 1.0.
TEST(Version1_0, TakesNoTokenNorWhatCameLater) {
  for (const auto& build : std::vector<std::function<void()>>{
           [] {
             EnvelopeProlog({ProtocolVersion::V1_0, "token"});
           },
           [] { BuildVersionQuery("me", "", {}); },
           [] { BuildSubmitRequest("Q", "id", "dev", 0, Pairs, "s"); },
       }) {
    try {
      build();
      // ADD_FAILURE records the failure without returning, so the remaining calls are still tried.
      ADD_FAILURE() << "a 1.0 document took what 1.0 does not define";
    } catch (const Error& refused) {
      EXPECT_EQ(refused.number(), errc::InvalidCall);
    }
  }
}

// ---- The layout of what came after 1.0 ------------------------------------------------

TEST(Envelope, TokenFollowsTheVersionAsAttributeText) {
  EXPECT_EQ(EnvelopeProlog({ProtocolVersion::V1_3, "a&b\"c"}),
            prologOf(ProtocolVersion::V1_3, " wctpToken=\"a&amp;b&quot;c\""));
  // XML 1.0 cannot hold the character 0x01 even as a reference, so escaping is no way out and the
  // token has to be refused.
  EXPECT_THROW(EnvelopeProlog({ProtocolVersion::V1_3, Text("a\x01", 2)}), Error);
}

TEST(SendMsgMulti, LaidOutExactly) {
  const Text doc =
      BuildSendMsgMulti("Hi", "id-1", {"A", "B"}, WCTPNotifyWhenDelivered, {}, true, "sender",
                        {"", "", "", "", "", "", "auth"}, {ProtocolVersion::V1_2, {}});
  // Spacing is part of the comparison, including the blanks around some equals signs and the
  // unindented Alphanumeric line. The single authorization code is repeated inside each Recipient,
  // not written once for the message.
  EXPECT_EQ(doc, prologOf(ProtocolVersion::V1_2) + crlf(R"(    <wctp-SendMsgMulti>
        <wctp-MsgMultiHeader>
            <wctp-Originator
                senderID="sender"
            />
            <wctp-MsgMultiControl
                messageID="id-1"
                   notifyWhenDelivered = "true"
                   allRecipsRequired = "true"
            />
            <wctp-Recipient
                recipientID="A"
                authorizationCode="auth"
            />
            <wctp-Recipient
                recipientID="B"
                authorizationCode="auth"
            />
        </wctp-MsgMultiHeader>
        <wctp-Payload>
<wctp-Alphanumeric>Hi</wctp-Alphanumeric>
        </wctp-Payload>
    </wctp-SendMsgMulti>
</wctp-Operation>
)"));
}

TEST(SendMsgMulti, NeedsARecipient) {
  // Uses 1.3, which does define the multi-recipient message, so the error can only come from the
  // empty list and not from the version.
  EXPECT_THROW(
      BuildSendMsgMulti("Hi", "id", {}, 0, {}, false, "s", {}, Envelope{ProtocolVersion::V1_3, {}}),
      Error);
}

TEST(ChoicePairs, PayloadLaidOutExactly) {
  const Text doc =
      BuildSubmitClientMessage("Coffee?", "dev", 0, Pairs, "s", {}, {ProtocolVersion::V1_2, {}});
  const Text open = "        <wctp-Payload>\r\n";
  // Starts just past the line break of the opening tag, so only the body of the payload is
  // compared and the header plays no part.
  const auto start = doc.find(open) + open.size();
  EXPECT_EQ(doc.substr(start, doc.find("        </wctp-Payload>") - start),
            crlf(R"(           <wctp-MCR>
               <wctp-MessageText>Coffee?</wctp-MessageText>
               <wctp-ChoicePair>
                   <wctp-SendChoice>Yes</wctp-SendChoice>
                   <wctp-ReplyChoice>Y</wctp-ReplyChoice>
               </wctp-ChoicePair>
               <wctp-ChoicePair>
                   <wctp-SendChoice>No</wctp-SendChoice>
               </wctp-ChoicePair>
           </wctp-MCR>
)"));
}

// The spelling differs in 1.1 alone, so both neighbouring versions are checked to catch a change
// that spreads too far.
TEST(TransparentData, Version1_1SpellsFLEXsuiteWithASmallS) {
  const auto typeLine = [](ProtocolVersion version) {
    const Text doc =
        BuildBinarySubmitRequest(Bytes, "id", "d", 0, true, true, "s", {}, Envelope{version, {}});
    // Takes the text from the attribute up to the carriage return, for example type="FLEXsuite".
    // This depends on the attribute being the last thing on its line.
    const auto at = doc.find("type=");
    return doc.substr(at, doc.find('\r', at) - at);
  };
  EXPECT_EQ(typeLine(ProtocolVersion::V1_0), "type=\"FLEXSuite\"");
  EXPECT_EQ(typeLine(ProtocolVersion::V1_1), "type=\"FLEXsuite\"");
  EXPECT_EQ(typeLine(ProtocolVersion::V1_2), "type=\"FLEXSuite\"");
  EXPECT_EQ(typeLine(ProtocolVersion::V1_3), "type=\"FLEXSuite\"");
}

TEST(VersionQuery, AsksFor1_1sListOnlyIn1_1) {
  // A blank date must leave out the dateTime attribute altogether. listDTDs appears here and must
  // be missing from the 1.3 query below.
  EXPECT_EQ(BuildVersionQuery("me", "", Envelope{ProtocolVersion::V1_1, {}}),
            prologOf(ProtocolVersion::V1_1) + crlf(R"(    <wctp-VersionQuery
        inquirer="me"
        listDTDs="yes"
    />
</wctp-Operation>
)"));
  EXPECT_EQ(BuildVersionQuery("me", "2030-01-02T03:04:05", Envelope{ProtocolVersion::V1_3, {}}),
            prologOf(ProtocolVersion::V1_3) + crlf(R"(    <wctp-VersionQuery
        inquirer="me"
        dateTime="2030-01-02T03:04:05"
    />
</wctp-Operation>
)"));
}

TEST(VersionResponse, ListsEachVersionByItsDtdAndItsValue) {
  const Text doc = BuildVersionResponse("gw", "me", {"ops@example.com", "", "", ""},
                                        {ProtocolVersion::V1_0, ProtocolVersion::V1_3},
                                        Envelope{ProtocolVersion::V1_3, {}});
  // 1.0 is the odd one out: its DTD name and its version value differ, while 1.3 uses one string
  // for both. Of the contact details only the e-mail was given, so no blank attributes may appear
  // for the other three.
  EXPECT_EQ(doc, prologOf(ProtocolVersion::V1_3) + crlf(R"(    <wctp-VersionResponse
        responder="gw"
        inquirer="me"
    >
        <wctp-ContactInfo
            email="ops@example.com"
        />
        <wctp-DTDSupport
            dtdName="wctpv1-0"
            verToken="1.0"
            supportType="Supported"
        />
        <wctp-DTDSupport
            dtdName="wctp-dtd-v1r3"
            verToken="wctp-dtd-v1r3"
            supportType="Supported"
        />
    </wctp-VersionResponse>
</wctp-Operation>
)"));
}

TEST(DeviceLocation, LaidOutExactly) {
  EXPECT_EQ(BuildDeviceLocation("id-1", "dev", "s", "approximate", {},
                                Envelope{ProtocolVersion::V1_3, {}}),
            prologOf(ProtocolVersion::V1_3) + crlf(R"(    <wctp-DeviceLocation>
        <wctp-Originator
            senderID="s"
        />
        <wctp-DeviceLocationControl
            messageID="id-1"
            fixType="approximate"
        />
        <wctp-Recipient
            recipientID="dev"
        />
    </wctp-DeviceLocation>
</wctp-Operation>
)"));
  // The version is the one that has just accepted "approximate", so it is the unknown fix type
  // that gets refused.
  EXPECT_THROW(
      BuildDeviceLocation("id", "dev", "s", "exact", {}, Envelope{ProtocolVersion::V1_3, {}}),
      Error);
}

TEST(ReturnToSvc, NamesOneAddress) {
  EXPECT_EQ(BuildReturnToSvc("http://primary/wctp", Envelope{ProtocolVersion::V1_2, {}}),
            prologOf(ProtocolVersion::V1_2) +
                crlf("    <wctp-ReturnToSvc>http://primary/wctp</wctp-ReturnToSvc>\n"
                     "</wctp-Operation>\n"));
}

TEST(SendMsgMultiResponse, LaidOutExactly) {
  // numInvalidRecips is no argument but the length of the failure list: one entry gives 1,
  // although 5 less 3 would give 2. With nullopt as the overall failure, the response carries a
  // Success element ahead of the failed recipients.
  EXPECT_EQ(BuildSendMsgMultiResponse(5, 3, {{"B", "401", "no such pager"}}, std::nullopt,
                                      Envelope{ProtocolVersion::V1_3, {}}),
            prologOf(ProtocolVersion::V1_3) + crlf(R"(    <wctp-SendMsgMultiResponse
        maxNumRecips="5"
        numValidRecips="3"
        numInvalidRecips="1"
    >
        <wctp-Success successCode="200" successText="Accepted">
        </wctp-Success>
        <wctp-FailedRecipient
            recipientID="B"
            errorCode="401"
            errorText="no such pager"
        />
    </wctp-SendMsgMultiResponse>
</wctp-Operation>
)"));
}

TEST(MaskSecurityCode, HidesTheTokenToo) {
  SubmitExtras extras;
  extras.securityCode = "secret";
  const Text doc =
      BuildSubmitRequest("Hi", "id", "dev", 0, {}, "s", extras, {ProtocolVersion::V1_3, "token"});
  const Text shown = MaskSecurityCode(doc);
  EXPECT_EQ(shown.find("secret"), Text::npos);
  EXPECT_EQ(shown.find("token\""), Text::npos);
  // The mask is eight asterisks for the five-letter token and for the six-letter code alike, so
  // its length tells nothing about the value it hides.
  EXPECT_NE(shown.find("wctpToken=\"********\""), Text::npos);
  EXPECT_NE(shown.find("securityCode=\"********\""), Text::npos);
}

// ---- Version names --------------------------------------------------------------------

TEST(VersionNames, SettingsValuesAndDtdNames) {
  // The accepted spellings cover a bare number, a DTD name with or without its extension, and
  // upper case. An unlisted version or an empty string gives nullopt and not a default.
  const struct {
    const char* written;
    std::optional<ProtocolVersion> version;
  } cases[] = {
      {"1.0", ProtocolVersion::V1_0},
      {"wctpv1-0.dtd", ProtocolVersion::V1_0},
      {"wctp-dtd-v1r0", ProtocolVersion::V1_0},
      {"wctp-dtd-v1r1", ProtocolVersion::V1_1},
      {"WCTP-DTD-V1R2.DTD", ProtocolVersion::V1_2},
      {"1.3", ProtocolVersion::V1_3},
      {"wctp-dtd-v1r4", std::nullopt},
      {"2.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionOfValue(c.written), c.version) << c.written;
  // Each version has to survive the round trip through its name, its value and its DTD name, so a
  // version added to AllVersions fails here until the lookups know it.
  for (const auto version : AllVersions) {
    EXPECT_EQ(ParseVersionName(VersionName(version)), version);
    EXPECT_EQ(VersionOfValue(VersionValue(version)), version);
    EXPECT_EQ(VersionOfValue(DtdName(version)), version);
  }
  // ParseVersionName is narrower than VersionOfValue: it refuses a DTD name that the other
  // accepts.
  EXPECT_EQ(ParseVersionName("wctp-dtd-v1r1"), std::nullopt);
  EXPECT_EQ(ParseVersionName("auto"), std::nullopt);
}

TEST(DocumentVersion, ReadFromTheOperationTag) {
  // The value is the attribute's text as written, and unknown() is true only when there is a value
  // that matches no version. A missing attribute, one on another element or one without its
  // closing quote all count as nothing declared.
  const struct {
    const char* name;
    Text document;
    Text value;
    std::optional<ProtocolVersion> version;
    bool unknown;
  } cases[] = {
      {"Absent", "<wctp-Operation><wctp-Confirmation/></wctp-Operation>", "", std::nullopt, false},
      {"OneZero", "<wctp-Operation wctpVersion=\"1.0\">", "1.0", ProtocolVersion::V1_0, false},
      {"OneThreeWithToken", "<wctp-Operation wctpToken=\"x\" wctpVersion=\"wctp-dtd-v1r3\">",
       "wctp-dtd-v1r3", ProtocolVersion::V1_3, false},
      {"Unknown", "<wctp-Operation wctpVersion=\"9.9\">", "9.9", std::nullopt, true},
      {"OnAnotherElement", "<wctp-Operation><wctp-X wctpVersion=\"1.1\">", "", std::nullopt, false},
      {"NoClosingQuote", "<wctp-Operation wctpVersion=\"1.1>", "", std::nullopt, false},
      {"NoOperation", "<wctp-SubmitRequest wctpVersion=\"1.1\">", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto declared = DocumentVersion(c.document);
    EXPECT_EQ(declared.value, c.value);
    EXPECT_EQ(declared.version, c.version);
    EXPECT_EQ(declared.unknown(), c.unknown);
  }
  // A declared version that is not recognised is still read as 1.0, so a caller that must reject
  // it has to ask unknown() and not rely on readAs().
  EXPECT_EQ(DocumentVersion("<wctp-Operation wctpVersion=\"9.9\">").readAs(),
            ProtocolVersion::V1_0);
}

}  // namespace
}  // namespace wctp
