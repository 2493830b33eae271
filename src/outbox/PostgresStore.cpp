/*
 * Runs the outbox's operations against PostgreSQL, many at a time, over two connections: claims on
 * one, the other operations on the second. The public methods wrap their SQL in coroutines and
 * submit them as Jobs to a Session, which moves waiting jobs into a batch and runs the batch as
 * one transaction. In a round the statements the jobs wait on are sent together, the outcomes are
 * handed back and the jobs resume, until none waits and the batch commits. Jobs then complete.
 * When a statement is refused or the connection goes, the Session decides which jobs fail and
 * which return to the queue, so a job's work must bear being run more than once.
 */
#include "outbox/PostgresStore.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <random>
#include <stdexcept>

#include "outbox/PostgresConnection.h"
#include "outbox/PostgresSchema.h"
#include "outbox/PostgresTask.h"
#include "outbox/Progression.h"
#include "outbox/StoredPage.h"
#include "outbox/StoredRows.h"

namespace wctp::outbox {

namespace {

using namespace std::chrono_literals;
using pg::Outcome;
using pg::Params;
using pg::Statement;
using pg::Task;
using pg::Transaction;
using SteadyClock = std::chrono::steady_clock;

/// The most operations one transaction takes: a batch commits while the next one gathers.
constexpr std::size_t MostCallsPerBatch = 1024;
/// How often a batch is run again after a deadlock or a serialization failure.
constexpr int MostReruns = 5;
constexpr auto ConnectLimit = 10s;
// The pause before connecting again starts at the first value and doubles up to the second: 100,
// 200, 400, 800, 1600 and 3200 ms, then 5 s each time.
constexpr std::chrono::milliseconds FirstReconnect = 100ms, LongestReconnect = 5s;
/// How often a commit whose answer was lost is looked up while its transaction still runs.
constexpr auto DoubtLookup = 500ms;

// The libpq keywords: a string starting with one of them and "=" is a connection string.
constexpr const char* LibpqKeywords[] = {"host",
                                         "hostaddr",
                                         "port",
                                         "dbname",
                                         "user",
                                         "password",
                                         "passfile",
                                         "channel_binding",
                                         "connect_timeout",
                                         "client_encoding",
                                         "options",
                                         "application_name",
                                         "fallback_application_name",
                                         "keepalives",
                                         "keepalives_idle",
                                         "keepalives_interval",
                                         "keepalives_count",
                                         "tcp_user_timeout",
                                         "replication",
                                         "gssencmode",
                                         "sslmode",
                                         "requiressl",
                                         "sslcompression",
                                         "sslcert",
                                         "sslkey",
                                         "sslpassword",
                                         "sslrootcert",
                                         "sslcrl",
                                         "sslcrldir",
                                         "sslsni",
                                         "requirepeer",
                                         "ssl_min_protocol_version",
                                         "ssl_max_protocol_version",
                                         "krbsrvname",
                                         "gsslib",
                                         "service",
                                         "target_session_attrs",
                                         "load_balance_hosts"};

// The token marks one claim's lease, so that a worker whose lease ran out and was given away
// cannot settle the page. The shift clears the top bit, which keeps the value from 0 to 2^63 - 1
// and so never negative as a bigint.
std::int64_t randomToken() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return static_cast<std::int64_t>(random() >> 1);
}

/// The words of conninfo, with the store's defaults before them (the string overrides them).
pg::ConnectionWords connectionWords(const std::string& conninfo) {
  const auto& pq = PqLibrary::get();
  char* problem = nullptr;
  PQconninfoOption* options = pq.conninfoParse(conninfo.c_str(), &problem);
  if (!options) {
    std::string why = problem ? problem : "out of memory";
    if (problem) pq.freemem(problem);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    throw std::invalid_argument("the outbox's PostgreSQL connection string cannot be read: " + why);
  }
  // The parse fills in only what the string itself says, so a password that comes from the
  // environment or a password file is not found here and does not lead to the refusal.
  bool password = false;
  for (auto* option = options; option->keyword; ++option)
    if (std::string_view(option->keyword) == "password" && option->val && *option->val)
      password = true;
  // Freed before the throw below, which would otherwise leak the options; the flag is all that is
  // still needed of them.
  pq.conninfoFree(options);
  if (password)
    throw std::invalid_argument(
        "the outbox's PostgreSQL connection string carries a password: take it out, and put it "
        "in ~/.pgpass (or the file PGPASSFILE names, mode 0600) or in PGPASSWORD");
  // The order carries the meaning: a keyword given in conninfo comes last and wins over its
  // default here. Whatever connect_timeout it sets, the attempt as a whole is still given
  // ConnectLimit.
  return {{"fallback_application_name", "wctp " + outboxOwnerName()},
          {"connect_timeout", "10"},
          {"keepalives_idle", "30"},
          {"keepalives_interval", "10"},
          {"keepalives_count", "3"},
          {"dbname", conninfo}};
}

/// What a failed statement means for its batch.
enum class Fault {
  Operation,  ///< the operation's own: it fails, the others run again
  Batch,      ///< every operation of the batch fails
  Rerun,      ///< a deadlock or a serialization failure: the batch runs again
  Lost,       ///< the connection is going: the batch runs again on the next
};

// Sorts an SQLSTATE, mostly by its first two characters, the class. 23505 (a duplicate key) is the
// operation's own Conflict, 40P01 (a deadlock) runs the batch again, and 57P01 (the server
// shutting down) counts as a lost connection, while 57014 (a cancelled statement) is tested in
// full because it shares only the 57. A state that matches nothing, an empty one included, fails
// the whole batch with Io.
std::pair<Fault, OutboxError> classify(const std::string& state) {
  const auto is = [&](const char* prefix) { return state.rfind(prefix, 0) == 0; };
  if (is("22")) return {Fault::Operation, OutboxError::InvalidPage};
  if (is("23")) return {Fault::Operation, OutboxError::Conflict};
  if (state == "55P03" || state == "57014") return {Fault::Operation, OutboxError::Locked};
  if (state == "40001" || state == "40P01") return {Fault::Rerun, OutboxError::Locked};
  if (is("53")) return {Fault::Batch, OutboxError::Full};
  if (is("42")) return {Fault::Batch, OutboxError::Damaged};
  if (is("08") || is("57P")) return {Fault::Lost, OutboxError::Unreachable};
  return {Fault::Batch, OutboxError::Io};
}

/// True when a failed connection will not be helped by trying again soon: the server answered
/// and refused (a login, a database that does not exist), rather than being unreachable,
/// starting or full.
bool refusedForGood(const std::string& why) {
  if (why.find("FATAL:") == std::string::npos) return false;
  // These refusals are marked FATAL as well but pass by themselves: "FATAL: sorry, too many
  // clients already" contains "too many", so the waiting operations are kept for the next attempt.
  for (const char* passing : {"the database system is", "too many", "connection slots",
                              "not yet accepting", "shutting down", "recovery"})
    if (why.find(passing) != std::string::npos) return false;
  return true;
}

}  // namespace

/// One operation of the store: its work, run (again) in a batch's transaction, and its
/// completion after the commit. Work that refuses (a conflict, no such page, a wrong state)
/// does so before it writes anything, so the others of its batch still commit.
struct Job {
  virtual ~Job() = default;
  virtual Task<> start(Transaction& tx) = 0;
  virtual void complete(std::error_code error) = 0;

  // One writing job makes its whole batch ask for its transaction id, which is what lets a commit
  // with a lost answer be looked up. Work that changes a row must therefore leave this true.
  bool writes = true;
  bool alone = false;  ///< in a batch of its own (opening the schema)
  // Set once, when the job is made, and kept through every run again, so unreachableAfter_ is
  // measured from when the operation was asked for.
  SteadyClock::time_point since = SteadyClock::now();
  // Counts only runs ended by a deadlock or a serialization failure; a lost connection does not
  // add to it.
  int reruns = 0;
  // While in a batch:
  Task<> task;
  // Why the work refused, cleared when a batch starts the job. It is handed to complete after the
  // commit, since a refusal does not keep the rest of the batch from committing.
  std::error_code refused;
};

