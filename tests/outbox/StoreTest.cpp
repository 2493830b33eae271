// What every store does, on SQLite and on PostgreSQL alike: durable enqueue with idempotent
// identifiers, leases, moves, notices and the operator's commands. Then what only the SQLite
// store does: its file's mode, and the files it refuses.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "outbox/OutboxFixture.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;

class StoreTest : public BothStores {};
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);

TEST_P(StoreTest, EnqueueStoresThePageDurablyWithAFreshIdentifier) {
  const auto receipt = enqueue("4155551212", "Room 12 & 13 <now>");
  ASSERT_FALSE(receipt.error) << receipt.error.message();
  EXPECT_GT(receipt.result.id, 0);
  EXPECT_EQ(receipt.result.messageId.size(), 26u);
  EXPECT_FALSE(receipt.result.existing);

  open();  // another connection sees it: the commit was made before the enqueue completed
  const auto found = find(OutboxKey::of(receipt.result.messageId));
  ASSERT_FALSE(found.error);
  EXPECT_EQ(found.result.state, PageState::Queued);
  EXPECT_EQ(std::get<TextContent>(found.result.page.page.content).text, "Room 12 & 13 <now>");
  EXPECT_EQ(found.result.expires, now_ + 24h);
}

TEST_P(StoreTest, IdentifiersAreUniqueAndEveryPageOfABurstIsStored) {
  std::set<std::string> identifiers;
  std::size_t done = 0;
  for (int n = 0; n < 500; ++n)
    outbox().async_enqueue({Page::text("dev", "page " + std::to_string(n)), {}, {}, {}},
                           [&](std::error_code error, OutboxReceipt receipt) {
                             EXPECT_FALSE(error);
                             identifiers.insert(receipt.messageId);
                             ++done;
                           });
  ASSERT_TRUE(runUntil(io_, [&] { return done == 500; }));
  EXPECT_EQ(identifiers.size(), 500u);
}

TEST_P(StoreTest, TheSameIdentifierGivesTheStoredEntryOrAConflict) {
  const auto first = enqueue("dev", "Fire alarm", "alarm-1");
  const auto again = enqueue("dev", "Fire alarm", "alarm-1");
  ASSERT_FALSE(again.error);
  EXPECT_TRUE(again.result.existing);
  EXPECT_EQ(again.result.id, first.result.id);

  struct Case {
    const char* what;
    OutboxPage page;
  };
  OutboxPage otherFlags{Page::text("dev", "Fire alarm", PageFlags::PriorityHigh), {}, {}, {}};
  OutboxPage otherReplies{Page::text("dev", "Fire alarm"), {}, {}, {}};
  otherReplies.page.controls.replyChoices = {"Y"};
  const Case conflicts[] = {
      {"other text", {Page::text("dev", "Fire drill"), {}, {}, {}}},
      {"other replies to its choices", otherReplies},
      {"other device", {Page::text("dev2", "Fire alarm"), {}, {}, {}}},
      {"other flags", otherFlags},
      {"binary", {Page::binary("dev", {0x46, 0x69}), {}, {}, {}}},
  };
  for (auto one : conflicts) {
    one.page.page.messageId = "alarm-1";
    EXPECT_EQ(enqueue(one.page).error, OutboxError::Conflict) << one.what;
  }
  EXPECT_EQ(enqueue(OutboxPage{}).error, OutboxError::InvalidPage);  // no device
}

