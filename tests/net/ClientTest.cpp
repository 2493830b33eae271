// wctp::Client against scripted loopback gateways: many pages in flight under the bound, every
// completion token, retries with back-off and the same identifier, fail-over, cancellation, the
// queue bound and answers that carry no outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ControlFixture.h"
#include "support/LoopbackGateway.h"
#include "support/LoopbackProxy.h"
#include "support/LoopbackTls.h"
#include "support/RunLoop.h"
#include "wctp/Client.h"

namespace wctp {
namespace {

using namespace std::chrono_literals;
using testing::closedPort;
using ::testing::HasSubstr;
using testing::LoopbackGateway;
using testing::LoopbackProxy;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using ::testing::Not;
using testing::runUntil;
using testing::settle;
using testing::wctpDocument;

/// The messageID attribute of a posted submission.
std::string messageIdOf(const std::string& document) {
  // An absent attribute gives an empty string instead of an error. The 11 added to the match is
  // the length of messageID=" with its opening quote, so for messageID="alarm-17" the copy starts
  // at the a and ends before the next quote.
  const auto at = document.find("messageID=\"");
  if (at == std::string::npos) return {};
  const auto from = at + 11;
  return document.substr(from, document.find('"', from) - from);
}

// The text is pasted into the attribute without escaping, so callers must pass text free of quotes
// and markup. The code is the WCTP outcome code inside the document and is independent of the HTTP
// status the document is sent with.
std::string confirmation(const std::string& text, int code = 200) {
  return wctpDocument("<wctp-Confirmation><wctp-Success successCode=\"" + std::to_string(code) +
                      "\" successText=\"" + text + "\"/></wctp-Confirmation>");
}

// Writes the failure as a start and end tag pair, whereas confirmation() closes its element in
// place. Tests that need a self-closing failure spell it out themselves. The text goes in
// unescaped here too.
std::string refusal(int code, const std::string& text) {
  return wctpDocument("<wctp-Confirmation><wctp-Failure errorCode=\"" + std::to_string(code) +
                      "\" errorText=\"" + text + "\"></wctp-Failure></wctp-Confirmation>");
}

/// A gateway that confirms every page after delay, echoing its message identifier as the text.
LoopbackGateway::Responder echoingAfter(std::chrono::milliseconds delay) {
  // The delay is captured by value because the responder is called long after this function has
  // returned. Putting the request's own identifier into successText lets a test compare
  // result.text with result.messageId and so notice an answer delivered to the wrong page.
  return [delay](const LoopbackRequest& request) {
    auto response = LoopbackResponse::withBody(confirmation(messageIdOf(request.body)));
    response.delay = delay;
    return response;
  };
}

// Leaves the in-flight bound, the queue limit and the retry policy at their defaults. Tests about
// those change the returned copy before they build a client from it. The 10 s timeout is far above
// the delays the responders here use, so a slow machine does not turn an answer into a timeout.
ClientOptions optionsFor(const LoopbackGateway& gateway) {
  ClientOptions options;
  options.url = gateway.url();
  options.senderId = "alarms";
  options.requestTimeout = 10s;
  return options;
}

/// Every completion of a run, by page number.
struct Outcome {
  // Default-constructed it means success. With TokenKind::Future a failed page sets just this
  // field, because the exception carries the code and not the SendResult.
  std::error_code error;
  SendResult result;
};
using Outcomes = std::multimap<int, Outcome>;

// The number appears in the device name, so a test can look for "device-3" in the gateway's
// requests and tell whether that page went out.
Page pageNumber(int number) {
  return Page::text("device-" + std::to_string(number),
                    "Fire alarm, hall " + std::to_string(number));
}

// --- many pages, every token -----------------------------------------------------------------

enum class TokenKind { Callback, Future, Coroutine, Deferred };

// Google Test appends the returned string to the test's name, so it must be unique per value and
// made of letters, digits or underscores. A new TokenKind needs its own case here as well as in
// sendAll().
std::string tokenName(const ::testing::TestParamInfo<TokenKind>& info) {
  switch (info.param) {
    case TokenKind::Callback:
      return "Callback";
    case TokenKind::Future:
      return "Future";
    case TokenKind::Coroutine:
      return "Coroutine";
    case TokenKind::Deferred:
      return "Deferred";
  }
  // Reached just for a value outside the enumerators; it gives every path a return value.
  return "Unknown";
}

/// Sends pages 0..count-1 through client with the token kind and returns every completion.
Outcomes sendAll(asio::io_context& io, Client& client, int count, TokenKind kind) {
  // A multimap keeps a second completion of the same page as a second entry. A plain map would
  // drop it, and the callers' count(i) == 1 check could not see the duplicate.
  Outcomes outcomes;
  // Builds one handler per page. The page number is copied into the handler, since the loop
  // variable has moved on by the time the page completes, while outcomes is shared by reference
  // between all the handlers.
  auto record = [&outcomes](int number) {
    return [&outcomes, number](std::error_code error, SendResult result) {
      outcomes.emplace(number, Outcome{error, std::move(result)});
    };
  };
  // The comparison is >= and not ==, so that surplus completions end the wait too and are then
  // caught by the caller's size check instead of running into the 30 s limit.
  const auto allDone = [&] { return outcomes.size() >= static_cast<std::size_t>(count); };
  switch (kind) {
    case TokenKind::Callback:
      // Every page is handed over before the loop runs. With 100 pages and a bound of 8, the
      // client therefore has to hold most of them back and start them as earlier ones finish.
      for (int i = 0; i < count; ++i) client.async_send(pageNumber(i), record(i));
      runUntil(io, allDone, 30s);
      break;
    case TokenKind::Deferred:
      for (int i = 0; i < count; ++i) {
        // With deferred, async_send returns a packaged operation and starts nothing yet. The next
        // line launches it by calling it with the real handler; it is moved because launching uses
        // it up.
        auto operation = client.async_send(pageNumber(i), asio::experimental::deferred);
        std::move(operation)(record(i));
      }
      runUntil(io, allDone, 30s);
      break;
    case TokenKind::Coroutine:
      for (int i = 0; i < count; ++i) {
        // Each page gets its own coroutine, so the pages overlap; awaiting them in one coroutine
        // would send them one after another. The lambda's captures live in the closure and not in
        // the coroutine frame, which works here because co_spawn keeps the function object until
        // the coroutine ends.
        asio::co_spawn(
            io,
            [&client, &outcomes, i]() -> asio::awaitable<void> {
              // as_tuple delivers the error code as a value. Plain use_awaitable would throw on
              // failure, the result would be lost, and detached would swallow the exception,
              // leaving the page without an entry.
              auto [error, result] = co_await client.async_send(
                  pageNumber(i), asio::experimental::as_tuple(asio::use_awaitable));
              outcomes.emplace(i, Outcome{error, std::move(result)});
            },
            asio::detached);
      }
      runUntil(io, allDone, 30s);
      break;
    case TokenKind::Future: {
      std::vector<std::future<SendResult>> futures;
      // use_future takes the error code out of the result: the future holds a SendResult or a
      // std::system_error. The operations are started here, but their handlers need a running
      // loop.
      for (int i = 0; i < count; ++i)
        futures.push_back(client.async_send(pageNumber(i), asio::use_future));
      // The loop runs on its own thread only now, so the client is never used from two at once.
      auto work = asio::make_work_guard(io);
      // Waiting on a future blocks this thread, so another one has to run the loop or no page
      // would complete. The work guard keeps run() from returning before the futures have been
      // collected.
      std::thread loop([&io] { io.run(); });
      for (int i = 0; i < count; ++i) {
        Outcome outcome;
        // Gives up at the first page that is not ready within 30 s. The outcomes then come up
        // short, and the caller's size check fails instead of the test hanging.
        if (futures[i].wait_for(30s) != std::future_status::ready) break;
        try {
          // get() may be called once per future. It rethrows a failed page's error as
          // std::system_error, and the catch turns that back into the code the other token kinds
          // deliver directly.
          outcome.result = futures[i].get();
        } catch (const std::system_error& error) {
          outcome.error = error.code();
        }
        outcomes.emplace(i, std::move(outcome));
      }
      // The order matters: the guard is released and the loop stopped, which ends run() even if
      // pages are still pending, and then the thread is joined. Destroying a joinable std::thread
      // would terminate the program.
      work.reset();
      io.stop();
      loop.join();
      break;
    }
  }
  return outcomes;
}

// Holds no state of its own; it exists to carry the token kind, so each kind runs with a fresh
// gateway, loop and client.
class ClientTokens : public ::testing::TestWithParam<TokenKind> {};

TEST_P(ClientTokens, AHundredPagesEightInFlightEachCompleteOnceWithItsOwnIdentifier) {
  LoopbackGateway gateway;
  // The 20 ms delay makes requests overlap, which the checks on mostAtOnce() depend on. At 8 at a
  // time, 100 pages take at least 13 rounds, or about 260 ms.
  gateway.respondWith(echoingAfter(20ms));
  asio::io_context io;
  Client client(io, optionsFor(gateway));

  const Outcomes outcomes = sendAll(io, client, 100, GetParam());

  ASSERT_EQ(outcomes.size(), 100u);
  std::set<std::string> identifiers;
  for (int i = 0; i < 100; ++i) {
    // Must be an ASSERT: the next line dereferences find(i) and needs the entry to exist. Together
    // with the total of 100 it shows that each page completed exactly once.
    ASSERT_EQ(outcomes.count(i), 1u) << "page " << i;
    const auto& [error, result] = outcomes.find(i)->second;
    EXPECT_FALSE(error) << error.message() << ": " << result.text;
    EXPECT_EQ(result.status, WCTPAccepted);
    EXPECT_EQ(result.code, 200);
    EXPECT_EQ(result.httpStatus, 200);
    // The gateway put the identifier it received into the text. If the client handed an answer to
    // another page, the two identifiers would differ.
    EXPECT_EQ(result.text, result.messageId) << "the gateway answered this page's own document";
    EXPECT_EQ(result.attempts, 1);
    identifiers.insert(result.messageId);
  }
  // A set drops duplicates, so a size of 100 means the client made a different identifier for each
  // page, none of which had set one.
  EXPECT_EQ(identifiers.size(), 100u);
  EXPECT_EQ(gateway.requestCount(), 100u);
  EXPECT_LE(gateway.mostAtOnce(), 8u);
  EXPECT_GT(gateway.mostAtOnce(), 1u) << "the pages went one at a time";
}

INSTANTIATE_TEST_SUITE_P(Tokens, ClientTokens,
                         ::testing::Values(TokenKind::Callback, TokenKind::Future,
                                           TokenKind::Coroutine, TokenKind::Deferred),
                         tokenName);

TEST(Client, RetryPausesGrowToTheirCapLessTheirRandomShare) {
  // The random share is passed to pauseBefore() as an argument, which makes the expected values
  // exact. Round n starts from 250 ms times 2 to the power n-1, is cut to 3000 ms, and then loses
  // jitter times share of itself.
  const RetryPolicy policy{.maxAttempts = 9,
                           .initialDelay = std::chrono::milliseconds(250),
                           .maxDelay = std::chrono::milliseconds(3000),
                           .multiplier = 2.0,
                           .jitter = 0.5};
  struct Case {
    int round;
    double share;
    long long expected;
  };
  // Round 4 gives 250 * 8 = 2000; round 5 would be 4000 and is capped at 3000. A full share at
  // round 5 gives 1500 and not 2000, so the cap is applied before the jitter. Round 60 must stay
  // at the cap although the uncapped product no longer fits a 64-bit count. Shares of 7 and -1 act
  // as 1 and 0, and round 0 acts as round 1.
  for (const Case c : {Case{1, 0.0, 250}, Case{2, 0.0, 500}, Case{4, 0.0, 2000}, Case{5, 0.0, 3000},
                       Case{60, 0.0, 3000}, Case{1, 1.0, 125}, Case{5, 1.0, 1500},
                       Case{5, 7.0, 1500}, Case{5, -1.0, 3000}, Case{0, 0.0, 250}}) {
    EXPECT_EQ(policy.pauseBefore(c.round, c.share).count(), c.expected)
        << "round " << c.round << ", share " << c.share;
  }
  RetryPolicy steady = policy;
  steady.multiplier = 0.5;  // below 1 the pause does not shrink
  // Applying 0.5 as it stands would give 250 * 0.25, about 62 ms, at round 3. The multiplier
  // counts as at least 1, so the pause stays at its initial value.
  EXPECT_EQ(steady.pauseBefore(3, 0.0).count(), 250);
}

TEST(Client, TheBoundOnRequestsInFlightIsTheOptionsOwn) {
  LoopbackGateway gateway;
  gateway.respondWith(echoingAfter(20ms));
  asio::io_context io;
  auto options = optionsFor(gateway);
  // Lower than the bound of 8 the token tests see, so an ignored option would show. Twenty pages
  // are enough to keep the three places filled for several rounds of 20 ms.
  options.maxInFlight = 3;
  Client client(io, options);
  const Outcomes outcomes = sendAll(io, client, 20, TokenKind::Callback);
  ASSERT_EQ(outcomes.size(), 20u);
  EXPECT_LE(gateway.mostAtOnce(), 3u);
}

// --- what goes out -----------------------------------------------------------------------------

TEST(Client, APageGoesOutAsItsDocumentWithPlainTextWrittenAsReferences) {
  LoopbackGateway gateway;
  gateway.respondWith(confirmation("ok"));
  asio::io_context io;
  Client client(io, optionsFor(gateway));

  // The text mixes characters that must be escaped in element content, < and &, with double
  // quotes, which may stand there as they are. The expectation below checks both.
  Page page = Page::text("4155551212", "Smoke <hall> & \"stairs\"",
                         PageFlags::NotifyWhenDelivered | PageFlags::PriorityHigh);
  // An identifier set by the caller is kept and comes back in the result. Pages that leave it
  // empty get one from the client, as the token tests show.
  page.messageId = "alarm-17";
  std::optional<Outcome> outcome;
  client.async_send(page, [&](std::error_code error, SendResult result) {
    outcome = Outcome{error, std::move(result)};
  });
  ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value(); }));

  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->result.messageId, "alarm-17");
  ASSERT_EQ(gateway.requestCount(), 1u);
  const auto request = gateway.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "text/xml");
  EXPECT_THAT(request.body, HasSubstr("<wctp-Alphanumeric>Smoke &lt;hall&gt; &amp; \"stairs\""));
  EXPECT_THAT(request.body, HasSubstr("messageID=\"alarm-17\""));
  EXPECT_THAT(request.body, HasSubstr("senderID=\"alarms\""));
  EXPECT_THAT(request.body, HasSubstr("recipientID=\"4155551212\""));
  // This and the next expectation match the writer's exact spelling, including the spaces around
  // the equals sign. A change in that spacing fails the test even though the XML means the same.
  EXPECT_THAT(request.body, HasSubstr("notifyWhenDelivered = \"true\""));
  EXPECT_THAT(request.body, HasSubstr("deliveryPriority = \"HIGH\""));
}

