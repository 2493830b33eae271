// wctp::Outbox: a durable queue of pages that loses none, and wctp::OutboxWorker, which drains it
// through wctp::Client and follows each page to its final state.
//
//   asio::io_context io;
//   wctp::Outbox outbox(io, {.path = "/var/lib/wctp/outbox.db"});  // or "postgresql://db/pages"
//   outbox.async_enqueue({.page = wctp::Page::text("4155551212", "Fire alarm, hall B")},
//                        [](std::error_code error, wctp::OutboxReceipt receipt) { ... });
//   wctp::OutboxWorker worker(outbox, {.client = {.url = "https://gateway.example/wctp"}});
//   worker.start();
//   io.run();
//
// An enqueue completes once the page is on disk (or committed to the database): enqueues that
// arrive together share one commit.
// The message identifier is the page's key everywhere: the same identifier with the same content
// gives the entry already stored, with other content OutboxError::Conflict. Every operation
// completes exactly once, through its handler's associated executor; the store's own work never
// blocks the executor (SQLite's runs on a thread of its own, PostgreSQL's on the executor with
// libpq in its non-blocking mode). Call the outbox from its executor's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "wctp/Client.h"

#pragma GCC visibility push(default)

namespace wctp {

/// The ways an outbox operation fails, as std::error_code values of the category "wctp.outbox".
enum class OutboxError {
  Damaged = 1,  ///< the outbox file is damaged, or not a database at all
  Foreign,      ///< a database that is not an outbox
  NewerSchema,  ///< written by a newer program: never downgraded
  Locked,       ///< another process holds the database past the wait
  Full,         ///< the disk (or the file's quota) is full: nothing was stored
  Io,           ///< the file cannot be opened, read or written
  Conflict,     ///< the message identifier is taken by a page of other content
  NotFound,     ///< no page has that id, message identifier or tracking number
  LeaseLost,    ///< the page is no longer held under the lease named (another worker has it)
  WrongState,   ///< the page's state does not allow the move
  InvalidPage,  ///< the page cannot be stored as it stands
  Closed,       ///< the outbox was closed before the operation ran
  Unreachable,  ///< the database server cannot be reached, or refuses the connection
};
const std::error_category& outboxCategory() noexcept;
inline std::error_code make_error_code(OutboxError e) noexcept {
  return {static_cast<int>(e), outboxCategory()};
}

/// Where a page stands. Queued and Sending are pending; the others are outcomes, of which
/// Accepted, CarrierQueued and Delivered may still move on as notices come.
enum class PageState {
  Queued,         ///< waiting for its (next) attempt
  Sending,        ///< held by a worker under a lease
  Accepted,       ///< the gateway took it (its code, text and tracking number kept)
  Refused,        ///< a permanent WCTP failure
  Expired,        ///< its deliveryBefore or its time to live passed before a gateway took it
  Cancelled,      ///< cancelled before it was sent
  CarrierQueued,  ///< a notice: queued at the carrier
  Delivered,      ///< a notice: delivered to the device
  Read,           ///< a notice: read on the device
  Failed,         ///< a notice: the carrier could not deliver it
};
/// "queued", "sending", "accepted", "refused", "expired", "cancelled", "carrier-queued",
/// "delivered", "read", "failed".
const char* outboxStateName(PageState state) noexcept;
/// The state called name; nothing for another word.
std::optional<PageState> outboxStateNamed(std::string_view name) noexcept;
/// Queued or Sending: the outbox still has to get it to a gateway.
constexpr bool isPending(PageState state) noexcept {
  return state == PageState::Queued || state == PageState::Sending;
}

using OutboxClock = std::chrono::system_clock;
using OutboxTime = OutboxClock::time_point;

/// A page handed to the outbox.
struct OutboxPage {
  Page page;            ///< its messageId is the key; empty: one unique across machines is made
  std::string gateway;  ///< the gateway (route) that sends it; empty: the default one
  std::string origin;   ///< free text: who handed it over (kept, never sent)
  /// How long it may wait for a gateway; empty: the outbox's timeToLive. A deliveryBefore of
  /// the page (UTC) ends it sooner.
  std::optional<std::chrono::seconds> timeToLive;
};

/// What an enqueue gave.
struct OutboxReceipt {
  std::int64_t id = 0;
  std::string messageId;
  bool existing = false;  ///< the page was stored already (same identifier, same content)
};

/// One request made for a page.
struct OutboxAttempt {
  OutboxTime at;
  std::string url;
  std::string result;  ///< "accepted", "refused", or the failure's kind ("connect", "timeout"...)
  std::int32_t code = 0;
  std::int32_t httpStatus = 0;
  std::string text;
  std::string owner;  ///< the worker that made it (host and process)
};

/// A notice about a page: from the gateway's posts, a poll or a query.
struct OutboxNotice {
  OutboxTime at;
  PageState state = PageState::Delivered;
  std::int32_t code = 0;
  std::string text;
  std::string source;  ///< "notice" (server or poll) or "query"
};

/// The hold of a worker on a page; a move of the page names it.
struct OutboxLease {
  std::string owner;
  std::int64_t token = 0;
  OutboxTime expires;
};

/// One stored page.
struct OutboxEntry {
  std::int64_t id = 0;
  OutboxPage page;  ///< page.page.messageId filled in
  PageState state = PageState::Queued;
  OutboxTime created, updated;
  OutboxTime due;      ///< when its next attempt (or query) may run
  OutboxTime expires;  ///< the end of its time to live
  int attempts = 0;
  std::int32_t code = 0, httpStatus = 0;  ///< of the last attempt
  std::string text;                       ///< the gateway's text of the last attempt
  std::string trackingNumber;
  std::optional<OutboxLease> lease;    ///< while a worker holds it
  std::vector<OutboxAttempt> history;  ///< every attempt, oldest first (find only)
  std::vector<OutboxNotice> notices;   ///< every notice, oldest first (find only)
};

/// A page, its message identifier or its tracking number, as find, retry and cancel take it.
struct OutboxKey {
  std::optional<std::int64_t> id;
  std::string text;  ///< a message identifier or a tracking number
  static OutboxKey of(std::int64_t id) { return {id, {}}; }
  static OutboxKey of(std::string text) { return {std::nullopt, std::move(text)}; }
};

struct OutboxFilter {
  std::optional<PageState> state;
  std::optional<OutboxTime> since;  ///< created at or after
  std::size_t limit = 1000;
};

/// The pages of one gateway (OutboxPage::gateway).
struct OutboxGatewayStats {
  std::string gateway;
  std::vector<std::pair<PageState, std::int64_t>> counts;  ///< every state, in enum order
  std::optional<OutboxTime> oldestPending;
};

struct OutboxStats {
  std::vector<std::pair<PageState, std::int64_t>> counts;  ///< every state, in enum order
  std::optional<OutboxTime> oldestPending;  ///< the creation of the oldest queued or sending page
  std::int64_t attemptsLastMinute = 0;
  /// The same per gateway, for every gateway that has pages, by name; a store may leave it empty.
  std::vector<OutboxGatewayStats> gateways;
};

/// What a worker asks for: due pages of its gateway, held under a lease.
struct OutboxClaim {
  std::string owner;
  std::string gateway;
  std::size_t limit = 1;
  OutboxTime now;
  std::chrono::milliseconds leaseFor{60000};
};

/// How a worker ends its hold on a page.
struct OutboxMove {
  PageState state = PageState::Queued;   ///< the page's new state
  std::optional<OutboxAttempt> attempt;  ///< kept with the page
  OutboxTime due;                        ///< Queued: its next attempt; tracked: its next query
  bool track = false;                    ///< query it again at due
  std::optional<OutboxNotice> notice;    ///< what a query told: moves the page forward only
  std::int32_t code = 0, httpStatus = 0;
  std::string text, trackingNumber;
};

/// The schema of a store: the version it had when the store opened it, and the one it has now.
struct OutboxSchema {
  int found = 0;  ///< 0: an empty database, made an outbox on opening
  int version = 0;
};

/// A worker's move of a page it holds under lease.
struct OutboxSettlement {
  std::int64_t id = 0;
  OutboxLease lease;
  OutboxMove move;
};

/// The store behind an outbox. Each operation completes once with its result, on the store's own
/// thread or any other: the outbox posts it to the caller's executor. A store is shared by many
/// processes (and machines, for a server database): leases keep them from sending a page twice.
class OutboxStore {
 public:
  template <class Result>
  using Done = detail::Completion<Result>;

