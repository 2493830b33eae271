// What only the PostgreSQL store does: its schema made and migrated once however many open it at
// once, connection strings it refuses, connections lost and made again without a page lost or
// stored twice, and workers woken by pages enqueued through another connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <set>
#include <thread>

#include "outbox/OutboxFixture.h"
#include "support/ControlFixture.h"
#include "support/LoopbackGateway.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;

class PostgresStoreTest : public OutboxFixture {
 protected:
  StoreKind kind() const override { return StoreKind::Postgres; }

  Outcome<OutboxSchema> schema() {
    return wait<OutboxSchema>([&](auto done) { outbox().async_schema(done); });
  }
  /// Ends the server processes of this test's connections: the store must connect again.
  void dropConnections() {
    database_->column(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid()"
        " AND application_name LIKE 'wctp %/" +
        std::to_string(::getpid()) + "/%'");
  }
};

TEST_F(PostgresStoreTest, AnEmptyDatabaseIsMadeAnOutboxAndANewerSchemaIsRefusedWithNothingLost) {
  EXPECT_EQ(schema().result.found, 0);
  EXPECT_EQ(schema().result.version, 1);
  ASSERT_FALSE(enqueue("dev", "kept").error);
  open();
  EXPECT_EQ(schema().result.found, 1);

  outbox_.reset();
  database_->exec("INSERT INTO outbox_schema(version) VALUES (99)");
  open();
  EXPECT_EQ(schema().error, OutboxError::NewerSchema);
  EXPECT_EQ(enqueue("dev", "not stored").error, OutboxError::NewerSchema);
  outbox_.reset();
  database_->exec("DELETE FROM outbox_schema WHERE version = 99");
  EXPECT_EQ(database_->column("SELECT count(*) FROM outbox_pages"), std::vector<std::string>{"1"});
  open();
  EXPECT_EQ(find(OutboxKey::of(1)).result.state, PageState::Queued);
}

TEST_F(PostgresStoreTest, TablesOfTheOutboxsNamesWithoutItsSchemaAreAnotherProgramsAndLeftAlone) {
  ASSERT_FALSE(schema().error);
  outbox_.reset();
  database_->exec("DROP TABLE outbox_notices, outbox_attempts, outbox_pages, outbox_schema");
  database_->exec("CREATE TABLE outbox_pages(invoice integer)");
  open();
  EXPECT_EQ(schema().error, OutboxError::Foreign);
  EXPECT_EQ(database_->column("SELECT count(*) FROM information_schema.columns WHERE table_name ="
                              " 'outbox_pages' AND table_schema = current_schema()"),
            std::vector<std::string>{"1"});
}

TEST_F(PostgresStoreTest, ManyOutboxesOpeningAnEmptyDatabaseTogetherMigrateItOnce) {
  ASSERT_FALSE(schema().error);
  outbox_.reset();
  database_->exec("DROP TABLE outbox_notices, outbox_attempts, outbox_pages, outbox_schema");
  std::vector<std::unique_ptr<Outbox>> outboxes;
  OutboxOptions options;
  options.path = path();
  for (int n = 0; n < 6; ++n) outboxes.push_back(std::make_unique<Outbox>(io_, options));
  int opened = 0;
  for (auto& each : outboxes)
    each->async_schema([&](std::error_code error, OutboxSchema) {
      EXPECT_FALSE(error) << error.message();
      ++opened;
    });
  ASSERT_TRUE(runUntil(io_, [&] { return opened == 6; }));
  EXPECT_EQ(database_->column("SELECT count(*) FROM outbox_schema"), std::vector<std::string>{"1"});
}

TEST_F(PostgresStoreTest, AConnectionStringWithAPasswordIsRefusedWithoutShowingIt) {
  for (const std::string conninfo :
       {"postgresql://pager:s3cret-value@db.example/pages", "host=db password=s3cret-value"}) {
    try {
      OutboxOptions options;
      options.path = conninfo;
      Outbox refused(io_, options);
      ADD_FAILURE() << conninfo << " was taken";
    } catch (const std::invalid_argument& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
      EXPECT_NE(message.find(".pgpass"), std::string::npos) << message;
      EXPECT_NE(message.find("PGPASSWORD"), std::string::npos) << message;
    }
  }
  OutboxOptions unreadable;
  unreadable.path = "host='unterminated";
  EXPECT_THROW(Outbox refused(io_, unreadable), std::invalid_argument);
}

TEST(PostgresPathTest, ConnectionStringsAreToldFromFileNames) {
  const std::pair<const char*, bool> cases[] = {
      {"postgresql://db/pages", true},
      {"postgres://localhost", true},
      {"host=db dbname=pages", true},
      {"dbname = pages", true},
      {"service=outbox", true},
      {"/var/lib/wctp/outbox.db", false},
      {"outbox.db", false},
      {"some=file.db", false},
      {"./host=db", false},
      {"", false},
      {"postgresql:relative.db", false},
  };
  for (const auto& [path, postgres] : cases) EXPECT_EQ(isPostgresOutbox(path), postgres) << path;
}