namespace {

// Joins a piece of work to its completion and keeps the result between them. The work is a
// coroutine lambda, whose captures live in the lambda object and not in the coroutine, so work_
// has to stay in place as long as the task runs. It is called anew for every run and therefore
// must not use up what it captured.
template <class Result, class Work>
class Call final : public Job {
 public:
  Call(Work work, OutboxStore::Done<Result> done, bool writes)
      : work_(std::move(work)), done_(std::move(done)) {
    this->writes = writes;
  }
  Task<> start(Transaction& tx) override {
    // A fresh result for each run: without it, work that appends, as list and stats do, would add
    // its rows to those of a run that was rolled back.
    result_ = Result{};
    return work_(tx, result_);
  }
  void complete(std::error_code error) override {
    // On an error the caller gets an empty Result, even if the work had filled in part of one. The
    // result is moved out, so a job completes once.
    if (done_) done_(error, error ? Result{} : std::move(result_));
  }

 private:
  Work work_;
  OutboxStore::Done<Result> done_;
  Result result_{};
};

template <class Result, class Work>
std::unique_ptr<Job> call(Work work, OutboxStore::Done<Result> done, bool writes = true) {
  return std::make_unique<Call<Result, Work>>(std::move(work), std::move(done), writes);
}

// The columns of a page, as entryOf reads them.
#define PAGE_COLUMNS WCTP_OUTBOX_PAGE_COLUMNS
// Takes a string literal and pastes it before each name: with "p" it gives p.id, p.message_id and
// so on. In a RETURNING list the columns keep their bare names, which is how ClaimSql can select
// PAGE_COLUMNS from claimed. A column added to one list has to be added to the other.
#define PAGE_COLUMNS_OF(table)                                                                   \
  table ".id, " table ".message_id, " table ".device, " table ".content, " table                 \
        ".gateway, " table ".origin, " table ".state, " table ".created, " table                 \
        ".updated, " table ".due, " table ".expires, " table ".attempts, " table ".code, " table \
        ".http_status, " table ".text, " table ".tracking_number, " table ".lease_owner, " table \
        ".lease_token, " table ".lease_expires, " table ".delivery"

// Finds the page a key names, or throws NotFound. A text is tried as a message_id first and then
// as a tracking number, where the newest page wins: if pages 7 and 12 carry the same number, the
// answer is 12. The test against '' keeps an empty text from matching the pages that have no
// tracking number. The row is not locked, so it may be gone by the caller's next statement.
Task<std::int64_t> idOf(Transaction& tx, const OutboxKey& key) {
  if (key.id) {
    const auto found =
        co_await tx.one("SELECT id FROM outbox_pages WHERE id = $1", Params().int8(*key.id));
    if (found.rows() > 0) co_return *key.id;
  } else {
    const auto found = co_await tx.one(
        "(SELECT id FROM outbox_pages WHERE message_id = $1) UNION ALL (SELECT id FROM"
        " outbox_pages WHERE tracking_number = $1 AND tracking_number <> '' ORDER BY id DESC"
        " LIMIT 1) LIMIT 1",
        Params().bytes(key.text));
    if (found.rows() > 0) co_return found.row(0).integer(0);
  }
  throw StoreFailure(OutboxError::NotFound, "no such page");
}

/// params followed by the attempt's time, URL, result, codes, text and owner.
Params withAttempt(Params params, const OutboxAttempt& attempt) {
  // Seven values, in the order in which both callers number them: $2 to $8 in attemptInsert, after
  // the page's id, and $12 to $18 in quickMove, after the eleven values of the move.
  params.time(attempt.at)
      .bytes(attempt.url)
      .bytes(attempt.result)
      .int4(attempt.code)
      .int4(attempt.httpStatus)
      .bytes(attempt.text)
      .bytes(attempt.owner);
  return params;
}

Statement attemptInsert(std::int64_t id, const OutboxAttempt& attempt) {
  return {
      "INSERT INTO outbox_attempts(page_id, at, url, result, code, http_status, text, owner)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      withAttempt(Params().int8(id), attempt)};
}

Statement noticeInsert(std::int64_t id, const OutboxNotice& notice) {
  return {
      "INSERT INTO outbox_notices(page_id, at, state, code, text, source)"
      " VALUES ($1, $2, $3, $4, $5, $6)",
      Params()
          .int8(id)
          .time(notice.at)
          .word(outboxStateName(notice.state))
          .int4(notice.code)
          .bytes(notice.text)
          .bytes(notice.source)};
}

// Adds the waiting notice's state, or NULL when none waits, and returns params so that the caller
// can go on chaining. NULL is what quickMove tests for to see that no notice waits.
Params& delivery(Params& params, const std::optional<PageState>& waiting) {
  return waiting ? params.word(outboxStateName(*waiting)) : params.null();
}

// $1 is the gateway, $2 now, $3 the limit, $4 to $6 the new lease. Leases that ran out go first,
// then queued pages, then tracked ones: with a limit of 10 and 2, 5 and 8 of them, it takes 2, 5
// and 3. SKIP LOCKED lets claims running at once pass over each other's rows instead of waiting. A
// page past its expiry is picked too but gets no lease: a queued or sending one becomes expired, a
// tracked one keeps its state and is no longer tracked.
const char* const ClaimSql =
    "WITH leased AS (SELECT id FROM outbox_pages WHERE gateway = $1 AND lease_owner IS NOT NULL"
    "  AND lease_expires <= $2 ORDER BY lease_expires LIMIT $3 FOR UPDATE SKIP LOCKED),"
    " queued AS (SELECT id FROM outbox_pages WHERE gateway = $1 AND state = 'queued'"
    "  AND lease_owner IS NULL AND due <= $2 ORDER BY due, id LIMIT $3 FOR UPDATE SKIP LOCKED),"
    " tracked AS (SELECT id FROM outbox_pages WHERE gateway = $1 AND tracked"
    "  AND lease_owner IS NULL AND due <= $2 ORDER BY due LIMIT $3 FOR UPDATE SKIP LOCKED),"
    // Taken in this order, each only as far as the limit asks: the rows locked are those held.
    " picked AS ((SELECT id AS pick, 0 AS rank FROM leased) UNION ALL"
    "  (SELECT id, 1 FROM queued) UNION ALL (SELECT id, 2 FROM tracked) LIMIT $3),"
    " claimed AS (UPDATE outbox_pages p SET"
    "  state = CASE WHEN p.state NOT IN ('queued', 'sending') THEN p.state"
    "   WHEN p.expires <= $2 THEN 'expired' ELSE 'sending' END,"
    "  tracked = p.tracked AND p.expires > $2,"
    "  lease_owner = CASE WHEN p.expires <= $2 THEN NULL ELSE $4 END,"
    "  lease_token = CASE WHEN p.expires <= $2 THEN NULL ELSE $5 END,"
    "  lease_expires = CASE WHEN p.expires <= $2 THEN NULL ELSE $6::timestamptz END,"
    "  updated = $2"
    "  FROM picked WHERE p.id = picked.pick RETURNING " PAGE_COLUMNS_OF("p") ", picked.rank)"
    " SELECT " PAGE_COLUMNS " FROM claimed ORDER BY rank, due, id";

// When the next page of the gateway falls due, a lease runs out or a query is due.
const char* const NextDueSql =
    "SELECT least((SELECT min(due) FROM outbox_pages WHERE gateway = $1 AND state = 'queued'"
    "  AND lease_owner IS NULL),"
    " (SELECT min(lease_expires) FROM outbox_pages WHERE gateway = $1"
    "  AND lease_owner IS NOT NULL),"
    " (SELECT min(due) FROM outbox_pages WHERE gateway = $1 AND tracked"
    "  AND lease_owner IS NULL))";

}  // namespace

// One connection and the jobs that go over it. A job moves from waiting_ to batch_, and from there
// to its completion or back to the front of waiting_. One batch runs at a time, and one exchange
// of it. There is no lock: calls and callbacks must not run at the same time. Callbacks given to
// the connection and the timers hold weak pointers, so a late one finds the Session gone and does
// nothing.
class PostgresStore::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor executor, const OutboxOptions& options, bool listens)
      : executor_(executor),
        listens_(listens),
        words_(connectionWords(options.path)),
        path_(options.path),
        busyTimeout_(options.busyTimeout),
        unreachableAfter_(options.unreachableAfter),
        report_(options.report),
        connection_(executor),
        reconnect_(executor),
        wakeTimer_(executor),
        doubtTimer_(executor) {}

  /// Connects now, or (lazily) with the first operation.
  void start(bool lazily = false) {
    // This is done here and not in the constructor because weak_from_this gives an empty pointer
    // until a shared_ptr owns the Session.
    connection_.onNotify([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->wake();
    });
    connection_.onLost([weak = weak_from_this()](std::string why) {
      if (const auto self = weak.lock()) self->lost(why);
    });
    if (!lazily) connect();
  }

  // Queues a job and starts it if nothing is under way. After close, or once the database was
  // found unusable, the job completes before submit returns, so a caller must be ready for its
  // callback to run inside its own call.
  void submit(std::unique_ptr<Job> job) {
    if (broken_ || closing_) {
      job->complete(broken_ ? broken_ : make_error_code(OutboxError::Closed));
      return;
    }
    waiting_.push_back(std::move(job));
    kick();
  }

  void setWake(std::function<void()> due) { due_ = std::move(due); }
  const OutboxSchema& schema() const { return schema_; }

  /// Claims that found less than they asked: the wake-up for the gateway's next due page.
  void wakeAt(OutboxTime due, OutboxTime now) {
    if (due <= now) return;  // held by another claim under way, which sends it
    // The distance between two wall-clock times is carried over to the steady clock, which does
    // not jump: a page due 5 s after now sets the timer 5 s ahead.
    const auto at =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(due - now);
    // An armed timer that ends sooner is kept: the claim it leads to finds the next due time and
    // arms it again. A later one is replaced; expires_at cancels the old wait, whose handler sees
    // the error and leaves wakeArmed_ as it is.
    if (wakeArmed_ && wakeTimer_.expiry() <= at && wakeTimer_.expiry() > SteadyClock::now()) return;
    wakeArmed_ = true;
    wakeTimer_.expires_at(at);
    wakeTimer_.async_wait([weak = weak_from_this()](std::error_code error) {
      const auto self = weak.lock();
      if (!self || error) return;
      self->wakeArmed_ = false;
      self->wake();
    });
  }

  // Blocks the calling thread for up to about busyTimeout_ while the running batch and what is
  // queued behind it finish, then completes the rest with Closed. Since closing_ is set first, a
  // job submitted by one of those completions is turned away instead of prolonging the loop.
  void close() {
    closing_ = true;
    const auto deadline = SteadyClock::now() + busyTimeout_;
    // What was handed over runs to its end on this thread, within the limit.
    while ((running_ || (!waiting_.empty() && connection_.connected() && opened_)) &&
           SteadyClock::now() < deadline) {
      if (!running_) kick();
      if (!connection_.finishWithoutLoop(deadline)) break;
    }
    auto left = std::move(waiting_);
    // A look-up of a doubtful commit completes with Closed like the others and passes that error
    // on to the jobs it holds, so these get their answer as well.
    for (auto& job : batch_) left.push_front(std::move(job));
    for (auto& job : doubting_) left.push_back(std::move(job));
    doubting_.clear();
    batch_.clear();
    running_ = false;
    for (auto& job : left)
      if (job) job->complete(OutboxError::Closed);
    // By now batch_ is empty and running_ is false, so an exchange that completes as lost through
    // this close finds no job to queue again. The timers are cancelled afterwards, because the
    // handling of a lost commit arms reconnect_.
    connection_.close();
    reconnect_.cancel();
    wakeTimer_.cancel();
    doubtTimer_.cancel();
  }

 private:
  // -- the connection -------------------------------------------------------------------------

  void connect() {
    // A reconnect timer armed before an operation connected at once must not end the connection
    // it made, nor the exchange it has under way.
    if (connecting_ || connection_.connected() || closing_ || broken_) return;
    connecting_ = true;
    opened_ = false;
    connection_.connect(words_, ConnectLimit, [weak = weak_from_this()](bool ok, std::string why) {
      if (const auto self = weak.lock()) self->connected(ok, why);
    });
  }

  // The end of an attempt to connect. On success the opening job goes to the front, and kick lets
  // nothing else start until it has set opened_. On failure the operations that waited too long
  // are failed and another attempt is arranged, even after a refusal for good, so a database or
  // login made later is found without a restart.
  void connected(bool ok, const std::string& why) {
    connecting_ = false;
    if (closing_) return;
    if (ok) {
      backoff_ = FirstReconnect;
      waiting_.push_front(openJob());
      kick();
      return;
    }
    tell("cannot reach the outbox's database (" + why + "); trying again");
    if (why.find("no password") != std::string::npos ||
        why.find("password authentication failed") != std::string::npos)
      tell("libpq reads the password from ~/.pgpass (or the file PGPASSFILE names) or PGPASSWORD");
    failWaiting(refusedForGood(why));
    retryLater();
  }

  // Reached only when the connection goes while no exchange is under way; a batch that is cut off
  // learns of it through the lost flag of its exchange and goes to runAgainLater or inDoubt.
  void lost(const std::string& why) {
    if (closing_) return;
    tell("lost the connection to the outbox's database (" + why + "); connecting again");
    opened_ = false;
    retryLater(FirstReconnect);
  }

  // Arms the one reconnect timer; arming it again replaces the earlier wait. A given pause is used
  // as it is, but backoff_ doubles all the same: after a loss the first attempt comes at 100 ms,
  // and if it fails the next follows 200 ms later. A successful connect sets it back to 100 ms.
  void retryLater(std::optional<SteadyClock::duration> after = std::nullopt) {
    reconnect_.expires_after(after.value_or(backoff_));
    backoff_ = std::min<SteadyClock::duration>(backoff_ * 2, LongestReconnect);
    reconnect_.async_wait([weak = weak_from_this()](std::error_code error) {
      if (const auto self = weak.lock(); self && !error) self->connect();
    });
  }

  /// Fails the operations that have waited too long for a connection (all of them when the
  /// server refuses it for good).
  void failWaiting(bool all) {
    // This is looked at only when an attempt to connect has failed, so a job can wait longer than
    // unreachableAfter_, by the rest of an attempt and the pause before it.
    const auto now = SteadyClock::now();
    std::deque<std::unique_ptr<Job>> kept;
    std::vector<std::unique_ptr<Job>> failed;
    for (auto& job : waiting_) {
      if (all || now - job->since >= unreachableAfter_) {
        failed.push_back(std::move(job));
      } else {
        kept.push_back(std::move(job));
      }
    }
    // The queue is put back before anything completes, because a completion may submit a new job,
    // which would otherwise change waiting_ during the walk or be overwritten here.
    waiting_ = std::move(kept);
    for (auto& job : failed) job->complete(OutboxError::Unreachable);
  }

  void tell(const std::string& news) {
    // The same words twice running are reported once, so a long outage with one cause gives one
    // line and not one for every attempt.
    if (news == lastNews_) return;
    lastNews_ = news;
    if (report_) report_(news);
  }

  void wake() {
    if (due_) due_();
  }

  /// The first operation on every connection: the session's settings, LISTEN and the schema.
  std::unique_ptr<Job> openJob() {
    // The idle limit is four times the lock timeout but at least a minute: 5 s gives 60 s and 30 s
    // gives 120 s. Capturing this needs no weak pointer, as the job lives in this Session's own
    // queues.
    auto work = [this](Transaction& tx, OutboxSchema& schema) -> Task<> {
      co_await pg::openOutbox(
          tx, {busyTimeout_, std::max<std::chrono::milliseconds>(busyTimeout_ * 4, 60s)}, schema);
    };
    auto done = OutboxStore::Done<OutboxSchema>([this](std::error_code error, OutboxSchema schema) {
      if (error == OutboxError::NewerSchema || error == OutboxError::Foreign ||
          error == OutboxError::Damaged) {
        // These errors lie in the database itself, so no attempt follows: with broken_ set,
        // connect returns at once and submit completes new jobs with the same error. It is set
        // before the waiting jobs complete so that what they submit is turned away too.
        broken_ = error;
        tell("the outbox's database cannot be used: " + error.message());
        auto waiting = std::move(waiting_);
        for (auto& job : waiting) job->complete(error);
        connection_.close();
        return;
      }
      if (error) {  // another failure: the next connection tries again
        connection_.close();
        retryLater();
        return;
      }
      const bool again = everOpened_;
      // Kept from the first opening, since later ones would report the version this program
      // brought the schema to: a first opening that finds 0 and writes 1 would be followed by one
      // that finds 1.
      if (!everOpened_) schema_ = schema;
      everOpened_ = opened_ = true;
      if (again) tell("connected to the outbox's database again");
      // Forgotten once the connection works, so that the next loss is reported even if its words
      // are the same as the last.
      lastNews_.clear();
      // Notifications sent while no connection listened are lost: look once.
      if (again) wake();
    });
    auto job = call<OutboxSchema>(std::move(work), std::move(done));
    job->alone = true;
    return job;
  }

  // -- batches --------------------------------------------------------------------------------

  void kick() {
    // Starts the next batch if it can; calling it too often does no harm. While completing_ is set
    // a completion may submit more jobs, and these wait for the kick that follows the loop, so
    // that they share a batch and none starts in the middle of the completions. A closing Session
    // does not connect again.
    if (running_ || completing_ || (closing_ && !connection_.connected())) return;
    if (waiting_.empty()) return;
    if (!connection_.connected()) {
      connect();
      return;
    }
    if (!opened_ && !waiting_.front()->alone) return;  // the opening job goes first
    startBatch();
  }

  // Moves jobs from the queue into a new transaction and runs each up to its first wait. The
  // transaction's state is reset here, and writes_ has to be settled by the jobs before round
  // sends BEGIN, which depends on it.
  void startBatch() {
    running_ = true;
    tx_ = Transaction();
    txid_.reset();
    begun_ = false;
    writes_ = false;
    // At least one job is taken. One that wants to be alone gets a batch to itself and also ends
    // the gathering before it: from a, b, alone, c the batches are a and b, then alone, then c.
    do {
      batch_.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    } while (!batch_.front()->alone && !waiting_.empty() && !waiting_.front()->alone &&
             batch_.size() < MostCallsPerBatch);
    for (std::size_t n = 0; n < batch_.size(); ++n) {
      auto& job = *batch_[n];
      writes_ = writes_ || job.writes;
      job.refused = {};
      // Tells the transaction whose statements come next. The number is the job's place in batch_,
      // by which answered later finds the job to resume or to blame, so batch_ must keep its order
      // until the batch ends.
      tx_.current(static_cast<int>(n));
      job.task = job.start(tx_);
      job.task.start();
      noteRefusal(job);
    }
    round();
  }

  /// A job's work that ended by throwing: its refusal (it wrote nothing).
  void noteRefusal(Job& job) {
    // A task that still waits on a statement has no result yet. One that ended without throwing
    // passes rethrow and leaves refused clear.
    if (!job.task.done()) return;
    try {
      job.task.rethrow();
    } catch (const StoreFailure& failure) {
      job.refused = failure.code();
    } catch (const std::exception&) {
      job.refused = OutboxError::InvalidPage;  // what the page's content could not become
    }
  }

  /// Sends what the jobs wait on (with BEGIN first); commits once none waits.
  void round() {
    auto waiting = tx_.takeWaiting();
    std::vector<Statement> statements;
    std::size_t prefix = 0;
    // BEGIN travels with the first statements instead of costing a round trip of its own, and a
    // batch that asks nothing never opens a transaction. Two enqueues make a first round of four:
    // BEGIN, the transaction id, and two INSERTs. prefix is then 2; it is 1 for a batch that only
    // reads and 0 in later rounds.
    if (!begun_ && !waiting.empty()) {
      statements.push_back({"BEGIN", {}});
      // Asked at the start, because the id must be in hand before COMMIT is sent: if the answer to
      // that is lost, it is the only way to find out what became of the transaction.
      if (writes_) statements.push_back({"SELECT txid_current()", {}});
      prefix = statements.size();
      begun_ = true;
    }
    if (waiting.empty()) {
      commit();
      return;
    }
    // The statements are moved out, but each wait keeps its vector at the same length, and
    // answered counts by those lengths to tell whose outcome is whose.
    for (auto& wait : waiting)
      for (auto& statement : wait.statements) statements.push_back(std::move(statement));
    connection_.exchange(std::move(statements),
                         [weak = weak_from_this(), prefix, waiting = std::move(waiting)](
                             bool lost, std::vector<Outcome> outcomes) mutable {
                           if (const auto self = weak.lock())
                             self->answered(lost, std::move(outcomes), prefix, std::move(waiting));
                         });
  }

  // Takes the outcomes of one round. If a statement was refused the whole transaction is void and
  // refuse takes over; otherwise the outcomes are dealt out in the order the statements were sent,
  // the jobs resume and the next round begins.
  void answered(bool lost, std::vector<Outcome> outcomes, std::size_t prefix,
                std::vector<Transaction::Waiting> waiting) {
    if (lost) {
      runAgainLater();
      return;
    }
    if (prefix == 2 && outcomes[1].ok() && outcomes[1].rows() == 1)
      txid_ = outcomes[1].row(0).integer(0);
    // The first statement the server refused: the transaction has ended with it.
    std::size_t index = 0;
    for (std::size_t n = 0; n < outcomes.size(); ++n)
      if (!outcomes[n].ok() && !outcomes[n].skipped()) {
        int culprit = -1;
        // Finds the job whose stretch of statements holds the failed one. With prefix 2 and waits
        // of 1 and 2 statements the stretches are 2 and 3 to 4, so a failure at 4 belongs to the
        // second wait. A failure within the prefix leaves -1: no job is to blame.
        for (std::size_t at = prefix, w = 0; w < waiting.size(); ++w) {
          if (n >= at && n < at + waiting[w].statements.size()) culprit = waiting[w].job;
          at += waiting[w].statements.size();
        }
        refuse(outcomes[n], culprit);
        return;
      }
    index = prefix;
    for (auto& wait : waiting) {
      for (std::size_t n = 0; n < wait.statements.size(); ++n)
        wait.outcomes->push_back(std::move(outcomes[index++]));
    }
    for (auto& wait : waiting) {
      // Resuming runs the job up to its next wait, whose statements tx_ gathers for the coming
      // round, or to its end. The number is set first so that those statements are counted as this
      // job's.
      tx_.current(wait.job);
      wait.resume.resume();
      noteRefusal(*batch_[static_cast<std::size_t>(wait.job)]);
    }
    round();
  }

  /// A statement failed: its job, its batch or neither fails, and the rest runs again.
  void refuse(const Outcome& failed, int culprit) {
    auto [fault, error] = classify(failed.sqlState());
    // An operation's own fault with no operation to blame (the commit's) is the batch's.
    if (fault == Fault::Operation && culprit < 0) fault = Fault::Batch;
    // Copied now, since the outcome belongs to this exchange and is gone by the time the ROLLBACK
    // has been answered and the message is told.
    const auto message = failed.message();
    // No ROLLBACK is sent over a connection that is going; closing it makes the server undo the
    // transaction.
    if (fault == Fault::Lost) {
      connection_.close();
      runAgainLater();
      return;
    }
    rollbackThen([this, fault = fault, error = error, culprit, message] {
      std::deque<std::unique_ptr<Job>> again;
      std::vector<std::unique_ptr<Job>> failedJobs;
      for (std::size_t n = 0; n < batch_.size(); ++n) {
        auto& job = batch_[n];
        // The task stands in the middle of a transaction that no longer exists. It is dropped, and
        // a later batch starts the work from its beginning.
        job->task = {};
        // For a deadlock every job of the batch is counted: reruns 1 to 5 go back to the queue,
        // and at the sixth failure 6 > MostReruns ends the job with Locked. The count goes up only
        // for Fault::Rerun, as the conditions before it cut the test short.
        const bool fails = fault == Fault::Batch ||
                           (fault == Fault::Operation && static_cast<int>(n) == culprit) ||
                           (fault == Fault::Rerun && ++job->reruns > MostReruns);
        (fails ? failedJobs.emplace_back(std::move(job)) : again.emplace_back(std::move(job)));
      }
      if (fault != Fault::Rerun || !failedJobs.empty())
        tell("the outbox's database refused an operation: " + message);
      batch_.clear();
      // Pushed to the front from the last to the first, which keeps their order: if b of a, b, c
      // failed, the queue begins with a, c and goes on with what was already waiting.
      for (auto it = again.rbegin(); it != again.rend(); ++it) waiting_.push_front(std::move(*it));
      running_ = false;
      completing_ = true;
      for (auto& job : failedJobs) job->complete(error);
      completing_ = false;
      kick();
    });
  }

  // Ends the refused transaction and then calls then, which may use this because the Session is
  // held meanwhile. If the connection goes first, the server rolls back by itself, and the batch
  // runs again whole without anyone being failed.
  void rollbackThen(std::function<void()> then) {
    if (!connection_.connected()) {
      runAgainLater();
      return;
    }
    std::vector<Statement> rollback;
    rollback.push_back({"ROLLBACK", {}});
    connection_.exchange(std::move(rollback), [weak = weak_from_this(), then = std::move(then)](
                                                  bool lost, std::vector<Outcome>) {
      const auto self = weak.lock();
      if (!self) return;
      if (lost) {
        self->runAgainLater();
      } else {
        then();
      }
    });
  }

  void commit() {
    if (!begun_) {  // nothing was asked of the database
      finish();
      return;
    }
    std::vector<Statement> statements;
    // Sent inside the transaction, so PostgreSQL delivers it only if the commit succeeds, and a
    // worker it wakes finds the new pages. One is enough for the batch, however many jobs asked
    // for it.
    if (tx_.notifies()) statements.push_back({"NOTIFY " WCTP_OUTBOX_CHANNEL, {}});
    statements.push_back({"COMMIT", {}});
    connection_.exchange(std::move(statements),
                         [weak = weak_from_this()](bool lost, std::vector<Outcome> outcomes) {
                           if (const auto self = weak.lock()) self->committed(lost, outcomes);
                         });
  }

  void committed(bool lost, const std::vector<Outcome>& outcomes) {
    if (lost) {
      // Only a batch that writes is in doubt. Reads can simply be run again, whether their
      // transaction committed or not.
      if (writes_ && txid_) {
        inDoubt();
      } else {
        runAgainLater();
      }
      return;
    }
    for (const auto& outcome : outcomes)
      if (!outcome.ok() && !outcome.skipped()) {
        refuse(outcome, -1);
        return;
      }
    // COMMIT is the last statement, so the batch has committed only if the last outcome is good.
    // One that was skipped passes the loop above and is caught here.
    if (!outcomes.empty() && !outcomes.back().ok()) {
      refuse(outcomes.back(), -1);
      return;
    }
    finish();
  }

  // Completes the jobs of a committed batch, each with its own refusal or with no error. The batch
  // is moved aside and running_ cleared first, so the Session is ready for what the completions
  // submit; kick then starts it.
  void finish() {
    auto done = std::move(batch_);
    batch_.clear();
    running_ = false;
    completing_ = true;
    for (auto& job : done) {
      job->task = {};
      job->complete(job->refused);
    }
    completing_ = false;
    kick();
  }

  /// The batch had no effect (nothing was committed): it runs again on the next connection.
  void runAgainLater() {
    // From last to first, so the jobs stand at the front of the queue in their old order. They
    // keep their since, so failWaiting can still end them if the database stays away.
    for (auto it = batch_.rbegin(); it != batch_.rend(); ++it) {
      (*it)->task = {};
      waiting_.push_front(std::move(*it));
    }
    batch_.clear();
    running_ = false;
    if (!connection_.connected()) {
      opened_ = false;
      if (!closing_) {
        tell("lost the connection to the outbox's database; connecting again");
        retryLater(FirstReconnect);
      }
    } else {
      kick();
    }
  }

  /// The answer to COMMIT was lost: whether it committed is looked up on the next connection,
  /// and the batch's operations complete (or run again) by what it was.
  void inDoubt() {
    // Shared, because a look-up that finds the transaction still running hands the same jobs on to
    // the next look-up.
    auto held = std::make_shared<std::vector<std::unique_ptr<Job>>>(std::move(batch_));
    batch_.clear();
    running_ = false;
    // At the front, so that jobs which may already have taken effect are cleared up before later
    // ones run. On the new connection only the opening job goes before it.
    waiting_.push_front(doubtJob(*txid_, std::move(held)));
    connection_.close();
    opened_ = false;
    tell("lost the connection to the outbox's database during a commit; looking it up");
    retryLater(FirstReconnect);
  }

  // A look-up that stands for a batch whose commit had no answer. Committed completes the jobs as
  // finish would have, aborted puts them back at the front of the queue in their order, and still
  // running asks again after DoubtLookup until the batch's first job is older than
  // unreachableAfter_. Otherwise the jobs complete with the look-up's error, or with Unreachable.
  std::unique_ptr<Job> doubtJob(std::int64_t txid,
                                std::shared_ptr<std::vector<std::unique_ptr<Job>>> held) {
    auto work = [txid](Transaction& tx, std::string& status) -> Task<> {
      const auto found = co_await tx.one("SELECT txid_status($1)", Params().int8(txid));
      // The server answers NULL for a transaction too old for it to remember. That becomes an
      // empty status, which matches no case below and ends as Unreachable, as nobody can say
      // whether the batch took effect.
      status = found.rows() == 1 && !found.row(0).isNull(0) ? found.row(0).text(0) : "";
    };
    auto done = OutboxStore::Done<std::string>(
        [this, txid, held](std::error_code error, std::string status) {
          auto jobs = std::move(*held);
          if (!error && status == "in progress" &&
              SteadyClock::now() - jobs.front()->since < unreachableAfter_) {
            // The transaction still runs (its server process stopped, say): ask again soon.
            // Held by the session, not the timer: a lost connection or close() cancelling the
            // wait must not drop the operations it stands for.
            *held = std::move(jobs);
            doubting_.push_back(doubtJob(txid, held));
            doubtTimer_.expires_after(DoubtLookup);
            doubtTimer_.async_wait([weak = weak_from_this()](std::error_code e) {
              if (const auto self = weak.lock(); self && !e) self->lookUpDoubts();
            });
            return;
          }
          if (!error && status == "committed") {
            for (auto& job : jobs) job->complete(job->refused);
          } else if (!error && status == "aborted") {
            for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
              waiting_.push_front(std::move(*it));
          } else {
            for (auto& job : jobs)
              job->complete(error ? error : make_error_code(OutboxError::Unreachable));
          }
        });
    // Marked as not writing, so a look-up that is itself cut off is run again and does not become
    // a doubt of its own.
    return call<std::string>(std::move(work), std::move(done), false);
  }

  // Sends off all the look-ups gathered so far. One timer serves them together: a second doubt
  // arms it anew and cancels the first wait, but both look-ups stand in doubting_ and go with the
  // next firing.
  void lookUpDoubts() {
    for (auto it = doubting_.rbegin(); it != doubting_.rend(); ++it)
      waiting_.push_front(std::move(*it));
    doubting_.clear();
    kick();
  }

  asio::any_io_executor executor_;
  bool listens_;
  pg::ConnectionWords words_;
  std::string path_;
  std::chrono::milliseconds busyTimeout_, unreachableAfter_;
  std::function<void(const std::string&)> report_;
  pg::Connection connection_;
  asio::steady_timer reconnect_, wakeTimer_, doubtTimer_;
  /// Look-ups of commits still running, waiting for doubtTimer_.
  std::vector<std::unique_ptr<Job>> doubting_;
  bool wakeArmed_ = false;
  SteadyClock::duration backoff_ = FirstReconnect;
  std::deque<std::unique_ptr<Job>> waiting_;
  // The running batch; a job's place in it is its number in tx_, so nothing is added or removed
  // while statements are under way.
  std::vector<std::unique_ptr<Job>> batch_;
  Transaction tx_;
  // The running transaction's id, empty for a batch that only reads or has not had its first
  // answer.
  std::optional<std::int64_t> txid_;
  bool begun_ = false, writes_ = false;
  // running_ holds from the start of a batch until batch_ is given up, completing_ while jobs are
  // being completed. opened_ speaks of the present connection and falls with it; everOpened_ and
  // closing_, once set, stay set.
  bool running_ = false, completing_ = false, connecting_ = false, opened_ = false,
       everOpened_ = false, closing_ = false;
  std::error_code broken_;
  OutboxSchema schema_;
  std::function<void()> due_;
  std::string lastNews_;
};

