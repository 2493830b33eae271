// The worker on a loopback gateway: sending, retries and fail-over, refusals, the limits per
// gateway, expiry, notices through the server and the poller, queries of transient pages, and
// the pages of a dead worker; on each store.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "outbox/OutboxFixture.h"
#include "support/ControlFixture.h"
#include "support/LoopbackGateway.h"
#include "support/RunLoop.h"
#include "support/ScratchDirectory.h"
#include "wctp/Outbox.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;

// The text goes into the XML as it stands, without escaping, so callers must pass text that is
// valid inside an attribute value. The defaults give the plain success that tests use when the
// gateway's answer is not their subject.
std::string confirmation(int code = 200, const std::string& text = "Accepted") {
  return wctpDocument("<wctp-Confirmation><wctp-Success successCode=\"" + std::to_string(code) +
                      "\" successText=\"" + text + "\"/></wctp-Confirmation>");
}

std::string refusal(int code, const std::string& text) {
  // Differs from confirmation() only in carrying a failure element; the worker reads the code from
  // it, so refusal(403, ...) shows up as code 403 on the entry. The text is not escaped here
  // either.
  return wctpDocument("<wctp-Confirmation><wctp-Failure errorCode=\"" + std::to_string(code) +
                      "\" errorText=\"" + text + "\"></wctp-Failure></wctp-Confirmation>");
}

// A notice names its page only through responseToMessageID. Tests that use this therefore enqueue
// the page under a fixed identifier, such as "notify-1", and pass the same one here.
std::string statusInfo(const std::string& messageId, const std::string& type) {
  return wctpDocument("<wctp-StatusInfo>\r\n<wctp-ResponseHeader responseToMessageID=\"" +
                      messageId +
                      "\">\r\n<wctp-Originator senderID=\"carrier\"/>\r\n<wctp-Recipient "
                      "recipientID=\"host\"/>\r\n</wctp-ResponseHeader>\r\n<wctp-Notification "
                      "type=\"" +
                      type + "\"/>\r\n</wctp-StatusInfo>");
}

// The search text is 11 characters long, hence the offset: from messageID="alarm-7" it returns
// alarm-7. The search is case-sensitive, so responseToMessageID does not match. A document without
// the attribute gives an empty string.
std::string messageIdOf(const std::string& document) {
  const auto at = document.find("messageID=\"");
  if (at == std::string::npos) return {};
  return document.substr(at + 11, document.find('"', at + 11) - at - 11);
}

// Binding to port 0 lets the system pick a free port, and the acceptor closes when the function
// returns. Nothing listens there any more, so a connection fails at once instead of running into a
// timeout.
std::uint16_t closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

/// Posts body to the server on port from a thread of its own (the test's loop serves it).
std::thread postFromAnotherThread(std::uint16_t port, std::string body) {
  // The thread owns its copy of the body and its own io_context, which is never run because the
  // calls are all synchronous. The caller must join the returned thread; destroying a joinable
  // std::thread ends the program.
  return std::thread([port, body = std::move(body)] {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    const std::string request =
        "POST /wctp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::string answer;
    std::error_code ended;
    // Reads until the server ends the connection. The error_code overload matters: the end of the
    // stream is reported as an error, and an exception leaving the thread would end the program.
    // The answer itself is not examined.
    asio::read(socket, asio::dynamic_buffer(answer), ended);
  });
}