TEST_F(PostgresStoreTest, ConnectionsLostMidwayLoseNoPageAndStoreNoneTwice) {
  std::set<std::string> identifiers;
  std::size_t done = 0, failed = 0;
  constexpr int Pages = 300;
  for (int n = 0; n < Pages; ++n) {
    outbox().async_enqueue({Page::text("dev", "page " + std::to_string(n)), {}, {}, {}},
                           [&](std::error_code error, OutboxReceipt receipt) {
                             if (error) ++failed;
                             identifiers.insert(receipt.messageId);
                             ++done;
                           });
    if (n % 50 == 25) dropConnections();  // while enqueues are under way
    if (n % 10 == 0) io_.poll();
  }
  ASSERT_TRUE(runUntil(
      io_, [&] { return done == Pages; }, 30s));
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(identifiers.size(), static_cast<std::size_t>(Pages));
  EXPECT_EQ(database_->column("SELECT count(*) FROM outbox_pages"),
            std::vector<std::string>{std::to_string(Pages)});
  dropConnections();  // while idle
  EXPECT_FALSE(enqueue("dev", "after").error);
}

TEST_F(PostgresStoreTest, AnOperationThatConnectsAtOnceAfterALossIsNotCutOffByTheReconnectDue) {
  std::vector<std::string> news;
  OutboxOptions options;
  options.path = path();
  options.clock = [this] { return now_; };
  options.report = [&](const std::string& line) { news.push_back(line); };
  outbox_ = std::make_unique<Outbox>(io_, options);
  ASSERT_FALSE(enqueue("dev", "first").error);
  // Another session holds the table for a second, so the next enqueue is still under way when
  // the reconnect the loss asked for falls due.
  std::jthread holder([&] {
    database_->exec("BEGIN; LOCK TABLE outbox_pages IN EXCLUSIVE MODE; SELECT pg_sleep(1); COMMIT");
  });
  ASSERT_TRUE(runUntil(
      io_,
      [&] {
        return database_->column(
                   "SELECT count(*) FROM pg_locks WHERE granted AND relation ="
                   " 'outbox_pages'::regclass AND mode = 'ExclusiveLock'") ==
               std::vector<std::string>{"1"};
      },
      5s));
  dropConnections();
  const auto heard = [&](const char* what) {
    return std::any_of(news.begin(), news.end(), [&](const std::string& line) {
      return line.find(what) != std::string::npos;
    });
  };
  ASSERT_TRUE(runUntil(
      io_, [&] { return heard("lost the connection"); }, 5s));
  std::optional<std::error_code> stored;
  outbox().async_enqueue({Page::text("dev", "while held"), {}, {}, {}},
                         [&](std::error_code error, OutboxReceipt) { stored = error; });
  ASSERT_TRUE(runUntil(io_, [&] { return stored.has_value(); }));
  EXPECT_FALSE(*stored) << stored->message();
  EXPECT_EQ(database_->column("SELECT count(*) FROM outbox_pages"), std::vector<std::string>{"2"});
}

TEST_F(PostgresStoreTest, AnUnreachableDatabaseFailsOperationsAfterTheirPatienceAndSaysWhy) {
  asio::ip::tcp::acceptor probe(io_, {asio::ip::address_v4::loopback(), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  std::vector<std::string> news;
  OutboxOptions options;
  options.path = "host=127.0.0.1 port=" + std::to_string(port) + " user=nobody";
  options.unreachableAfter = 300ms;
  options.report = [&](const std::string& line) { news.push_back(line); };
  outbox_ = std::make_unique<Outbox>(io_, options);
  EXPECT_EQ(enqueue("dev", "nowhere to go").error, OutboxError::Unreachable);
  ASSERT_FALSE(news.empty());
  EXPECT_NE(news.front().find("cannot reach"), std::string::npos) << news.front();
}

TEST_F(PostgresStoreTest, AWorkerIsWokenAtOnceByAPageEnqueuedThroughAnotherConnection) {
  LoopbackGateway gateway;
  gateway.respondWith(
      wctpDocument("<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\"/>"
                   "</wctp-Confirmation>"));
  OutboxWorkerOptions options;
  options.client.url = gateway.url();
  options.client.senderId = "outbox-test";
  options.idlePoll = options.wokenIdlePoll = 1h;  // only a notification can wake it
  OutboxWorker worker(outbox(), options);
  std::optional<PageState> reached;
  worker.onProgress([&](const OutboxProgress& progress) { reached = progress.state; });
  worker.start();
  wctp::testing::settle(io_, 300ms);  // idle now

  OutboxOptions other;
  other.path = path();
  other.clock = [this] { return now_; };
  Outbox elsewhere(io_, other);
  bool stored = false;
  elsewhere.async_enqueue({Page::text("dev", "from another node"), {}, {}, {}},
                          [&](std::error_code error, OutboxReceipt) {
                            EXPECT_FALSE(error);
                            stored = true;
                          });
  ASSERT_TRUE(runUntil(io_, [&] { return stored; }));
  EXPECT_TRUE(runUntil(
      io_, [&] { return reached == PageState::Accepted; }, 10s));
}

}  // namespace
}  // namespace wctp::testing