TEST_P(StoreTest, TextsThatAreNotUtf8AndBinaryPagesComeBackByteForByte) {
  OutboxPage latin{Page::text("dev", std::string("caf\xe9 \x01", 6)), {}, {}, {}};
  std::get<TextContent>(latin.page.content).choices = {"s\xed", "no"};
  latin.page.controls.transactionID = "t\xff";
  latin.page.controls.replyChoices = {"S\xed", ""};  // an empty text among them, in Base64 too
  const auto text = enqueue(latin);
  ASSERT_FALSE(text.error);
  const auto found = find(OutboxKey::of(text.result.id)).result.page.page;
  EXPECT_EQ(std::get<TextContent>(found.content).text, std::string("caf\xe9 \x01", 6));
  EXPECT_EQ(std::get<TextContent>(found.content).choices[0], "s\xed");
  EXPECT_EQ(found.controls.transactionID, "t\xff");
  EXPECT_EQ(found.controls.replyChoices, (std::vector<Text>{"S\xed", ""}))
      << "what the device sends back for each choice is kept too";

  OutboxPage binary{Page::binary("dev", {0, 1, 2, 255}, BinaryEncoding::Standard), {}, {}, {}};
  std::get<BinaryContent>(binary.page.content).flexSuite = true;
  binary.page.transient = true;
  const auto stored = find(OutboxKey::of(enqueue(binary).result.id)).result.page.page;
  const auto& bytes = std::get<BinaryContent>(stored.content);
  EXPECT_EQ(bytes.bytes, (ByteArray{0, 1, 2, 255}));
  EXPECT_EQ(bytes.encoding, BinaryEncoding::Standard);
  EXPECT_TRUE(bytes.flexSuite);
  EXPECT_TRUE(stored.transient);
}

TEST_P(StoreTest, AReadyMadeDocumentIsStoredAsItStandsAndKeyedByItsIdentifier) {
  const std::string document = std::string("<wctp-Operation>caf\xe9</wctp-Operation>\r\n");
  OutboxPage ready{Page::document("nurse-call", document), "sender:nurse-call", "relay", {}};
  ready.page.messageId = "notice-1";
  const auto stored = enqueue(ready);
  ASSERT_FALSE(stored.error) << stored.error.message();
  EXPECT_TRUE(enqueue(ready).result.existing);
  const auto found = find(OutboxKey::of("notice-1")).result;
  EXPECT_EQ(std::get<DocumentContent>(found.page.page.content).document, document);
  EXPECT_EQ(found.page.gateway, "sender:nurse-call");

  ready.page.content = DocumentContent{"<other/>"};
  EXPECT_EQ(enqueue(ready).error, OutboxError::Conflict);
}

TEST_P(StoreTest, AClaimHoldsPagesUnderALeaseThatOnlyItsHolderMaySettle) {
  const auto id = enqueue("dev", "one").result.id;
  auto first = claim("worker-a", 10, 30s);
  ASSERT_EQ(first.result.size(), 1u);
  EXPECT_EQ(first.result[0].state, PageState::Sending);
  EXPECT_EQ(first.result[0].lease->owner, "worker-a");
  EXPECT_TRUE(claim("worker-b").result.empty()) << "held by a";

  now_ += 31s;  // a's lease has run out: b takes the page over
  auto second = claim("worker-b");
  ASSERT_EQ(second.result.size(), 1u);
  EXPECT_EQ(second.result[0].id, id);

  OutboxMove accepted;
  accepted.state = PageState::Accepted;
  EXPECT_EQ(settle(first.result[0], accepted).error, OutboxError::LeaseLost);
  EXPECT_EQ(stateOf(id), PageState::Sending);
  EXPECT_FALSE(settle(second.result[0], accepted).error);
  EXPECT_EQ(stateOf(id), PageState::Accepted);
}

TEST_P(StoreTest, SettlingMovesThePageAndKeepsEachAttempt) {
  struct Case {
    PageState to;
    bool claimableAgain;
  };
  for (const auto& [to, claimableAgain] :
       {Case{PageState::Accepted, false}, Case{PageState::Refused, false},
        Case{PageState::Queued, true}}) {
    const auto id = enqueue("dev", std::string("to ") + outboxStateName(to)).result.id;
    const auto held = claim("w").result.at(0);
    OutboxMove move;
    move.state = to;
    move.due = now_;
    move.code = 200;
    move.text = "Accepted";
    move.trackingNumber = "T-1";
    move.attempt = OutboxAttempt{now_, "http://gw/wctp", "accepted", 200, 200, "Accepted", "w"};
    ASSERT_FALSE(settle(held, move).error);
    const auto entry = find(OutboxKey::of(id)).result;
    EXPECT_EQ(entry.state, to);
    EXPECT_EQ(entry.attempts, 1);
    ASSERT_EQ(entry.history.size(), 1u);
    EXPECT_EQ(entry.history[0].url, "http://gw/wctp");
    EXPECT_FALSE(entry.lease);
    EXPECT_EQ(claim("w").result.size(), claimableAgain ? 1u : 0u) << outboxStateName(to);
    if (claimableAgain) {
      OutboxMove cancel;
      cancel.state = PageState::Cancelled;
      settle(find(OutboxKey::of(id)).result, cancel);
    }
  }
}