  virtual ~OutboxStore() = default;
  /// Stores the page durably; its timeToLive already resolved into expires.
  virtual void enqueue(OutboxPage page, OutboxTime now, OutboxTime expires,
                       Done<OutboxReceipt> done) = 0;
  /// Holds up to limit due pages (queued and due, sending with an expired lease, tracked pages
  /// whose query is due) under one new lease; pages past their expiry come back Expired, unheld.
  virtual void claim(OutboxClaim claim, Done<std::vector<OutboxEntry>> done) = 0;
  /// Ends holds, each with its move, all in one commit; one result a settlement, LeaseLost for
  /// a page another worker holds now (that one is left as it is).
  virtual void settle(std::vector<OutboxSettlement> settlements, OutboxTime now,
                      Done<std::vector<std::error_code>> done) = 0;
  /// Ends every hold of owner (a worker that stopped or died): its pages are due again.
  virtual void release(std::string owner, Done<std::int64_t> done) = 0;
  /// The owners holding a lease now.
  virtual void owners(Done<std::vector<std::string>> done) = 0;
  /// Keeps a notice with the page of that message identifier or tracking number and moves it
  /// forward (never back); the page's id, NotFound when none matches.
  virtual void notice(std::string key, OutboxNotice notice, Done<std::int64_t> done) = 0;
  virtual void find(OutboxKey key, Done<OutboxEntry> done) = 0;
  virtual void list(OutboxFilter filter, Done<std::vector<OutboxEntry>> done) = 0;
  virtual void stats(OutboxTime now, Done<OutboxStats> done) = 0;
  /// A refused, expired, failed or cancelled page queued again (due now, a new time to live).
  virtual void retry(OutboxKey key, OutboxTime now, OutboxTime expires, Done<OutboxEntry> done) = 0;
  /// A queued page cancelled; WrongState once it is being sent or has an outcome.
  virtual void cancel(OutboxKey key, OutboxTime now, Done<OutboxEntry> done) = 0;
  /// Removes the pages no longer pending last changed before; how many.
  virtual void purge(OutboxTime before, Done<std::int64_t> done) = 0;
  /// The schema versions, once the store has opened (and migrated) its database.
  virtual void schema(Done<OutboxSchema> done) = 0;
  /// Has due called (on any thread) whenever pages may have become due that were not enqueued
  /// through this store: another process's, or a retry's or a lease's time come. False when the
  /// store cannot tell, and a worker looks for due pages every idlePoll.
  virtual bool wakeOnDue(std::function<void()> due) {
    (void)due;
    return false;
  }
};

struct OutboxOptions {
  /// The SQLite file, made with mode 0600 when missing; or a PostgreSQL database, as a libpq
  /// URI ("postgresql://host/db", "postgres://...") or key=value words ("host=db dbname=pages"),
  /// without a password (libpq reads it from ~/.pgpass, PGPASSFILE or PGPASSWORD).
  std::string path;
  std::chrono::seconds timeToLive{24 * 3600};
  /// How long a write waits for another process's transaction (or row lock) before
  /// OutboxError::Locked.
  std::chrono::milliseconds busyTimeout{5000};
  /// SQLite: how long a commit waits for more calls to share it (and its fsync); 0: it goes at
  /// once. Worth a millisecond where calls come one after another from many hands, as in a relay.
  std::chrono::microseconds commitDelay{0};
  /// PostgreSQL: how long an operation waits for a lost connection to come back (it is retried
  /// with back-off meanwhile) before OutboxError::Unreachable.
  std::chrono::milliseconds unreachableAfter{60000};
  std::function<OutboxTime()> clock;  ///< empty: the system clock
  /// What the store has to tell in words (a connection lost or made again); on the executor.
  std::function<void(const std::string&)> report;
};

/// True when path names a PostgreSQL database (a URI, or libpq's key=value words).
bool isPostgresOutbox(std::string_view path);

/// An outbox on its store. Opening checks the file: a damaged or foreign one, or a newer schema,
/// throws std::system_error with the OutboxError and a message naming the file. A PostgreSQL
/// outbox connects (and migrates its schema) in the background: a connection string that libpq
/// cannot read, or one carrying a password, throws std::invalid_argument at once; the rest comes
/// as operations' errors.
class Outbox {
 public:
  Outbox(asio::any_io_executor executor, OutboxOptions options);
  Outbox(asio::io_context& io, OutboxOptions options)
      : Outbox(io.get_executor(), std::move(options)) {}
  /// On a store of the host's (tests, other databases).
  Outbox(asio::any_io_executor executor, std::shared_ptr<OutboxStore> store,
         OutboxOptions options = {});
  /// Finishes the operations already handed to the store, then closes it.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  const asio::any_io_executor& get_executor() const noexcept { return executor_; }
  OutboxStore& store() { return *store_; }
  OutboxTime now() const;
  const OutboxOptions& options() const { return options_; }