// Runs each test once per store. Outbox and worker share io_, which moves only while a test runs
// it through runUntil or settle, so a test starts an operation and then drives the loop until a
// condition holds. The worker's progress handler fills states_, and reaches() waits on that map,
// while find() reads the stored entry back from the outbox.
class WorkerTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    OutboxOptions options;
    // The database exists only for the PostgreSQL runs; otherwise database_ stays empty and the
    // path points to a file in the scratch directory.
    if (GetParam() == StoreKind::Postgres) database_.emplace();
    options.path = database_ ? database_->conninfo() : (scratch_ / "outbox.db").string();
    outbox_ = std::make_unique<Outbox>(io_, options);
  }
  ~WorkerTest() override {
    // The order is needed: the worker holds a reference to the outbox, so it goes first. Left to
    // the members' own destruction, moves_ and states_ would go before the worker whose handler
    // writes to them, as they are declared after it.
    worker_.reset();
    outbox_.reset();
  }

  OutboxWorkerOptions optionsFor(const std::string& url) {
    OutboxWorkerOptions options;
    options.client.url = url;
    options.client.senderId = "outbox-test";
    options.client.requestTimeout = 5s;
    // Retries start after milliseconds so that tests of failures and expiry see several attempts
    // within a short run.
    options.client.retry.initialDelay = 20ms;
    options.client.retry.maxDelay = 100ms;
    options.idlePoll = 20ms;
    return options;
  }
  void startWorker(OutboxWorkerOptions options) {
    worker_ = std::make_unique<OutboxWorker>(*outbox_, std::move(options));
    // The handler is installed before start(), so that no progress is missed by the tests waiting
    // on states_.
    worker_->onProgress([this](const OutboxProgress& progress) {
      moves_.push_back(progress);
      // Keeps only the latest state of each page, whereas moves_ keeps the whole sequence.
      states_[progress.id] = progress.state;
    });
    worker_->start();
  }

  // Makes the asynchronous call look blocking by running the loop until the handler has filled id.
  // If that does not happen in time the expectation fails and 0 is returned.
  std::int64_t enqueue(OutboxPage page) {
    std::optional<std::int64_t> id;
    outbox_->async_enqueue(std::move(page), [&](std::error_code error, OutboxReceipt receipt) {
      EXPECT_FALSE(error) << error.message();
      id = receipt.id;
    });
    EXPECT_TRUE(runUntil(io_, [&] { return id.has_value(); }));
    return id.value_or(0);
  }
  std::int64_t enqueue(const std::string& text, const std::string& messageId = {}) {
    OutboxPage page{Page::text("4155551212", text), {}, {}, {}};
    // An empty identifier is allowed: the first test enqueues twenty such pages and expects twenty
    // different identifiers at the gateway.
    page.page.messageId = messageId;
    return enqueue(std::move(page));
  }
  // Reads the entry from the store, with its history and notices, instead of relying on what the
  // worker reported. A failed lookup also ends the wait, because the handler sets found in either
  // case.
  OutboxEntry find(std::int64_t id) {
    std::optional<OutboxEntry> found;
    outbox_->async_find(OutboxKey::of(id), [&](std::error_code error, OutboxEntry entry) {
      EXPECT_FALSE(error) << error.message();
      found = std::move(entry);
    });
    EXPECT_TRUE(runUntil(io_, [&] { return found.has_value(); }));
    return found.value_or(OutboxEntry{});
  }
  /// Runs until the page has reached state (as the worker reports it).
  bool reaches(std::int64_t id, PageState state, std::chrono::milliseconds patience = 10s) {
    // Checking count() first keeps operator[] from inserting a default state for a page not yet
    // reported. Since only the latest state is kept, a state the page has already left again is
    // not seen.
    return runUntil(
        io_, [&] { return states_.count(id) && states_[id] == state; }, patience);
  }

  asio::io_context io_;
  ScratchDirectory scratch_;
  std::optional<PostgresScratch> database_;
  LoopbackGateway gateway_;
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<OutboxWorker> worker_;
  std::vector<OutboxProgress> moves_;
  std::map<std::int64_t, PageState> states_;
};

INSTANTIATE_TEST_SUITE_P(Stores, WorkerTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);

TEST_P(WorkerTest, EveryQueuedPageIsSentOnceWithItsIdentifierAndAccepted) {
  gateway_.respondWith(confirmation());
  std::vector<std::int64_t> ids;
  // All twenty pages are queued before the worker starts, so it finds a backlog.
  for (int n = 0; n < 20; ++n) ids.push_back(enqueue("page " + std::to_string(n)));
  startWorker(optionsFor(gateway_.url()));
  for (const auto id : ids) ASSERT_TRUE(reaches(id, PageState::Accepted)) << id;

  std::map<std::string, int> posts;
  // Counts posts per identifier, so a page sent twice shows as 2 and one never sent as 0 in the
  // checks below.
  for (const auto& request : gateway_.requests()) ++posts[messageIdOf(request.body)];
  EXPECT_EQ(posts.size(), 20u);
  for (const auto id : ids) {
    const auto entry = find(id);
    EXPECT_EQ(posts[entry.page.page.messageId], 1);
    EXPECT_EQ(entry.code, 200);
    ASSERT_EQ(entry.history.size(), 1u);
    EXPECT_EQ(entry.history[0].result, "accepted");
    EXPECT_EQ(entry.history[0].owner, worker_->owner());
  }
}