TEST(Client, AReadyMadeDocumentGoesOutAsItStandsAndItsConfirmationIsTheOutcome) {
  LoopbackGateway gateway;
  gateway.enqueue(confirmation("taken"));
  // The failure element closes itself here, unlike the one refusal() writes, so both spellings
  // have to be read as a refusal.
  gateway.enqueue(wctpDocument(
      R"(<wctp-Confirmation><wctp-Failure errorCode="403" errorText="Who?"/></wctp-Confirmation>)"));
  asio::io_context io;
  Client client(io, optionsFor(gateway));

  // The sample has a CRLF and an entity on purpose. Parsing and rewriting it, or escaping it again
  // so that &amp; became &amp;amp;, would break the comparison with the whole body below.
  const std::string document =
      "<?xml version=\"1.0\"?>\r\n<wctp-Operation>x &amp; y</wctp-Operation>";
  auto page = Page::document("nurse-call", document);
  page.transient = true;  // does not apply to a document
  std::vector<Outcome> outcomes;
  for (int n = 0; n < 2; ++n)
    client.async_send(page, [&](std::error_code error, SendResult result) {
      outcomes.push_back({error, std::move(result)});
    });
  ASSERT_TRUE(runUntil(io, [&] { return outcomes.size() == 2; }));

  EXPECT_FALSE(outcomes[0].error);
  EXPECT_EQ(outcomes[1].error, ClientError::Refused);
  EXPECT_EQ(outcomes[1].result.code, 403);
  ASSERT_EQ(gateway.requestCount(), 2u);
  EXPECT_EQ(gateway.requests()[0].body, document);
}