// Runs the checks for their exceptions alone: std::invalid_argument for a string that cannot be
// parsed or that carries a password. Nothing is connected.
void checkConnectionString(const std::string& conninfo) {
  (void)connectionWords(conninfo);
}

// Throws std::invalid_argument for a connection string that connectionWords refuses. The second
// Session lets claims commit without waiting for a batch of the other operations.
PostgresStore::PostgresStore(asio::any_io_executor executor, const OutboxOptions& options)
    : session_(std::make_shared<Session>(executor, options, true)),
      claims_(std::make_shared<Session>(executor, options, false)) {
  session_->start();
  claims_->start(true);  // a command that claims nothing never opens it
}

// Either close may hold this thread for up to busyTimeout_, so the two together can take twice
// that. Completions still due are called before the destructor returns.
PostgresStore::~PostgresStore() {
  claims_->close();
  session_->close();
}

// Both sessions get the callback: the claims' one also calls it from the timer that wakeAt sets.
bool PostgresStore::wakeOnDue(std::function<void()> due) {
  claims_->setWake(due);
  session_->setWake(std::move(due));
  return true;
}

void PostgresStore::enqueue(OutboxPage page, OutboxTime now, OutboxTime expires,
                            Done<OutboxReceipt> done) {
  if (page.page.device.empty()) {
    done(OutboxError::InvalidPage, {});
    return;
  }
  // Built before the work, once: a page that cannot be stored is refused without reaching the
  // database, and the same bytes serve for the INSERT and for the comparison with a stored page.
  std::string content;
  try {
    content = storedContent(page.page);
  } catch (const std::exception&) {
    done(OutboxError::InvalidPage, {});
    return;
  }
  // The identifier is chosen once: a batch run again stores the same page under it.
  auto messageId = page.page.messageId.empty() ? outboxMessageId() : page.page.messageId;
  auto work = [page = std::move(page), content = std::move(content),
               messageId = std::move(messageId), now,
               expires](Transaction& tx, OutboxReceipt& receipt) -> Task<> {
    receipt.messageId = messageId;
    // DO NOTHING returns no row for an identifier already stored, where a plain INSERT would raise
    // an error and end the transaction for the whole batch. The one time $6 fills created, updated
    // and due, so the page is due at once.
    const auto inserted = co_await tx.one(
        "INSERT INTO outbox_pages(message_id, device, content, gateway, origin, state, created,"
        " updated, due, expires) VALUES ($1, $2, $3, $4, $5, 'queued', $6, $6, $6, $7)"
        " ON CONFLICT (message_id) DO NOTHING RETURNING id",
        Params()
            .bytes(messageId)
            .bytes(page.page.device)
            .bytes(content)
            .bytes(page.gateway)
            .bytes(page.origin)
            .time(now)
            .time(expires));
    if (inserted.rows() == 1) {
      receipt.id = inserted.row(0).integer(0);
      tx.notifyAtCommit();
      co_return;
    }
    // The identifier is stored: the same page again is that entry, another page a conflict.
    const auto stored =
        co_await tx.one("SELECT id, device, content FROM outbox_pages WHERE message_id = $1",
                        Params().bytes(messageId));
    // The page that stood in the way can have been deleted between the two statements.
    if (stored.rows() != 1)
      throw StoreFailure(OutboxError::Io, "the page was neither stored nor found");
    const auto row = stored.row(0);
    // Only device and content are compared. The same page sent again with another gateway, origin
    // or expiry counts as the stored one: the receipt gives its id with existing set, and the
    // stored row stays as it was.
    if (row.text(1) != page.page.device || row.text(2) != content)
      throw StoreFailure(OutboxError::Conflict, messageId);
    receipt.id = row.integer(0);
    receipt.existing = true;
  };
  session_->submit(call<OutboxReceipt>(std::move(work), std::move(done)));
}

