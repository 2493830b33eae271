// The relay end to end on loopback, on each store: two senders, two carriers (alpha refuses some
// recipients, bravo is down at first), many pages. Every page is accepted by a carrier once, every
// notice reaches the sender of its page, and the status page, seen in headless Chromium during the
// run and at its end, tells what /metrics and `wctp outbox stats` tell.
//
// WCTP_RELAY_E2E_PAGES (default 2000) and WCTP_RELAY_E2E_DOWN_SECONDS (default 3; the issue's
// minute is 60) set its size.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "outbox/OutboxFixture.h"
#include "relay/RelayFixture.h"
#include "relay/RelayPages.h"
#include "support/ChildProcess.h"

namespace wctp::testing {
namespace {

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

/// Chromium on PATH; empty when there is none.
std::string chromiumOnPath() {
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/bin";
  std::size_t start = 0;
  while (start <= directories.size()) {
    const auto end = std::min(directories.find(':', start), directories.size());
    for (const auto* name : {"chromium", "chromium-browser"}) {
      const auto candidate = std::filesystem::path(directories.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    start = end + 1;
  }
  return {};
}

class EndToEndTest : public RelayFixture, public ::testing::WithParamInterface<StoreKind> {
 protected:
  EndToEndTest() {
    if (GetParam() == StoreKind::Postgres) database_.emplace();
  }

  /// The SQLite file, or the PostgreSQL connection string.
  std::string outboxPath() const {
    return database_ ? database_->conninfo() : (scratch_ / "relay.db").string();
  }

  /// Runs a program to its end while the relay runs here; what it did.
  ProcessResult runBeside(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::seconds limit = 120s) {
    auto running =
        std::async(std::launch::async, [=] { return runProcess(program, args, {}, "", limit); });
    EXPECT_TRUE(runUntil(
        io_, [&] { return running.wait_for(0s) == std::future_status::ready; }, limit + 10s));
    return running.get();
  }

  /// Headless Chromium on the status page with extra (--dump-dom or --screenshot=...).
  ProcessResult chromium(const std::string& target, std::vector<std::string> extra) {
    const auto browser = chromiumOnPath();
    EXPECT_FALSE(browser.empty()) << "chromium is not on PATH: scripts/setup installs it";
    if (browser.empty()) return {};
    const auto profile = scratch_ / ("chromium-" + std::to_string(++profiles_));
    std::filesystem::create_directories(profile);
    std::vector<std::string> args{"--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile.string()};
    if (::geteuid() == 0) args.push_back("--no-sandbox");  // its sandbox refuses root
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(relay_->statusPort()) + target);
    return runBeside(browser, args);
  }

  /// The number the status page shows for the element of id; -1 when it shows none.
  static long long shown(const std::string& dom, const std::string& id) {
    const std::regex pattern("id=\"" + id + "\">([0-9]+)<");
    std::smatch match;
    return std::regex_search(dom, match, pattern) ? std::stoll(match[1]) : -1;
  }

  int profiles_ = 0;
  std::optional<PostgresScratch> database_;
};
INSTANTIATE_TEST_SUITE_P(Stores, EndToEndTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);

TEST_P(EndToEndTest, EveryPageReachesACarrierOnceAndEveryNoticeItsSender) {
  const int pages = setting("WCTP_RELAY_E2E_PAGES", 2000);
  const auto down = std::chrono::seconds(setting("WCTP_RELAY_E2E_DOWN_SECONDS", 3));

  // alpha refuses the recipients that end in an odd digit; bravo listens only after a while.
  alpha_.respondWith([](const LoopbackRequest& request) {
    const auto recipient = attributeIn(request.body, "recipientID");
    const bool odd = !recipient.empty() && (recipient.back() - '0') % 2 == 1;
    return LoopbackResponse::withBody(odd ? refusalOf(403, "Invalid recipient") : confirmationOf());
  });
  const auto bravoPort = closedPort();
  std::unique_ptr<LoopbackGateway> bravo;
  auto options = baseOptions();
  options.outbox = outboxPath();
  options.carriers[1].client.url = "127.0.0.1:" + std::to_string(bravoPort) + "/wctp";
  for (auto& carrier : options.carriers) carrier.client.retry.maxDelay = 500ms;
  startRelay(options);

  // Half of each sender's pages go by alpha first, half by bravo first.
  auto& nurse = sender("nurse-call", NurseCode);
  auto& fire = sender("fire-panel", FireCode);
  std::map<std::string, std::string> senderOf;  // the relay's identifier: its sender's
  std::map<std::string, std::string> ownIdOf;   // the relay's identifier: the sender's own
  int answered = 0, accepted = 0;
  for (int n = 0; n < pages; ++n) {
    const bool byNurse = n % 2 == 0;
    const std::string senderId = byNurse ? "nurse-call" : "fire-panel";
    auto page = Page::text((n % 4 < 2 ? "1" : "2") + std::to_string(100000 + n),
                           "page " + std::to_string(n), PageFlags::NotifyWhenDelivered);
    page.messageId = "e2e-" + std::to_string(n);
    const auto relayId = relay::relayMessageId(senderId, page.messageId);
    senderOf[relayId] = senderId;
    ownIdOf[relayId] = page.messageId;
    (byNurse ? nurse : fire).async_send(page, [&](std::error_code error, SendResult) {
      ++answered;
      if (!error) ++accepted;
    });
  }
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil(
      io_, [&] { return answered == pages; }, 120s));
  EXPECT_EQ(accepted, pages) << "every page is answered once it is stored, carriers or not";

  // While bravo is down: the status page, in a phone's width.
  // One file per store: the two runs may go side by side.
  const auto screenshot = std::filesystem::path(WCTP_TEST_OUTPUT_DIR) /
                          ("relay-status-375-" + storeName({GetParam(), 0}) + ".png");
  std::filesystem::remove(screenshot);
  const auto shot =
      chromium("/", {"--window-size=375,1600", "--screenshot=" + screenshot.string()});
  EXPECT_EQ(shot.exitCode, 0) << shot.err;
  ASSERT_TRUE(std::filesystem::exists(screenshot)) << shot.err;
  {
    std::ifstream png(screenshot, std::ios::binary);
    std::array<unsigned char, 24> header{};
    png.read(reinterpret_cast<char*>(header.data()), header.size());
    const auto width = (header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19];
    EXPECT_EQ(width, 375) << "the page is drawn at a phone's width";
  }

  runUntil(
      io_, [&] { return std::chrono::steady_clock::now() - started >= down; }, down + 5s);
  bravo = std::make_unique<LoopbackGateway>(bravoPort);
  bravo->respondWith(confirmationOf());

  // Every page reaches a carrier that takes it.
  ASSERT_TRUE(runUntil(
      io_,
      [&] {
        std::size_t taken = bravo->requestCount();
        for (const auto& request : alpha_.requests()) {
          const auto recipient = attributeIn(request.body, "recipientID");
          if ((recipient.back() - '0') % 2 == 0) ++taken;
        }
        return taken >= static_cast<std::size_t>(pages);
      },
      120s));
  ASSERT_TRUE(settlesAt(PageState::Queued, 0, 60s));
  ASSERT_TRUE(settlesAt(PageState::Sending, 0, 60s));

  // Each page accepted once, by alpha or (refused by alpha, or bravo's first) by bravo.
  std::map<std::string, int> acceptedTimes;
  std::vector<std::pair<std::string, std::string>> notices;  // carrier's id, device
  int refusedByAlpha = 0;
  for (const auto& request : alpha_.requests()) {
    const auto recipient = attributeIn(request.body, "recipientID");
    if ((recipient.back() - '0') % 2 == 1) {
      ++refusedByAlpha;
      continue;
    }
    const auto id = attributeIn(request.body, "messageID");
    ++acceptedTimes[relay::splitSuccessorId(id).first];
    notices.emplace_back(id, recipient);
  }
  for (const auto& request : bravo->requests()) {
    const auto id = attributeIn(request.body, "messageID");
    ++acceptedTimes[relay::splitSuccessorId(id).first];
    notices.emplace_back(id, attributeIn(request.body, "recipientID"));
  }
  EXPECT_EQ(acceptedTimes.size(), static_cast<std::size_t>(pages));
  for (const auto& [id, times] : acceptedTimes) {
    EXPECT_EQ(times, 1) << id;
    EXPECT_TRUE(senderOf.count(id)) << id;
  }
  EXPECT_GT(logged("PageFailedOver").size(), 0u);

  // Every page delivered: the carriers say so, and each sender hears of its own pages.
  ClientOptions noticeOptions;
  noticeOptions.url = "127.0.0.1:" + std::to_string(relay_->noticePort()) + "/wctp";
  noticeOptions.maxInFlight = 16;
  noticeOptions.queueLimit = 100000;
  Client carrierSide(io_, noticeOptions);
  int confirmed = 0;
  for (const auto& [id, device] : notices) {
    auto notice = Page::document(device, noticeDocument(id, "DELIVERED", device));
    carrierSide.async_send(notice, [&](std::error_code error, SendResult) {
      EXPECT_FALSE(error);
      ++confirmed;
    });
  }
  ASSERT_TRUE(runUntil(
      io_, [&] { return confirmed == static_cast<int>(notices.size()); }, 120s));
  ASSERT_TRUE(runUntil(
      io_,
      [&] {
        return nurseInbox_.requestCount() + fireInbox_.requestCount() >=
               static_cast<std::size_t>(pages);
      },
      120s));
  settle(io_, 300ms);
  std::set<std::string> nurseHeard, fireHeard;
  for (const auto& request : nurseInbox_.requests())
    nurseHeard.insert(attributeIn(request.body, "responseToMessageID"));
  for (const auto& request : fireInbox_.requests())
    fireHeard.insert(attributeIn(request.body, "responseToMessageID"));
  EXPECT_EQ(nurseInbox_.requestCount() + fireInbox_.requestCount(), static_cast<std::size_t>(pages))
      << "one notice a page";
  for (const auto& [id, senderId] : senderOf) {
    const auto& heard = senderId == "nurse-call" ? nurseHeard : fireHeard;
    EXPECT_TRUE(heard.count(ownIdOf[id])) << ownIdOf[id] << " of " << senderId;
  }
  ASSERT_TRUE(settlesAt(PageState::Delivered, pages, 60s));

  // At the end, the status page, /metrics and `wctp outbox stats` tell the same.
  const auto dom = chromium("/", {"--dump-dom"});
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  const auto metrics = bodyOf(await(getFromThread(relay_->statusPort(), "/metrics")));
  const auto statsRun =
      runBeside(WCTP_CLI_PATH, {"--json", "outbox", "--outbox", outboxPath(), "stats"});
  ASSERT_EQ(statsRun.exitCode, 0) << statsRun.err;
  const auto stats = nlohmann::json::parse(statsRun.out, nullptr, false);
  ASSERT_TRUE(stats.is_object()) << statsRun.out;
  for (int state = 0; state <= static_cast<int>(PageState::Failed); ++state) {
    const std::string name = outboxStateName(PageState(state));
    const auto fromMetrics = [&] {
      const std::regex pattern("wctp_relay_pages\\{state=\"" + name + "\"\\} ([0-9]+)");
      std::smatch match;
      return std::regex_search(metrics, match, pattern) ? std::stoll(match[1]) : -1;
    }();
    EXPECT_EQ(shown(dom.out, "pages-" + name), stats[name].get<long long>()) << name;
    EXPECT_EQ(fromMetrics, stats[name].get<long long>()) << name;
  }
  EXPECT_EQ(stats["delivered"].get<long long>(), pages);

  // The run's counts, for the record.
  const auto acceptedByAlpha = alpha_.requestCount() - refusedByAlpha;
  std::ostringstream counts;
  counts << pages << " pages, bravo down " << down.count() << " s: alpha accepted "
         << acceptedByAlpha << " and refused " << refusedByAlpha << ", bravo accepted "
         << bravo->requestCount() << ", failed over " << logged("PageFailedOver").size()
         << ", notices to nurse-call " << nurseInbox_.requestCount() << " and to fire-panel "
         << fireInbox_.requestCount();
  RecordProperty("counts", counts.str());
  std::cout << "relay end to end: " << counts.str() << '\n';
}

}  // namespace
}  // namespace wctp::testing