TEST_P(WorkerTest, APageEnqueuedWhileTheWorkerRunsGoesOutAtOnce) {
  gateway_.respondWith(confirmation());
  auto options = optionsFor(gateway_.url());
  options.idlePoll = 1h;  // only the enqueue can wake it
  startWorker(options);
  // Gives the worker time to make its first look and go idle, so that the later enqueue has to
  // wake it.
  settle(io_, 50ms);
  EXPECT_TRUE(reaches(enqueue("wake up"), PageState::Accepted));
}

TEST_P(WorkerTest, AWorkerWokenForItsGatewaySendsAtOnceAndCountsItsRequests) {
  gateway_.respondWith([](const LoopbackRequest&) {
    auto answer = LoopbackResponse::withBody(confirmation());
    // Keeps the request open long enough for the loop to observe a count of 1 before the answer
    // brings it back to 0.
    answer.delay = 200ms;
    return answer;
  });
  auto options = optionsFor(gateway_.url());
  // This worker serves one named gateway, and the page below is addressed to it by the same name.
  // The other worker has no such name, so it leaves the page alone.
  options.gateway = "carrier-b";
  options.idlePoll = 1h;
  startWorker(options);
  // Another worker hears of the enqueues: this one looks when told.
  OutboxWorker other(*outbox_, optionsFor(gateway_.url()));
  other.start();
  settle(io_, 50ms);
  const auto id = enqueue(OutboxPage{Page::text("4155551212", "woken"), "carrier-b", {}, {}});
  // Still 0 after the enqueue: with an idle poll of an hour, only the explicit wake() makes this
  // worker look.
  EXPECT_EQ(worker_->requestsInFlight(), 0u);
  worker_->wake();
  ASSERT_TRUE(runUntil(io_, [&] { return worker_->requestsInFlight() == 1; }));
  EXPECT_TRUE(reaches(id, PageState::Accepted));
  EXPECT_EQ(worker_->requestsInFlight(), 0u);
}

TEST_P(WorkerTest, ARetryableFailureFailsOverThenRetriesWithTheSameIdentifier) {
  // This answer is used once, ahead of the standing confirmation set next, so the first request to
  // reach the gateway gets 503 and later ones succeed.
  gateway_.enqueue(LoopbackResponse::withBody("busy", 503));
  gateway_.respondWith(confirmation());
  auto options = optionsFor("127.0.0.1:" + std::to_string(closedPort()) + "/wctp");
  options.client.failoverUrls = {gateway_.url()};
  const auto id = enqueue("fail over", "alarm-7");
  startWorker(options);
  ASSERT_TRUE(reaches(id, PageState::Accepted));

  const auto entry = find(id);
  std::vector<std::string> results;
  for (const auto& attempt : entry.history) results.push_back(attempt.result);
  // The dead URL, the busy gateway, a pause, the dead URL again, the gateway.
  EXPECT_EQ(results, (std::vector<std::string>{"connect", "http", "connect", "accepted"}));
  EXPECT_EQ(entry.history[1].httpStatus, 503);
  EXPECT_EQ(entry.history[3].url, gateway_.url());
  // The identifier must stay the same over retries, so that a gateway can tell a repeated page
  // from a new one.
  for (const auto& request : gateway_.requests()) EXPECT_EQ(messageIdOf(request.body), "alarm-7");
}

TEST_P(WorkerTest, APermanentFailureRefusesThePageWithTheGatewaysCode) {
  gateway_.respondWith(refusal(403, "Invalid recipient"));
  const auto id = enqueue("nobody there");
  startWorker(optionsFor(gateway_.url()));
  ASSERT_TRUE(reaches(id, PageState::Refused));
  const auto entry = find(id);
  EXPECT_EQ(entry.code, 403);
  // One attempt and one request show that a refusal by the gateway is final and is not retried.
  EXPECT_EQ(entry.attempts, 1);
  EXPECT_EQ(gateway_.requestCount(), 1u);
}

TEST_P(WorkerTest, APageThatCannotReachAGatewayBeforeItsTimeToLiveExpires) {
  // The last field is the time to live. With pauses of 20 to 100 ms, one second leaves room for
  // the two or more attempts expected below.
  OutboxPage page{Page::text("4155551212", "too late"), {}, {}, 1s};
  const auto id = enqueue(page);
  startWorker(optionsFor("127.0.0.1:" + std::to_string(closedPort()) + "/wctp"));
  ASSERT_TRUE(reaches(id, PageState::Expired, 10s));
  EXPECT_GE(find(id).attempts, 2);
}

