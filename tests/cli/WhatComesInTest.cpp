// What the program makes of what comes from outside: texts decoded as they are printed, refused
// operations said, control characters shown rather than sent to the terminal, and every shape of
// answer ending the operation that asked for it.
#include <gmock/gmock.h>
#include <signal.h>

#include <regex>

#include "modWCTP/Documents.h"
#include "support/ChildProcess.h"
#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the real program as a child process and talks to it over the loopback interface. The link
// between the helpers is port_: serve() reads it from what the server prints on its error stream,
// url() builds the address from it, and post() and the client commands use that address. A test
// therefore calls serve() before url() or post(), and keeps the returned process to read its
// output and stop it.
class WhatComesInTest : public CliFixture {
 protected:
  /// Starts `wctp [global...] serve --port 0` and waits until it listens.
  std::unique_ptr<ChildProcess> serve(const std::vector<std::string>& global = {}) {
    // Global options have to stand before the command word, so the serve arguments are appended to
    // a copy of them: {"--json"} becomes "--json serve --port 0 ...". Port 0 lets the system pick
    // a free port, which keeps tests that run side by side from colliding, but the number is then
    // known only from the server's own message.
    auto args = global;
    args.insert(args.end(), {"serve", "--port", "0", "--bind", "127.0.0.1"});
    auto server = start(args);
    std::smatch match;
    // ASSERT macros need a function that returns void, so a server that does not come up within
    // ten seconds is not reported here. The tests do that themselves by asserting that port_ is
    // not empty, and print the server's errors.
    if (server->waitForOutput("serving WCTP on port ", 10s)) {
      // The match keeps iterators into the searched string, so the text needs a name and must live
      // until match[1] has been copied into port_.
      const auto err = server->errorsSoFar();
      if (std::regex_search(err, match, std::regex("serving WCTP on port ([0-9]+)")))
        port_ = match[1];
    }
    return server;
  }
  // Carries no scheme: the program takes the address like this after --url, while post() puts the
  // scheme in front for curl.
  std::string url() const { return "127.0.0.1:" + port_ + "/wctp"; }
  /// Posts document to the server started last; the reply, headers and all.
  std::string post(const std::string& document) const {
    // With -i the status line and headers come out before the body, and --data-binary @- sends
    // standard input byte for byte, where plain -d would drop line breaks. The exit code of curl
    // is not looked at; a failed post shows up as a reply that lacks the text the caller expects.
    return runProcess("/usr/bin/curl",
                      {"-s", "-i", "-H", "Content-Type: text/xml", "--data-binary", "@-",
                       "http://" + url()},
                      {}, document, 20s)
        .out;
  }

  // Kept as text, since it is only ever joined into an address; empty until a server has announced
  // itself.
  std::string port_;
};

// Both the text and the recipient are handed over as XML, not as plain text, and go into the
// document as they are. So "host&amp;co" must be printed as host&co where texts are decoded and
// unchanged with --raw-xml.
std::string submitRequest(const std::string& text) {
  return BuildSubmitRequest(text, "m1", "host&amp;co", 0, TextArray(), "gw");
}

// --- incoming texts, decoded ---

TEST_F(WhatComesInTest, APageSentAsTypedIsPrintedAsTypedWhereItArrives) {
  // Covers both halves of one trip: the sending side has to escape the ampersand and the serving
  // side has to decode it exactly once. A text escaped twice would arrive as "Fish &amp; chips"
  // and fail the wait below.
  const auto server = serve();
  ASSERT_FALSE(port_.empty()) << server->errorsSoFar();
  const auto sent = wctp({"--url", url(), "send", "pager", "Fish & chips"});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_TRUE(server->waitForOutput("Msg=\"Fish & chips\"", 10s)) << server->outputSoFar();
  // The server runs until it is interrupted, so the signal has to come before the wait. Exit code
  // 0 shows that an interrupt counts as an orderly end.
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(10s).exitCode, 0);
}

TEST_F(WhatComesInTest, ServedTextsAreDecodedUnlessRawXml) {
  struct Case {
    std::vector<std::string> global;
    std::string shown;
  };
  // One text with each form a decoder must know: named entities, a decimal reference (&#233; gives
  // the UTF-8 bytes C3 A9), a hexadecimal one (&#x263A; gives E2 98 BA) and a CDATA section, whose
  // ampersand is literal. The raw row is built from this same string, so there it must come back
  // unaltered.
  const std::string text = "Line one &amp; &lt;two&gt; caf&#233; &#x263A; <![CDATA[a&b]]>";
  const Case cases[] = {
      {{},
       "NewMsg DeviceID=\"gw\" Addressee=\"host&co\" Msg=\"Line one & <two> caf\xC3\xA9 "
       "\xE2\x98\xBA a&b\""},
      {{"--json"},
       "\"Addressee\":\"host&co\",\"Msg\":\"Line one & <two> caf\xC3\xA9 "
       "\xE2\x98\xBA a&b\""},
      {{"--raw-xml"}, "Addressee=\"host&amp;co\" Msg=\"" + text + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.global.empty() ? "text" : c.global[0]);
    // The output mode is fixed when the program starts, so each case gets its own server, and
    // port_ moves on to the new one.
    const auto server = serve(c.global);
    ASSERT_FALSE(port_.empty()) << server->errorsSoFar();
    EXPECT_THAT(post(submitRequest(text)), HasSubstr("successCode=\"200\""));
    EXPECT_TRUE(server->waitForOutput(c.shown, 10s)) << server->outputSoFar();
    server->signal(SIGINT);
    EXPECT_EQ(server->wait(10s).exitCode, 0);
  }
}

