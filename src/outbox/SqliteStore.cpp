/*
 * Turns outbox calls into SQL work that one thread runs against one database connection. A public
 * method packs its work in a lambda, wraps it with call() and hands it to submit(), which queues
 * it under mutex_. serve() takes the waiting jobs in order, and runBatch() runs them in one
 * transaction and completes them once its outcome is known. The work thus shares the connection
 * without locking it, and mutex_ guards just the queue and closing_. A page moves through the
 * table by leases: claim() takes one, settle() ends it by owner and token, and release() gives
 * back those of an owner.
 */
#include "outbox/SqliteStore.h"

#include <random>
#include <stdexcept>

#include "outbox/Progression.h"
#include "outbox/SqliteDatabase.h"
#include "outbox/StoredPage.h"
#include "outbox/StoredRows.h"

namespace wctp::outbox {

namespace {

/// The most calls one transaction takes: a batch commits while the next one gathers.
constexpr std::size_t MostCallsPerBatch = 4096;
/// Fewer calls than this in a batch make the next one wait its commit delay for more.
constexpr std::size_t SmallBatch = 16;

// Drops what is below a millisecond, so a time of 1500.9 ms is stored as 1500 and timeOf() gives
// back 1500.
std::int64_t millis(OutboxTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

OutboxTime timeOf(std::int64_t millis) {
  return OutboxTime(
      std::chrono::duration_cast<OutboxClock::duration>(std::chrono::milliseconds(millis)));
}

/// The id of the page key names; NotFound when none.
std::int64_t idOf(Database& db, const OutboxKey& key) {
  // A key with an id is looked up by that alone; the select just proves that the page exists.
  if (key.id) {
    auto found = db.prepare("SELECT id FROM pages WHERE id = ?");
    if (found.bind(1, *key.id).step()) return *key.id;
  } else {
    // The message id is tried before the tracking number, so a text that matches both names the
    // page with that message id.
    auto byMessage = db.prepare("SELECT id FROM pages WHERE message_id = ?");
    if (byMessage.bind(1, key.text).step()) return byMessage.integer(0);
    // Several pages may carry one tracking number; the highest id is taken.
    auto byTracking = db.prepare(
        "SELECT id FROM pages WHERE tracking_number = ? AND tracking_number <> ''"
        " ORDER BY id DESC LIMIT 1");
    if (byTracking.bind(1, key.text).step()) return byTracking.integer(0);
  }
  throw StoreFailure(OutboxError::NotFound, "no such page");
}

// Reads the row without attempts and notices; find() adds those with addHistory(), while retry()
// and cancel() return the entry as it is here.
OutboxEntry entryWithId(Database& db, std::int64_t id) {
  auto row = db.prepare("SELECT " WCTP_OUTBOX_PAGE_COLUMNS " FROM pages WHERE id = ?");
  if (!row.bind(1, id).step()) throw StoreFailure(OutboxError::NotFound, "no such page");
  return entryOf(row);
}

// Appends to the entry's lists, so it belongs on an entry fresh from its row; a second call would
// double them.
void addHistory(Database& db, OutboxEntry& entry) {
  // The order is that of storing, not of the time in the at column, which comes from the callers.
  auto attempts = db.prepare(
      "SELECT at, url, result, code, http_status, text, owner FROM attempts WHERE page_id = ?"
      " ORDER BY rowid");
  attempts.bind(1, entry.id);
  while (attempts.step())
    entry.history.push_back({timeOf(attempts.integer(0)), attempts.text(1), attempts.text(2),
                             static_cast<std::int32_t>(attempts.integer(3)),
                             static_cast<std::int32_t>(attempts.integer(4)), attempts.text(5),
                             attempts.text(6)});
  auto notices = db.prepare(
      "SELECT at, state, code, text, source FROM notices WHERE page_id = ? ORDER BY rowid");
  notices.bind(1, entry.id);
  while (notices.step())
    entry.notices.push_back({timeOf(notices.integer(0)), stateOf(notices.text(1)),
                             static_cast<std::int32_t>(notices.integer(2)), notices.text(3),
                             notices.text(4)});
}

// Writes the notice row alone. The page's state is the caller's part: notice() uses
// writeProgress() for it, settleOne() its own update.
void addNotice(Database& db, std::int64_t id, const OutboxNotice& notice) {
  db.prepare("INSERT INTO notices(page_id, at, state, code, text, source) VALUES (?,?,?,?,?,?)")
      .bind(1, id)
      .bind(2, millis(notice.at))
      .bind(3, outboxStateName(notice.state))
      .bind(4, notice.code)
      .bind(5, notice.text)
      .bind(6, notice.source)
      .run();
}

// The page's attempts counter is not touched here; settleOne() raises it in the same savepoint, so
// the counter and these rows stay in step.
void addAttempt(Database& db, std::int64_t id, const OutboxAttempt& attempt) {
  db.prepare(
        "INSERT INTO attempts(page_id, at, url, result, code, http_status, text, owner)"
        " VALUES (?,?,?,?,?,?,?,?)")
      .bind(1, id)
      .bind(2, millis(attempt.at))
      .bind(3, attempt.url)
      .bind(4, attempt.result)
      .bind(5, attempt.code)
      .bind(6, attempt.httpStatus)
      .bind(7, attempt.text)
      .bind(8, attempt.owner)
      .run();
}

/// The stored name of a waiting delivery; empty (stored as NULL) for none.
std::string_view deliveryName(const std::optional<PageState>& delivery) {
  return delivery ? outboxStateName(*delivery) : "";
}

/// Writes the page's state and its delivery; a page no longer tracked is not queried again.
void writeProgress(Database& db, std::int64_t id, const Progress& progress, OutboxTime now) {
  // The AND lets tracked go from 1 to 0 but not back: a stored 0 stays 0 even when
  // progress.tracked is true. settleOne() sets the column outright instead.
  db.prepare(
        "UPDATE pages SET state = ?, delivery = NULLIF(?, ''), tracked = tracked AND ?,"
        " updated = ? WHERE id = ?")
      .bind(1, outboxStateName(progress.state))
      .bind(2, deliveryName(progress.delivery))
      .bind(3, progress.tracked ? 1 : 0)
      .bind(4, millis(now))
      .bind(5, id)
      .run();
}

/// The ids of up to limit due pages of the claim: leases run out first, then queued pages in
/// the order they are due, then the queries that are due.
std::vector<std::int64_t> dueIds(Database& db, const OutboxClaim& claim) {
  std::vector<std::int64_t> ids;
  const auto now = millis(claim.now);
  // Runs one select and adds its ids. The three selects must keep the same parameters in the same
  // order: gateway, now, and the room left. With a limit of 10 and 4 ids found, the next one asks
  // for 6.
  const auto take = [&](Statement&& select) {
    select.bind(1, claim.gateway)
        .bind(2, now)
        .bind(3, static_cast<std::int64_t>(claim.limit - ids.size()));
    while (select.step()) ids.push_back(select.integer(0));
  };
  // The state is not tested, so a page whose worker went away comes back whether it was being sent
  // or queried.
  take(db.prepare(
      "SELECT id FROM pages WHERE gateway = ? AND lease_owner IS NOT NULL AND lease_expires <= ?"
      " ORDER BY lease_expires LIMIT ?"));
  if (ids.size() < claim.limit)
    take(
        db.prepare("SELECT id FROM pages WHERE gateway = ? AND state = 'queued' AND due <= ?"
                   " ORDER BY due, id LIMIT ?"));
  // Claiming for a query leaves the state as it is, so the lease_owner test keeps out pages that a
  // worker holds. The select of queued pages needs no such test, as claim() turns queued into
  // sending along with the lease.
  if (ids.size() < claim.limit)
    take(
        db.prepare("SELECT id FROM pages WHERE gateway = ? AND tracked = 1 AND due <= ?"
                   " AND lease_owner IS NULL ORDER BY due LIMIT ?"));
  return ids;
}

/// A call of type Result: work runs in the batch, done gets its result after the commit.
template <class Result, class Work>
class Call final : public SqliteStore::Job {
 public:
  Call(Work work, OutboxStore::Done<Result> done)
      : work_(std::move(work)), done_(std::move(done)) {}

  // Keeps a failure in error_ for complete() and answers false, on which runBatch() undoes this
  // call and goes on with the others.
  bool run(Database& db) override {
    // StoreFailure is itself a std::exception, so its handler has to come first, or its code would
    // be replaced by InvalidPage.
    try {
      result_ = work_(db);
      return true;
    } catch (const StoreFailure& failure) {
      error_ = failure.code();
    } catch (const std::exception&) {
      error_ = OutboxError::InvalidPage;  // what the page's content could not become
    }
    return false;
  }
  void complete(std::error_code batchError) override {
    // The batch's error goes first: work that succeeded still counts as failed when its
    // transaction was not committed.
    const auto error = batchError ? batchError : error_;
    // On an error done gets an empty Result, not what the work may have gathered. Done must not
    // throw, since nothing between here and the thread function catches it.
    if (done_) done_(error, error ? Result{} : std::move(result_));
  }

 private:
  Work work_;
  OutboxStore::Done<Result> done_;
  // Needs a Result that can be default-constructed, as it exists before the work has run.
  Result result_{};
  std::error_code error_;
};

// Callers name Result and leave Work, the lambda's type, to be deduced.
template <class Result, class Work>
std::unique_ptr<SqliteStore::Job> call(Work work, OutboxStore::Done<Result> done) {
  return std::make_unique<Call<Result, Work>>(std::move(work), std::move(done));
}

// The shift clears the top bit, so the token fits a signed 64-bit column without turning negative:
// the largest value, 2^64 - 1, becomes 2^63 - 1.
std::int64_t randomToken() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return static_cast<std::int64_t>(random() >> 1);
}

}  // namespace

SqliteStore::SqliteStore(const std::string& path, std::chrono::milliseconds busyTimeout,
                         std::chrono::microseconds commitDelay)
    : commitDelay_(commitDelay) {
  // The file is opened on the constructing thread, before the store's thread exists, so a failure
  // reaches the caller and leaves no thread to stop.
  try {
    db_ = std::make_unique<Database>(path, busyTimeout);
  } catch (const StoreFailure& failure) {
    // Keeps the error code and puts the path before the words.
    throw std::system_error(failure.code(), path + ": " + failure.what());
  }
  // Started last, because serve() uses db_, the mutex and the queue at once.
  thread_ = std::thread([this] { serve(); });
}

// Waits until serve() has emptied the queue; db_ is destroyed after the join, when no job can use
// it any more. A completion must not destroy the store, for it runs on the very thread that is
// joined here.
SqliteStore::~SqliteStore() {
  {
    // Set under the mutex, so that serve() cannot test the flag, miss the change and then sleep
    // through the notification.
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// Takes the job over. Once closing_ is set it is not queued but completed at once with Closed, on
// the caller's thread.
void SqliteStore::submit(std::unique_ptr<Job> job) {
  {
    const std::lock_guard lock(mutex_);
    if (!closing_) {
      waiting_.push_back(std::move(job));
      job = nullptr;
    }
  }
  // A job still held here was refused. It completes outside the lock, so a done that calls the
  // store again does not block on mutex_.
  if (job) {
    job->complete(OutboxError::Closed);
    return;
  }
  wake_.notify_one();
}

void SqliteStore::serve() {
  std::deque<std::unique_ptr<Job>> batch;
  // Zero counts as a small batch, so the first batch after the start waits the commit delay too.
  std::size_t lastBatch = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The condition is tested under the lock, which covers both a wake-up without cause and a
      // job queued before the wait began.
      wake_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // closing, and everything handed over has run
      // After a small batch, the calls that come meanwhile share the commit; while batches are
      // large they fill themselves during each commit, and waiting would only slow them.
      if (commitDelay_.count() > 0 && lastBatch < SmallBatch)
        wake_.wait_for(lock, commitDelay_,
                       [&] { return closing_ || waiting_.size() >= SmallBatch; });
      // Jobs leave in the order they came, and what exceeds the limit stays queued. With 5000
      // waiting, 4096 go now and 904 in the next round, which skips the commit delay because the
      // last batch was large.
      while (!waiting_.empty() && batch.size() < MostCallsPerBatch) {
        batch.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    lastBatch = batch.size();
    // Runs without the mutex, so other threads can queue calls during the work, the commit and the
    // completions.
    runBatch(batch);
    // Frees the jobs, with the callbacks and data they hold, before the next wait, which may be
    // long.
    batch.clear();
  }
}

// Runs the jobs in one transaction. A call that fails by itself loses just its own changes; a
// failure of the transaction itself goes to the whole batch.
void SqliteStore::runBatch(std::deque<std::unique_ptr<Job>>& batch) {
  auto& db = *db_;
  std::error_code batchError;
  try {
    // IMMEDIATE takes the write lock now. If another connection holds it, the batch fails before
    // any work has run, not halfway when a read would have to become a write.
    db.exec("BEGIN IMMEDIATE");
    for (auto& job : batch) {
      // The same name serves each job, since the savepoint is released before the next one is set.
      db.exec("SAVEPOINT call");
      // The result is acted on only after the check below: if SQLite has ended the transaction,
      // the savepoint is gone as well and ROLLBACK TO would fail.
      const bool done = job->run(db);
      // A full disk may have ended the whole transaction already.
      if (!db.inTransaction()) throw StoreFailure(OutboxError::Full, "the transaction was lost");
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE is needed
      // after a failed call too.
      if (!done) db.exec("ROLLBACK TO call");
      db.exec("RELEASE call");
    }
    db.exec("COMMIT");
  } catch (const StoreFailure& failure) {
    batchError = failure.code();
    // SQLite may have rolled back by itself. Otherwise the transaction must be ended here, or the
    // next BEGIN would fail; an error of this ROLLBACK is dropped in favour of the first one.
    if (db.inTransaction()) {
      try {
        db.exec("ROLLBACK");
      } catch (const StoreFailure&) {
      }
    }
  }
  // Also reaches jobs that did not run because an earlier step ended the batch; they get
  // batchError like the rest.
  for (auto& job : batch) job->complete(batchError);
}

// Stores a page once per message id. Enqueued twice with the same id, device and content, it gets
// say id 7 first, then id 7 again with existing set; with another device or content the second
// call ends in Conflict.
void SqliteStore::enqueue(OutboxPage page, OutboxTime now, OutboxTime expires,
                          Done<OutboxReceipt> done) {
  auto work = [page = std::move(page), now, expires](Database& db) {
    if (page.page.device.empty())
      throw StoreFailure(OutboxError::InvalidPage, "a page needs a device");
    // Both the insert and the comparison below use this text, so it has to come out the same for
    // equal pages.
    const auto content = storedContent(page.page);
    OutboxReceipt receipt;
    // An identifier made here is new to the caller, so a repeated call is recognised only when the
    // page brought its own.
    receipt.messageId = page.page.messageId.empty() ? outboxMessageId() : page.page.messageId;
    // DO NOTHING makes a known message id a change of zero rows, not an error. The page is due at
    // now, so the next claim can take it.
    auto insert = db.prepare(
        "INSERT INTO pages(message_id, device, content, gateway, origin, state, created, updated,"
        " due, expires) VALUES (?,?,?,?,?,'queued',?,?,?,?) ON CONFLICT(message_id) DO NOTHING");
    insert.bind(1, receipt.messageId)
        .bind(2, page.page.device)
        .bind(3, content)
        .bind(4, page.gateway)
        .bind(5, page.origin)
        .bind(6, millis(now))
        .bind(7, millis(now))
        .bind(8, millis(now))
        .bind(9, millis(expires))
        .run();
    // Tested before lastInsertId(), which after an ignored insert would still give the id of an
    // earlier row.
    if (db.changes() == 1) {
      receipt.id = db.lastInsertId();
      return receipt;
    }
    // The identifier is stored: the same page again is that entry, another page a conflict.
    auto stored = db.prepare("SELECT id, device, content FROM pages WHERE message_id = ?");
    if (!stored.bind(1, receipt.messageId).step())
      throw StoreFailure(OutboxError::Io, "the page was neither stored nor found");
    // Gateway and origin are not compared: a repeat that differs there counts as the same page,
    // and the stored values stay.
    if (stored.text(1) != page.page.device || stored.text(2) != content)
      throw StoreFailure(OutboxError::Conflict, receipt.messageId);
    receipt.id = stored.integer(0);
    receipt.existing = true;
    return receipt;
  };
  submit(call<OutboxReceipt>(std::move(work), std::move(done)));
}

// Leases up to claim.limit due pages to the owner. Pages that are past their time or cannot be
// read are ended on the way, and the pending ones among them are returned without a lease.
void SqliteStore::claim(OutboxClaim claim, Done<std::vector<OutboxEntry>> done) {
  auto work = [claim = std::move(claim)](Database& db) {
    std::vector<OutboxEntry> claimed;
    // The pages of one claim share a token, and another claim draws another, so the same owner
    // cannot settle with a lease from an earlier claim.
    const OutboxLease lease{claim.owner, randomToken(), claim.now + claim.leaseFor};
    const auto now = millis(claim.now);
    // The ids are gathered in full first, so the updates below do not change rows under a select
    // that is still being stepped.
    for (const auto id : dueIds(db, claim)) {
      auto row = db.prepare("SELECT " WCTP_OUTBOX_PAGE_COLUMNS " FROM pages WHERE id = ?");
      if (!row.bind(1, id).step()) continue;
      bool readable = true;
      auto entry = entryOf(row, &readable);
      // Taken before entry.state changes below, since it decides both the new state and whether
      // the worker is told.
      const bool pending = isPending(entry.state);
      // A page is out of time at the very millisecond: with expires and now both 1000 it ends.
      if (millis(entry.expires) <= now || !readable) {
        // Its time is up (or its content is lost): it ends here, and the worker hears of it.
        const bool lost = !readable;
        // A pending page becomes Refused when unreadable, also if its time is up, and Expired
        // otherwise. A page that is not pending was claimed for a query and keeps its state.
        entry.state = pending ? (lost ? PageState::Refused : PageState::Expired) : entry.state;
        entry.lease.reset();
        // Clearing tracked and the lease takes the page out of the selects of dueIds(). The text
        // column is replaced only for lost content.
        db.prepare(
              "UPDATE pages SET state = ?, tracked = 0, lease_owner = NULL, lease_token = NULL,"
              " lease_expires = NULL, text = CASE WHEN ? THEN ? ELSE text END, updated = ?"
              " WHERE id = ?")
            .bind(1, outboxStateName(entry.state))
            .bind(2, lost ? 1 : 0)
            .bind(3, entry.text)
            .bind(4, now)
            .bind(5, id)
            .run();
        // For a page that was no longer pending just the queries end, so it is not returned, and a
        // claim may give fewer entries than the ids it found.
        if (pending) claimed.push_back(std::move(entry));
        continue;
      }
      // The CASE leaves the state of a page that is claimed for a query as it is.
      db.prepare(
            "UPDATE pages SET state = CASE WHEN state IN ('queued', 'sending') THEN 'sending'"
            " ELSE state END, lease_owner = ?, lease_token = ?, lease_expires = ?, updated = ?"
            " WHERE id = ?")
          .bind(1, lease.owner)
          .bind(2, lease.token)
          .bind(3, millis(lease.expires))
          .bind(4, now)
          .bind(5, id)
          .run();
      // The entry was read before the update, so its state and lease are brought in line with the
      // row by hand.
      if (pending) entry.state = PageState::Sending;
      entry.lease = lease;
      claimed.push_back(std::move(entry));
    }
    return claimed;
  };
  submit(call<std::vector<OutboxEntry>>(std::move(work), std::move(done)));
}

namespace {

/// Ends the hold of lease on page id with move.
void settleOne(Database& db, const OutboxSettlement& settlement, OutboxTime now) {
  const auto& [id, lease, move] = settlement;
  // The third column is 1 only when owner and token both match. The IS NOT NULL makes it a plain 0
  // for a page without a lease, where the comparison alone would give NULL. The lease's expiry is
  // not tested: a late settlement still counts as long as nobody has claimed or released the page
  // meanwhile.
  auto row = db.prepare(
      "SELECT state, delivery, lease_owner IS NOT NULL AND lease_owner = ? AND lease_token = ?"
      " FROM pages WHERE id = ?");
  if (!row.bind(1, lease.owner).bind(2, lease.token).bind(3, id).step())
    throw StoreFailure(OutboxError::NotFound, "no such page");
  if (row.integer(2) == 0) throw StoreFailure(OutboxError::LeaseLost, "the lease is another's now");
  // Works from the state stored now, not the one the worker was given, as a notice may have
  // changed it during the lease.
  const auto progress = settled(stateOf(row.text(0)), deliveryOf(row, 1), move);
  // Writes the outcome and ends the lease in one statement. An empty tracking number keeps the
  // stored one, which is why it is bound twice.
  db.prepare(
        "UPDATE pages SET state = ?, delivery = NULLIF(?, ''), due = ?, tracked = ?, code = ?,"
        " http_status = ?, text = ?, tracking_number = CASE WHEN ? = '' THEN tracking_number"
        " ELSE ? END, attempts = attempts + ?, updated = ?, lease_owner = NULL,"
        " lease_token = NULL, lease_expires = NULL WHERE id = ?")
      .bind(1, outboxStateName(progress.state))
      .bind(2, deliveryName(progress.delivery))
      .bind(3, millis(move.due))
      .bind(4, progress.tracked ? 1 : 0)
      .bind(5, move.code)
      .bind(6, move.httpStatus)
      .bind(7, move.text)
      .bind(8, move.trackingNumber)
      .bind(9, move.trackingNumber)
      .bind(10, move.attempt ? 1 : 0)
      .bind(11, millis(now))
      .bind(12, id)
      .run();
  if (move.attempt) addAttempt(db, id, *move.attempt);
  if (move.notice) addNotice(db, id, *move.notice);
}

}  // namespace

// Gives one code per settlement, in the order they came; an empty code means it was applied.
void SqliteStore::settle(std::vector<OutboxSettlement> settlements, OutboxTime now,
                         Done<std::vector<std::error_code>> done) {
  auto work = [settlements = std::move(settlements), now](Database& db) {
    std::vector<std::error_code> results;
    for (const auto& settlement : settlements) {
      // Each under a savepoint of its own: a lost lease leaves the others to commit.
      db.exec("SAVEPOINT settlement");
      try {
        settleOne(db, settlement, now);
        results.emplace_back();
      } catch (const StoreFailure& failure) {
        // Only these two concern a single page. Any other failure leaves the lambda, and
        // runBatch() then rolls back to the call's savepoint, which undoes the settlements already
        // made here as well.
        if (failure.code() != OutboxError::LeaseLost && failure.code() != OutboxError::NotFound)
          throw;
        results.push_back(failure.code());
        db.exec("ROLLBACK TO settlement");
      }
      db.exec("RELEASE settlement");
    }
    return results;
  };
  submit(call<std::vector<std::error_code>>(std::move(work), std::move(done)));
}

// Goes by the owner's name alone, without tokens, so all its claims end together and a settlement
// still under way gets LeaseLost.
void SqliteStore::release(std::string owner, Done<std::int64_t> done) {
  auto work = [owner = std::move(owner)](Database& db) {
    // Pages being sent are queued again with their old due time; those held for a query lose just
    // the lease.
    db.prepare(
          "UPDATE pages SET state = CASE WHEN state = 'sending' THEN 'queued' ELSE state END,"
          " lease_owner = NULL, lease_token = NULL, lease_expires = NULL WHERE lease_owner = ?")
        .bind(1, owner)
        .run();
    return db.changes();
  };
  submit(call<std::int64_t>(std::move(work), std::move(done)));
}

// Names the holders of leases, including leases that have run out but were not claimed again.
void SqliteStore::owners(Done<std::vector<std::string>> done) {
  auto work = [](Database& db) {
    std::vector<std::string> owners;
    auto select =
        db.prepare("SELECT DISTINCT lease_owner FROM pages WHERE lease_owner IS NOT NULL");
    while (select.step()) owners.push_back(select.text(0));
    return owners;
  };
  submit(call<std::vector<std::string>>(std::move(work), std::move(done)));
}

void SqliteStore::notice(std::string key, OutboxNotice notice, Done<std::int64_t> done) {
  auto work = [key = std::move(key), notice = std::move(notice)](Database& db) {
    const auto id = idOf(db, OutboxKey::of(key));
    auto row = db.prepare("SELECT " WCTP_OUTBOX_PAGE_COLUMNS " FROM pages WHERE id = ?");
    if (!row.bind(1, id).step()) throw StoreFailure(OutboxError::NotFound, "no such page");
    // 6 is the place of state in WCTP_OUTBOX_PAGE_COLUMNS, counted from 0; it has to follow a
    // change in that list.
    const auto state = stateOf(row.text(6));
    addNotice(db, id, notice);
    // The notice's own time becomes the page's updated time, by which purge() later judges it.
    writeProgress(db, id, noticed(state, deliveryOf(row), notice.state), notice.at);
    return id;
  };
  submit(call<std::int64_t>(std::move(work), std::move(done)));
}

void SqliteStore::find(OutboxKey key, Done<OutboxEntry> done) {
  auto work = [key = std::move(key)](Database& db) {
    auto entry = entryWithId(db, idOf(db, key));
    addHistory(db, entry);
    return entry;
  };
  submit(call<OutboxEntry>(std::move(work), std::move(done)));
}

void SqliteStore::list(OutboxFilter filter, Done<std::vector<OutboxEntry>> done) {
  auto work = [filter](Database& db) {
    std::vector<OutboxEntry> entries;
    // The numbered ?1 appears twice but is bound once; bound to NULL it lets every state through.
    auto select = db.prepare("SELECT " WCTP_OUTBOX_PAGE_COLUMNS
                             " FROM pages WHERE (?1 IS NULL OR state = ?1) AND created >= ?2"
                             " ORDER BY id LIMIT ?3");
    if (filter.state) {
      select.bind(1, outboxStateName(*filter.state));
    } else {
      select.bindNull(1);
    }
    // Without a since the smallest 64-bit number is bound, so the comparison holds for any stored
    // time.
    select.bind(2, filter.since ? millis(*filter.since) : std::numeric_limits<std::int64_t>::min())
        .bind(3, static_cast<std::int64_t>(filter.limit));
    while (select.step()) entries.push_back(entryOf(select));
    return entries;
  };
  submit(call<std::vector<OutboxEntry>>(std::move(work), std::move(done)));
}

namespace {

/// Counts per state and the oldest pending page of each gateway, in the gateways' order.
void addGatewayStats(Database& db, OutboxStats& stats) {
  // A row stands for one gateway and state, and the order keeps a gateway's rows together. The
  // CASE has no ELSE, so MIN is NULL for states that are not pending.
  auto counts = db.prepare(
      "SELECT gateway, state, COUNT(*), MIN(CASE WHEN state IN ('queued', 'sending')"
      " THEN created END) FROM pages GROUP BY gateway, state ORDER BY gateway");
  while (counts.step()) addGatewayCount(stats, counts);
}

}  // namespace

void SqliteStore::stats(OutboxTime now, Done<OutboxStats> done) {
  auto work = [now](Database& db) {
    OutboxStats stats;
    // Makes a zero entry for each state at the index of its number, on which the assignment below
    // relies. Failed has to stay the last PageState, or a later one would index past the end.
    for (int state = 0; state <= static_cast<int>(PageState::Failed); ++state)
      stats.counts.emplace_back(PageState(state), 0);
    auto counts = db.prepare("SELECT state, COUNT(*) FROM pages GROUP BY state");
    while (counts.step())
      stats.counts[static_cast<std::size_t>(stateOf(counts.text(0)))].second = counts.integer(1);
    auto oldest = db.prepare("SELECT MIN(created) FROM pages WHERE state IN ('queued', 'sending')");
    // MIN gives one row even when no page matches, holding NULL, so a successful step alone does
    // not mean there is a time.
    if (oldest.step() && !oldest.isNull(0)) stats.oldestPending = timeOf(oldest.integer(0));
    auto attempts = db.prepare("SELECT COUNT(*) FROM attempts WHERE at >= ?");
    // The last 60000 ms, the edge included: with now at 100000, attempts from 40000 on count.
    if (attempts.bind(1, millis(now) - 60000).step())
      stats.attemptsLastMinute = attempts.integer(0);
    addGatewayStats(db, stats);
    return stats;
  };
  submit(call<OutboxStats>(std::move(work), std::move(done)));
}

void SqliteStore::retry(OutboxKey key, OutboxTime now, OutboxTime expires, Done<OutboxEntry> done) {
  auto work = [key = std::move(key), now, expires](Database& db) {
    const auto id = idOf(db, key);
    // Testing the state in the update itself leaves other pages as they are. The old delivery and
    // tracking flag are dropped, while the attempts counter and the history stay.
    db.prepare(
          "UPDATE pages SET state = 'queued', due = ?, expires = ?, tracked = 0, delivery = NULL,"
          " updated = ? WHERE id = ? AND state IN ('refused', 'expired', 'failed', 'cancelled')")
        .bind(1, millis(now))
        .bind(2, millis(expires))
        .bind(3, millis(now))
        .bind(4, id)
        .run();
    // idOf() has already thrown for an unknown page, so zero changes mean that the page is in
    // another state.
    if (db.changes() == 0) throw StoreFailure(OutboxError::WrongState, "not retried");
    return entryWithId(db, id);
  };
  submit(call<OutboxEntry>(std::move(work), std::move(done)));
}

void SqliteStore::cancel(OutboxKey key, OutboxTime now, Done<OutboxEntry> done) {
  auto work = [key = std::move(key), now](Database& db) {
    const auto id = idOf(db, key);
    // A page in sending is with a worker and cannot be cancelled; the state test refuses it and
    // the call ends in WrongState.
    db.prepare(
          "UPDATE pages SET state = 'cancelled', updated = ? WHERE id = ? AND state = 'queued'")
        .bind(1, millis(now))
        .bind(2, id)
        .run();
    if (db.changes() == 0) throw StoreFailure(OutboxError::WrongState, "not cancelled");
    return entryWithId(db, id);
  };
  submit(call<OutboxEntry>(std::move(work), std::move(done)));
}

void SqliteStore::purge(OutboxTime before, Done<std::int64_t> done) {
  auto work = [before](Database& db) {
    // The last update decides, not the creation: a page made long ago but changed at or after
    // before stays.
    db.prepare("DELETE FROM pages WHERE state NOT IN ('queued', 'sending') AND updated < ?")
        .bind(1, millis(before))
        .run();
    return db.changes();
  };
  submit(call<std::int64_t>(std::move(work), std::move(done)));
}

void SqliteStore::schema(Done<OutboxSchema> done) {
  // Needs no SQL, yet goes through the queue, so that done comes on the store's thread in its turn
  // like the others.
  auto work = [](Database& db) { return OutboxSchema{db.foundVersion(), Database::SchemaVersion}; };
  submit(call<OutboxSchema>(std::move(work), std::move(done)));
}

}  // namespace wctp::outbox
