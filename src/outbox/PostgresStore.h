// The outbox in a PostgreSQL database, shared by the workers of many processes and machines.
// Two connections a store, on the caller's executor (claims on one, so that they never wait for
// the commits of the other's moves and enqueues): libpq in its non-blocking pipeline mode,
// watched by Asio. The operations that wait are run as one batch in one transaction, their
// statements sent together, so pages enqueued together share one commit. A lost connection is
// made again with back-off and the batch run again; a commit whose answer was lost is looked up
// (txid_status) before anything is reported, so no operation reports a change that did not
// commit. Workers claim with FOR UPDATE SKIP LOCKED and are woken by LISTEN/NOTIFY.
#pragma once

#include <memory>
#include <string>

#include "wctp/Outbox.h"

namespace wctp::outbox {

/// Throws what the store's constructor throws for conninfo (std::invalid_argument when libpq
/// cannot read it or it carries a password), without connecting.
void checkConnectionString(const std::string& conninfo);

class PostgresStore final : public OutboxStore {
 public:
  /// Reads the connection string of options.path; throws std::invalid_argument when libpq
  /// cannot read it or it carries a password, std::system_error (not_supported) when libpq
  /// cannot be loaded. Connects in the background.
  PostgresStore(asio::any_io_executor executor, const OutboxOptions& options);
  /// Runs what was handed over (at most busyTimeout more), then closes the connection.
  ~PostgresStore() override;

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
  bool wakeOnDue(std::function<void()> due) override;

  class Session;

 private:
  std::shared_ptr<Session> session_;  ///< everything but claims; it listens
  std::shared_ptr<Session> claims_;
};

}  // namespace wctp::outbox