void PostgresStore::claim(OutboxClaim claim, Done<std::vector<OutboxEntry>> done) {
  struct Claimed {
    std::vector<OutboxEntry> entries;
    std::optional<OutboxTime> nextDue;
  };
  auto work = [claim](Transaction& tx, Claimed& out) -> Task<> {
    // Drawn anew in every run, which is harmless because a run that is repeated left no lease
    // behind. With now at 12:00:00 and leaseFor 30 s, the page is free for others again from
    // 12:00:30.
    const OutboxLease lease{claim.owner, randomToken(), claim.now + claim.leaseFor};
    std::vector<Statement> statements;
    statements.push_back({ClaimSql, Params()
                                        .bytes(claim.gateway)
                                        .time(claim.now)
                                        .int8(static_cast<std::int64_t>(claim.limit))
                                        .bytes(lease.owner)
                                        .int8(lease.token)
                                        .time(lease.expires)});
    // Runs after the claim in the same transaction and so sees its effect: the pages just taken
    // count with the end of their lease and not with their old due time.
    statements.push_back({NextDueSql, Params().bytes(claim.gateway)});
    const auto outcomes = co_await tx.run(std::move(statements));
    std::vector<Statement> unreadable;
    for (int n = 0; n < outcomes[0].rows(); ++n) {
      const auto row = outcomes[0].row(n);
      bool readable = true;
      auto entry = entryOf(row, &readable);
      // Expired belongs here because ClaimSql has already turned a queued or sending page past its
      // expiry into that state, and the worker has to hear of its end.
      const bool wasPending = isPending(entry.state) || entry.state == PageState::Expired;
      if (!readable) {
        // Its content is lost: it ends here, and the worker hears of it.
        if (wasPending) entry.state = PageState::Refused;
        entry.lease.reset();
        unreadable.push_back(
            {"UPDATE outbox_pages SET state = $2, tracked = false, lease_owner = NULL,"
             " lease_token = NULL, lease_expires = NULL, text = $3 WHERE id = $1",
             Params().int8(entry.id).word(outboxStateName(entry.state)).bytes(entry.text)});
      }
      // Left out are pages with neither: tracked ones whose expiry has passed, or whose content
      // cannot be read. Their tracking just ends, and their state does not change.
      if (entry.lease || wasPending) out.entries.push_back(std::move(entry));
    }
    if (!outcomes[1].row(0).isNull(0)) out.nextDue = outcomes[1].row(0).time(0);
    if (!unreadable.empty()) co_await tx.run(std::move(unreadable));
  };
  const auto limit = claim.limit;
  const auto now = claim.now;
  claims_->submit(call<Claimed>(
      std::move(work),
      Done<Claimed>([session = std::weak_ptr<Session>(claims_), limit, now, done = std::move(done)](
                        std::error_code error, Claimed claimed) mutable {
        // The timer is for a claim that took what there was. One that filled its limit may have
        // left more pages due, and waiting for a later time would be wrong. The count is read
        // before the entries are moved out below.
        if (const auto self = session.lock();
            self && !error && claimed.entries.size() < limit && claimed.nextDue)
          self->wakeAt(*claimed.nextDue, now);
        done(error, std::move(claimed.entries));
      })));
}

