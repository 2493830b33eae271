// Reading an answer in its own storage gives the outcome that reading a copy gives, and a long
// outcome text is not copied.
#include <gtest/gtest.h>

#include <vector>

#include "modWCTP/Answers.h"

namespace wctp {
namespace {

// The prolog and envelope put the outcome well inside the storage, so a text built at the front of
// that storage has to be moved there.
Text document(const Text& inner) {
  return "<?xml version=\"1.0\"?>\r\n<wctp-Operation wctpVersion=\"wctp-dtd-v1r1\">\r\n" + inner +
         "\r\n</wctp-Operation>\r\n";
}

// The readers take a callback for their steps; these tests look only at the outcome, so the step's
// name is ignored.
AnswerSteps silent() {
  return [](const char*) { return Steps::skipSilently(); };
}

// Compares field by field, so a failure names the field, and EXPECT carries on to the others. A
// field added to AnswerOutcome needs a line here, or a difference in it goes unnoticed.
void expectSameOutcome(const AnswerOutcome& a, const AnswerOutcome& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.accepted, b.accepted);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.gatewayText, b.gatewayText);
  EXPECT_EQ(a.trackingNumber, b.trackingNumber);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.binary, b.binary);
  EXPECT_EQ(a.originalMsgId, b.originalMsgId);
  EXPECT_EQ(a.deviceID, b.deviceID);
}

TEST(AnswerReading, InPlaceGivesTheOutcomeOfACopy) {
  // The texts show how an outcome is joined: attribute text, " ... ", content. Empty content keeps
  // the separator, but a missing end tag leaves the attribute text alone, and an end tag before
  // the start tag does not count. A confirmation's content loses only spaces at its ends, while a
  // client success also loses line breaks. The same failure document gets the StatusInfoFailure
  // prefix only when posted as a query.
  const struct {
    const char* name;
    Posted posted;
    Text answer;
    Text text;  ///< the outcome's text
  } cases[] = {
      {"Success", Posted::Submission,
       document(R"(<wctp-Confirmation><wctp-Success successCode="200" successText="Accepted">)"
                "  the content  </wctp-Success></wctp-Confirmation>"),
       "Accepted ... the content"},
      {"SelfClosingSuccess", Posted::Submission,
       document(R"(<wctp-Confirmation><wctp-Success successCode="200" successText="OK"/>)"
                "</wctp-Confirmation>"),
       "OK ... "},
      {"EmptyContent", Posted::Submission,
       document(R"(<wctp-Confirmation><wctp-Success successCode="200" successText="OK">)"
                "</wctp-Success></wctp-Confirmation>"),
       "OK ... "},
      {"MissingEndTag", Posted::Submission,
       document(R"(<wctp-Confirmation><wctp-Success successCode="200" successText="OK">text)"),
       "OK"},
      {"EndTagOnlyBeforeTheContent", Posted::Submission,
       document(R"(<!-- </wctp-Success> --><wctp-Confirmation><wctp-Success successCode="200" )"
                R"(successText="OK">text)"),
       "OK"},
      {"LongAttributeShortContent", Posted::Submission,
       document(R"(<wctp-Confirmation><wctp-Success successCode="200" successText=")" +
                Text(300, 'a') + R"(">x</wctp-Success></wctp-Confirmation>)"),
       Text(300, 'a') + " ... x"},
      {"ConfirmationFailure", Posted::Submission,
       document(R"(<wctp-Confirmation><wctp-Failure errorCode="403" errorText="Refused">)"
                "\r\n why \r\n</wctp-Failure></wctp-Confirmation>"),
       "Refused ... \r\n why \r\n"},
      {"ClientSuccess", Posted::TransientSubmission,
       document("<wctp-SubmitClientResponse>"
                R"(<wctp-ClientSuccess successCode="200" successText="OK" trackingNumber="T1">)"
                "\r\n queued \r\n</wctp-ClientSuccess></wctp-SubmitClientResponse>"),
       "OK ... queued"},
      {"QueryRefused", Posted::Query,
       document(R"(<wctp-Failure errorCode="302" errorText="Parse">  bad  </wctp-Failure>)"),
       "StatusInfoFailure:Parse ... bad"},
      {"OperationFailure", Posted::Other,
       document(R"(<wctp-Failure errorCode="302" errorText="Parse">  bad  </wctp-Failure>)"),
       "Parse ... bad"},
      {"LookupRefused", Posted::Lookup,
       document(R"(<wctp-LookupResponse responseToMessageID="m1"><wctp-Failure )"
                R"(errorCode="401" errorText="Unknown"> no such device </wctp-Failure>)"
                "</wctp-LookupResponse>"),
       "Unknown ... no such device"},
      {"QueryEntries", Posted::Query,
       document("<wctp-ClientQueryResponse><wctp-ClientMessage><wctp-ClientMessageReply>"
                "<wctp-Payload><wctp-Alphanumeric>yes</wctp-Alphanumeric></wctp-Payload>"
                "</wctp-ClientMessageReply></wctp-ClientMessage></wctp-ClientQueryResponse>"),
       "MessageReply:yes\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copied = ReadAnswer(c.answer, c.posted, silent());
    // The in-place reader may change the text it is given, so it gets a copy and the table keeps
    // its own.
    Text answer = c.answer;
    const auto inPlace = ReadAnswerInPlace(answer, c.posted, silent());
    ASSERT_TRUE(copied && inPlace);
    // Ties the copying reader to the table before it serves as the reference, so a mistake both
    // readers share still fails.
    EXPECT_EQ(copied->text, c.text);
    expectSameOutcome(*copied, *inPlace);
  }
}