TEST_P(StoreTest, ARetryWaitsUntilItIsDue) {
  enqueue("dev", "later");
  OutboxMove move;
  move.state = PageState::Queued;
  move.due = now_ + 10s;
  settle(claim("w").result.at(0), move);
  EXPECT_TRUE(claim("w").result.empty());
  now_ += 10s;
  EXPECT_EQ(claim("w").result.size(), 1u);
}

TEST_P(StoreTest, APageThatOutlivesItsTimeToLiveOrDeliveryDeadlineExpires) {
  OutboxPage shortLived{Page::text("dev", "soon"), {}, {}, 60s};
  const auto byLife = enqueue(shortLived).result.id;
  OutboxPage deadline{Page::text("dev", "by noon"), {}, {}, {}};
  deadline.page.controls.deliveryBefore = "2030-03-17T18:06:40";  // now_ + 20 minutes, UTC
  const auto byDeadline = enqueue(deadline).result.id;
  EXPECT_EQ(find(OutboxKey::of(byDeadline)).result.expires, now_ + 20min);

  now_ += 61s;
  const auto claimed = claim("w").result;
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].state, PageState::Expired);
  EXPECT_FALSE(claimed[0].lease) << "an expired page is not held";
  EXPECT_EQ(stateOf(byLife), PageState::Expired);
  EXPECT_EQ(claimed[1].state, PageState::Sending);

  OutboxMove back;
  back.state = PageState::Queued;
  back.due = now_;
  settle(claimed[1], back);
  now_ += 20min;
  EXPECT_EQ(claim("w").result.at(0).state, PageState::Expired);
  EXPECT_EQ(stateOf(byDeadline), PageState::Expired);
}

TEST_P(StoreTest, NoticesMoveAPageForwardOnly) {
  const auto id = enqueue("dev", "tracked", "msg-7").result.id;
  OutboxMove accepted;
  accepted.state = PageState::Accepted;
  settle(claim("w").result.at(0), accepted);

  const std::pair<PageState, PageState> steps[] = {
      {PageState::CarrierQueued, PageState::CarrierQueued},
      {PageState::Delivered, PageState::Delivered},
      {PageState::CarrierQueued, PageState::Delivered},  // late, kept but not moving it back
      {PageState::Read, PageState::Read},
      {PageState::Failed, PageState::Read},
  };
  for (const auto& [notice, after] : steps) {
    const auto matched = this->notice("msg-7", notice);
    ASSERT_FALSE(matched.error);
    EXPECT_EQ(matched.result, id);
    EXPECT_EQ(stateOf(id), after) << outboxStateName(notice);
  }
  EXPECT_EQ(find(OutboxKey::of(id)).result.notices.size(), 5u);
  EXPECT_EQ(notice("unknown", PageState::Read).error, OutboxError::NotFound);

  const auto undelivered = enqueue("dev", "not delivered", "msg-9").result.id;
  settle(claim("w").result.at(0), accepted);
  notice("msg-9", PageState::CarrierQueued);
  notice("msg-9", PageState::Failed);
  EXPECT_EQ(stateOf(undelivered), PageState::Failed);
}

TEST_P(StoreTest, ANoticeBeforeTheOutcomeOfTheAttemptIsAppliedWithIt) {
  const auto id = enqueue("dev", "fast carrier", "msg-8").result.id;
  const auto held = claim("w").result.at(0);
  notice("msg-8", PageState::Delivered);
  EXPECT_EQ(stateOf(id), PageState::Sending);
  OutboxMove accepted;
  accepted.state = PageState::Accepted;
  settle(held, accepted);
  EXPECT_EQ(stateOf(id), PageState::Delivered);
}

