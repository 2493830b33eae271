// The documents the control sends: layout byte for byte, flags, choices, binary payloads, the
// poll, validity against the WCTP 1.0 DTD, and message identifiers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Base64/TransparentData.h"
#include "fakes/Fakes.h"
#include "modWCTP/Documents.h"
#include "modWCTP/Replies.h"
#include "support/DocumentText.h"
#include "support/TestNames.h"
#include "unit/DtdValidation.h"

namespace wctp {
namespace {

using testing::crlf;

// Written out here as a literal instead of calling EnvelopeProlog, so the exact-layout tests below
// compare whole documents with fixed text and not with the builders' own output.
const Text Prolog = crlf(
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE wctp-Operation SYSTEM "
    "\"http://www.pcia.com/wireres/protocol/dtd/wctpv1-0.dtd\">\n"
    "<wctp-Operation wctpVersion=\"1.0\">\n");

// The text between the line that opens the payload and the line that closes it.
Text payloadOf(const Text& doc) {
  // Both payload lines must be in the document, with their eight spaces of indentation and CRLF;
  // nothing here checks that they were found. The result starts after the opening line's CRLF and
  // stops before the closing line's indentation, so it keeps the line end of the last payload
  // line.
  const Text open = "        <wctp-Payload>\r\n";
  const auto start = doc.find(open) + open.size();
  return doc.substr(start, doc.find("        </wctp-Payload>\r\n") - start);
}

// Everything up to and including the line that opens the payload.
Text upToPayload(const Text& doc) {
  // The opening line itself belongs to the result, so its size is also the offset at which the
  // payload begins; the exact binary layout test cuts the header off that way.
  const Text open = "        <wctp-Payload>\r\n";
  return doc.substr(0, doc.find(open) + open.size());
}

TEST(Envelope, PrologAndClosingLines) {
  EXPECT_EQ(EnvelopeProlog(), Prolog);
  EXPECT_EQ(EnvelopeClosing(), "</wctp-Operation>\r\n");
}

// The text reaches the payload exactly as given: "<" and "&" stay unescaped, so a caller who needs
// valid XML passes escaped text, as the "Text" document in the validity table does with "&amp;".
// The default flags add no line after messageID.
TEST(SubmitRequest, PlainTextLaidOutExactly) {
  const Text doc = BuildSubmitRequest("a < b & c", "id-1", "device", WCTPDefaultSubmitFlags,
                                      TextArray(), "sender");
  EXPECT_EQ(doc, Prolog + crlf(R"(    <wctp-SubmitRequest>
        <wctp-SubmitHeader>
            <wctp-Originator
                senderID="sender"
            />
            <wctp-MessageControl
                messageID="id-1"
            />
            <wctp-Recipient
                recipientID="device"
            />
        </wctp-SubmitHeader>
        <wctp-Payload>
<wctp-Alphanumeric>a < b & c</wctp-Alphanumeric>
        </wctp-Payload>
    </wctp-SubmitRequest>
</wctp-Operation>
)"));
}

// This form takes no message identifier, so with the default flags its control element holds no
// attribute at all, yet its opening and closing lines still stand separately.
TEST(SubmitClientMessage, PlainTextLaidOutExactly) {
  const Text doc =
      BuildSubmitClientMessage("Hi", "device", WCTPDefaultSubmitFlags, TextArray(), "sender");
  EXPECT_EQ(doc, Prolog + crlf(R"(    <wctp-SubmitClientMessage>
        <wctp-SubmitClientHeader>
            <wctp-ClientOriginator
                senderID="sender"
            />
            <wctp-ClientMessageControl
            />
            <wctp-Recipient
                recipientID="device"
            />
        </wctp-SubmitClientHeader>
        <wctp-Payload>
<wctp-Alphanumeric>Hi</wctp-Alphanumeric>
        </wctp-Payload>
    </wctp-SubmitClientMessage>
</wctp-Operation>
)"));
}

// An empty argument must not drop its attribute or element: each name stays, with nothing between
// the quotes or tags.
TEST(SubmitRequest, EmptyValuesGiveEmptyQuotes) {
  const Text doc = BuildSubmitRequest("", "", "", 0, TextArray(), "");
  for (const char* line : {"senderID=\"\"\r\n", "messageID=\"\"\r\n", "recipientID=\"\"\r\n",
                           "<wctp-Alphanumeric></wctp-Alphanumeric>\r\n"}) {
    EXPECT_NE(doc.find(line), Text::npos) << line;
  }
}

// ---- Flag lines -------------------------------------------------------------------------

struct FlagCase {
  // Signed, so that -1 can stand for a value with every bit set.
  std::int32_t flags;
  // Held without indentation or line end, which flagLines adds; empty when the flags give no line.
  std::vector<std::string> lines;  // attribute and value of each flag line, in order
};

class FlagLines : public ::testing::TestWithParam<FlagCase> {};

// For an empty list this yields an empty text, so the control lines around it must then follow
// each other directly.
Text flagLines(const std::vector<std::string>& lines) {
  Text text;
  for (const auto& line : lines) text += std::string(19, ' ') + line + "\r\n";
  return text;
}

// The text searched for runs from the line before the flags to the opening of wctp-Recipient, so a
// missing, additional or reordered flag line makes the search fail. In the first form the flags
// follow messageID; in the client form they follow the element's opening line.
TEST_P(FlagLines, StandBetweenTheControlLinesOfBothForms) {
  const auto& [flags, lines] = GetParam();
  const Text request = BuildSubmitRequest("m", "id", "dev", flags, TextArray(), "s");
  const Text client = BuildSubmitClientMessage("m", "dev", flags, TextArray(), "s");
  EXPECT_NE(request.find("            <wctp-MessageControl\r\n"
                         "                messageID=\"id\"\r\n" +
                         flagLines(lines) + "            />\r\n            <wctp-Recipient\r\n"),
            Text::npos)
      << request;
  EXPECT_NE(client.find("            <wctp-ClientMessageControl\r\n" + flagLines(lines) +
                        "            />\r\n            <wctp-Recipient\r\n"),
            Text::npos)
      << client;
}

// Bits 256 and 1024 give no line. The two priority bits share one attribute and HIGH wins: 192 is
// 64 + 128 and gives only "HIGH". So 255, with eight bits set, gives seven lines, and -1 gives the
// same seven because the higher bits add nothing. Lines follow the order of the bits, from 1
// upwards.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagLines,
    ::testing::Values(FlagCase{0, {}}, FlagCase{WCTPPriorityNormal, {}}, FlagCase{256, {}},
                      FlagCase{1024, {}}, FlagCase{1, {R"(allowResponse = "false")"}},
                      FlagCase{2 + 4,
                               {R"(notifyWhenQueued = "true")", R"(notifyWhenDelivered = "true")"}},
                      FlagCase{8 + 16 + 32,
                               {R"(notifyWhenRead = "true")", R"(preformatted = "true")",
                                R"(allowTruncation = "false")"}},
                      FlagCase{64, {R"(deliveryPriority = "LOW")"}},
                      FlagCase{128, {R"(deliveryPriority = "HIGH")"}},
                      FlagCase{192, {R"(deliveryPriority = "HIGH")"}},
                      FlagCase{255,
                               {R"(allowResponse = "false")", R"(notifyWhenQueued = "true")",
                                R"(notifyWhenDelivered = "true")", R"(notifyWhenRead = "true")",
                                R"(preformatted = "true")", R"(allowTruncation = "false")",
                                R"(deliveryPriority = "HIGH")"}},
                      FlagCase{-1,
                               {R"(allowResponse = "false")", R"(notifyWhenQueued = "true")",
                                R"(notifyWhenDelivered = "true")", R"(notifyWhenRead = "true")",
                                R"(preformatted = "true")", R"(allowTruncation = "false")",
                                R"(deliveryPriority = "HIGH")"}}),
    [](const auto& info) {
      // GoogleTest does not allow the minus sign of "Bits-1" in a test name, so the text goes
      // through caseName instead of being returned directly.
      return wctp::testing::caseName("Bits" + std::to_string(info.param.flags), info.index);
    });

// ---- Payload body: plain or multiple choice ---------------------------------------------

struct ChoiceCase {
  const char* name;
  // The first constructor argument is the index of the first element, which need not be 0; the
  // table depends on where index 0 falls.
  TextArray MCR;
  std::string payload;  // expected, with "\n" line ends
};

class ChoicePayload : public ::testing::TestWithParam<ChoiceCase> {};

// One expected payload serves both builders, so a change to the choice layout in only one of them
// fails here.
TEST_P(ChoicePayload, IsTheSameInBothForms) {
  const auto& c = GetParam();
  EXPECT_EQ(payloadOf(BuildSubmitRequest("Q?", "id", "dev", 0, c.MCR, "s")), crlf(c.payload));
  EXPECT_EQ(payloadOf(BuildSubmitClientMessage("Q?", "dev", 0, c.MCR, "s")), crlf(c.payload));
}

// Expected wherever the array does not lead to a multiple choice.
const std::string PlainPayload = "<wctp-Alphanumeric>Q?</wctp-Alphanumeric>\n";

// The element at index 0 decides: if it is absent or empty, the payload is plain, even when other
// elements have text. TextArray(-3, {"a", "b"}) covers only -3 and -2, so it is plain.
// TextArray(-1, {"A", "B", "C"}) has "B" at 0, and then all elements are listed from the lower
// bound on, "A" included. Once index 0 has text, an empty element elsewhere still gives an empty
// wctp-Choice.
INSTANTIATE_TEST_SUITE_P(
    Table, ChoicePayload,
    ::testing::Values(ChoiceCase{"Absent", TextArray(), PlainPayload},
                      ChoiceCase{"SingleEmptyElementZero", TextArray(0, {""}), PlainPayload},
                      ChoiceCase{"NoElementZeroAbove", TextArray(1, {"a", "b", "c"}), PlainPayload},
                      ChoiceCase{"NoElementZeroBelow", TextArray(-3, {"a", "b"}), PlainPayload},
                      ChoiceCase{"ElementZeroEmpty", TextArray(0, {"", "No"}), PlainPayload},
                      ChoiceCase{"EmptyChoiceKept", TextArray(0, {"Yes", "", "No"}),
                                 "           <wctp-MCR>\n"
                                 "               <wctp-MessageText>Q?</wctp-MessageText>\n"
                                 "               <wctp-Choice>Yes</wctp-Choice>\n"
                                 "               <wctp-Choice></wctp-Choice>\n"
                                 "               <wctp-Choice>No</wctp-Choice>\n"
                                 "           </wctp-MCR>\n"},
                      ChoiceCase{"NegativeLowerBound", TextArray(-1, {"A", "B", "C"}),
                                 "           <wctp-MCR>\n"
                                 "               <wctp-MessageText>Q?</wctp-MessageText>\n"
                                 "               <wctp-Choice>A</wctp-Choice>\n"
                                 "               <wctp-Choice>B</wctp-Choice>\n"
                                 "               <wctp-Choice>C</wctp-Choice>\n"
                                 "           </wctp-MCR>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// 32768 elements from index 0 end at 32767, the largest signed 16-bit value. A loop counter of
// that width could not step past the last element, so the test guards the end of the loop as well
// as the count.
TEST(ChoicePayload, UpperBoundOf32767EndsNormally) {
  const TextArray MCR(0, std::vector<Text>(32768, "c"));
  const Text payload = payloadOf(BuildSubmitRequest("m", "id", "dev", 0, MCR, "s"));
  std::size_t choices = 0;
  // Searching on from at + 1 steps past the tag just found; otherwise the same choice would be
  // found forever.
  for (auto at = payload.find("<wctp-Choice>c</wctp-Choice>"); at != Text::npos;
       at = payload.find("<wctp-Choice>", at + 1))
    ++choices;
  EXPECT_EQ(choices, 32768u);
}

// ---- Query and poll ---------------------------------------------------------------------

TEST(ClientQuery, LaidOutExactly) {
  // The arguments come as recipient, tracking number, sender, while the document puts the sender
  // first; swapping two of these texts would still compile, and this comparison would show it.
  EXPECT_EQ(BuildClientQuery("device", "T-17", "sender"), Prolog + crlf(R"(    <wctp-ClientQuery
       senderID="sender"
       recipientID="device"
       trackingNumber="T-17"
    />
</wctp-Operation>
)"));
}

// An empty sequence number leaves out the whole wctp-MessageReceived element instead of writing an
// empty one.
TEST(PollForMessages, WithoutAcknowledgement) {
  EXPECT_EQ(BuildPollForMessages("poller", "secret", ""), Prolog + crlf(R"(   <wctp-PollForMessages
       pollerID="poller"
       securityCode="secret"
       maxMessagesInBatch="1"
   >
   </wctp-PollForMessages>
</wctp-Operation>
)"));
}

// The acknowledgement of an earlier message travels inside the next poll, which still asks for one
// message at most.
TEST(PollForMessages, AcknowledgesTheSequenceNumber) {
  EXPECT_EQ(BuildPollForMessages("poller", "secret", "17"),
            Prolog + crlf(R"(   <wctp-PollForMessages
       pollerID="poller"
       securityCode="secret"
       maxMessagesInBatch="1"
   >
   <wctp-MessageReceived
       sequenceNo = "17"
   >
       <wctp-Success
           successCode = "200"
           successText = "Message Accepted"
       >
       </wctp-Success>
   </wctp-MessageReceived>
   </wctp-PollForMessages>
</wctp-Operation>
)"));
}

// ---- Binary payloads --------------------------------------------------------------------

TEST(BinarySubmitRequest, StandardEncodingLaidOutExactly) {
  // Each byte becomes a decimal character reference, with 0 and 255 treated like the rest. No line
  // end follows the data: the closing tag's indentation comes directly after the last reference.
  const Text doc =
      BuildBinarySubmitRequest({72, 0, 255}, "id-1", "device", 0, false, false, "sender");
  EXPECT_EQ(doc.substr(upToPayload(doc).size()), crlf(R"(            <wctp-TransparentData
               type="OPAQUE"
               encoding="standard"
            >
&#72;&#0;&#255;            </wctp-TransparentData>
        </wctp-Payload>
    </wctp-SubmitRequest>
</wctp-Operation>
)"));
}

struct BinaryCase {
  // Independent of each other: the first selects the type attribute, the second the encoding
  // attribute and the form of the data.
  bool FLEXSuite, Base64;
  ByteArray bytes;
  std::string type, encoding, data;
};

class BinaryPayload : public ::testing::TestWithParam<BinaryCase> {};

// The expected text puts the closing tag's indentation right behind the data, so an added line
// break would fail. Since payloadOf stops at the payload's closing line, the end of the client
// document is checked separately.
TEST_P(BinaryPayload, TypeEncodingAndData) {
  const auto& c = GetParam();
  const Text expected = crlf("            <wctp-TransparentData\n               type=\"" + c.type +
                             "\"\n               encoding=\"" + c.encoding + "\"\n            >\n" +
                             c.data + "            </wctp-TransparentData>\n");
  EXPECT_EQ(
      payloadOf(BuildBinarySubmitRequest(c.bytes, "id", "dev", 0, c.FLEXSuite, c.Base64, "s")),
      expected);
  const Text client = BuildBinarySubmitClientMessage(c.bytes, "dev", 0, c.FLEXSuite, c.Base64, "s");
  EXPECT_EQ(payloadOf(client), expected);
  EXPECT_TRUE(client.ends_with("    </wctp-SubmitClientMessage>\r\n</wctp-Operation>\r\n"));
}

// Three bytes fill one base64 group, "TWFu"; two bytes need one padding sign, "TWE=". In the
// standard encoding 'M' is its code, 77. Empty input keeps the element and its attributes, with no
// data between the tags.
INSTANTIATE_TEST_SUITE_P(
    Table, BinaryPayload,
    ::testing::Values(BinaryCase{false, true, {'M', 'a', 'n'}, "OPAQUE", "base64", "TWFu"},
                      BinaryCase{true, true, {'M', 'a'}, "FLEXSuite", "base64", "TWE="},
                      BinaryCase{true, false, {'M', 10}, "FLEXSuite", "standard", "&#77;&#10;"},
                      BinaryCase{false, false, {}, "OPAQUE", "standard", ""},
                      BinaryCase{false, true, {}, "OPAQUE", "base64", ""}),
    [](const auto& info) {
      // "OPAQUE_base64" occurs twice in the table, so the index is passed along to tell the names
      // apart.
      return wctp::testing::caseName(info.param.type + "_" + info.param.encoding, info.index);
    });

// The kind of payload must not influence the header, so flags, addresses and identifier have to
// come out alike for text and bytes, with no flag, two flags and all eight bits.
TEST(BinarySubmission, HeaderLinesEqualThoseOfTheTextDocument) {
  for (const std::int32_t flags : {0, 2 + 4, 255}) {
    const ByteArray bytes = {1, 2, 3};
    EXPECT_EQ(upToPayload(BuildBinarySubmitRequest(bytes, "id", "dev", flags, true, true, "s")),
              upToPayload(BuildSubmitRequest("text", "id", "dev", flags, TextArray(), "s")));
    EXPECT_EQ(upToPayload(BuildBinarySubmitClientMessage(bytes, "dev", flags, false, false, "s")),
              upToPayload(BuildSubmitClientMessage("text", "dev", flags, TextArray(), "s")));
  }
}

// One byte more than 32768. In base64, 32769 / 3 = 10923 groups of 4 characters make 43692, with
// no padding and no line breaks. In the standard encoding each byte takes 6 characters, 196614 in
// all.
TEST(BinarySubmission, PayloadsBeyond32768BytesAreEncodedInFull) {
  const ByteArray bytes(32769, 0xAB);  // "&#171;" in the standard encoding
  for (const bool base64 : {true, false}) {
    const Text payload =
        payloadOf(BuildBinarySubmitRequest(bytes, "id", "d", 0, false, base64, "s"));
    // The first ">" followed by a line end closes the opening tag, since the attribute lines
    // before it end in quotes; the 3 skips ">" and CRLF to reach the data.
    const auto dataLine = payload.find(">\r\n") + 3;
    // The search text includes the closing tag's twelve spaces, so they do not count as data.
    const auto dataSize = payload.find("            </wctp-TransparentData>") - dataLine;
    EXPECT_EQ(dataSize, base64 ? 43692u : 32769u * 6) << (base64 ? "base64" : "standard");
  }
}

// ---- Validity -------------------------------------------------------------------------

struct NamedDocument {
  const char* name;
  Text document;
};

class ValidDocument : public ::testing::TestWithParam<NamedDocument> {};

// Without xmllint the case is reported as skipped, not passed, so a run on such a machine says
// nothing about validity.
TEST_P(ValidDocument, AgainstTheDtd) {
  if (!testing::haveXmllint()) GTEST_SKIP() << "xmllint not found";
  EXPECT_TRUE(testing::validAgainstDtd(GetParam().document));
}

// XML 1.0 does not admit a reference to character 0, so the valid documents in the standard
// encoding use these bytes; the base64 ones can carry 0 and 1.
const ByteArray Printable = {'H', 'i', ' ', '!', '~'};

INSTANTIATE_TEST_SUITE_P(
    AllBuilders, ValidDocument,
    ::testing::Values(
        NamedDocument{"Text", BuildSubmitRequest("Hello &amp; bye", "id", "dev", 255, {}, "s")},
        NamedDocument{"TextLowPriority", BuildSubmitRequest("Hi", "id", "dev", 64, {}, "s")},
        NamedDocument{"MultipleChoice",
                      BuildSubmitRequest("Q", "id", "dev", 2, TextArray(0, {"Y", "", "N"}), "s")},
        NamedDocument{"ClientText", BuildSubmitClientMessage("Hi", "dev", 255, {}, "s")},
        NamedDocument{"ClientMultipleChoice",
                      BuildSubmitClientMessage("Q", "dev", 0, TextArray(-1, {"A", "B"}), "s")},
        NamedDocument{"Query", BuildClientQuery("dev", "T1", "s")},
        NamedDocument{"Poll", BuildPollForMessages("p", "pw", "")},
        NamedDocument{"PollWithAcknowledgement", BuildPollForMessages("p", "pw", "17")},
        NamedDocument{"BinaryBase64Opaque",
                      BuildBinarySubmitRequest({0, 1, 255}, "id", "dev", 8, false, true, "s")},
        NamedDocument{"BinaryBase64FLEXSuite",
                      BuildBinarySubmitRequest({0, 1, 255}, "id", "dev", 0, true, true, "s")},
        NamedDocument{"ClientBinaryBase64",
                      BuildBinarySubmitClientMessage({9}, "dev", 128, true, true, "s")},
        NamedDocument{"BinaryStandardPrintable",
                      BuildBinarySubmitRequest(Printable, "id", "dev", 0, false, false, "s")},
        NamedDocument{"ClientBinaryStandardPrintable",
                      BuildBinarySubmitClientMessage(Printable, "dev", 0, true, false, "s")},
        NamedDocument{"Confirmation", BuildConfirmation()},
        NamedDocument{"FailureNotSupported",
                      BuildFailureConfirmation("300", "Operation not supported")},
        NamedDocument{"FailureUnparsable",
                      BuildFailureConfirmation("301", "Input cannot be parsed")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Message identifiers --------------------------------------------------------------

// Identifiers are unique process-wide, so each check first moves the sequence far away.
Text freshMsgID(DateTime when) {
  // Generating one identifier for a distant instant and discarding it makes the next one the first
  // of its instant, hence without a suffix, whatever earlier tests generated. It works only if the
  // requested time differs from this one.
  fakes::FixedClock clock(makeDateTime(1990, 6, 1, 7));
  GenerateMsgID(clock);
  clock.set(when);
  return GenerateMsgID(clock);
}

TEST(GenerateMsgID, DayNumberThenSecondsSinceMidnight) {
  const struct {
    DateTime when;
    const char* id;
  } cases[] = {
      {makeDateTime(2020, 1, 1, 12, 34, 56.78), "4383245296.78"},  // afternoon: the next day
      {makeDateTime(2020, 1, 1, 0, 0, 0.5), "43831.5"},            // no 0 before the point
      {makeDateTime(2020, 1, 1), "438310"},                        // midnight itself
      {makeDateTime(2020, 1, 1, 2, 46, 40), "4383110000"},         // whole: no point
      {makeDateTime(2020, 1, 2, 12), "4383243200"},                // 43832.5 rounds to even
      {makeDateTime(2020, 1, 3, 12), "4383443200"},                // 43833.5 rounds to even
      {makeDateTime(2020, 1, 1, 23, 59, 59.99), "4383286399.99"},
      {makeDateTime(2020, 1, 1, 0, 0, 1.5), "438311.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(freshMsgID(c.when), c.id);
}

// The first identifier comes from freshMsgID's own clock, yet the call with this clock continues
// with "-1": the sequence belongs to the process, not to a clock. A later instant drops the suffix
// and counting starts again at 1.
TEST(GenerateMsgID, CallsWithinOneTickGetSuffixes) {
  fakes::FixedClock clock(makeDateTime(2031, 3, 4, 5, 6, 7));
  const Text first = freshMsgID(clock.Now());
  EXPECT_EQ(GenerateMsgID(clock), first + "-1");
  EXPECT_EQ(GenerateMsgID(clock), first + "-2");
  clock.advanceSeconds(1);
  const Text next = GenerateMsgID(clock);
  EXPECT_EQ(next.find('-'), Text::npos) << next;
  EXPECT_EQ(GenerateMsgID(clock), next + "-1");
}

// The clock never moves, so only the suffixes can tell the identifiers apart, and the four threads
// compete for them. Each thread writes to its own vector, which leaves GenerateMsgID as the only
// shared state that changes.
TEST(GenerateMsgID, ManyCallsAtOneInstantAreAllDistinct) {
  const fakes::FixedClock clock(makeDateTime(2032, 7, 8, 9, 10, 11));
  std::vector<std::vector<Text>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& ids : perThread) {
    threads.emplace_back([&clock, &ids] {
      for (int i = 0; i < 500; ++i) ids.push_back(GenerateMsgID(clock));
    });
  }
  // All threads must have finished before their vectors are read below.
  for (auto& thread : threads) thread.join();
  std::set<Text> distinct;
  // The set drops duplicates, so fewer than 4 * 500 = 2000 entries would mean a repeated
  // identifier.
  for (const auto& ids : perThread) distinct.insert(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 2000u);
}

TEST(GenerateMsgID, AClockSetBackAnHourRepeatsNoIdentifier) {
  fakes::FixedClock clock;
  const auto halfPastOne = makeDateTime(2033, 10, 30, 1, 30);
  std::set<Text> distinct = {freshMsgID(halfPastOne)};
  // Each run sets the clock to 1:30 and takes 50 identifiers a quarter second apart, up to 12.5
  // seconds later, so both runs pass through exactly the same instants.
  const auto fromHalfPastOne = [&] {
    clock.set(halfPastOne);
    for (int i = 0; i < 50; ++i) {
      clock.advanceSeconds(0.25);
      distinct.insert(GenerateMsgID(clock));
    }
  };
  fromHalfPastOne();
  // One identifier at 2:30 puts the sequence ahead of the second run, which then asks for times
  // earlier than the last one used.
  clock.set(halfPastOne.plusMinutes(60));
  distinct.insert(GenerateMsgID(clock));
  fromHalfPastOne();  // the hour after a daylight saving change ends
  // 1 from freshMsgID, 50 from the first run, 1 at 2:30 and 50 from the second run make 102; any
  // repetition would leave the set smaller.
  EXPECT_EQ(distinct.size(), 102u);
}

}  // namespace
}  // namespace wctp