TEST_P(WorkerTest, RequestsInFlightAndPagesPerSecondStayWithinTheGatewaysLimits) {
  // The gateway calls the handler outside the test's own thread, so arrivals is guarded on both
  // sides.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  gateway_.respondWith([&](const LoopbackRequest&) {
    {
      const std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    auto answer = LoopbackResponse::withBody(confirmation());
    // Holding each answer for 30 ms makes requests overlap; with instant answers the limit of
    // three at once might never come into play.
    answer.delay = 30ms;
    return answer;
  });
  std::vector<std::int64_t> ids;
  for (int n = 0; n < 30; ++n) ids.push_back(enqueue("burst " + std::to_string(n)));
  auto options = optionsFor(gateway_.url());
  options.client.maxInFlight = 3;
  options.pagesPerSecond = 40;
  startWorker(options);
  for (const auto id : ids) ASSERT_TRUE(reaches(id, PageState::Accepted));

  EXPECT_LE(gateway_.mostAtOnce(), 3u);
  // Within any second, no more than the rate and its burst (a tenth of a second's worth).
  const std::lock_guard lock(mutex);
  for (std::size_t first = 0; first < arrivals.size(); ++first) {
    std::size_t within = 0;
    for (std::size_t n = first; n < arrivals.size(); ++n)
      if (arrivals[n] - arrivals[first] < 1s) ++within;
    EXPECT_LE(within, 40u + 4u);
  }
}

TEST_P(WorkerTest, ThePagesOfADeadWorkerOfThisHostAreTakenOverWithoutWaitingForTheLease) {
  gateway_.respondWith(confirmation());
  const auto id = enqueue("orphan");
  // Held under a long lease by a process of this host that does not run.
  const auto mine = outboxOwnerName();
  // An owner name starts with the host, up to the first slash. Keeping this host and replacing the
  // rest gives a name that belongs here but to a process that is not running.
  const auto host = mine.substr(0, mine.find('/'));
  std::optional<std::size_t> held;
  // The lease of one hour far exceeds the ten seconds reaches() waits, so the page can only be
  // accepted in time if the worker takes it over before the lease ends.
  outbox_->store().claim(OutboxClaim{host + "/999999999/1", {}, 10, outbox_->now(), 1h},
                         OutboxStore::Done<std::vector<OutboxEntry>>(
                             [&](std::error_code, std::vector<OutboxEntry> entries) {
                               // Only the count is carried over, by value, since entries ends with
                               // the callback. Posting to io_ means held is written on the loop
                               // that also reads it, whichever thread the store calls back on.
                               asio::post(io_, [&, n = entries.size()] { held = n; });
                             }));
  ASSERT_TRUE(runUntil(io_, [&] { return held.has_value(); }));
  ASSERT_EQ(*held, 1u);
  startWorker(optionsFor(gateway_.url()));
  EXPECT_TRUE(reaches(id, PageState::Accepted));
}

TEST_P(WorkerTest, NoticesPostedToTheServerMoveThePageToDeliveredAndRead) {
  gateway_.respondWith(confirmation());
  const auto id = enqueue("tell me", "notify-1");
  startWorker(optionsFor(gateway_.url()));
  const auto port = worker_->startServer();
  ASSERT_NE(port, 0);
  std::vector<std::string> seen;
  worker_->onEvent([&](const wctp::Event& e) { seen.push_back(wctp::nameOf(e)); });
  // The page must be accepted before the notices are posted, so that the states follow in order.
  ASSERT_TRUE(reaches(id, PageState::Accepted));

  for (const auto& [type, state] :
       {std::pair{"delivered", PageState::Delivered}, std::pair{"read", PageState::Read}}) {
    // Posted from another thread because this one has to run the loop that serves the request.
    auto poster = postFromAnotherThread(port, statusInfo("notify-1", type));
    EXPECT_TRUE(reaches(id, state)) << type;
    poster.join();
  }
  EXPECT_EQ(find(id).notices.size(), 2u);
  // Both notices arrive as the same kind of event; the difference between delivered and read lies
  // in the page's state.
  EXPECT_EQ(seen, (std::vector<std::string>{"MsgStatusChange", "MsgStatusChange"}));
}