TEST_P(StoreTest, TransientPagesAreFoundByTrackingNumberAndQueriedWhenDue) {
  OutboxPage transient{Page::text("dev", "query me"), {}, {}, {}};
  transient.page.transient = true;
  const auto id = enqueue(transient).result.id;
  OutboxMove accepted;
  accepted.state = PageState::Accepted;
  accepted.trackingNumber = "TRK-1";
  accepted.track = true;
  accepted.due = now_ + 60s;
  settle(claim("w").result.at(0), accepted);
  EXPECT_EQ(find(OutboxKey::of("TRK-1")).result.id, id);

  EXPECT_TRUE(claim("w").result.empty());
  now_ += 60s;
  const auto due = claim("w").result;
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].state, PageState::Accepted) << "a query holds the page in its state";
  OutboxMove queried;
  queried.state = PageState::Accepted;
  queried.track = true;
  queried.due = now_ + 60s;
  queried.notice = OutboxNotice{now_, PageState::Delivered, 0, "StatusInfo:Delivered", "query"};
  settle(due[0], queried);
  EXPECT_EQ(stateOf(id), PageState::Delivered);
  now_ += 120s;
  EXPECT_TRUE(claim("w").result.empty()) << "delivered: no further query";
}

TEST_P(StoreTest, ReleaseMakesAnOwnersPagesDueAgain) {
  enqueue("dev", "a");
  enqueue("dev", "b");
  ASSERT_EQ(claim("gone-worker").result.size(), 2u);
  EXPECT_EQ(call<std::vector<std::string>>(&OutboxStore::owners).result,
            std::vector<std::string>{"gone-worker"});
  EXPECT_EQ(call<std::int64_t>(&OutboxStore::release, std::string("gone-worker")).result, 2);
  EXPECT_EQ(claim("new-worker").result.size(), 2u);
}