TEST(Client, TransientPagesBinaryPagesAndQueries) {
  LoopbackGateway gateway;
  gateway.enqueue(wctpDocument(
      "<wctp-SubmitClientResponse><wctp-ClientSuccess successCode=\"200\" successText=\"ok\" "
      "trackingNumber=\"T-42\"/></wctp-SubmitClientResponse>"));
  gateway.enqueue(confirmation("binary ok"));
  gateway.enqueue(wctpDocument(
      "<wctp-ClientQueryResponse><wctp-ClientMessage><wctp-ClientMessageReply><wctp-Payload>"
      "<wctp-Alphanumeric>Coming</wctp-Alphanumeric></wctp-Payload></wctp-ClientMessageReply>"
      "</wctp-ClientMessage></wctp-ClientQueryResponse>"));
  asio::io_context io;
  Client client(io, optionsFor(gateway));

  Page transient = Page::text("pager", "hi");
  transient.transient = true;
  std::vector<Outcome> sent;
  std::optional<std::pair<std::error_code, QueryResult>> queried;
  // Each request is started from the handler of the one before. That fixes which queued answer
  // meets which request and the order in gateway.requests(), and it also shows that a handler may
  // start a new operation on the same client.
  client.async_send(transient, [&](std::error_code error, SendResult result) {
    sent.push_back({error, std::move(result)});
    client.async_send(
        Page::binary("pager", {0, 1, 2, 255}), [&](std::error_code error, SendResult result) {
          sent.push_back({error, std::move(result)});
          client.async_query("pager", "T-42", [&](std::error_code error, QueryResult result) {
            queried.emplace(error, std::move(result));
          });
        });
  });
  ASSERT_TRUE(runUntil(io, [&] { return queried.has_value(); }));

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].error);
  // A transient page is followed by its tracking number and not by a message identifier, which is
  // why messageId is expected to be empty. The query further up passes the same number back.
  EXPECT_EQ(sent[0].result.trackingNumber, "T-42");
  EXPECT_EQ(sent[0].result.messageId, "");
  EXPECT_FALSE(sent[1].error);
  EXPECT_FALSE(queried->first);
  EXPECT_EQ(queried->second.text, "MessageReply:Coming\r");
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].body, HasSubstr("<wctp-SubmitClientMessage>"));
  EXPECT_THAT(requests[1].body, HasSubstr("encoding=\"base64\""));
  // The bytes 00 01 02 split into the six-bit values 0, 0, 4 and 2, written AAEC; the lone FF
  // becomes 63 and 48 with padding, written /w==. The zero byte shows that the payload is not cut
  // short as a C string would be, and FF that bytes are not taken as signed.
  EXPECT_THAT(requests[1].body, HasSubstr("AAEC/w=="));
  EXPECT_THAT(requests[2].body, HasSubstr("trackingNumber=\"T-42\""));
}

