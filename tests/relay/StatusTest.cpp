// The status port: /metrics read by the Prometheus client's own parser, the status page with
// what came from outside escaped, the search, and what the port refuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "relay/RelayFixture.h"
#include "relay/RelayPages.h"
#include "support/ChildProcess.h"

namespace wctp::testing {
namespace {

/// Every sample of a /metrics text as the Prometheus client's parser reads it, with the types of
/// the families under "types"; fails the test when the parser refuses the text.
nlohmann::json parsedMetrics(const std::string& text, const ScratchDirectory& scratch) {
  const auto file = scratch / "metrics.txt";
  std::ofstream(file) << text;
  const auto parsed =
      runProcess("/usr/bin/python3", {WCTP_RELAY_TEST_DIR "/parse_metrics.py", file.string()});
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
  return nlohmann::json::parse(parsed.out, nullptr, false);
}

class StatusTest : public RelayFixture {
 protected:
  void SetUp() override {
    alpha_.respondWith([](const LoopbackRequest& request) {
      return LoopbackResponse::withBody(
          attributeIn(request.body, "recipientID") == "4999"
              ? refusalOf(403, "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co")
              : confirmationOf());
    });
    startRelay();
    auto& nurse = sender("nurse-call", NurseCode);
    for (const auto* device : {"4001", "4002", "4999"}) {
      auto page = Page::text(device, "status page");
      page.messageId = std::string("st-") + device;
      ASSERT_FALSE(send(nurse, page).error);
    }
    // Two pages accepted, one refused, and the refused page's failure taken by its sender.
    ASSERT_TRUE(arrives(nurseInbox_, 1));
    ASSERT_TRUE(settlesAt(PageState::Refused, 1));
    ASSERT_TRUE(settlesAt(PageState::Accepted, 3));
  }

  std::string get(const std::string& target) {
    return await(getFromThread(relay_->statusPort(), target));
  }
};

TEST_F(StatusTest, MetricsAreInThePrometheusTextFormatAndTellTheStoresCounts) {
  const auto answer = get("/metrics");
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answer;
  const auto metrics = parsedMetrics(bodyOf(answer), scratch_);
  ASSERT_TRUE(metrics.is_object()) << bodyOf(answer);
  const auto& samples = metrics["samples"];
  const auto value = [&](const std::string& key) {
    EXPECT_TRUE(samples.contains(key)) << key;
    return samples.contains(key) ? samples[key].get<double>() : -1.0;
  };
  // Three pages for the carriers and one notice for the sender, accepted in all.
  EXPECT_EQ(value("wctp_relay_pages{state=\"accepted\"}"), 3);
  EXPECT_EQ(value("wctp_relay_pages{state=\"refused\"}"), 1);
  EXPECT_EQ(value("wctp_relay_pages{state=\"queued\"}"), 0);
  EXPECT_EQ(value("wctp_relay_carrier_pages{carrier=\"alpha\",state=\"accepted\"}"), 2);
  EXPECT_EQ(value("wctp_relay_carrier_pages{carrier=\"alpha\",state=\"refused\"}"), 1);
  EXPECT_EQ(value("wctp_relay_carrier_pages{carrier=\"bravo\",state=\"accepted\"}"), 0);
  EXPECT_EQ(value("wctp_relay_sender_forwards{sender=\"nurse-call\",state=\"accepted\"}"), 1);
  EXPECT_EQ(value("wctp_relay_sender_pages_total{result=\"accepted\",sender=\"nurse-call\"}"), 3);
  EXPECT_EQ(value("wctp_relay_attempts_total{carrier=\"alpha\",result=\"accepted\"}"), 2);
  EXPECT_EQ(value("wctp_relay_attempts_total{carrier=\"alpha\",result=\"refused\"}"), 1);
  EXPECT_EQ(value("wctp_relay_notices_forwarded_total{result=\"accepted\",sender=\"nurse-call\"}"),
            1);
  EXPECT_EQ(value("wctp_relay_queue_age_seconds{carrier=\"alpha\"}"), 0);
  EXPECT_EQ(value("wctp_relay_requests_in_flight{carrier=\"alpha\"}"), 0);
  EXPECT_EQ(value("wctp_relay_carrier_up{carrier=\"alpha\"}"), 1);
  EXPECT_EQ(metrics["types"]["wctp_relay_attempts"], "counter");
  EXPECT_EQ(metrics["types"]["wctp_relay_pages"], "gauge");
}

TEST_F(StatusTest, TheStatusPageShowsTheCountsAndEscapesWhatCameFromOutside) {
  const auto page = bodyOf(get("/"));
  EXPECT_NE(page.find("<meta name=\"viewport\""), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos) << "nothing runs, nothing from outside";
  EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("id=\"pages-accepted\">3<"), std::string::npos);
  EXPECT_NE(page.find("id=\"pages-refused\">1<"), std::string::npos);
  EXPECT_NE(page.find("<tr id=\"carrier-alpha\">"), std::string::npos);

  // A page is found by the relay's identifier and by its sender's own.
  const auto relayId = relay::relayMessageId("nurse-call", "st-4002");
  const auto byRelay = bodyOf(get("/?q=" + relayId));
  EXPECT_NE(byRelay.find("id=\"search-result\""), std::string::npos);
  EXPECT_NE(byRelay.find(relayId), std::string::npos);
  EXPECT_NE(byRelay.find("4002"), std::string::npos);
  EXPECT_EQ(byRelay.find("status page"), std::string::npos) << "the page's text is not shown";
  EXPECT_NE(bodyOf(get("/?q=st-4002")).find(relayId), std::string::npos);
  const auto nothing = bodyOf(get("/?q=%3Cb%3E+x"));
  EXPECT_NE(nothing.find("No page has the identifier <b>&lt;b&gt; x</b>"), std::string::npos)
      << nothing;
}

TEST_F(StatusTest, AConnectionCarriesRequestsOneAfterAnotherUntilItsClientCloses) {
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string last =
      "GET /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Three requests in one write: each answered in turn, the connection closed after the last.
  const auto answers = await(sendFromThread(relay_->statusPort(), get + get + last));
  std::vector<std::string> statuses;
  for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos;
       at = answers.find("HTTP/1.1 ", at + 1))
    statuses.push_back(answers.substr(at + 9, 3));
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "404"})) << answers;
  EXPECT_NE(answers.find("Connection: keep-alive"), std::string::npos);
  EXPECT_NE(answers.find("Connection: close"), std::string::npos);
  // HTTP/1.0, and a request whose body has no length, get one answer and the connection's end.
  for (const auto* first :
       {"GET /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "GET /x HTTP/1.1\r\n\r\n"}) {
    const auto once = await(sendFromThread(relay_->statusPort(), first + get));
    EXPECT_EQ(once.find("HTTP/1.1 200"), std::string::npos) << once;
    EXPECT_NE(once.find("HTTP/1.1 404"), std::string::npos) << once;
  }
}

TEST_F(StatusTest, ThePortServesOnlyItsPagesAndOnlyToGet) {
  EXPECT_EQ(get("/other").rfind("HTTP/1.1 404", 0), 0u);
  const auto posted = await(postFromThread(relay_->statusPort(), "x", "/"));
  EXPECT_EQ(posted.rfind("HTTP/1.1 405", 0), 0u) << posted;
  // The senders' port takes WCTP posts only.
  EXPECT_EQ(await(getFromThread(relay_->senderPort(), "/")).rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
}  // namespace wctp::testing