  /// Stores the page; completes with (std::error_code, OutboxReceipt) once it is on disk.
  template <class Token>
  auto async_enqueue(OutboxPage page, Token&& token) {
    return initiate<OutboxReceipt>(token, [this, page = std::move(page)](auto done) mutable {
      startEnqueue(std::move(page), std::move(done));
    });
  }
  /// The page with its attempts and notices; (std::error_code, OutboxEntry).
  template <class Token>
  auto async_find(OutboxKey key, Token&& token) {
    return initiate<OutboxEntry>(token, [this, key = std::move(key)](auto done) mutable {
      store_->find(std::move(key), std::move(done));
    });
  }
  /// Pages oldest first; (std::error_code, std::vector<OutboxEntry>).
  template <class Token>
  auto async_list(OutboxFilter filter, Token&& token) {
    return initiate<std::vector<OutboxEntry>>(
        token, [this, filter](auto done) mutable { store_->list(filter, std::move(done)); });
  }
  /// Counts per state and the age of the queue; (std::error_code, OutboxStats).
  template <class Token>
  auto async_stats(Token&& token) {
    return initiate<OutboxStats>(
        token, [this](auto done) mutable { store_->stats(now(), std::move(done)); });
  }
  /// Queues a page with an outcome again; (std::error_code, OutboxEntry).
  template <class Token>
  auto async_retry(OutboxKey key, Token&& token) {
    return initiate<OutboxEntry>(token, [this, key = std::move(key)](auto done) mutable {
      const auto at = now();
      store_->retry(std::move(key), at, at + options_.timeToLive, std::move(done));
    });
  }
  /// Cancels a queued page; (std::error_code, OutboxEntry).
  template <class Token>
  auto async_cancel(OutboxKey key, Token&& token) {
    return initiate<OutboxEntry>(token, [this, key = std::move(key)](auto done) mutable {
      store_->cancel(std::move(key), now(), std::move(done));
    });
  }
  /// Removes the pages with an outcome older than age; (std::error_code, std::int64_t removed).
  template <class Token>
  auto async_purge(std::chrono::seconds age, Token&& token) {
    return initiate<std::int64_t>(
        token, [this, age](auto done) mutable { store_->purge(now() - age, std::move(done)); });
  }
  /// The schema, once opened and migrated to this program's version; (std::error_code,
  /// OutboxSchema).
  template <class Token>
  auto async_schema(Token&& token) {
    return initiate<OutboxSchema>(token,
                                  [this](auto done) mutable { store_->schema(std::move(done)); });
  }
  /// True when the store wakes the worker for pages enqueued elsewhere (PostgreSQL).
  bool wakesOnDue() const noexcept { return wakesOnDue_; }