TEST(Client, TheSendersCredentialsAndTheMessageControlsGoIntoTheDocument) {
  LoopbackGateway gateway;
  gateway.respondWith(confirmation("ok"));
  asio::io_context io;
  auto options = optionsFor(gateway);
  // The quote inside the code would end the attribute early if it were written as it is, so the
  // document must carry it as &quot;.
  options.securityCode = "s3cr\"t";
  options.miscInfo = "ward 7";
  Client client(io, options);
  Page page = Page::text("pager", "x");
  page.controls.transactionID = "T-9";
  page.controls.deliveryAfter = "2026-12-24T08:00:00";
  page.controls.authorizationCode = "auth";
  Page badTime = Page::text("pager", "x");
  // Not a timestamp in the form used for deliveryAfter above. The client has to find this while
  // building the document, before it contacts the gateway.
  badTime.controls.deliveryBefore = "tomorrow";
  std::vector<Outcome> outcomes;
  const auto record = [&](std::error_code error, SendResult result) {
    outcomes.push_back({error, std::move(result)});
  };
  client.async_send(page, record);
  client.async_send(badTime, record);
  ASSERT_TRUE(runUntil(io, [&] { return outcomes.size() == 2; }));

  ASSERT_EQ(gateway.requestCount(), 1u) << "the page with a bad time never went out";
  const auto body = gateway.requests()[0].body;
  EXPECT_THAT(body, HasSubstr("securityCode=\"s3cr&quot;t\""));
  EXPECT_THAT(body, HasSubstr("miscInfo=\"ward 7\""));
  EXPECT_THAT(body, HasSubstr("transactionID=\"T-9\""));
  EXPECT_THAT(body, HasSubstr("deliveryAfter=\"2026-12-24T08:00:00\""));
  EXPECT_THAT(body, HasSubstr("authorizationCode=\"auth\""));
  // The rejected page does no network work and may finish before the other, so it is found by its
  // error and not by its position. If neither page failed, this picks the second, and the next
  // expectation reports it.
  const auto second = outcomes[0].error ? outcomes[0] : outcomes[1];
  EXPECT_EQ(second.error, ClientError::InvalidPage);
  // An error text may end up in logs, so it must not quote the security code. The part before the
  // quote character is searched for because it reads the same escaped or not.
  EXPECT_THAT(second.result.text, Not(HasSubstr("s3cr")));
}

TEST(Client, LookupsTellWhatADeviceAcceptsOrThatItIsUnknown) {
  LoopbackGateway gateway;
  const auto answer = [](const std::string& inner) { return testing::lookupAnswer(inner); };
  gateway.enqueue(
      answer(R"(<wctp-LookupData maxMessageLength="160" mcrSupported="true" canRespond="true"/>)"));
  gateway.enqueue(answer(R"(<wctp-Failure errorCode="403" errorText="Unknown device"/>)"));
  asio::io_context io;
  Client client(io, optionsFor(gateway));
  std::vector<std::pair<std::error_code, LookupResult>> results;
  client.async_lookup("pager-9", [&](std::error_code error, LookupResult result) {
    results.emplace_back(error, std::move(result));
    // Starting the second lookup from the first one's handler makes sure it gets the second queued
    // answer and lands at results[1].
    client.async_lookup("nobody", [&](std::error_code error, LookupResult result) {
      results.emplace_back(error, std::move(result));
    });
  });
  ASSERT_TRUE(runUntil(io, [&] { return results.size() == 2; }));

  EXPECT_FALSE(results[0].first);
  EXPECT_EQ(results[0].second.maxMessageLength, 160);
  EXPECT_TRUE(results[0].second.mcrSupported);
  EXPECT_TRUE(results[0].second.canRespond);
  // The test sets no identifier for the lookup, so the client must make one, and the last
  // expectation checks that the reported identifier is the one that was sent.
  EXPECT_FALSE(results[0].second.messageId.empty());
  EXPECT_EQ(results[1].first, ClientError::Refused);
  EXPECT_EQ(results[1].second.code, 403);
  EXPECT_EQ(results[1].second.text, "Unknown device");
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, HasSubstr("<wctp-LookupSubscriber>"));
  EXPECT_THAT(requests[0].body, HasSubstr(results[0].second.messageId));
}

// --- answers and failures ----------------------------------------------------------------------

struct AnswerCase {
  // Becomes part of the test's name through the generator at the end of the instantiation, so it
  // must be unique and hold just letters, digits or underscores.
  const char* name;
  LoopbackResponse answer;
  ClientError error;  ///< ClientError{} for success
  // The code taken from the WCTP document; 0 when the answer held no readable outcome.
  std::int32_t code;
  // The status of the HTTP answer; 0 when the reply was not HTTP at all.
  std::int32_t httpStatus;
  // A part the result's text must contain. An empty string matches every text, so it leaves the
  // text unchecked.
  const char* text;
};

LoopbackResponse withStatus(std::string body, int status) {
  return LoopbackResponse::withBody(std::move(body), status);
}

class ClientAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ClientAnswers, EachPageCompletesOnceWithWhatTheAnswerSays) {
  const auto& c = GetParam();
  LoopbackGateway gateway;
  // The same answer serves every request, so a retry would complete with the same outcome and
  // could be noticed just by the request count at the end.
  gateway.respondWith(c.answer);
  asio::io_context io;
  Client client(io, optionsFor(gateway));
  std::vector<Outcome> outcomes;
  client.async_send(Page::text("pager", "x"), [&](std::error_code error, SendResult result) {
    outcomes.push_back({error, std::move(result)});
  });
  ASSERT_TRUE(runUntil(io, [&] { return !outcomes.empty(); }));
  // The wait above ends at the first completion. Running the loop a little longer gives a second,
  // wrong completion the chance to arrive before the count is checked.
  settle(io, 50ms);