namespace {

/// The move of an attempt's outcome on a page held under its lease with no notice waiting, and
/// the attempt kept: a row when it was so, none otherwise (and the page is left as it was).
Statement quickMove(const OutboxSettlement& settlement, OutboxTime now) {
  const auto& [id, lease, move] = settlement;
  // With no notice waiting, the move alone says where the page goes.
  const auto progress = settled(PageState::Sending, std::nullopt, move);
  // Needs move.attempt to be set. Because the INSERT reads from moved, page and attempt change
  // together or not at all: when the owner or token differs or a notice waits in delivery, moved
  // is empty and no row comes back. $1 to $11 belong to the move, $12 to $18 to the attempt. An
  // empty tracking number leaves the stored one alone.
  return {
      "WITH moved AS (UPDATE outbox_pages SET state = $4, due = $5, tracked = $6, code = $7,"
      " http_status = $8, text = $9, tracking_number = CASE WHEN $10 = ''::bytea THEN"
      " tracking_number ELSE $10 END, attempts = attempts + 1, updated = $11,"
      " lease_owner = NULL, lease_token = NULL, lease_expires = NULL WHERE id = $1"
      " AND lease_owner = $2 AND lease_token = $3 AND delivery IS NULL RETURNING id)"
      " INSERT INTO outbox_attempts(page_id, at, url, result, code, http_status, text, owner)"
      " SELECT id, $12, $13, $14, $15, $16, $17, $18 FROM moved RETURNING page_id",
      withAttempt(Params()
                      .int8(id)
                      .bytes(lease.owner)
                      .int8(lease.token)
                      .word(outboxStateName(progress.state))
                      .time(move.due)
                      .boolean(progress.tracked)
                      .int4(move.code)
                      .int4(move.httpStatus)
                      .bytes(move.text)
                      .bytes(move.trackingNumber)
                      .time(now),
                  *move.attempt)};
}

}  // namespace

