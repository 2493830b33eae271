// The outbox on an SQLite file: every call runs on a thread of the store's own, which takes the
// calls that wait as one batch in one transaction, so the pages enqueued together share one
// commit (one fsync). Completions run after the commit, on that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "wctp/Outbox.h"

namespace wctp::outbox {

class Database;

class SqliteStore final : public OutboxStore {
 public:
  /// Opens (or makes) the file; throws std::system_error with the OutboxError and the file's
  /// name when it cannot be used. A batch waits commitDelay after its first call for others.
  SqliteStore(const std::string& path, std::chrono::milliseconds busyTimeout,
              std::chrono::microseconds commitDelay = {});
  /// Runs what was handed over, then closes the file.
  ~SqliteStore() override;

  void enqueue(OutboxPage page, OutboxTime now, OutboxTime expires,
               Done<OutboxReceipt> done) override;
  void claim(OutboxClaim claim, Done<std::vector<OutboxEntry>> done) override;
  void settle(std::vector<OutboxSettlement> settlements, OutboxTime now,
              Done<std::vector<std::error_code>> done) override;
  void release(std::string owner, Done<std::int64_t> done) override;
  void owners(Done<std::vector<std::string>> done) override;
  void notice(std::string key, OutboxNotice notice, Done<std::int64_t> done) override;
  void find(OutboxKey key, Done<OutboxEntry> done) override;
  void list(OutboxFilter filter, Done<std::vector<OutboxEntry>> done) override;
  void stats(OutboxTime now, Done<OutboxStats> done) override;
  void retry(OutboxKey key, OutboxTime now, OutboxTime expires, Done<OutboxEntry> done) override;
  void cancel(OutboxKey key, OutboxTime now, Done<OutboxEntry> done) override;
  void purge(OutboxTime before, Done<std::int64_t> done) override;
  void schema(Done<OutboxSchema> done) override;

  /// One call: its work inside the batch's transaction, then its completion after the commit.
  struct Job {
    virtual ~Job() = default;
    /// Runs on the store's thread; false when it failed (its changes are then undone).
    virtual bool run(Database& db) = 0;
    /// Completes with the result of run, or with error when the batch failed.
    virtual void complete(std::error_code error) = 0;
  };

 private:
  void submit(std::unique_ptr<Job> job);
  void serve();
  void runBatch(std::deque<std::unique_ptr<Job>>& batch);

  std::unique_ptr<Database> db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> waiting_;
  bool closing_ = false;
  std::chrono::microseconds commitDelay_;
  std::thread thread_;
};

}  // namespace wctp::outbox
