// The program's pure pieces: exit statuses, hints, escaping, number checks, JSON lines.
#include <curl/curl.h>
#include <gmock/gmock.h>

#include "EventPrinter.h"
#include "ExitStatus.h"
#include "Hints.h"
#include "Settings.h"
#include "UtcTime.h"
#include "XmlText.h"

namespace wctp::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Feeds literal events to exitStatusOf and compares the status. The rows together pin which field
// decides: the failure kind where one is given, else the numbers carried by the answer, and not
// the wording.
TEST(ExitStatusTest, EachFailureKindHasItsStatus) {
  struct Case {
    // The rows fill this by position: task, number, description, HTTP status, WCTP code, failure
    // kind. Values a row leaves out at the end take their defaults, so a new field in the middle
    // would shift the meaning of the rows.
    ErrorEvent error;
    int expected;
  };
  using F = TransferFailure;
  // Equal numbers can end in different statuses. Number 5 with InvalidRequest gives
  // SettingsOrFile, while number 5 without a kind gives Usage; 403 counts as Refused because it
  // also stands in the WCTP code, beside HTTP status 200.
  const Case cases[] = {
      {{"WCTPSubmit", CURLE_COULDNT_CONNECT, "Failed to connect", 0, 0, F::Connect},
       exitstatus::Unreachable},
      {{"WCTPSubmit", CURLE_COULDNT_RESOLVE_HOST, "Could not resolve", 0, 0, F::Resolve},
       exitstatus::Unreachable},
      {{"WCTPSubmit", CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy", 0, 0, F::Resolve},
       exitstatus::Unreachable},
      {{"WCTPSubmit", CURLE_OPERATION_TIMEDOUT, "Operation timed out", 0, 0, F::Timeout},
       exitstatus::TimedOut},
      {{"WCTPSubmit", CURLE_SSL_CONNECT_ERROR, "wrong version number", 0, 0, F::TlsHandshake},
       exitstatus::Tls},
      {{"WCTPSubmit", CURLE_PEER_FAILED_VERIFICATION, "self-signed", 0, 0, F::TlsVerification},
       exitstatus::Tls},
      {{"WCTPSubmit", CURLE_GOT_NOTHING, "Empty reply", 0, 0, F::Transport}, exitstatus::HttpError},
      {{"WCTPSubmit", CURLE_URL_MALFORMAT, "bad URL", 0, 0, F::InvalidRequest},
       exitstatus::SettingsOrFile},
      // An answer without an outcome carries its HTTP status, a 2xx one the number 0.
      {{"WCTPSubmit", 502, "HTTP/1.1 502 Bad Gateway, no WCTP outcome", 502},
       exitstatus::HttpError},
      {{"WCTPSubmit", 0, "HTTP/1.1 200 OK, no WCTP outcome", 200}, exitstatus::HttpError},
      // A refused ready-made document: the WCTP code is its outcome.
      {{"WCTPSubmit", 403, "Unknown pager", 200, 403}, exitstatus::Refused},
      {{"Internal SendMsg", 5, "invalid URL \"ftp://x\": only http and https work", 0, 0,
        F::InvalidRequest},
       exitstatus::SettingsOrFile},
      {{"Internal SendMsg", 9, "Subscript out of range"}, exitstatus::Usage},
      // The text never decides: a description that reads like TLS or a URL says nothing.
      {{"Internal ProcessConfirmation", 5, "TLS: invalid URL"}, exitstatus::Usage},
      {{"WCTPSubmit", 0, "TLS: certificate verification failed", 200}, exitstatus::HttpError},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exitStatusOf(c.error), c.expected) << c.error.task << " " << c.error.number;
}

// A suggestion must be close enough to be useful, so the table holds slips that resolve and words
// that must give nullopt. A wrong guess would be worse than none.
TEST(HintsTest, TheNearestNameOfASlip) {
  // Commands, options and a setting key share one list. "send" is the start of "send-binary", so
  // "send-bianry" shows that closeness over the whole word decides, not a common beginning.
  const std::vector<std::string> known = {"send",   "send-binary",   "serve",
                                          "--json", "--notify-read", "SubmitTimeout"};
  struct Case {
    std::string given;
    std::optional<std::string> expected;
  };
  // The slips are of different kinds: "sedn" swaps two neighbours, "--notfy-read" lacks a letter,
  // "submittimeout" differs in case alone. "x" is as short as a word can be, and turning it into
  // "send" would change it entirely, so it gets no suggestion.
  const Case cases[] = {
      {"sedn", "send"},
      {"send-bianry", "send-binary"},
      {"--josn", "--json"},
      {"--notfy-read", "--notify-read"},
      {"submittimeout", "SubmitTimeout"},
      {"frobnicate", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestName(c.given, known), c.expected) << c.given;
}

TEST(HintsTest, RequestHintsSayWhatToDo) {
  // Without its colon, "http//gateway.example.com/wctp" reads as a host named http followed by a
  // path. That is why a slip in the scheme is paired with a name that does not resolve.
  const ErrorEvent unresolved{"WCTPSubmit",
                              CURLE_COULDNT_RESOLVE_HOST,
                              "Could not resolve host",
                              0,
                              0,
                              TransferFailure::Resolve};
  // A TLS client that gets plain HTTP back takes the first bytes for a TLS record and reports a
  // wrong version number, which is the clue the hint builds on.
  const ErrorEvent plainPort{"WCTPSubmit",
                             CURLE_SSL_CONNECT_ERROR,
                             "error:0A00010B:SSL routines::wrong version number",
                             0,
                             0,
                             TransferFailure::TlsHandshake};
  const ErrorEvent refused{
      "WCTPSubmit", CURLE_COULDNT_CONNECT, "Failed to connect", 0, 0, TransferFailure::Connect};
  struct Case {
    std::string url;
    ErrorEvent error;
    std::string expected;  ///< a piece of the one hint; empty for none
  };
  const Case cases[] = {
      {"http//gateway.example.com/wctp", unresolved, "try http://gateway.example.com/wctp"},
      {"https//gateway.example.com/wctp", unresolved, "try https://gateway.example.com/wctp"},
      {"http:/gateway.example.com/wctp", unresolved, "try http://gateway.example.com/wctp"},
      {"https://127.0.0.1:8080/wctp", plainPort, "does not speak TLS on that port"},
      {"localhost/wctp", refused, "no gateway configured"},
      {"http://gateway.example.com/wctp", unresolved, ""},
      {"127.0.0.1:8080/wctp", refused, ""},
  };
  for (const auto& c : cases) {
    // The status comes from exitStatusOf rather than from the table, so a change in that mapping
    // can also change which hints appear here.
    const auto hints = requestHints(c.url, c.error, exitStatusOf(c.error));
    // An empty piece needs its own branch, because HasSubstr of an empty string matches whatever
    // it is given. In the other branch the ASSERT on the size guards the access to hints[0].
    if (c.expected.empty()) {
      EXPECT_THAT(hints, IsEmpty()) << c.url;
    } else {
      ASSERT_EQ(hints.size(), 1u) << c.url;
      EXPECT_THAT(hints[0], HasSubstr(c.expected));
    }
  }
  EXPECT_EQ(refusalMessage(403, "Unknown pager"),
            "the gateway refused it with WCTP code 403: Unknown pager");
}

TEST(XmlTextTest, ValuesAreEscapedUnlessRaw) {
  struct Case {
    Text typed, escaped;
  };
  // Escaping does not look for entities that are already there: "already &amp;" becomes "already
  // &amp;amp;", so a reader of the document gets back what was typed. The apostrophe stays as it
  // is.
  const Case cases[] = {
      {"Room 12 & 13", "Room 12 &amp; 13"},
      {"<b>\"hi\"</b>", "&lt;b&gt;&quot;hi&quot;&lt;/b&gt;"},
      {"already &amp;", "already &amp;amp;"},
      {"it's plain", "it's plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XmlValues(false)(c.typed), c.escaped);
    EXPECT_EQ(XmlValues(true)(c.typed), c.typed);
  }
}

TEST(SettingsTest, NumbersAreCheckedAgainstTheirRange) {
  struct Case {
    std::string text;
    std::string problem;  ///< a piece of it; empty when the number is fine
  };
  // Both ends of the range are allowed and the first value past each end is refused. "12abc" must
  // not pass as 12, and the twenty-digit number, too large for 64 bits, still gets the range
  // message instead of "is not a number".
  const Case cases[] = {
      {"0", ""},
      {"32767", ""},
      {"-1", "takes a whole number from 0 to 32767, not -1"},
      {"32768", "not 32768"},
      {"abc", "'abc' is not a number"},
      {"12abc", "is not a number"},
      {"", "is not a number"},
      {"99999999999999999999", "not 99999999999999999999"},
  };
  for (const auto& c : cases) {
    const auto problem = numberProblem(c.text, 0, 32767);
    if (c.problem.empty()) {
      EXPECT_THAT(problem, IsEmpty()) << c.text;
    } else {
      EXPECT_THAT(problem, HasSubstr(c.problem)) << c.text;
    }
  }
  // parseSetting takes the range from the key: 0 is refused for MinPollInterval, while ServerPort
  // goes up to 65535, beyond the 32767 used above.
  EXPECT_THROW(parseSetting(settingKey("SubmitTimeout"), "-5"), UsageError);
  EXPECT_THROW(parseSetting(settingKey("MaxServers"), "-1"), UsageError);
  EXPECT_THROW(parseSetting(settingKey("MinPollInterval"), "0"), UsageError);
  EXPECT_EQ(parseSetting(settingKey("ServerPort"), "65535"), PropertyValue(65535));
}

TEST(JsonLinesTest, EveryLineHasEventAndTimeAndAnyBytesPrint) {
  using namespace std::chrono;
  const auto at = sys_days{2026y / 12 / 23} + 11h + 34min + 37s + 123ms;
  // The clock is passed in as a function, so the lines carry a fixed time and can be compared
  // whole.
  const LineFormat json(true, [at] { return at; });
  struct Case {
    Text text;
    std::string shown;  ///< the JSON string value
  };
  // A byte that is not part of valid UTF-8 is taken as the character with that number and encoded
  // again: E9 becomes C3 A9, and the three bytes ED A0 80 become three characters. The last row
  // gives its length because a plain literal would end at the zero byte.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      // Not UTF-8 (a lone byte, an overlong form, a surrogate): one character per byte.
      {"\xE9t\xE9", "\"\xC3\xA9t\xC3\xA9\""},
      {"\xC0\xAF", "\"\xC3\x80\xC2\xAF\""},
      {"\xED\xA0\x80", "\"\xC3\xAD\xC2\xA0\xC2\x80\""},
      {std::string("\x00\x1F", 2), R"("\u0000\u001f")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json.format(event::NewMsg{"d", "a", c.text}),
              R"({"event":"NewMsg","DeviceID":"d","Addressee":"a","Msg":)" + c.shown +
                  R"(,"time":"2026-12-23T11:34:37.123Z"})");
  }
  // formatValue uses the one name twice, as the event and as the key of the value.
  EXPECT_EQ(json.formatValue("MsgID", "m-1"),
            R"({"event":"MsgID","MsgID":"m-1","time":"2026-12-23T11:34:37.123Z"})");
  // The text form needs no clock, since its lines carry no time; the status is shown as a number
  // with its word.
  EXPECT_EQ(
      LineFormat(false).format(event::MsgStatusChange{"m", "d", "a", WCTPDelivered}),
      "MsgStatusChange OriginalMsgId=\"m\" DeviceID=\"d\" Addressee=\"a\" Status=3 (delivered)");
  EXPECT_EQ(
      json.formatTexts("Status", {{"Message", "no \xff"}}),
      "{\"event\":\"Status\",\"Message\":\"no \xC3\xBF\",\"time\":\"2026-12-23T11:34:37.123Z\"}");
  // A time given in whole days still prints three digits of milliseconds, so the timestamps keep
  // one width.
  EXPECT_EQ(utcTimestamp(sys_days{2000y / 1 / 1}), "2000-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace wctp::cli