TEST_F(WhatComesInTest, PolledTextsAreDecoded) {
  LoopbackGateway gateway;
  // &#8364; is the euro sign, bytes E2 82 AC. The expected literal is split before the 5 because a
  // hex escape takes in as many hex digits as follow, and would swallow it.
  gateway.enqueue(polledMessage(1, "Fish &amp; chips &#8364;5"));
  gateway.respondWith(NoMessages);
  write(file("password"), "pw\n");
  const auto result = wctp({"--url", gateway.url(), "poll", "--poller-id", "me", "--password-file",
                            file("password").string(), "--count", "1"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Compares the whole output, so a second event, or any other line on standard output, would fail
  // too.
  EXPECT_EQ(result.out,
            "NewMsg DeviceID=\"dev\" Addressee=\"me\" Msg=\"Fish & chips \xE2\x82\xAC"
            "5\"\n");
}

TEST_F(WhatComesInTest, AnOutcomesTextIsDecodedOnBothStreams) {
  LoopbackGateway gateway;
  gateway.respondWith(wctpDocument(
      "<wctp-Confirmation><wctp-Failure errorCode=\"403\" errorText=\"No &quot;pager&quot; "
      "here\"/></wctp-Confirmation>"));
  const auto result = wctp({"--url", gateway.url(), "send", "pager", "hi"});
  EXPECT_EQ(result.exitCode, 1);
  // The same text looks different on each stream. Here it sits inside a quoted field, so its
  // decoded quotes get a backslash; the error line has no surrounding quotes and shows them bare.
  // The " ... " joins errorText to the content of the element, which is empty here.
  EXPECT_THAT(result.out, HasSubstr("Msg=\"No \\\"pager\\\" here ... \""));
  EXPECT_THAT(result.err, HasSubstr("WCTP code 403: No \"pager\" here"));
}

// --- refusals, said ---

TEST_F(WhatComesInTest, ServeSaysWhatItRefusedAndWhy) {
  struct Case {
    std::string document;
    std::string said;
    std::string code = "300";  ///< of the failure the reply carries
  };
  const std::string unhandled =
      ": an operation this control does not handle (300 Operation not "
      "supported)";
  // Rows that leave out the code take the default 300. The first four share one reason and differ
  // in the operation named; the status notification is refused for its type, and the HTML page,
  // which holds no operation to name, is answered with 301.
  const Case cases[] = {
      {BuildSubmitClientMessage("hi", "pager", 0, TextArray(), "gw"),
       "refused wctp-SubmitClientMessage" + unhandled},
      {BuildClientQuery("pager", "T1", "gw"), "refused wctp-ClientQuery" + unhandled},
      {BuildLookupSubscriber("L1", "pager", "gw"), "refused wctp-LookupSubscriber" + unhandled},
      {BuildPollForMessages("me", "pw", ""), "refused wctp-PollForMessages" + unhandled},
      {wctpDocument("<wctp-StatusInfo><wctp-ResponseHeader responseToMessageID=\"m\"/>"
                    "<wctp-Notification type=\"bounced\"/></wctp-StatusInfo>"),
       "refused wctp-StatusInfo: a notification of type \"bounced\", which this control does "
       "not handle (300 Operation not supported)"},
      {"<html>not WCTP</html>",
       "refused a document without a WCTP operation (301 Input cannot be parsed)", "301"},
  };
  // One server takes the cases in turn, so a refusal must not stop it from serving the next
  // document. No two expected lines are alike, so a line left from an earlier case cannot satisfy
  // a later wait.
  const auto server = serve();
  ASSERT_FALSE(port_.empty()) << server->errorsSoFar();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_THAT(post(c.document), HasSubstr("errorCode=\"" + c.code + "\""));
    EXPECT_TRUE(server->waitForOutput("wctp: " + c.said + "\n", 10s)) << server->errorsSoFar();
  }
  server->signal(SIGINT);
  const auto ended = server->wait(10s);
  EXPECT_EQ(ended.exitCode, 0);
  EXPECT_EQ(ended.out, "") << "a refusal is no event";
}

TEST_F(WhatComesInTest, WithDebugTheRefusalIsInTheTrafficToo) {
  const auto server = serve({"--debug"});
  ASSERT_FALSE(port_.empty()) << server->errorsSoFar();
  post(BuildClientQuery("pager", "T1", "gw"));
  // The two waits look for different lines: the traffic line has the "[WCTP Server]" prefix, the
  // plain one "wctp:". Neither text contains the other, so both must have been printed.
  EXPECT_TRUE(server->waitForOutput("[WCTP Server] refused wctp-ClientQuery", 10s))
      << server->errorsSoFar();
  EXPECT_TRUE(server->waitForOutput("wctp: refused wctp-ClientQuery", 10s))
      << server->errorsSoFar();
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(10s).exitCode, 0);
}