TEST_P(StoreTest, TheOperatorListsCountsRetriesCancelsAndPurges) {
  const auto refused = enqueue("dev", "refused").result.id;
  OutboxMove refuse;
  refuse.state = PageState::Refused;
  settle(claim("w", 1).result.at(0), refuse);
  now_ += 1s;
  const auto queued = enqueue("dev", "queued").result.id;

  const auto all =
      wait<std::vector<OutboxEntry>>([&](auto done) { outbox().async_list(OutboxFilter{}, done); });
  EXPECT_EQ(all.result.size(), 2u);
  const auto onlyQueued = wait<std::vector<OutboxEntry>>([&](auto done) {
    outbox().async_list(OutboxFilter{PageState::Queued, {}, 10}, done);
  });
  ASSERT_EQ(onlyQueued.result.size(), 1u);
  EXPECT_EQ(onlyQueued.result[0].id, queued);
  const auto since = wait<std::vector<OutboxEntry>>([&](auto done) {
    outbox().async_list(OutboxFilter{{}, now_, 10}, done);
  });
  EXPECT_EQ(since.result.size(), 1u);

  auto stats = wait<OutboxStats>([&](auto done) { outbox().async_stats(done); }).result;
  EXPECT_EQ(stats.counts[static_cast<int>(PageState::Queued)].second, 1);
  EXPECT_EQ(stats.counts[static_cast<int>(PageState::Refused)].second, 1);
  EXPECT_EQ(stats.oldestPending, now_);
  ASSERT_EQ(stats.gateways.size(), 1u);
  EXPECT_EQ(stats.gateways[0].gateway, "");
  EXPECT_EQ(stats.gateways[0].counts, stats.counts);
  EXPECT_EQ(stats.gateways[0].oldestPending, now_);

  // Each gateway counts its own pages.
  now_ += 1s;
  const auto other = enqueue(OutboxPage{Page::text("dev", "other"), "carrier-b", {}, {}});
  const auto before = now_;
  now_ += 1s;
  enqueue(OutboxPage{Page::text("dev", "other 2"), "carrier-b", {}, {}});
  stats = wait<OutboxStats>([&](auto done) { outbox().async_stats(done); }).result;
  ASSERT_EQ(stats.gateways.size(), 2u);
  EXPECT_EQ(stats.gateways[1].gateway, "carrier-b");
  EXPECT_EQ(stats.gateways[1].counts[static_cast<int>(PageState::Queued)].second, 2);
  EXPECT_EQ(stats.gateways[1].counts[static_cast<int>(PageState::Refused)].second, 0);
  EXPECT_EQ(stats.gateways[1].oldestPending, before);
  EXPECT_EQ(stats.counts[static_cast<int>(PageState::Queued)].second, 3);
  ASSERT_FALSE(other.error);

  const auto retry = [&](std::int64_t id) {
    return wait<OutboxEntry>([&](auto done) { outbox().async_retry(OutboxKey::of(id), done); });
  };
  const auto cancel = [&](std::int64_t id) {
    return wait<OutboxEntry>([&](auto done) { outbox().async_cancel(OutboxKey::of(id), done); });
  };
  EXPECT_EQ(retry(queued).error, OutboxError::WrongState);
  EXPECT_EQ(retry(refused).result.state, PageState::Queued);
  EXPECT_EQ(cancel(refused).result.state, PageState::Cancelled);
  EXPECT_EQ(cancel(refused).error, OutboxError::WrongState);
  EXPECT_EQ(cancel(999).error, OutboxError::NotFound);

  now_ += 2h;
  const auto purged = wait<std::int64_t>([&](auto done) { outbox().async_purge(1h, done); });
  EXPECT_EQ(purged.result, 1) << "the cancelled page; the queued one stays";
  EXPECT_EQ(find(OutboxKey::of(refused)).error, OutboxError::NotFound);
  EXPECT_FALSE(find(OutboxKey::of(queued)).error);
}

class SqliteFileTest : public OutboxFixture {};

TEST_F(SqliteFileTest, IsMadePrivate) {
  ASSERT_FALSE(enqueue("dev", "private").error);
  struct stat status {};
  ASSERT_EQ(::stat(path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Files the store will not take; none of them is changed.
class RefusedFileTest : public OutboxFixture {
 protected:
  std::error_code openError() {
    outbox_.reset();
    try {
      OutboxOptions options;
      options.path = path();
      options.busyTimeout = 100ms;
      Outbox outbox(io_, options);
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find(path()), std::string::npos) << error.what();
      return error.code();
    }
    return {};
  }
  void sql(const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << statement;
    sqlite3_close(db);
  }
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(RefusedFileTest, ADamagedOrForeignFileOrANewerSchemaIsRefusedAndLeftAsItWas) {
  outbox_.reset();
  std::filesystem::remove(path());
  std::ofstream(path()) << "these are not the pages you are looking for\n";
  EXPECT_EQ(openError(), OutboxError::Damaged);
  EXPECT_EQ(contents(path()), "these are not the pages you are looking for\n");

  std::filesystem::remove(path());
  sql("CREATE TABLE invoices(id INTEGER)");
  EXPECT_EQ(openError(), OutboxError::Foreign);

  std::filesystem::remove(path());
  open();
  enqueue("dev", "kept");
  outbox_.reset();
  sql("INSERT INTO schema_version VALUES (99)");
  EXPECT_EQ(openError(), OutboxError::NewerSchema);
  sql("DELETE FROM schema_version WHERE version = 99");
  open();
  EXPECT_EQ(find(OutboxKey::of(1)).result.state, PageState::Queued);
}

TEST_F(RefusedFileTest, ADatabaseLockedByAnotherProcessIsReportedAndNothingIsLost) {
  enqueue("dev", "before the lock");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(openError(), OutboxError::Locked);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  open();
  EXPECT_EQ(find(OutboxKey::of(1)).result.state, PageState::Queued);
}

}  // namespace
}  // namespace wctp::testing
