// The embedded server's replies, exactly as sent, and the Content-Length it reads.
#include <gtest/gtest.h>

#include <string>

#include "fakes/Fakes.h"
#include "modWCTP/Documents.h"
#include "modWCTP/Replies.h"

namespace wctp {
namespace {

// 10:30:07 local, four hours west of Greenwich: 14:30:07 GMT.
const fakes::FixedClock TenThirty(makeDateTime(2001, 6, 5, 10, 30, 7));
// The zone counts the minutes to add to local time to get GMT, so 240 turns 10:30:07 into
// 14:30:07.
const fakes::FixedZone FourHoursWest(240);

// The argument must bring its own line end: an empty one drops the field without leaving a blank
// line behind, which would end the header early. The last \r\n added here is the blank line that
// does end it.
Text xmlHeader(const Text& contentLengthLine) {
  return "HTTP/1.1 200 OK\r\n"
         "Date: Tue, 05 Jun 2001 14:30:07 GMT\r\n"
         "Server: TQ_WCTP_Server\r\n"
         "Content-Type: text/xml\r\n"
         "Connection: Close\r\n" +
         contentLengthLine + "\r\n";
}

TEST(BuildXmlReplyHeader, ContentLengthOnlyWhenPositive) {
  // Zero and negative lengths give a header without the field. The smallest int32 is written as
  // -2147483647 - 1 since 2147483648 alone does not fit an int.
  const std::pair<std::int32_t, Text> cases[] = {
      {0, ""},
      {-1, ""},
      {-2147483647 - 1, ""},
      {1, "Content-Length:1\r\n"},
      {250, "Content-Length:250\r\n"},
      {2147483647, "Content-Length:2147483647\r\n"},
  };
  for (const auto& [length, line] : cases) {
    EXPECT_EQ(BuildXmlReplyHeader(length, TenThirty, FourHoursWest), xmlHeader(line)) << length;
  }
}

TEST(BuildXmlReplyHeader, DateIsTheNextDayInGmt) {
  // One hour west of GMT, 23:59:59 plus 60 minutes is 00:59:59, and the carry must run through
  // day, month and year; the weekday has to follow the new date as well.
  const fakes::FixedClock lateEvening(makeDateTime(2001, 12, 31, 23, 59, 59));
  const Text header = BuildXmlReplyHeader(0, lateEvening, fakes::FixedZone(60));
  // Starting the search text with \r\n makes sure that Date begins a line of its own.
  EXPECT_NE(header.find("\r\nDate: Tue, 01 Jan 2002 00:59:59 GMT\r\n"), Text::npos) << header;
}

class FailingClock : public Clock {
 public:
  DateTime Now() const override { throw Error(errc::InvalidCall, "no clock"); }
};

TEST(Replies, AFailingClockCostsTheXmlHeaderItsDateButReachesTheOtherCaller) {
  // The builder catches the Error and leaves out the Date line while the other lines stay as they
  // were; the HTML reply below lets the same Error through to its caller.
  EXPECT_EQ(BuildXmlReplyHeader(0, FailingClock(), FourHoursWest),
            "HTTP/1.1 200 OK\r\nServer: TQ_WCTP_Server\r\nContent-Type: text/xml\r\n"
            "Connection: Close\r\n\r\n");
  EXPECT_THROW(BuildNotSupportedReply(FailingClock(), FourHoursWest), Error);
}

TEST(BuildNotSupportedReply, LaidOutExactly) {
  const Text body =
      "<TITLE>Request Not Supported</TITLE><H1>Request Not Supported</H1> Your Request Could Not "
      "Be Processed. <br>This Server Only Supports WCTP Requests.";
  // Ties the text to the literal 148 in the expected header: a change of length fails here first,
  // before the whole reply is compared.
  ASSERT_EQ(body.size(), 148u);
  EXPECT_EQ(BuildNotSupportedReply(TenThirty, FourHoursWest),
            "HTTP/1.1 200 OK\r\n"
            "Date: Tue, 05 Jun 2001 14:30:07 GMT\r\n"
            "Server: TQ_WCTP_Server\r\n"
            "Content-Type: text/html\r\n"
            "Connection: Close\r\n"
            "Content-Length:148\r\n"
            "\r\n" +
                body);
}

TEST(BuildConfirmation, LaidOutExactly) {
  EXPECT_EQ(BuildConfirmation(),
            EnvelopeProlog() +
                "   <wctp-Confirmation>\r\n"
                "       <wctp-Success successCode=\"200\" successText=\"Accepted\">\r\n"
                "       </wctp-Success>\r\n"
                "   </wctp-Confirmation>\r\n"
                "</wctp-Operation>\r\n");
}

TEST(BuildFailureConfirmation, LaidOutLikeTheConfirmation) {
  EXPECT_EQ(BuildFailureConfirmation("300", "Operation not supported"),
            EnvelopeProlog() +
                "   <wctp-Confirmation>\r\n"
                "       <wctp-Failure errorCode=\"300\" errorText=\"Operation not supported\">\r\n"
                "       </wctp-Failure>\r\n"
                "   </wctp-Confirmation>\r\n"
                "</wctp-Operation>\r\n");
}

TEST(ParseContentLength, Table) {
  // Digits are read up to the first character that cannot continue the number, so 10abc gives 10,
  // while a sign is kept and -5 comes through as negative. A value above 2147483647 gives 0 rather
  // than the largest int, just as a missing field does, so a caller cannot tell these from a
  // length of 0. Of two fields the first counts: 4, not 9.
  const std::pair<Text, std::int32_t> cases[] = {
      {"POST /wctp HTTP/1.1\r\nContent-Length: 342\r\n\r\n", 342},
      {"POST /wctp HTTP/1.1\r\ncontent-length:342\r\n\r\n", 342},
      {"POST /wctp HTTP/1.1\r\nCONTENT-LENGTH:120\r\n\r\n", 120},
      {"POST /wctp HTTP/1.1\r\ncOnTeNt-LeNgTh:\t 7 \r\n\r\n", 7},
      {"POST /wctp HTTP/1.1\r\nContent-Length: 3 4\t2\r\n\r\n", 342},  // blanks are ignored
      {"POST /wctp HTTP/1.1\r\nContent-Length: 12.5\r\n\r\n", 12},     // halves to even
      {"POST /wctp HTTP/1.1\r\nContent-Length: 13.5\r\n\r\n", 14},
      {"POST /wctp HTTP/1.1\r\nContent-Length: 10abc\r\n\r\n", 10},
      {"POST /wctp HTTP/1.1\r\nContent-Length: -5\r\n\r\n", -5},
      {"POST /wctp HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n", 2147483647},
      {"POST /wctp HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", 0},
      {"POST /wctp HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0},
      {"POST /wctp HTTP/1.1\r\nContent-Length: 1e999\r\n\r\n", 0},
      {"POST /wctp HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 0},
      {"POST /wctp HTTP/1.1\r\nContent-Length:\r\n\r\n", 0},
      {"POST /wctp HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"POST /wctp HTTP/1.1\r\nContent-Length: 5", 0},  // no line end after the value
      {"Content-Length: 4\r\nContent-Length: 9\r\n", 4},
      {"", 0},
      {"Content-Length: \xFF\xFE\r\n", 0},
  };
  for (const auto& [header, length] : cases)
    EXPECT_EQ(ParseContentLength(header), length) << header;
}

}  // namespace
}  // namespace wctp