  ASSERT_EQ(outcomes.size(), 1u);
  const auto& [error, result] = outcomes[0];
  // ClientError{} is the zero value, which stands for no error, so these rows expect an empty
  // error code and not a ClientError.
  if (c.error == ClientError{}) {
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(result.status, WCTPAccepted);
  } else {
    EXPECT_EQ(error, make_error_code(c.error)) << error.message();
    EXPECT_EQ(result.status, WCTPSubmitFailed);
  }
  EXPECT_EQ(result.code, c.code);
  EXPECT_EQ(result.httpStatus, c.httpStatus);
  EXPECT_THAT(result.text, HasSubstr(c.text));
  EXPECT_EQ(gateway.requestCount(), 1u) << "retries are off by default";
}

// The rows fix which evidence wins. A readable WCTP outcome decides even under HTTP 400; without
// one the status decides, where 502 counts as unavailable, 401 as a plain status error and 200 as
// an answer with no outcome. WCTP code 201 under HTTP 200 shows that the two numbers are reported
// separately. The garbage row expects control bytes in the quoted body to come out as spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClientAnswers,
    ::testing::Values(
        AnswerCase{"SelfClosingSuccess", withStatus(confirmation("Accepted", 201), 200),
                   ClientError{}, 201, 200, "Accepted"},
        AnswerCase{"Refusal", withStatus(refusal(403, "Unknown pager"), 200), ClientError::Refused,
                   403, 200, "Unknown pager"},
        AnswerCase{"RefusalWithHttp400", withStatus(refusal(402, "No credit"), 400),
                   ClientError::Refused, 402, 400, "No credit"},
        AnswerCase{
            "FailureOutsideAConfirmation",
            withStatus(wctpDocument("<wctp-Failure errorCode=\"302\" errorText=\"Nope\"/>"), 200),
            ClientError::Refused, 302, 200, "Nope"},
        AnswerCase{"HtmlWith500", withStatus("<html>Bad Gateway</html>", 502),
                   ClientError::HttpUnavailable, 0, 502,
                   "HTTP/1.1 502 Bad Gateway: <html>Bad Gateway</html>"},
        AnswerCase{"EmptyWith401", withStatus("", 401), ClientError::HttpStatus, 0, 401,
                   "HTTP/1.1 401 Unauthorized, empty body"},
        AnswerCase{"GarbageWith200", withStatus("\x01garbage\x02", 200), ClientError::NoOutcome, 0,
                   200, "HTTP/1.1 200 OK:  garbage "},
        AnswerCase{"BrokenHttp",
                   [] {
                     // The raw text takes the place of a regular response, so the client receives
                     // no status line. The connection itself worked, and the expected error is
                     // therefore NoOutcome, with an HTTP status of 0.
                     LoopbackResponse broken;
                     broken.raw = "this is not HTTP\r\n\r\n";
                     return broken;
                   }(),
                   ClientError::NoOutcome, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Client, AGatewayThatNeverAnswersEndsInATimeout) {
  LoopbackGateway gateway;
  gateway.neverAnswer();
  asio::io_context io;
  auto options = optionsFor(gateway);
  // Replaces the 10 s from optionsFor() so that the test ends quickly. The gateway accepts the
  // request and stays silent, so this limit is what ends the page.
  options.requestTimeout = 200ms;
  Client client(io, options);
  std::vector<std::error_code> errors;
  client.async_send(Page::text("pager", "x"),
                    [&](std::error_code error, SendResult) { errors.push_back(error); });
  ASSERT_TRUE(runUntil(io, [&] { return !errors.empty(); }));
  settle(io, 50ms);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], ClientError::Timeout);
  // The failure counts as retryable, yet the page completes after one attempt because the options
  // leave retries off.
  EXPECT_TRUE(isRetryable(errors[0]));
}

TEST(Client, BadPagesAndBadUrlsCompleteWithTheirErrorAndSendNothing) {
  LoopbackGateway gateway;
  asio::io_context io;
  Client client(io, optionsFor(gateway));
  auto badUrl = optionsFor(gateway);
  // The address is the loopback host, but the scheme is one the client does not speak. This must
  // be reported through the page's completion and not as an exception from the constructor.
  badUrl.url = "ftp://127.0.0.1/wctp";
  Client wrongScheme(io, badUrl);
  std::vector<Outcome> outcomes;
  const auto record = [&](std::error_code error, SendResult result) {
    outcomes.push_back({error, std::move(result)});
  };
  client.async_send(Page::text("", "no device"), record);
  client.async_query("pager", "", [&](std::error_code error, QueryResult) {
    // A query has a different result type, so an empty SendResult fills its place and just the
    // error is compared.
    outcomes.push_back({error, {}});
  });
  wrongScheme.async_send(Page::text("pager", "x"), record);
  ASSERT_TRUE(runUntil(io, [&] { return outcomes.size() == 3; }));
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.error, ClientError::InvalidPage);
  // The entries are read by position: 0 is the page without a device, 1 the query without a
  // tracking number, 2 the page with the wrong scheme. The test relies on these immediate failures
  // completing in the order they were started.
  EXPECT_THAT(outcomes[0].result.text, HasSubstr("device"));
  EXPECT_THAT(outcomes[2].result.text, HasSubstr("only http and https"));
  EXPECT_EQ(gateway.requestCount(), 0u);
}

TEST(Client, NoRoomInFlightIsAnInvalidArgument) {
  asio::io_context io;
  ClientOptions options;
  options.url = "127.0.0.1:1/wctp";
  // With no place in flight no page could start, so the constructor rejects the value at once
  // instead of letting pages wait for ever.
  options.maxInFlight = 0;
  EXPECT_THROW(Client(io, options), std::invalid_argument);
}

