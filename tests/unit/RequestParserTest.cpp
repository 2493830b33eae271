// The request parser fed directly: framing of the header block, lengths, chunked bodies, Expect,
// limits and the request line, each case fed whole and one byte at a time.
#include <gmock/gmock.h>

#include "modWCTP/RequestParser.h"
#include "support/TestNames.h"

namespace wctp {
namespace {

using Status = RequestParser::Status;

// Fields after status may be left out of a row: errorStatus then stays 0, body empty and wctpPost
// true, so a NeedMore row needs three values. expectOutcome() looks at errorStatus for Failed and
// at body and wctpPost for Complete, so a value set for another status is never checked.
struct FramingCase {
  const char* name;
  Text request;
  Status status;
  int errorStatus = 0;  ///< when Failed
  Text body = {};       ///< when Complete
  bool wctpPost = true;
};

// Each field in headers must bring its own CRLF, since the one added after it is the blank line
// that ends the block. postWith("Content-Length: 5\r\n", "hello") ends in "Content-Length:
// 5\r\n\r\nhello"; without the caller's CRLF the block would stay open.
Text postWith(const Text& headers, const Text& body = "") {
  return "POST /wctp HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

// The sizes are chosen against the fixture's limit of 8192. HeaderEndingJustPastTheLimit has 16
// bytes of request line, 3 of "X: " and 8172 of filler, 8191 in all, so the limit is crossed
// inside the closing CRLFs, at 8195. ChunkSizeLineWithoutEnd stays below the limit with its 5002
// bytes, which is why it expects 400 and not 413. In the chunked rows sizes are hexadecimal: "A"
// announces the ten digits that follow.
const FramingCase framingCases[] = {
    {"LengthAnnounced", postWith("Content-Length: 5\r\n", "hello"), Status::Complete, 0, "hello"},
    {"LengthInAnyCase", postWith("cONTENT-lENGTH:5\r\n", "hello"), Status::Complete, 0, "hello"},
    {"LengthWithBlanks", postWith("Content-Length: \t5 \r\n", "hello"), Status::Complete, 0,
     "hello"},
    {"ZeroLength", postWith("Content-Length: 0\r\n"), Status::Complete, 0, ""},
    {"BodyStillToCome", postWith("Content-Length: 6\r\n", "hello"), Status::NeedMore},
    {"HeaderStillToCome", "POST /wctp HTTP/1.1\r\nHost: x\r\n", Status::NeedMore},
    {"PipelinedBytesAfterTheBodyAreNotTheDocument",
     postWith("Content-Length: 5\r\n", "helloGET / HTTP/1.1\r\n\r\n"), Status::Complete, 0,
     "hello"},
    {"NoLengthTakesWhatCameWithTheHeader", postWith("", "<doc/>"), Status::Complete, 0, "<doc/>"},
    {"EqualDuplicateLengths", postWith("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"),
     Status::Complete, 0, "hello"},
    {"DifferingDuplicateLengths", postWith("Content-Length: 5\r\nContent-Length: 6\r\n", "hello"),
     Status::Failed, 400},
    {"LengthNotANumber", postWith("Content-Length: abc\r\n"), Status::Failed, 400},
    {"LengthWithTrailingText", postWith("Content-Length: 5x\r\n", "hello"), Status::Failed, 400},
    {"NegativeLength", postWith("Content-Length: -5\r\n"), Status::Failed, 400},
    {"EmptyLength", postWith("Content-Length:\r\n"), Status::Failed, 400},
    {"ListOfLengths", postWith("Content-Length: 5, 5\r\n", "hello"), Status::Failed, 400},
    {"LengthBeyondTheLimit", postWith("Content-Length: 9000\r\n"), Status::Failed, 413},
    {"LengthBeyondAnyNumber", postWith("Content-Length: 99999999999999999999999\r\n"),
     Status::Failed, 413},
    {"Chunked",
     postWith("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
     Status::Complete, 0, "hello world"},
    {"ChunkedInCapitalsWithExtensionsAndTrailer",
     postWith("Transfer-Encoding: CHUNKED\r\n",
              "A;name=value\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"),
     Status::Complete, 0, "0123456789"},
    {"ChunkedStillToCome", postWith("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n"),
     Status::NeedMore},
    {"ChunkSizeNotHex", postWith("Transfer-Encoding: chunked\r\n", "5g\r\nhello\r\n"),
     Status::Failed, 400},
    {"ChunkWithoutItsLineEnd", postWith("Transfer-Encoding: chunked\r\n", "5\r\nhelloX\r\n"),
     Status::Failed, 400},
    {"ChunkBeyondTheLimit", postWith("Transfer-Encoding: chunked\r\n", "FFFFFFFFFFFF\r\n"),
     Status::Failed, 413},
    {"ChunkSizeLineWithoutEnd", postWith("Transfer-Encoding: chunked\r\n", "1;" + Text(5000, 'e')),
     Status::Failed, 400},
    {"ChunkedBesideALength",
     postWith("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), Status::Failed,
     400},
    {"OtherTransferCoding", postWith("Transfer-Encoding: gzip\r\n"), Status::Failed, 501},
    {"ChunkedAfterAnotherCoding", postWith("Transfer-Encoding: gzip, chunked\r\n"), Status::Failed,
     501},
    {"LoneLineFeedInAField", postWith("X-A: 1\nContent-Length: 5\r\n", "hello"), Status::Failed,
     400},
    {"LoneLineFeedsThroughout", "POST /wctp HTTP/1.1\nHost: x\nContent-Length: 5\n\nhello",
     Status::Failed, 400},
    // Refused at its first line end, with no blank line in sight.
    {"LoneLineFeedInAnUnfinishedHeader", "POST /wctp HTTP/1.1\nHost: x", Status::Failed, 400},
    {"LineFeedsInTheBodyAreItsOwn", postWith("Content-Length: 5\r\n", "a\nb\n\n"), Status::Complete,
     0, "a\nb\n\n"},
    {"BlankBeforeTheColonOfTheLength", postWith("Content-Length : 5\r\n", "hello"), Status::Failed,
     400},
    {"TabBeforeTheColonOfAField", postWith("X-A\t: 1\r\n"), Status::Failed, 400},
    {"HeaderEndingJustPastTheLimit", "GET / HTTP/1.1\r\nX: " + Text(8192 - 20, 'x') + "\r\n\r\n",
     Status::Failed, 413},
    {"HeaderBeyondTheLimit", "POST /wctp HTTP/1.1\r\nX: " + Text(9000, 'x'), Status::Failed, 413},
    {"BodyNotAPost", "GET /wctp HTTP/1.1\r\n\r\n", Status::Complete, 0, "", false},
    {"HeaderLineNamingThePathIsNoPost", "GET /x HTTP/1.1\r\nX: post /wctp\r\n\r\n",
     Status::Complete, 0, "", false},
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {
 protected:
  // The number in braces is the limit that the 413 rows are built around: a Content-Length of 9000
  // exceeds it before any body byte arrives. Changing it means recomputing the filler lengths in
  // framingCases.
  static RequestParser parser() { return RequestParser({8192}); }
  // Shared by both ways of feeding. The ASSERT leaves this helper when the status is wrong, so the
  // details of an outcome are not compared for a parser that never reached it.
  void expectOutcome(const RequestParser& parsed) {
    const auto& c = GetParam();
    ASSERT_EQ(parsed.status(), c.status);
    if (c.status == Status::Failed) {
      EXPECT_EQ(parsed.errorStatus(), c.errorStatus);
    }
    if (c.status == Status::Complete) {
      EXPECT_EQ(parsed.body(), c.body);
      EXPECT_EQ(parsed.isWctpPost(), c.wctpPost);
      // The header block is kept with its closing blank line, so its last four bytes are the end
      // of the last field and the empty line.
      EXPECT_EQ(parsed.header().substr(parsed.header().size() - 4), "\r\n\r\n");
    }
  }
};

TEST_P(FramingTest, FedWhole) {
  // A new parser for each case, because an outcome is final and a used parser would ignore the
  // request.
  auto parsed = parser();
  parsed.feed(GetParam().request);
  expectOutcome(parsed);
}

// Puts a feed boundary between every two bytes, so a CRLF, a chunk size or a field name split
// across reads has to give the same outcome as in FedWhole.
TEST_P(FramingTest, FedOneByteAtATime) {
  auto parsed = parser();
  const auto& request = GetParam().request;
  // Without a length the body is what comes with the header block: fed a byte at a time, none.
  const bool lengthless = GetParam().name == std::string("NoLengthTakesWhatCameWithTheHeader");
  // Stops at the first outcome, as a caller would. In the pipelined case the loop ends with the
  // last byte of "hello" and the following GET is never fed; in the NeedMore rows it runs to the
  // end of the request.
  for (std::size_t i = 0; i < request.size() && parsed.status() == Status::NeedMore; ++i)
    parsed.feed(request.substr(i, 1));
  // The row's own body "<dob/>" cannot be expected here: the parser completes on the last byte of
  // the blank line, before the first body byte is fed, so the table's expectation is replaced by
  // an empty body.
  if (lengthless) {
    EXPECT_EQ(parsed.status(), Status::Complete);
    EXPECT_EQ(parsed.body(), "");
    return;
  }
  expectOutcome(parsed);
}

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, FramingTest, ::testing::ValuesIn(framingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The line is given without its CRLF, which the test appends together with the rest of the header
// block.
struct RequestLineCase {
  Text requestLine;
  bool wctpPost;
};

class RequestLineTest : public ::testing::TestWithParam<RequestLineCase> {};

// Being a WCTP post is separate from framing: a GET or a foreign path with a zero length still has
// to reach Complete, and isWctpPost() alone tells them apart.
TEST_P(RequestLineTest, OnlyAPostToTheWctpPathIsAWctpPost) {
  RequestParser parsed;
  ASSERT_EQ(parsed.feed(GetParam().requestLine + "\r\nContent-Length: 0\r\n\r\n"),
            Status::Complete);
  EXPECT_EQ(parsed.isWctpPost(), GetParam().wctpPost) << GetParam().requestLine;
}

// Method and path match in any case, a query string after the path is allowed and the version may
// be missing. The path must otherwise match whole, so "/wctp/" and "/wctpx" are refused, and two
// blanks after POST do not count as one.
INSTANTIATE_TEST_SUITE_P(Lines, RequestLineTest,
                         ::testing::Values(RequestLineCase{"POST /wctp HTTP/1.1", true},
                                           RequestLineCase{"Post /wctp HTTP/1.0", true},
                                           RequestLineCase{"POST /wctp?x=1 HTTP/1.1", true},
                                           RequestLineCase{"POST /WCTP HTTP/1.1", true},
                                           RequestLineCase{"POST /wctp", true},
                                           RequestLineCase{"POST /wctp/ HTTP/1.1", false},
                                           RequestLineCase{"POST /wctp/abc HTTP/1.1", false},
                                           RequestLineCase{"POST /wctpx HTTP/1.1", false},
                                           RequestLineCase{"POSTS /wctp HTTP/1.1", false},
                                           RequestLineCase{"GET /wctp HTTP/1.1", false},
                                           RequestLineCase{"POST  /wctp HTTP/1.1", false}),
                         [](const auto& info) {
                           // Request lines hold blanks and slashes, which a gtest parameter name
                           // may not, so the name is derived from the line and its index.
                           return wctp::testing::caseName(info.param.requestLine, info.index);
                         });

TEST(RequestParser, ExpectContinueIsAskedOnlyUntilTheBodyIsComplete) {
  RequestParser parsed;
  // The header announces four bytes and brings none. After "bo" two are still missing and the
  // answer stays true; "dy" completes the body and turns it false.
  parsed.feed(postWith("Expect: 100-continue\r\nContent-Length: 4\r\n"));
  EXPECT_TRUE(parsed.expectsContinue());
  parsed.feed("bo");
  EXPECT_TRUE(parsed.expectsContinue());
  EXPECT_EQ(parsed.feed("dy"), Status::Complete);
  EXPECT_FALSE(parsed.expectsContinue());

  // This body is pending too, so a true answer has to come from the Expect field and not just from
  // missing bytes.
  RequestParser without;
  without.feed(postWith("Content-Length: 4\r\n"));
  EXPECT_FALSE(without.expectsContinue());
}

// Failed is final: the second request would be complete on its own, yet feeding it changes neither
// the status nor the error of the first.
TEST(RequestParser, BytesAfterTheOutcomeAreNotRead) {
  RequestParser parsed({1024});
  ASSERT_EQ(parsed.feed(postWith("Content-Length: abc\r\n")), Status::Failed);
  EXPECT_EQ(parsed.feed(postWith("Content-Length: 0\r\n")), Status::Failed);
  EXPECT_EQ(parsed.errorStatus(), 400);
}

// A caller can learn from unreadBytes() that more than one request arrived. The second request is
// 44 bytes long, and that count must come out whether the first body ends by its length or by the
// last chunk and its blank line.
TEST(RequestParser, TheBytesOfANextRequestAreCountedUnread) {
  const std::string second = "POST /wctp HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
  RequestParser fixed({1024});
  EXPECT_EQ(fixed.feed("POST /wctp HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + second),
            Status::Complete);
  EXPECT_EQ(fixed.body(), "abc");
  EXPECT_EQ(fixed.unreadBytes(), second.size());
  RequestParser chunked({1024});
  EXPECT_EQ(chunked.feed("POST /wctp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc"
                         "\r\n0\r\n\r\n" +
                         second),
            Status::Complete);
  EXPECT_EQ(chunked.unreadBytes(), second.size());
  // The two bytes that came belong to the unfinished body of three, so they are not counted as
  // unread.
  RequestParser partial({1024});
  EXPECT_EQ(partial.feed("POST /wctp HTTP/1.1\r\nContent-Length: 3\r\n\r\nab"), Status::NeedMore);
  EXPECT_EQ(partial.unreadBytes(), 0u);
}

TEST(RequestParser, ALargeBodyIsHeldOnceAtItsAnnouncedSize) {
  constexpr std::size_t size = 3u * 1024u * 1024u + 17u;
  RequestParser parsed({16u * 1024u * 1024u});
  // The header goes in alone, so the length is known before the first body byte and room can be
  // made for it at once.
  parsed.feed(postWith("Content-Length: " + std::to_string(size) + "\r\n"));
  // 48 pieces of 64 KiB make exactly 3 MiB, which leaves 17 bytes for the last feed. The loop's
  // strict comparison keeps the final bytes out of it, so completion is seen in the checked call
  // below.
  const Text piece(64 * 1024, 'b');
  while (parsed.bodyBytesReceived() + piece.size() < size) parsed.feed(piece);
  EXPECT_EQ(parsed.feed(Text(size - parsed.bodyBytesReceived(), 'b')), Status::Complete);
  EXPECT_EQ(parsed.body().size(), size);
  EXPECT_LT(parsed.body().capacity(), size + 64 * 1024);  // held once, never doubled
}

// Each row continues the same start: a body of five bytes of which "hel" has been fed before the
// body is lent.
struct LentBodyCase {
  const char* name;
  Text returned;  ///< what comes back onto the lent "hel"
  Status status;
  Text body;  ///< when Complete
};

class LentBodyTest : public ::testing::TestWithParam<LentBodyCase> {};

// Walks the whole loan: lendBody() hands the buffer out, the borrower appends to it,
// lentBodyHolds() reports the progress and returnBody() gives it back and frames it.
TEST_P(LentBodyTest, TheReturnedBodyIsFramedLikeFedBytes) {
  RequestParser parsed;
  ASSERT_EQ(parsed.feed(postWith("Content-Length: 5\r\n", "hel")), Status::NeedMore);
  ASSERT_EQ(parsed.fixedBodyRemaining(), 2u);
  // The buffered count covers header and body, so taking off the three body bytes leaves the size
  // of the header block.
  const auto header = parsed.bufferedBytes() - 3;
  Text lent = parsed.lendBody();
  EXPECT_EQ(lent, "hel");
  // Room for the full announced body comes with the loan, so the two missing bytes can be appended
  // without a reallocation.
  EXPECT_GE(lent.capacity(), 5u);
  EXPECT_TRUE(parsed.bodyLent());
  EXPECT_TRUE(parsed.lendBody().empty());  // lent once

  lent += GetParam().returned;
  // The report is capped at the announced length. With the pipelined request the buffer holds 23
  // bytes but 5 are reported, and the buffered count must follow the report while the body is out.
  parsed.lentBodyHolds(std::min<std::size_t>(lent.size(), 5));
  EXPECT_EQ(parsed.bufferedBytes(), header + std::min<std::size_t>(lent.size(), 5));
  // The buffer goes back whole, including bytes past the body; the parser itself cuts them off, so
  // "hello" remains of the 23.
  EXPECT_EQ(parsed.returnBody(std::move(lent)), GetParam().status);
  EXPECT_FALSE(parsed.bodyLent());
  if (GetParam().status == Status::Complete) {
    EXPECT_EQ(parsed.body(), GetParam().body);
  }
}

const LentBodyCase lentBodyCases[] = {
    {"TheRest", "lo", Status::Complete, "hello"},
    {"TheRestAndPipelinedBytes", "loGET / HTTP/1.1\r\n\r\n", Status::Complete, "hello"},
    {"PartOfTheRest", "l", Status::NeedMore, ""},
    {"Nothing", "", Status::NeedMore, ""},
};

INSTANTIATE_TEST_SUITE_P(RequestParser, LentBodyTest, ::testing::ValuesIn(lentBodyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lending and feeding can be mixed: "h" grows to "hel" and then "hell" through two loans, and a
// plain feed of "o!" completes it, with the "!" left out of the body.
TEST(RequestParser, AShortReturnCanBeLentAgainAndCompletedByFeeding) {
  RequestParser parsed;
  parsed.feed(postWith("Content-Length: 5\r\n", "h"));
  ASSERT_EQ(parsed.returnBody(parsed.lendBody() + "el"), Status::NeedMore);
  EXPECT_EQ(parsed.bodyBytesReceived(), 3u);
  ASSERT_EQ(parsed.returnBody(parsed.lendBody() + "l"), Status::NeedMore);
  EXPECT_EQ(parsed.feed("o!"), Status::Complete);
  EXPECT_EQ(parsed.body(), "hello");
}

// The rows are a finished body, a chunked one in progress, one without a length and an unfinished
// header. The chunk still lacks two bytes, but they are not a fixed remainder, so it counts as 0
// as well.
TEST(RequestParser, OnlyAFixedBodyStillToComeIsLent) {
  const Text requests[] = {
      postWith("Content-Length: 5\r\n", "hello"),
      postWith("Transfer-Encoding: chunked\r\n", "5\r\nhel"),
      postWith("", "no length"),
      "POST /wctp HTTP/1.1\r\nContent-Len",
  };
  for (const auto& request : requests) {
    RequestParser parsed;
    parsed.feed(request);
    EXPECT_EQ(parsed.fixedBodyRemaining(), 0u) << request;
    EXPECT_TRUE(parsed.lendBody().empty()) << request;
    // A refused loan must not leave the parser marked as lent, since no buffer is out that could
    // be returned.
    EXPECT_FALSE(parsed.bodyLent()) << request;
  }
}

}  // namespace
}  // namespace wctp