  /// Called on the executor after each page stored (the worker wakes on it).
  void onEnqueued(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  template <class Result, class Token, class Start>
  auto initiate(Token& token, Start start) {
    return asio::async_initiate<Token, void(std::error_code, Result)>(
        [executor = executor_, start = std::move(start)](auto handler) mutable {
          asio::cancellation_slot ignored;
          start(detail::bindHandler<Result>(std::move(handler), executor, ignored));
        },
        token);
  }
  void startEnqueue(OutboxPage page, detail::Completion<OutboxReceipt> done);
  std::function<void()> waker();

  asio::any_io_executor executor_;
  OutboxOptions options_;
  std::shared_ptr<OutboxStore> store_;
  std::function<void()> wake_;
  std::shared_ptr<bool> alive_;
  bool wakesOnDue_ = false;
};

struct OutboxWorkerOptions {
  /// The gateway: its URL, fail-over URLs, sender, TLS, request time limit, and maxInFlight, the
  /// limit of requests in flight. Its retry policy gives the pauses between rounds over the URLs;
  /// retries go on until the page expires.
  ClientOptions client;
  std::string gateway;                      ///< the pages it takes (OutboxPage::gateway)
  double pagesPerSecond = 0;                ///< at most this many requests a second; 0: no limit
  std::chrono::milliseconds leaseFor{0};    ///< 0: the request time limit and 30 s more
  std::chrono::milliseconds idlePoll{500};  ///< how often an idle worker looks for due pages
  /// The same on a store that wakes the worker when pages are due (PostgreSQL): a safety net.
  std::chrono::milliseconds wokenIdlePoll{10000};
  std::chrono::milliseconds queryInterval{60000};  ///< between queries of a transient page
  std::string owner;  ///< empty: "HOST/PID/START", which tells a dead process of this host
};

/// A page's move, as a worker reports it.
struct OutboxProgress {
  std::int64_t id = 0;
  std::string messageId;
  PageState state = PageState::Queued;
  std::optional<OutboxAttempt> attempt;
};

/// Sends the outbox's due pages through wctp::Client, retries and fails over, expires what
/// waited too long, moves pages on the notices of the client's server and poller, and queries
/// transient pages until their outcome. It holds no more than three times maxInFlight pages:
/// those in flight and those claimed to follow them.
class OutboxWorker {
 public:
  /// outbox must outlive the worker; one worker at a time hears of its enqueues.
  OutboxWorker(Outbox& outbox, OutboxWorkerOptions options);
  /// The pages it still holds are due again at once (a request in flight may have reached the
  /// gateway: the page goes again with its identifier).
  ~OutboxWorker();
  OutboxWorker(const OutboxWorker&) = delete;
  OutboxWorker& operator=(const OutboxWorker&) = delete;