TEST(ClientError, OneCallTellsRetryableFromPermanent) {
  // Retryable errors are those another attempt or another gateway may cure; the rest would fail
  // the same way again or are the caller's own doing. Retries and fail-over both follow this
  // split, so moving an entry changes what the client sends twice.
  const std::map<ClientError, bool> table = {
      {ClientError::Resolve, true},         {ClientError::Connect, true},
      {ClientError::Timeout, true},         {ClientError::Transport, true},
      {ClientError::HttpUnavailable, true}, {ClientError::Tls, false},
      {ClientError::HttpStatus, false},     {ClientError::NoOutcome, false},
      {ClientError::Refused, false},        {ClientError::QueueFull, false},
      {ClientError::Cancelled, false},      {ClientError::InvalidPage, false},
  };
  for (const auto& [error, retryable] : table) {
    // The implicit conversion is part of what is tested: it is also what lets the other tests
    // compare an error_code directly with a ClientError.
    const std::error_code code = error;
    EXPECT_EQ(isRetryable(code), retryable) << code.message();
    EXPECT_STREQ(code.category().name(), "wctp.client");
    EXPECT_FALSE(code.message().empty());
  }
  // The category counts as well as the meaning: a timeout from the generic category is not one of
  // the client's own codes and is not retryable.
  EXPECT_FALSE(isRetryable(std::make_error_code(std::errc::timed_out)));
}

TEST(Client, AnUntrustedCertificateIsATlsFailureAndItsCaFileMakesItTrusted) {
  if (!testing::loopbackTlsAvailable()) GTEST_SKIP() << "test support built without OpenSSL";
  const auto certificate = testing::makeLoopbackCertificate();
  LoopbackGateway gateway(certificate);
  gateway.respondWith(confirmation("secure"));
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const auto caFile = std::filesystem::temp_directory_path() /
                      ("wctp-client-ca-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a client reads it.
  std::ofstream(caFile) << certificate.certificatePem;
  asio::io_context io;
  Client untrusting(io, optionsFor(gateway));
  auto options = optionsFor(gateway);
  options.tls.caFile = caFile.string();
  Client trusting(io, options);
  std::vector<Outcome> outcomes;
  const auto record = [&](std::error_code error, SendResult result) {
    outcomes.push_back({error, std::move(result)});
  };
  untrusting.async_send(Page::text("pager", "x"), record);
  // Each page is waited for before the next one starts, so outcomes[0] belongs to the client
  // without the CA file and outcomes[1] to the one that has it.
  ASSERT_TRUE(runUntil(io, [&] { return outcomes.size() == 1; }));
  trusting.async_send(Page::text("pager", "x"), record);
  ASSERT_TRUE(runUntil(io, [&] { return outcomes.size() == 2; }));
  // Comes after both pages have completed, because the client may read the file as late as its
  // first connection.
  std::filesystem::remove(caFile);

  EXPECT_EQ(outcomes[0].error, ClientError::Tls) << outcomes[0].result.text;
  EXPECT_THAT(outcomes[0].result.text, HasSubstr("certificate verification failed"));
  EXPECT_FALSE(isRetryable(outcomes[0].error));
  EXPECT_FALSE(outcomes[1].error) << outcomes[1].result.text;
  EXPECT_EQ(outcomes[1].result.text, "secure");
}

TEST(Client, ACaFileThatCannotBeReadIsATlsFailureNamingIt) {
  if (!testing::loopbackTlsAvailable()) GTEST_SKIP() << "test support built without OpenSSL";
  LoopbackGateway gateway(testing::makeLoopbackCertificate());
  asio::io_context io;
  auto options = optionsFor(gateway);
  options.tls.caFile = "/nonexistent/ca.pem";
  Client client(io, options);
  std::optional<Outcome> outcome;
  client.async_send(Page::text("pager", "x"), [&](std::error_code error, SendResult result) {
    outcome = Outcome{error, std::move(result)};
  });
  ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->error, ClientError::Tls);
  EXPECT_THAT(outcome->result.text, HasSubstr("/nonexistent/ca.pem"));
  // The unreadable file has to stop the page. Had the client gone on without it, a request could
  // have reached the gateway or the error would have been about the certificate instead.
  EXPECT_EQ(gateway.requestCount(), 0u);
}

TEST(Client, AProxyCarriesThePages) {
  LoopbackProxy proxy;
  LoopbackGateway gateway;
  gateway.respondWith(confirmation("via proxy"));
  asio::io_context io;
  auto options = optionsFor(gateway);
  options.proxy = proxy.address();
  Client client(io, options);
  std::optional<Outcome> outcome;
  client.async_send(Page::text("pager", "x"), [&](std::error_code error, SendResult result) {
    outcome = Outcome{error, std::move(result)};
  });
  ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value(); }));
  EXPECT_FALSE(outcome->error) << outcome->result.text;
  // A successful answer alone would not show the route, since the gateway is also reachable
  // directly; the proxy's own record does.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// --- the server and the poller -------------------------------------------------------------

TEST(Client, TheServersEventsReachTheHostAsValues) {
  asio::io_context io;
  ClientOptions options;
  options.url = "127.0.0.1:1/wctp";  // the poller's gateway; unused here
  Client receiver(io, options);
  std::vector<Event> events;
  receiver.onEvent([&](const Event& event) { events.push_back(event); });
  // The port comes back from the call, and 0 means the server did not start. The sender's URL has
  // to be built from this value, so the server must be running before the second client is made.
  const auto port = receiver.startServer();
  ASSERT_NE(port, 0);

  options.url = "127.0.0.1:" + std::to_string(port) + "/wctp";
  options.senderId = "gateway";
  // Both clients share one io_context, so the single runUntil() below drives the sender and the
  // receiving server alike.
  Client sender(io, options);
  std::optional<Outcome> outcome;
  sender.async_send(Page::text("host", "Hello from the gateway"),
                    [&](std::error_code error, SendResult r) {
                      outcome = Outcome{error, std::move(r)};
                    });
  ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value(); }));
  receiver.stopServer();

  EXPECT_FALSE(outcome->error) << outcome->result.text;
  // The host may be told of other events too, so the message is looked up by its type and not
  // expected at a fixed position.
  const auto message = std::find_if(events.begin(), events.end(), [](const Event& e) {
    return std::holds_alternative<event::NewMsg>(e);
  });
  ASSERT_NE(message, events.end());
  const auto& newMsg = std::get<event::NewMsg>(*message);
  // The sender's senderId arrives as DeviceID, and the device its page was addressed to arrives as
  // Addressee.
  EXPECT_EQ(newMsg.DeviceID, "gateway");
  EXPECT_EQ(newMsg.Addressee, "host");
  EXPECT_EQ(newMsg.Msg, "Hello from the gateway");
}

// --- retries and fail-over ---------------------------------------------------------------------