// --- control characters from outside, shown ---

TEST_F(WhatComesInTest, AGatewaysControlCharactersNeverReachTheTerminal) {
  LoopbackGateway gateway;
  // Mixes raw control bytes with character references such as &#27;, which turn into control
  // characters only when decoded. Making them visible must therefore happen after decoding; done
  // before, the second escape sequence would still get through.
  gateway.respondWith(wctpDocument(
      "<wctp-Confirmation><wctp-Failure errorCode=\"403\" errorText=\"\x1b[2J\x1b[31mFAKE: page "
      "delivered&#27;]0;title&#7;\r\nline\"/></wctp-Confirmation>"));
  // Plain, JSON, debug and raw output print the answer in different ways, so each is run against
  // the same gateway.
  const std::vector<std::vector<std::string>> runs = {{}, {"--json"}, {"--debug"}, {"--raw-xml"}};
  for (const auto& global : runs) {
    SCOPED_TRACE(global.empty() ? "text" : global[0]);
    auto args = global;
    args.insert(args.end(), {"--url", gateway.url(), "send", "pager", "hi"});
    const auto result = wctp(args);
    EXPECT_EQ(result.exitCode, 1);
    for (const auto& stream : {result.out, result.err}) {
      EXPECT_THAT(stream, Not(HasSubstr("\x1b"))) << stream;
      EXPECT_THAT(stream, Not(HasSubstr("\x07"))) << stream;
      // The traffic keeps its lines; no carriage return stands alone.
      EXPECT_FALSE(std::regex_search(stream, std::regex("\r[^\n]"))) << stream;
    }
    // Exact wording is checked in plain mode alone: the escape byte appears as the four characters
    // \x1b, the bell as \x07, and the line break as \r\n, so the message stays on one line.
    if (global.empty()) {
      EXPECT_THAT(result.err, HasSubstr("WCTP code 403: \\x1b[2J\\x1b[31mFAKE: page "
                                        "delivered\\x1b]0;title\\x07\\r\\nline"));
    }
  }
}

// --- every shape of answer ends the operation that asked ---

TEST_F(WhatComesInTest, EachCommandEndsInItsOwnOutcomeWhateverTheAnswersShape) {
  struct Case {
    std::vector<std::string> command;
    std::string answer;
    int exitCode;
    std::string printed;
  };
  const std::string confirmation = wctpDocument(
      "<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\">ok"
      "</wctp-Success></wctp-Confirmation>");
  const std::string clientResponse = wctpDocument(
      "<wctp-SubmitClientResponse><wctp-ClientSuccess successCode=\"200\" successText=\"ok\" "
      "trackingNumber=\"T9\"/></wctp-SubmitClientResponse>");
  // The answers do not fit the commands on purpose: send receives a client response, while the
  // transient send, the lookup and the queries receive a confirmation. The printed event must
  // still be the command's own. What the answer lacks stays empty, as the tracking number of a
  // confirmation does, and a failure in the answer gives exit code 1.
  const Case cases[] = {
      {{"send", "pager", "hi"},
       clientResponse,
       0,
       "SubmitResponse Msg=\"ok ... \" Status=1 (accepted) Code=200"},
      {{"send", "--transient", "pager", "hi"},
       confirmation,
       0,
       "TransientSubmitResponse Msg=\"Accepted ... ok\" TrackingNumber=\"\" Status=1"},
      {{"lookup", "pager", "--msgid", "L1"},
       confirmation,
       0,
       "LookupResponse OriginalMsgId=\"L1\" DeviceID=\"pager\" Status=1 (accepted)"},
      {{"query", "pager", "T9"}, confirmation, 0, "TransientQueryResponse Msg=\"Accepted ... ok\""},
      {{"query", "pager", "T9"},
       wctpDocument("<wctp-Confirmation><wctp-Failure errorCode=\"402\" errorText=\"Unknown\"/>"
                    "</wctp-Confirmation>"),
       1,
       "TransientQueryResponse Msg=\"Unknown ... \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command[1]);
    // A fresh gateway for each row keeps one row's answer from serving the next.
    LoopbackGateway gateway;
    gateway.respondWith(c.answer);
    auto args = std::vector<std::string>{"--url", gateway.url()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto result = wctp(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_THAT(result.out, HasSubstr(c.printed));
    EXPECT_THAT(result.err, Not(HasSubstr("no outcome")));
  }
}

}  // namespace
}  // namespace wctp::testing