void PostgresStore::settle(std::vector<OutboxSettlement> settlements, OutboxTime now,
                           Done<std::vector<std::error_code>> done) {
  // In the order of the pages, so that two settles never wait on each other's rows.
  std::vector<std::size_t> order(settlements.size());
  for (std::size_t n = 0; n < order.size(); ++n) order[n] = n;
  // Only indexes are sorted: for pages 9, 4, 7 the order is 1, 2, 0. The results stay in the
  // caller's order, which is why they are written by n and not by k.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return settlements[a].id < settlements[b].id; });
  auto work = [settlements = std::move(settlements), allInOrder = std::move(order), now](
                  Transaction& tx, std::vector<std::error_code>& results) -> Task<> {
    auto order = allInOrder;  // a run again starts from all of them
    results.assign(settlements.size(), {});
    // The common move, an attempt's outcome with no notice waiting, in one statement each.
    std::vector<std::size_t> quick, others;
    std::vector<Statement> quickMoves;
    for (const auto n : order) {
      const auto& [id, lease, move] = settlements[n];
      // A settlement without an attempt, or with a notice of its own, needs the page's present
      // state to decide its next one, so it takes the longer way of locking and reading first.
      if (!move.attempt || move.notice) {
        others.push_back(n);
        continue;
      }
      quick.push_back(n);
      quickMoves.push_back(quickMove(settlements[n], now));
    }
    if (!quickMoves.empty()) {
      const auto moved = co_await tx.run(std::move(quickMoves));
      for (std::size_t k = 0; k < quick.size(); ++k)
        if (moved[k].rows() != 1) others.push_back(quick[k]);  // looked at below
      // The quick moves that found no row were added at the end, so the list is sorted again to
      // take the row locks by rising id.
      std::sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
        return settlements[a].id < settlements[b].id;
      });
    }
    if (others.empty()) co_return;
    order = others;
    std::vector<Statement> holds;
    for (const auto n : order) {
      const auto& [id, lease, move] = settlements[n];
      // FOR UPDATE keeps the state, notice and lease read here from changing before the UPDATE
      // that rests on them. The IS NOT NULL test makes the answer false for a page without a
      // lease, where the comparisons alone would give NULL.
      holds.push_back(
          {"SELECT state, delivery, lease_owner IS NOT NULL AND lease_owner = $2"
           " AND lease_token = $3 FROM outbox_pages WHERE id = $1 FOR UPDATE",
           Params().int8(id).bytes(lease.owner).int8(lease.token)});
    }
    const auto held = co_await tx.run(std::move(holds));
    std::vector<Statement> moves;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const auto n = order[k];
      const auto& [id, lease, move] = settlements[n];
      if (held[k].rows() == 0) {
        // Set as this one settlement's result and not thrown: a throw would end the work and leave
        // the other settlements without their moves.
        results[n] = OutboxError::NotFound;
        continue;
      }
      const auto row = held[k].row(0);
      if (!row.boolean(2)) {  // another worker holds it now: left as it is
        results[n] = OutboxError::LeaseLost;
        continue;
      }
      const auto progress = settled(stateOf(row.text(0)), deliveryOf(row, 1), move);
      Params params;
      params.int8(id).word(outboxStateName(progress.state));
      delivery(params, progress.delivery)
          .time(move.due)
          .boolean(progress.tracked)
          .int4(move.code)
          .int4(move.httpStatus)
          .bytes(move.text)
          .bytes(move.trackingNumber)
          .int4(move.attempt ? 1 : 0)
          .time(now);
      // $10 is 1 when an attempt was made and 0 otherwise, so a settlement that only reports a
      // query does not count as an attempt. As in quickMove, an empty tracking number keeps the
      // stored one.
      moves.push_back(
          {"UPDATE outbox_pages SET state = $2, delivery = $3, due = $4, tracked = $5, code = $6,"
           " http_status = $7, text = $8, tracking_number = CASE WHEN $9 = ''::bytea THEN"
           " tracking_number ELSE $9 END, attempts = attempts + $10, updated = $11,"
           " lease_owner = NULL, lease_token = NULL, lease_expires = NULL WHERE id = $1",
           std::move(params)});
      if (move.attempt) moves.push_back(attemptInsert(id, *move.attempt));
      if (move.notice) moves.push_back(noticeInsert(id, *move.notice));
    }
    if (!moves.empty()) co_await tx.run(std::move(moves));
  };
  session_->submit(call<std::vector<std::error_code>>(std::move(work), std::move(done)));
}