TEST_P(WorkerTest, NoticesFetchedByThePollerMoveThePage) {
  // The gateway takes the page, then answers polls with a delivery notice and then nothing.
  std::atomic<int> polls{0};
  gateway_.respondWith([&](const LoopbackRequest& request) {
    // One handler plays both roles: a request that is not a poll is taken as the page being
    // submitted.
    if (request.body.find("wctp-PollForMessages") == std::string::npos)
      return LoopbackResponse::withBody(confirmation());
    const auto notice = statusInfo("polled-1", "delivered");
    // Cuts the notice out of its own document, dropping everything before the StatusInfo element
    // and the closing operation tag, so that it can be nested in a poll response.
    const auto inner = notice.substr(notice.find("<wctp-StatusInfo>"));
    const auto message = inner.substr(0, inner.find("</wctp-Operation>"));
    return LoopbackResponse::withBody(wctpDocument(
        ++polls == 1
            ? "<wctp-PollResponse minNextPollInterval=\"0\"><wctp-Message sequenceNo=\"1\">" +
                  message + "</wctp-Message></wctp-PollResponse>"
            : "<wctp-PollResponse minNextPollInterval=\"0\"><wctp-NoMessages/>"
              "</wctp-PollResponse>"));
  });
  const auto id = enqueue("poll for it", "polled-1");
  startWorker(optionsFor(gateway_.url()));
  ASSERT_TRUE(reaches(id, PageState::Accepted));
  ASSERT_TRUE(worker_->startPolling(PollingOptions{"outbox-poller", "", 1s}));
  EXPECT_TRUE(reaches(id, PageState::Delivered));
}

TEST_P(WorkerTest, ATransientPageIsQueriedUntilItsFinalState) {
  int queries = 0;
  gateway_.respondWith([&](const LoopbackRequest& request) {
    if (request.body.find("wctp-ClientQuery") == std::string::npos)
      return LoopbackResponse::withBody(wctpDocument(
          "<wctp-SubmitClientResponse><wctp-ClientSuccess successCode=\"200\" successText=\"ok\" "
          "trackingNumber=\"TRK-9\"/></wctp-SubmitClientResponse>"));
    // The first query answers queued and the second delivered, giving one notice per query in the
    // entry.
    const std::string type = ++queries < 2 ? "queued" : "delivered";
    return LoopbackResponse::withBody(
        wctpDocument("<wctp-ClientQueryResponse><wctp-ClientMessage><wctp-ClientStatusInfo>"
                     "<wctp-Notification type=\"" +
                     type +
                     "\"/></wctp-ClientStatusInfo></wctp-ClientMessage>"
                     "</wctp-ClientQueryResponse>"));
  });
  OutboxPage page{Page::text("4155551212", "transient"), {}, {}, {}};
  // Only a transient page is submitted this way; the gateway answers with a tracking number,
  // TRK-9, which the entry must keep.
  page.page.transient = true;
  const auto id = enqueue(page);
  auto options = optionsFor(gateway_.url());
  options.queryInterval = 30ms;
  startWorker(options);
  ASSERT_TRUE(reaches(id, PageState::Delivered));
  const auto entry = find(id);
  EXPECT_EQ(entry.trackingNumber, "TRK-9");
  ASSERT_EQ(entry.notices.size(), 2u);
  EXPECT_EQ(entry.notices[0].state, PageState::CarrierQueued);
  EXPECT_EQ(entry.notices[1].source, "query");
  // Five query intervals of 30 ms pass here, enough for a further query to show up if the worker
  // had not stopped asking.
  settle(io_, 150ms);
  EXPECT_EQ(queries, 2) << "no query after the final state";
}

TEST_P(WorkerTest, StopLetsTheRequestsInFlightFinishAndSettles) {
  auto slow = LoopbackResponse::withBody(confirmation());
  slow.delay = 200ms;
  gateway_.respondWith(slow);
  const auto id = enqueue("in flight at the stop");
  startWorker(optionsFor(gateway_.url()));
  // Waits until the gateway holds the request; its answer is 200 ms away, so stop() falls while
  // the request is in flight.
  ASSERT_TRUE(runUntil(io_, [&] { return gateway_.requestCount() >= 1; }));
  bool stopped = false;
  worker_->stop([&] { stopped = true; });
  ASSERT_TRUE(runUntil(io_, [&] { return stopped; }));
  // Read from the store after the stop, which shows that the result of the last request was
  // recorded and that the outbox works on without a worker.
  EXPECT_EQ(find(id).state, PageState::Accepted);
}

}  // namespace
}  // namespace wctp::testing