TEST(Client, RetriesKeepTheIdentifierAndBackOff) {
  LoopbackGateway gateway;
  // Guards arrivals and seen, which the responder fills while the gateway serves requests and the
  // test body reads afterwards.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  int seen = 0;
  gateway.respondWith([&](const LoopbackRequest& request) {
    const std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    // Requests 1 and 2 are answered with 503 and the third is confirmed. That is one fewer than
    // the four attempts allowed, so the test also shows that a success ends the retries.
    if (++seen < 3) return LoopbackResponse::withBody("busy", 503);
    return LoopbackResponse::withBody(confirmation(messageIdOf(request.body)));
  });
  asio::io_context io;
  auto options = optionsFor(gateway);
  options.retry.maxAttempts = 4;
  options.retry.initialDelay = 60ms;
  options.retry.multiplier = 2;
  // Without jitter the policy's pauses are exact lower bounds. A jitter of 0.5 could shorten the
  // first one to 30 ms and break the check on the arrival times.
  options.retry.jitter = 0;
  Client client(io, options);
  std::optional<Outcome> outcome;
  client.async_send(Page::text("pager", "retry me"), [&](std::error_code error, SendResult result) {
    outcome = Outcome{error, std::move(result)};
  });
  ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value(); }));

  EXPECT_FALSE(outcome->error) << outcome->result.text;
  EXPECT_EQ(outcome->result.attempts, 3);
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 3u);
  // All three attempts must carry the identifier reported in the result, so a gateway that already
  // took the page can recognise a repeat.
  for (const auto& request : requests)
    EXPECT_EQ(messageIdOf(request.body), outcome->result.messageId);
  // The pauses are at least the policy's: 60 ms, then twice that.
  const std::lock_guard lock(mutex);
  // The gaps are checked from below, as a busy machine can lengthen a pause but must not shorten
  // it. Indexing is fine because the request count was asserted to be 3, and the responder records
  // one arrival per request.
  EXPECT_GE(arrivals[1] - arrivals[0], 60ms);
  EXPECT_GE(arrivals[2] - arrivals[1], 120ms);
}

TEST(Client, PermanentFailuresAreNotRetriedAndRetriesStopAtTheirNumber) {
  LoopbackGateway refusing;
  refusing.respondWith(refusal(403, "Unknown pager"));
  LoopbackGateway busy;
  busy.respondWith(LoopbackResponse::withBody("", 503));
  asio::io_context io;
  auto options = optionsFor(refusing);
  options.retry.maxAttempts = 3;
  // Keeps the two pauses before the busy gateway's second and third attempts short.
  options.retry.initialDelay = 1ms;
  Client toRefusing(io, options);
  options.url = busy.url();
  Client toBusy(io, options);
  std::vector<Outcome> outcomes;
  const auto record = [&](std::error_code error, SendResult result) {
    outcomes.push_back({error, std::move(result)});
  };
  toRefusing.async_send(Page::text("pager", "x"), record);
  toBusy.async_send(Page::text("pager", "x"), record);
  ASSERT_TRUE(runUntil(io, [&] { return outcomes.size() == 2; }));
  EXPECT_EQ(refusing.requestCount(), 1u);
  EXPECT_EQ(busy.requestCount(), 3u);
  // The two clients finish in no fixed order, so each outcome is recognised by its error: the
  // refusal ends after its first attempt, while the 503 uses up all three.
  for (const auto& outcome : outcomes) {
    if (outcome.error == ClientError::Refused)
      EXPECT_EQ(outcome.result.attempts, 1);
    else
      EXPECT_EQ(outcome.result.attempts, 3);
  }
}

TEST(Client, FailoverUrlsAreTriedInOrderAfterARetryableFailure) {
  LoopbackGateway busy;
  busy.respondWith(LoopbackResponse::withBody("<html>down</html>", 503));
  LoopbackGateway backup;
  backup.respondWith(echoingAfter(0ms));
  asio::io_context io;
  ClientOptions options = optionsFor(backup);
  // Nothing listens on this port, so the first attempt fails at connecting. The second URL fails
  // with a 503 instead, which covers two different retryable errors on the way to the working
  // gateway.
  options.url = "127.0.0.1:" + std::to_string(closedPort()) + "/wctp";
  options.failoverUrls = {busy.url(), backup.url()};
  Client client(io, options);
  std::optional<Outcome> outcome;
  client.async_send(Page::text("pager", "x"), [&](std::error_code error, SendResult result) {
    outcome = Outcome{error, std::move(result)};
  });
  ASSERT_TRUE(runUntil(io, [&] { return outcome.has_value(); }));

  EXPECT_FALSE(outcome->error) << outcome->result.text;
  EXPECT_EQ(outcome->result.url, backup.url());
  // One attempt for each of the three URLs. The retry options are untouched, so moving on to the
  // next URL does not depend on retries being switched on.
  EXPECT_EQ(outcome->result.attempts, 3);
  ASSERT_EQ(busy.requestCount(), 1u);
  ASSERT_EQ(backup.requestCount(), 1u);
  // The fail-over keeps the page's identifier, just as a retry at the same gateway does.
  EXPECT_EQ(messageIdOf(busy.requests()[0].body), messageIdOf(backup.requests()[0].body));
}

// --- cancellation, the whole client, the queue bound -------------------------------------------

TEST(Client, CancellingOnePageLeavesTheOthers) {
  LoopbackGateway gateway;
  gateway.respondWith(echoingAfter(100ms));
  asio::io_context io;
  auto options = optionsFor(gateway);
  // Pages 0 and 1 take the two places, so pages 2 and 3 wait. This is what makes page 1 a running
  // page and page 3 a queued one when the signals are emitted.
  options.maxInFlight = 2;
  Client client(io, options);
  Outcomes outcomes;
  asio::cancellation_signal running;  // page 1 runs when it is cancelled
  asio::cancellation_signal queued;   // page 3 still waits
  const auto record = [&](int number) {
    return [&, number](std::error_code error, SendResult result) {
      outcomes.emplace(number, Outcome{error, std::move(result)});
    };
  };
  client.async_send(pageNumber(0), record(0));
  client.async_send(pageNumber(1), asio::bind_cancellation_slot(running.slot(), record(1)));
  client.async_send(pageNumber(2), record(2));
  client.async_send(pageNumber(3), asio::bind_cancellation_slot(queued.slot(), record(3)));
  // Two requests at the gateway prove that pages 0 and 1 are under way. The 100 ms delay before
  // the answers leaves time to cancel page 1 before its confirmation arrives.
  ASSERT_TRUE(runUntil(io, [&] { return gateway.requestCount() == 2; }));
  running.emit(asio::cancellation_type::terminal);
  queued.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil(io, [&] { return outcomes.size() == 4; }));
  settle(io, 50ms);

  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes.find(1)->second.error, ClientError::Cancelled);
  EXPECT_EQ(outcomes.find(3)->second.error, ClientError::Cancelled);
  EXPECT_FALSE(outcomes.find(0)->second.error);
  EXPECT_FALSE(outcomes.find(2)->second.error);
  const auto requests = gateway.requests();
  // The three requests are pages 0, 1 and 2: page 1 had already been sent when it was cancelled,
  // and page 2 went out once a place was free.
  EXPECT_EQ(requests.size(), 3u) << "the queued page never went out";
  for (const auto& request : requests)
    EXPECT_THAT(request.body, ::testing::Not(HasSubstr("device-3")));
}