void PostgresStore::release(std::string owner, Done<std::int64_t> done) {
  // Gives up all leases of one owner. Pages being sent go back to queued with their due time
  // unchanged, so they can be claimed again at once; a page held for a query keeps its state.
  // Other workers are told only if something was released.
  auto work = [owner = std::move(owner)](Transaction& tx, std::int64_t& released) -> Task<> {
    const auto counted = co_await tx.one(
        "WITH released AS (UPDATE outbox_pages SET state = CASE WHEN state = 'sending' THEN"
        " 'queued' ELSE state END, lease_owner = NULL, lease_token = NULL, lease_expires = NULL"
        " WHERE lease_owner = $1 RETURNING 1) SELECT count(*) FROM released",
        Params().bytes(owner));
    released = counted.row(0).integer(0);
    if (released > 0) tx.notifyAtCommit();
  };
  session_->submit(call<std::int64_t>(std::move(work), std::move(done)));
}

void PostgresStore::owners(Done<std::vector<std::string>> done) {
  auto work = [](Transaction& tx, std::vector<std::string>& owners) -> Task<> {
    const auto found = co_await tx.one(
        "SELECT DISTINCT lease_owner FROM outbox_pages WHERE lease_owner IS NOT NULL");
    for (int n = 0; n < found.rows(); ++n) owners.push_back(found.row(n).text(0));
  };
  session_->submit(call<std::vector<std::string>>(std::move(work), std::move(done), false));
}

void PostgresStore::notice(std::string key, OutboxNotice notice, Done<std::int64_t> done) {
  auto work = [key = std::move(key), notice = std::move(notice)](Transaction& tx,
                                                                 std::int64_t& id) -> Task<> {
    id = co_await idOf(tx, OutboxKey::of(key));
    // The id was found without a lock, so the row is locked and read again here. It may have been
    // deleted since, which the test below turns into NotFound.
    const auto row = co_await tx.one(
        "SELECT state, delivery FROM outbox_pages WHERE id = $1 FOR UPDATE", Params().int8(id));
    if (row.rows() != 1) throw StoreFailure(OutboxError::NotFound, "no such page");
    const auto progress =
        noticed(stateOf(row.row(0).text(0)), deliveryOf(row.row(0), 1), notice.state);
    Params params;
    params.int8(id).word(outboxStateName(progress.state));
    delivery(params, progress.delivery).boolean(progress.tracked).time(notice.at);
    std::vector<Statement> writes;
    writes.push_back(noticeInsert(id, notice));
    // With tracked AND $4 a notice can end the tracking but not begin it: a page that is not
    // tracked stays so whatever noticed returns. updated takes the notice's own time.
    writes.push_back(
        {"UPDATE outbox_pages SET state = $2, delivery = $3, tracked = tracked AND $4,"
         " updated = $5 WHERE id = $1",
         std::move(params)});
    co_await tx.run(std::move(writes));
  };
  session_->submit(call<std::int64_t>(std::move(work), std::move(done)));
}