  /// Takes over the leases of dead processes of this host, then starts sending.
  void start();
  /// Takes no more pages; done runs once the requests in flight have ended and their pages are
  /// settled (cancelAll() first ends them at once, their pages due again).
  void stop(std::function<void()> done);
  /// Ends the requests in flight now.
  void cancelAll();
  /// True while no page is held and none was due at the last look.
  bool idle() const;
  /// Looks for due pages now: after an enqueue for its gateway that another worker heard of.
  void wake();
  /// The requests running now.
  std::size_t requestsInFlight() const;

  /// Every move of a page it makes.
  void onProgress(std::function<void(const OutboxProgress&)> handler);
  /// Every event of the server and the poller, after the worker has applied its notices.
  void onEvent(EventHandler handler);
  std::uint16_t startServer(const ServerOptions& server = {});
  bool startPolling(const PollingOptions& polling);
  const std::string& owner() const;

  struct WCTP_LOCAL State;

 private:
  std::shared_ptr<State> state_;
};

/// A message identifier unique across processes and machines: the time and random bits.
std::string outboxMessageId();
/// "HOST/PID/START": names this process among the workers of every host.
std::string outboxOwnerName();

}  // namespace wctp

#pragma GCC visibility pop

template <>
struct std::is_error_code_enum<wctp::OutboxError> : std::true_type {};