TEST(Client, CancellingAPausedRetryEndsIt) {
  LoopbackGateway gateway;
  gateway.respondWith(LoopbackResponse::withBody("", 503));
  asio::io_context io;
  auto options = optionsFor(gateway);
  options.retry.maxAttempts = 5;
  // Long enough that the page is certainly still pausing when it is cancelled; a retry after the
  // pause cannot be what ends the test.
  options.retry.initialDelay = 10s;
  Client client(io, options);
  asio::cancellation_signal signal;
  std::vector<std::error_code> errors;
  client.async_send(
      Page::text("pager", "x"),
      asio::bind_cancellation_slot(
          signal.slot(), [&](std::error_code error, SendResult) { errors.push_back(error); }));
  ASSERT_TRUE(runUntil(io, [&] { return gateway.requestCount() == 1; }));
  // The request has reached the gateway, but the client may not have read the 503 yet. Running the
  // loop a little longer lets it begin its pause, so the signal meets the timer and not the
  // request.
  settle(io, 50ms);
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil(io, [&] { return !errors.empty(); }));
  // Comparing the whole vector checks the error and, at the same time, that there was a single
  // completion.
  EXPECT_EQ(errors, std::vector<std::error_code>{ClientError::Cancelled});
}

TEST(Client, DestroyingTheClientCompletesEveryUnfinishedPageOnceAsCancelled) {
  LoopbackGateway gateway;
  gateway.neverAnswer();
  asio::io_context io;
  // Declared outside the block because the handlers write to it after the client is gone.
  Outcomes outcomes;
  {
    auto options = optionsFor(gateway);
    options.maxInFlight = 4;
    Client client(io, options);
    for (int i = 0; i < 10; ++i) {
      client.async_send(pageNumber(i), [&, i](std::error_code error, SendResult result) {
        outcomes.emplace(i, Outcome{error, std::move(result)});
      });
    }
    // Four pages are now in flight and six are queued, so leaving the block destroys the client
    // with unfinished pages of both kinds.
    ASSERT_TRUE(runUntil(io, [&] { return gateway.requestCount() == 4; }));
  }
  // The client no longer exists here, but the loop still has to run to deliver the handlers. The
  // io_context must therefore outlive the client, and the loop must be run on after it.
  ASSERT_TRUE(runUntil(io, [&] { return outcomes.size() == 10; }));
  settle(io, 50ms);
  ASSERT_EQ(outcomes.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(outcomes.count(i), 1u);
    EXPECT_EQ(outcomes.find(i)->second.error, ClientError::Cancelled);
  }
}

TEST(Client, CancelAllEndsTheCurrentPagesAndLaterOnesStillGo) {
  LoopbackGateway gateway;
  gateway.neverAnswer();
  asio::io_context io;
  Client client(io, optionsFor(gateway));
  std::vector<std::error_code> errors;
  for (int i = 0; i < 3; ++i)
    client.async_send(pageNumber(i),
                      [&](std::error_code error, SendResult) { errors.push_back(error); });
  // Waits until all three pages are really at the gateway, so that cancelAll() has running
  // requests to end.
  ASSERT_TRUE(runUntil(io, [&] { return gateway.requestCount() == 3; }));
  client.cancelAll();
  ASSERT_TRUE(runUntil(io, [&] { return errors.size() == 3; }));
  for (const auto& error : errors) EXPECT_EQ(error, ClientError::Cancelled);

  gateway.respondWith(confirmation("ok"));
  client.async_send(pageNumber(9),
                    [&](std::error_code error, SendResult) { errors.push_back(error); });
  ASSERT_TRUE(runUntil(io, [&] { return errors.size() == 4; }));
  // The fourth completion is the page sent after cancelAll(), and it succeeds: the call ends what
  // exists at that moment and does not close the client.
  EXPECT_FALSE(errors[3]);
}

TEST(Client, PagesBeyondTheQueueBoundCompleteAtOnceWithQueueFull) {
  LoopbackGateway gateway;
  // A silent gateway keeps page 0 in its place for the whole test, so the queue cannot drain while
  // the refusals are counted.
  gateway.neverAnswer();
  for (const std::size_t bound : {std::size_t{0}, std::size_t{2}}) {
    asio::io_context io;
    std::map<int, std::error_code> errors;
    auto options = optionsFor(gateway);
    options.maxInFlight = 1;
    options.queueLimit = bound;
    Client client(io, options);
    for (int i = 0; i < 5; ++i)
      client.async_send(pageNumber(i),
                        [&, i](std::error_code error, SendResult) { errors[i] = error; });
    // One page is in flight and bound pages wait; the rest are refused. For a bound of 0 that is 5
    // - 1 - 0 = 4 pages, for a bound of 2 it is 2.
    const auto refused = 5 - 1 - bound;
    ASSERT_TRUE(runUntil(io, [&] { return errors.size() == refused; })) << "bound " << bound;
    // The accepted pages are the earliest ones, so refusals begin at page 1 + bound: pages 1 to 4
    // for a bound of 0, pages 3 and 4 for a bound of 2. If one of these had not completed,
    // errors[i] would insert an empty code and the comparison would fail.
    for (int i = 1 + static_cast<int>(bound); i < 5; ++i)
      EXPECT_EQ(errors[i], ClientError::QueueFull) << "bound " << bound << ", page " << i;
  }
}

}  // namespace
}  // namespace wctp
