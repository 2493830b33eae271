// An outbox on a fresh store (an SQLite file, or a schema of its own in the test run's PostgreSQL)
// with a clock the test sets, and a way to wait for one of its operations.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "support/PostgresScratch.h"
#include "support/RunLoop.h"
#include "support/ScratchDirectory.h"
#include "wctp/Outbox.h"

namespace wctp::testing {

/// What an operation completed with.
template <class Result>
struct Outcome {
  std::error_code error;
  Result result{};
};

enum class StoreKind { Sqlite, Postgres };

/// The test's name for a store: Sqlite or Postgres.
inline std::string storeName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Sqlite ? "Sqlite" : "Postgres";
}

class OutboxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kind() == StoreKind::Postgres) database_.emplace();
    open();
  }
  virtual StoreKind kind() const { return StoreKind::Sqlite; }

  void open() {
    outbox_.reset();
    OutboxOptions options;
    options.path = path();
    options.clock = [this] { return now_; };
    outbox_ = std::make_unique<Outbox>(io_, options);
  }
  /// The SQLite file, or the PostgreSQL connection string.
  std::string path() const {
    return database_ ? database_->conninfo() : (scratch_ / "outbox.db").string();
  }
  Outbox& outbox() { return *outbox_; }
  OutboxStore& store() { return outbox_->store(); }

  /// Runs the operation that start begins with a completion, and waits for it.
  template <class Result, class Start>
  Outcome<Result> wait(Start start) {
    std::optional<Outcome<Result>> outcome;
    start([&](std::error_code error, Result result) {
      outcome = Outcome<Result>{error, std::move(result)};
    });
    EXPECT_TRUE(runUntil(io_, [&] { return outcome.has_value(); }));
    return outcome.value_or(Outcome<Result>{});
  }

  /// The store's operation store.*member(arguments..., completion), waited for.
  template <class Result, class... Arguments, class... Given>
  Outcome<Result> call(void (OutboxStore::*member)(Arguments...), Given&&... given) {
    return wait<Result>([&](auto completion) {
      (store().*member)(std::forward<Given>(given)...,
                        OutboxStore::Done<Result>(
                            [this, completion](std::error_code error, Result result) mutable {
                              // Back on the test's thread, as the outbox does it.
                              asio::post(io_,
                                         [completion, error, result = std::move(result)]() mutable {
                                           completion(error, std::move(result));
                                         });
                            }));
    });
  }

  Outcome<OutboxReceipt> enqueue(OutboxPage page) {
    return wait<OutboxReceipt>([&](auto done) { outbox().async_enqueue(std::move(page), done); });
  }
  Outcome<OutboxReceipt> enqueue(const std::string& device, const std::string& text,
                                 const std::string& messageId = {}) {
    OutboxPage page{Page::text(device, text), {}, {}, {}};
    page.page.messageId = messageId;
    return enqueue(std::move(page));
  }
  Outcome<OutboxEntry> find(OutboxKey key) {
    return wait<OutboxEntry>([&](auto done) { outbox().async_find(std::move(key), done); });
  }
  Outcome<std::vector<OutboxEntry>> claim(
      const std::string& owner, std::size_t limit = 10,
      std::chrono::milliseconds leaseFor = std::chrono::seconds(60)) {
    return call<std::vector<OutboxEntry>>(&OutboxStore::claim,
                                          OutboxClaim{owner, {}, limit, now_, leaseFor});
  }
  Outcome<std::error_code> settle(const OutboxEntry& entry, OutboxMove move) {
    auto settled = call<std::vector<std::error_code>>(
        &OutboxStore::settle,
        std::vector<OutboxSettlement>{
            {entry.id, entry.lease.value_or(OutboxLease{}), std::move(move)}},
        now_);
    const auto error = settled.error ? settled.error : settled.result.at(0);
    return {error, error};
  }
  Outcome<std::int64_t> notice(const std::string& key, PageState state) {
    return call<std::int64_t>(&OutboxStore::notice, key,
                              OutboxNotice{now_, state, 0, "", "notice"});
  }
  PageState stateOf(std::int64_t id) { return find(OutboxKey::of(id)).result.state; }

  asio::io_context io_;
  ScratchDirectory scratch_;
  std::optional<PostgresScratch> database_;
  OutboxTime now_ = OutboxClock::from_time_t(1'900'000'000);
  std::unique_ptr<Outbox> outbox_;
};

/// The tests of what every store does, run on each of them.
class BothStores : public OutboxFixture, public ::testing::WithParamInterface<StoreKind> {
 protected:
  StoreKind kind() const override { return GetParam(); }
};

}  // namespace wctp::testing