void PostgresStore::find(OutboxKey key, Done<OutboxEntry> done) {
  auto work = [key = std::move(key)](Transaction& tx, OutboxEntry& entry) -> Task<> {
    const auto id = co_await idOf(tx, key);
    // The three reads share one round trip. The page can be deleted between finding its id and
    // this, hence the second check for it. History and notices come in the order they were stored,
    // by seq.
    std::vector<Statement> reads;
    reads.push_back({"SELECT " PAGE_COLUMNS " FROM outbox_pages WHERE id = $1", Params().int8(id)});
    reads.push_back(
        {"SELECT at, url, result, code, http_status, text, owner FROM outbox_attempts"
         " WHERE page_id = $1 ORDER BY seq",
         Params().int8(id)});
    reads.push_back(
        {"SELECT at, state, code, text, source FROM outbox_notices WHERE page_id = $1"
         " ORDER BY seq",
         Params().int8(id)});
    const auto found = co_await tx.run(std::move(reads));
    if (found[0].rows() != 1) throw StoreFailure(OutboxError::NotFound, "no such page");
    entry = entryOf(found[0].row(0));
    for (int n = 0; n < found[1].rows(); ++n) {
      const auto row = found[1].row(n);
      entry.history.push_back(
          {row.time(0), row.text(1), row.text(2), static_cast<std::int32_t>(row.integer(3)),
           static_cast<std::int32_t>(row.integer(4)), row.text(5), row.text(6)});
    }
    for (int n = 0; n < found[2].rows(); ++n) {
      const auto row = found[2].row(n);
      entry.notices.push_back({row.time(0), stateOf(row.text(1)),
                               static_cast<std::int32_t>(row.integer(2)), row.text(3),
                               row.text(4)});
    }
  };
  session_->submit(call<OutboxEntry>(std::move(work), std::move(done), false));
}

void PostgresStore::list(OutboxFilter filter, Done<std::vector<OutboxEntry>> done) {
  auto work = [filter](Transaction& tx, std::vector<OutboxEntry>& entries) -> Task<> {
    Params params;
    // A filter that is not set is sent as NULL, which makes its condition true for every row. One
    // SQL text thus covers the four combinations, and the connection prepares it once.
    if (filter.state) {
      params.word(outboxStateName(*filter.state));
    } else {
      params.null();
    }
    if (filter.since) {
      params.time(*filter.since);
    } else {
      params.null();
    }
    params.int8(static_cast<std::int64_t>(filter.limit));
    const auto found =
        co_await tx.one("SELECT " PAGE_COLUMNS
                        " FROM outbox_pages WHERE ($1::text IS NULL OR state = $1)"
                        " AND ($2::timestamptz IS NULL OR created >= $2) ORDER BY id LIMIT $3",
                        std::move(params));
    for (int n = 0; n < found.rows(); ++n) entries.push_back(entryOf(found.row(n)));
  };
  session_->submit(call<std::vector<OutboxEntry>>(std::move(work), std::move(done), false));
}

void PostgresStore::stats(OutboxTime now, Done<OutboxStats> done) {
  auto work = [now](Transaction& tx, OutboxStats& stats) -> Task<> {
    // One entry for each state, in the order of the enum, so that a state's value is its index
    // below and a state without pages still shows 0. This relies on Failed being the last value of
    // PageState.
    for (int state = 0; state <= static_cast<int>(PageState::Failed); ++state)
      stats.counts.emplace_back(PageState(state), 0);
    std::vector<Statement> reads;
    reads.push_back({"SELECT state, count(*) FROM outbox_pages GROUP BY state", {}});
    reads.push_back(
        {"SELECT min(created) FROM outbox_pages WHERE state IN ('queued', 'sending')", {}});
    reads.push_back({"SELECT count(*) FROM outbox_attempts WHERE at >= $1",
                     Params().time(now - std::chrono::minutes(1))});
    reads.push_back(
        {"SELECT gateway, state, count(*), min(created) FILTER (WHERE state IN"
         " ('queued', 'sending')) FROM outbox_pages GROUP BY gateway, state"
         " ORDER BY gateway",
         {}});
    const auto found = co_await tx.run(std::move(reads));
    for (int n = 0; n < found[0].rows(); ++n)
      stats.counts[static_cast<std::size_t>(stateOf(found[0].row(n).text(0)))].second =
          found[0].row(n).integer(1);
    // min over no rows still gives one row, holding NULL: with nothing queued or being sent,
    // oldestPending stays empty.
    if (!found[1].row(0).isNull(0)) stats.oldestPending = found[1].row(0).time(0);
    stats.attemptsLastMinute = found[2].row(0).integer(0);
    for (int n = 0; n < found[3].rows(); ++n) addGatewayCount(stats, found[3].row(n));
  };
  session_->submit(call<OutboxStats>(std::move(work), std::move(done), false));
}

void PostgresStore::retry(OutboxKey key, OutboxTime now, OutboxTime expires,
                          Done<OutboxEntry> done) {
  auto work = [key = std::move(key), now, expires](Transaction& tx, OutboxEntry& entry) -> Task<> {
    const auto id = co_await idOf(tx, key);
    // The state is tested in the UPDATE itself, so no other change can come between the test and
    // the move. Only a page that has ended without delivery matches. It is due at once, and a
    // notice kept for it is forgotten, as it belonged to the earlier sending; the count of
    // attempts goes on.
    const auto retried = co_await tx.one(
        "UPDATE outbox_pages SET state = 'queued', due = $2, expires = $3, tracked = false,"
        " delivery = NULL, updated = $2 WHERE id = $1"
        " AND state IN ('refused', 'expired', 'failed', 'cancelled') RETURNING " PAGE_COLUMNS,
        Params().int8(id).time(now).time(expires));
    if (retried.rows() != 1) throw StoreFailure(OutboxError::WrongState, "not retried");
    entry = entryOf(retried.row(0));
    tx.notifyAtCommit();
  };
  session_->submit(call<OutboxEntry>(std::move(work), std::move(done)));
}

void PostgresStore::cancel(OutboxKey key, OutboxTime now, Done<OutboxEntry> done) {
  auto work = [key = std::move(key), now](Transaction& tx, OutboxEntry& entry) -> Task<> {
    const auto id = co_await idOf(tx, key);
    // Only a queued page can be cancelled. One that a worker is sending does not match and gives
    // WrongState, since its attempt may already be on the way.
    const auto cancelled = co_await tx.one(
        "UPDATE outbox_pages SET state = 'cancelled', updated = $2 WHERE id = $1"
        " AND state = 'queued' RETURNING " PAGE_COLUMNS,
        Params().int8(id).time(now));
    if (cancelled.rows() != 1) throw StoreFailure(OutboxError::WrongState, "not cancelled");
    entry = entryOf(cancelled.row(0));
  };
  session_->submit(call<OutboxEntry>(std::move(work), std::move(done)));
}

void PostgresStore::purge(OutboxTime before, Done<std::int64_t> done) {
  auto work = [before](Transaction& tx, std::int64_t& removed) -> Task<> {
    // The attempts and notices of a deleted page go with it through ON DELETE CASCADE, but only
    // pages are counted. updated is the time of the last change, so an old page that was changed
    // lately stays.
    const auto counted = co_await tx.one(
        "WITH gone AS (DELETE FROM outbox_pages WHERE state NOT IN ('queued', 'sending')"
        " AND updated < $1 RETURNING 1) SELECT count(*) FROM gone",
        Params().time(before));
    removed = counted.row(0).integer(0);
  };
  session_->submit(call<std::int64_t>(std::move(work), std::move(done)));
}

void PostgresStore::schema(Done<OutboxSchema> done) {
  // Going through the queue makes the answer wait until the connection has been opened and schema_
  // is filled in. The work sends no statement, so no transaction is begun for it. The co_return is
  // needed: without it the lambda would not be a coroutine.
  auto work = [session = session_.get()](Transaction&, OutboxSchema& schema) -> Task<> {
    schema = session->schema();
    co_return;
  };
  session_->submit(call<OutboxSchema>(std::move(work), std::move(done), false));
}

}  // namespace wctp::outbox

namespace wctp {

// True for a postgres URL or for a string whose first word is a libpq keyword followed by "=".
// Blanks are allowed around the word: in " port = 5432" the word starts at 1, and the next
// character that is no blank, at 6, is the "=". A file name such as outbox.db has no "=" and gives
// false, as does an empty path.
bool isPostgresOutbox(std::string_view path) {
  if (path.rfind("postgresql://", 0) == 0 || path.rfind("postgres://", 0) == 0) return true;
  const auto start = path.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  // With no blank or "=" after the word, the length comes out larger than what is left, and substr
  // stops at the end of the path.
  const auto word = path.substr(start, path.find_first_of(" \t=", start) - start);
  const auto after = path.find_first_not_of(" \t", start + word.size());
  if (after == std::string_view::npos || path[after] != '=') return false;
  return std::any_of(std::begin(outbox::LibpqKeywords), std::end(outbox::LibpqKeywords),
                     [&](const char* keyword) { return word == keyword; });
}

}  // namespace wctp