TEST(AnswerReading, ALongOutcomeTextIsMadeInTheAnswersStorage) {
  // 1 MiB lies on the heap, where a move keeps the address; a short text could sit inside the
  // string object itself.
  const Text content(1 << 20, 'c');
  Text answer =
      document(R"(<wctp-Confirmation><wctp-Success successCode="200" successText="Accepted">)" +
               content + "</wctp-Success></wctp-Confirmation>");
  const char* const storage = answer.data();
  const auto outcome = ReadAnswerInPlace(answer, Posted::Submission, silent());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->text, "Accepted ... " + content);
  // The same address as before the call shows that the outcome took over the answer's buffer
  // rather than a new one.
  EXPECT_EQ(outcome->text.data(), storage);
  EXPECT_EQ(outcome->code, 200);
}

// A long content is searched and moved into place a block (64 KiB) at a time: its end tag, a "<"
// and near misses of the end tag at and across the blocks' edges, blanks trimmed at both ends, and
// a second end tag after the first.
TEST(AnswerReading, ALongContentEndsAtItsFirstEndTagWhereverItFalls) {
  // Has to match the reader's block size; otherwise the lengths and offsets below miss the edges
  // they are meant to hit.
  constexpr std::size_t Block = 64 * 1024;
  const Text start = R"(<wctp-Confirmation><wctp-Success successCode="200" successText="OK">)";
  const Text end = "</wctp-Success></wctp-Confirmation>";
  std::vector<Text> contents;
  // The end tag has 15 characters. Counted from the content's start, after Block - 15 characters
  // it ends exactly at the edge, after Block - 14 its ">" falls into the next block, after Block -
  // 1 only its "<" is in the first, and after Block it starts the second.
  for (const std::size_t length : {Block - 15, Block - 14, Block - 1, Block, Block + 1, 2 * Block})
    contents.push_back(Text(length, 'c'));
  // The near misses are one letter short (13 characters) and wrong only in the case of the last
  // letter (14), so a search that ignored case would stop too early.
  for (const Text& inside : {Text("<"), Text("</wctp-Succes"), Text("</wctp-SuccesS")}) {
    for (const std::size_t at : {Block - 14, Block - 13, Block - 1, Block, Block + 1}) {
      Text content(Block + 40, 'c');
      // Replaces as many characters as it inserts, so the length stays Block + 40 and the piece at
      // the last offset still fits.
      content.replace(at, inside.size(), inside);
      contents.push_back(content);
    }
  }
  contents.push_back("  " + Text(Block, 'c') + " \r\n ");
  contents.push_back(Text(Block, 'c') + "</wctp-Success>" + Text(Block, 'd'));
  for (const auto& content : contents) {
    // Shows only the 40 characters around the edge. The shortest content has Block - 15
    // characters, so the start at Block - 20 is always in range.
    SCOPED_TRACE(::testing::PrintToString(content.substr(Block - 20, 40)) + " of " +
                 std::to_string(content.size()));
    const Text body = document(start + content + end);
    const auto copied = ReadAnswer(body, Posted::Submission, silent());
    Text answer = body;
    const char* const storage = answer.data();
    const auto inPlace = ReadAnswerInPlace(answer, Posted::Submission, silent());
    ASSERT_TRUE(copied && inPlace);
    // Without an end tag inside the content this is npos, and upToTag is then the whole content.
    const auto tagAt = content.find("</wctp-Success");
    const auto upToTag = content.substr(0, tagAt);
    // Trims spaces only: of the trailing " \r\n " just the last space goes, and the line break
    // stays in the text.
    EXPECT_EQ(copied->text, "OK ... " + upToTag.substr(upToTag.find_first_not_of(' '),
                                                       upToTag.find_last_not_of(' ') + 1 -
                                                           upToTag.find_first_not_of(' ')));
    expectSameOutcome(*copied, *inPlace);
    EXPECT_EQ(inPlace->text.data(), storage);
  }
}

// Covers a text that is no WCTP, an operation without a known outcome, and an empty text. The
// reader must not touch the storage before it has found an outcome, or the caller would lose what
// was received.
TEST(AnswerReading, AnAnswerWithoutOutcomeIsLeftAsItWas) {
  for (const Text& body :
       {Text("<html>Internal Server Error</html>"), document("<wctp-Unknown/>"), Text()}) {
    Text answer = body;
    EXPECT_FALSE(ReadAnswerInPlace(answer, Posted::Submission, silent()));
    EXPECT_EQ(answer, body);
  }
}

}  // namespace
}  // namespace wctp
