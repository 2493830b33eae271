/*
 * Runs a libpq connection on an Asio executor without blocking it. connect() steps through the
 * handshake as the socket becomes ready; exchange() then sends a list of statements as one
 * pipeline, and readResults() gathers the answers until the sync mark and calls the handler. One
 * exchange runs at a time. Handlers carry a weak pointer to generation_, which close() replaces,
 * so waits from an earlier connection do nothing. finishWithoutLoop() completes an exchange by
 * polling when the executor is not running.
 */
#include "outbox/PostgresConnection.h"

#include <poll.h>

#include <asio/post.hpp>
#include <cstring>
#include <optional>

namespace wctp::outbox::pg {

namespace {

// The types of the parameters, as PostgreSQL numbers them.
constexpr Oid BoolOid = 16, ByteaOid = 17, Int8Oid = 20, Int4Oid = 23, TextOid = 25,
              TimestampTzOid = 1184;

/// PostgreSQL counts time from 2000-01-01 00:00:00 UTC, in microseconds.
constexpr std::int64_t EpochOffsetMicros = 946'684'800'000'000;

// Writes the low bytes of value, the highest first. 258 in 4 bytes is filled from the end with 2,
// 1, 0, 0 and reads 00 00 01 02.
std::string bigEndian(std::uint64_t value, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int n = bytes - 1; n >= 0; --n, value >>= 8)
    out[static_cast<std::size_t>(n)] = static_cast<char>(value & 0xFF);
  return out;
}

std::int64_t fromBigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
  // Sign-extends the narrower integers.
  const int unused = 64 - 8 * static_cast<int>(bytes.size());
  // Two bytes FF FE give 65534 at first; shifted up by 48 bits and back, the sign bit spreads and
  // the result is -2.
  if (unused > 0 && unused < 64) return static_cast<std::int64_t>(value << unused) >> unused;
  return static_cast<std::int64_t>(value);
}

/// True when fd is ready for events now: a wait armed after an edge Asio has already seen would
/// wait for the next one.
bool readyNow(int fd, short events) {
  pollfd one{fd, events, 0};
  // Timeout 0 makes this a look, not a wait. An error or hang-up counts as ready, so that libpq
  // gets to see it.
  return ::poll(&one, 1, 0) > 0 && (one.revents & (events | POLLERR | POLLHUP)) != 0;
}

}  // namespace

Params& Params::add(Oid type, std::string value, bool isNull) {
  // The three vectors grow together: index n describes the same parameter in each.
  values_.push_back(std::move(value));
  types_.push_back(type);
  nulls_.push_back(isNull);
  return *this;
}

Params& Params::int8(std::int64_t value) {
  return add(Int8Oid, bigEndian(static_cast<std::uint64_t>(value), 8));
}
Params& Params::int4(std::int32_t value) {
  return add(Int4Oid, bigEndian(static_cast<std::uint32_t>(value), 4));
}
Params& Params::boolean(bool value) {
  return add(BoolOid, std::string(1, value ? '\1' : '\0'));
}
Params& Params::bytes(std::string_view value) {
  return add(ByteaOid, std::string(value));
}
Params& Params::word(std::string_view value) {
  return add(TextOid, std::string(value));
}
Params& Params::time(OutboxTime value) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(value.time_since_epoch()).count();
  // One second past the start of 2000 is 946,684,801,000,000 microseconds in Unix time and is sent
  // as 1,000,000. Earlier times become negative and go out in two's complement.
  return add(TimestampTzOid, bigEndian(static_cast<std::uint64_t>(micros - EpochOffsetMicros), 8));
}
Params& Params::null() {
  // Type 0 leaves it to the server to infer the parameter's type.
  return add(0, {}, true);
}

// The pointers lead into values_, so they hold only while this object lives unchanged. An empty
// value has a pointer and length 0, which keeps it apart from NULL.
std::vector<const char*> Params::pointers() const {
  std::vector<const char*> out;
  for (std::size_t n = 0; n < values_.size(); ++n)
    out.push_back(nulls_[n] ? nullptr : values_[n].data());
  return out;
}

std::vector<int> Params::lengths() const {
  std::vector<int> out;
  for (const auto& value : values_) out.push_back(static_cast<int>(value.size()));
  return out;
}

void ResultClear::operator()(PGresult* result) const {
  PqLibrary::get().clear(result);
}

std::string_view Row::raw(int column) const {
  const auto& pq = PqLibrary::get();
  return {pq.getvalue(result_, row_, column),
          static_cast<std::size_t>(pq.getlength(result_, row_, column))};
}

bool Row::isNull(int column) const {
  return PqLibrary::get().getisnull(result_, row_, column) != 0;
}

std::int64_t Row::integer(int column) const {
  const auto bytes = raw(column);
  // Accepts the widths of int2, int4 and int8. NULL has length 0 and reads as 0, so ask isNull()
  // where the difference matters.
  if (bytes.size() != 2 && bytes.size() != 4 && bytes.size() != 8) return 0;
  return fromBigEndian(bytes);
}

bool Row::boolean(int column) const {
  const auto bytes = raw(column);
  return bytes.size() == 1 && bytes[0] != 0;
}

std::string Row::text(int column) const {
  return std::string(raw(column));
}

OutboxTime Row::time(int column) const {
  const auto bytes = raw(column);
  // NULL or another width gives the clock's zero time.
  if (bytes.size() != 8) return {};
  const std::chrono::microseconds micros(fromBigEndian(bytes) + EpochOffsetMicros);
  return OutboxTime(std::chrono::duration_cast<OutboxClock::duration>(micros));
}

bool Outcome::ok() const {
  if (!result_) return false;
  const auto status = PqLibrary::get().resultStatus(result_.get());
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

bool Outcome::skipped() const {
  // No result at all, or the server passed the statement over because an earlier one in the
  // pipeline failed.
  return !result_ || PqLibrary::get().resultStatus(result_.get()) == PGRES_PIPELINE_ABORTED;
}

std::string Outcome::sqlState() const {
  if (!result_) return {};
  const char* state = PqLibrary::get().resultErrorField(result_.get(), PG_DIAG_SQLSTATE);
  // libpq gives null when the result carries no such field.
  return state ? state : "";
}

std::string Outcome::message() const {
  if (!result_) return "no answer";
  std::string text = PqLibrary::get().resultErrorMessage(result_.get());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int Outcome::rows() const {
  return result_ ? PqLibrary::get().ntuples(result_.get()) : 0;
}

void Connection::Finish::operator()(PGconn* connection) const {
  PqLibrary::get().finish(connection);
}

Connection::Connection(asio::any_io_executor executor)
    : executor_(std::move(executor)), pq_(&PqLibrary::get()), connectTimer_(executor_) {}

Connection::~Connection() {
  // Dropping the generation first makes late handlers stop before they touch this object, and
  // close() then sets up no new one.
  generation_.reset();
  close();
}

void Connection::connect(const ConnectionWords& words, std::chrono::milliseconds limit,
                         std::function<void(bool, std::string)> done) {
  // Drops any earlier connection together with its waits. The new generation on the next line is
  // the one this attempt's handlers watch.
  close();
  generation_ = std::make_shared<int>(0);
  connected_ = std::move(done);
  std::vector<const char*> keywords, values;
  for (const auto& [keyword, value] : words) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  // libpq reads both arrays up to a null entry.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // The last word, dbname, holds the caller's connection string: libpq expands it.
  connection_.reset(pq_->connectStartParams(keywords.data(), values.data(), 1));
  if (!connection_ || pq_->status(connection_.get()) == CONNECTION_BAD) {
    endConnect(false, connection_ ? error() : "out of memory");
    return;
  }
  // The server's notices (not errors) have no reader here: libpq would print them.
  pq_->setNoticeProcessor(
      connection_.get(), [](void*, const char*) {}, nullptr);
  connectTimer_.expires_after(limit);
  connectTimer_.async_wait([this, alive = std::weak_ptr<int>(generation_)](std::error_code e) {
    if (!e && !alive.expired() && connected_) endConnect(false, "no connection within the limit");
  });
  // libpq expects a fresh connection to be treated as if it had asked to write.
  stepConnect(PGRES_POLLING_WRITING);
}

void Connection::watchSocket() {
  const int fd = pq_->socket(connection_.get());
  // A descriptor already wrapped is kept, with the waits armed on it.
  if (socket_ && socket_->native_handle() == fd) return;
  forgetSocket();
  if (fd < 0) return;
  socket_ = std::make_unique<asio::posix::stream_descriptor>(executor_, fd);
}

void Connection::forgetSocket() {
  if (!socket_) return;
  // Ends the waits first; their handlers still run, with an error or for an old generation, and do
  // nothing.
  socket_->cancel();
  socket_->release();  // libpq owns the descriptor: it closes it itself
  socket_.reset();
  reading_ = writing_ = false;
}

void Connection::stepConnect(PostgresPollingStatusType polled) {
  switch (polled) {
    case PGRES_POLLING_OK:
      // From now on sends do not block; flushOutput() takes care of what did not fit.
      if (pq_->setNonblocking(connection_.get(), 1) != 0) {
        endConnect(false, error());
        return;
      }
      // Set before endConnect() calls the caller's handler, which may start an exchange at once,
      // and exchange() refuses while this is false.
      ready_ = true;
      watchSocket();
      waitFor(asio::posix::stream_descriptor::wait_read);
      endConnect(true, {});
      return;
    case PGRES_POLLING_FAILED:
      endConnect(false, error());
      return;
    default:
      break;
  }
  // The socket may change while libpq tries the hosts and addresses it was given.
  watchSocket();
  if (!socket_) {
    endConnect(false, error());
    return;
  }
  const auto direction = polled == PGRES_POLLING_READING
                             ? asio::posix::stream_descriptor::wait_read
                             : asio::posix::stream_descriptor::wait_write;
  const auto step = [this, alive = std::weak_ptr<int>(generation_)](std::error_code e) {
    if (alive.expired() || !connected_) return;
    reading_ = writing_ = false;
    if (e) return;
    stepConnect(pq_->connectPoll(connection_.get()));
  };
  if (readyNow(socket_->native_handle(),
               direction == asio::posix::stream_descriptor::wait_read ? POLLIN : POLLOUT)) {
    // Posted and not called, so that a run of steps that are all ready does not nest on the stack.
    asio::post(executor_, [step] { step({}); });
  } else {
    socket_->async_wait(direction, step);
  }
}

void Connection::endConnect(bool ok, std::string why) {
  connectTimer_.cancel();
  // Taken out first, so the outcome is told once and the handler may call connect() again. On
  // failure the connection is closed before it hears.
  auto done = std::exchange(connected_, {});
  if (!ok) close();
  if (done) done(ok, std::move(why));
}

void Connection::waitFor(asio::posix::stream_descriptor::wait_type direction) {
  const bool read = direction == asio::posix::stream_descriptor::wait_read;
  // One wait a direction: asking again while one is armed changes nothing.
  if (!socket_ || (read ? reading_ : writing_)) return;
  (read ? reading_ : writing_) = true;
  auto handler = [this, read, alive = std::weak_ptr<int>(generation_)](std::error_code e) {
    // Checked before any member is touched, since the connection object itself may be gone.
    if (alive.expired()) return;
    (read ? reading_ : writing_) = false;
    if (e || !ready_) return;
    if (read) {
      onReadable();
    } else {
      onWritable();
    }
  };
  if (readyNow(socket_->native_handle(), read ? POLLIN : POLLOUT)) {
    asio::post(executor_, [handler] { handler({}); });
  } else {
    socket_->async_wait(direction, handler);
  }
}

void Connection::onReadable() {
  // The handler called by readResults() may close or destroy this connection. The weak pointer is
  // on the stack, so the check after it is valid even then.
  const auto alive = std::weak_ptr<int>(generation_);
  if (!pq_->consumeInput(connection_.get()) || pq_->status(connection_.get()) == CONNECTION_BAD) {
    fail(error());
    return;
  }
  bool notified = false;
  while (PGnotify* notice = pq_->notifies(connection_.get())) {
    pq_->freemem(notice);
    notified = true;
  }
  readResults();  // may end the exchange, and its handler start another or close
  if (alive.expired() || !ready_) return;
  waitFor(asio::posix::stream_descriptor::wait_read);
  // Several notifications read together make one call. It comes last, as the handler may close the
  // connection.
  if (notified && notified_) notified_();
}

void Connection::onWritable() {
  flushOutput();
}

bool Connection::flushOutput() {
  const int flushed = pq_->flush(connection_.get());
  if (flushed < 0) {
    fail(error());
    return false;
  }
  // Not all was sent: onWritable() flushes again once the socket takes more, until nothing is
  // left.
  if (flushed > 0) waitFor(asio::posix::stream_descriptor::wait_write);
  return true;
}

void Connection::readResults() {
  while (exchanged_ && !pq_->isBusy(connection_.get())) {
    // In pipeline mode a null result marks the end of one statement's answer, not the end of
    // everything.
    ResultHandle result(pq_->getResult(connection_.get()));
    if (!result) {
      // The end of one statement's results; nothing more to read yet when it had none.
      if (!haveCurrent_) return;
      // Moves to the next slot of outcomes_; the slots stand in the order the commands were sent.
      ++answered_;
      haveCurrent_ = false;
      continue;
    }
    if (pq_->resultStatus(result.get()) == PGRES_PIPELINE_SYNC) {
      // Every statement has answered (those the server skipped with PIPELINE_ABORTED, or not
      // at all, are skipped outcomes). Out of pipeline mode between exchanges: libpq reads
      // notifications only then.
      if (!pq_->exitPipelineMode(connection_.get())) {
        fail(error());
        return;
      }
      // Emptied before the call so that the handler can start the next exchange itself. The
      // outcomes are moved out of the members before it runs, too.
      auto done = std::exchange(exchanged_, {});
      haveCurrent_ = false;
      done(false, statementOutcomes());
      return;
    }
    // Keeps the first result of a command; further ones before its null are dropped.
    if (!haveCurrent_ && answered_ < outcomes_.size()) {
      outcomes_[answered_] = Outcome(std::move(result));
      haveCurrent_ = true;
    }
  }
}

std::vector<Outcome> Connection::statementOutcomes() {
  std::vector<Outcome> outcomes;
  std::optional<Outcome> failedPreparation;
  for (std::size_t n = 0; n < outcomes_.size(); ++n) {
    // outcomes_ and preparing_ run in parallel. A first use fills two slots, the preparation with
    // its SQL and the execution with null, yet the caller gets one outcome for it.
    const auto& [statement, preparedSql] = preparing_[n];
    if (preparedSql) {
      // A statement that could not be prepared answers with the preparation's error; one that
      // was not prepared (the pipeline was aborted first) is prepared again next time.
      if (!outcomes_[n].ok()) {
        prepared_.erase(preparedSql);
        if (!outcomes_[n].skipped()) failedPreparation = std::move(outcomes_[n]);
      }
      continue;
    }
    // The execution after a failed preparation was merely skipped, so the preparation's error
    // takes its place and the caller learns the reason.
    outcomes.push_back(failedPreparation ? std::move(*failedPreparation) : std::move(outcomes_[n]));
    failedPreparation.reset();
    (void)statement;
  }
  outcomes_.clear();
  preparing_.clear();
  return outcomes;
}

void Connection::exchange(std::vector<Statement> statements, Exchanged done) {
  // Without a connection, or with an exchange still running, the handler is told of the loss at
  // once and from inside this call; the running exchange is left alone.
  if (!ready_ || exchanged_) {
    done(true, {});
    return;
  }
  if (!pq_->enterPipelineMode(connection_.get())) {
    // Stored first so that fail() finds it and reports to it.
    exchanged_ = std::move(done);
    fail(error());
    return;
  }
  exchanged_ = std::move(done);
  outcomes_.clear();
  preparing_.clear();
  answered_ = 0;
  haveCurrent_ = false;
  for (std::size_t n = 0; n < statements.size(); ++n) {
    const auto& statement = statements[n];
    // Each statement is parsed and planned once a connection: the first use prepares it.
    auto prepared = prepared_.find(statement.sql);
    if (prepared == prepared_.end()) {
      // names_ counts on, so a name is not reused. The entry is made before the server has agreed;
      // statementOutcomes() takes it back if the preparation did not succeed.
      prepared = prepared_.emplace(statement.sql, "s" + std::to_string(++names_)).first;
      preparing_.emplace_back(n, statement.sql);
      if (!pq_->sendPrepare(connection_.get(), prepared->second.c_str(), statement.sql,
                            statement.params.size(), statement.params.types())) {
        fail(error());
        return;
      }
    }
    // Null marks the execution, as opposed to a preparation.
    preparing_.emplace_back(n, nullptr);
    const auto values = statement.params.pointers();
    const auto lengths = statement.params.lengths();
    const auto formats = statement.params.formats();
    if (!pq_->sendQueryPrepared(connection_.get(), prepared->second.c_str(),
                                statement.params.size(), values.data(), lengths.data(),
                                formats.data(), 1)) {
      fail(error());
      return;
    }
  }
  // One slot for each command sent, preparations included, ready before any answer is read.
  outcomes_.resize(preparing_.size());
  // The sync mark ends the pipeline: its answer is what readResults() takes as the end of the
  // exchange.
  if (!pq_->pipelineSync(connection_.get())) {
    fail(error());
    return;
  }
  flushOutput();
}

void Connection::fail(const std::string& why) {
  const bool wasReady = ready_;
  // Taken out before close(), which would drop it uncalled.
  auto done = std::exchange(exchanged_, {});
  close();
  if (done) {
    // One of the two hears of the failure, not both: the running exchange if there is one,
    // otherwise the handler for a lost connection.
    done(true, {});
  } else if (wasReady && lost_) {
    lost_(why);
  }
}

void Connection::close() {
  ready_ = false;
  exchanged_ = {};
  outcomes_.clear();
  preparing_.clear();
  // Prepared statements belong to the server's session, so a new connection has to prepare them
  // again.
  prepared_.clear();
  // The descriptor must be released before the next line, where libpq closes it.
  forgetSocket();
  connection_.reset();
  // The old generation expires here, and with it the handlers that still wait for the old
  // connection.
  if (generation_) generation_ = std::make_shared<int>(0);
}

bool Connection::finishWithoutLoop(std::chrono::steady_clock::time_point deadline) {
  // Blocks the calling thread. The exchange's handler runs inside this loop, and if it starts
  // another exchange the loop goes on with that one under the same deadline.
  while (exchanged_ && ready_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Out of time: the exchange is dropped without a call to its handler, and the false result
      // tells the caller.
      close();
      return false;
    }
    // Waits for room to write only while something is unsent; otherwise poll() would return at
    // once again and again.
    const int flushed = pq_->flush(connection_.get());
    if (flushed < 0) {
      fail(error());
      return false;
    }
    pollfd one{pq_->socket(connection_.get()),
               static_cast<short>(POLLIN | (flushed > 0 ? POLLOUT : 0)), 0};
    // An interrupted poll() tries again with the time that is left.
    if (::poll(&one, 1, static_cast<int>(left.count())) < 0) continue;
    if (one.revents & (POLLIN | POLLERR | POLLHUP)) {
      if (!pq_->consumeInput(connection_.get())) {
        fail(error());
        return false;
      }
      readResults();
    }
  }
  return ready_;
}

bool Connection::inTransaction() const {
  // Anything but idle counts: an open block, a failed one, or a command still running.
  return connection_ && pq_->transactionStatus(connection_.get()) != PQTRANS_IDLE;
}

int Connection::backendPid() const {
  return connection_ ? pq_->backendPid(connection_.get()) : 0;
}

std::string Connection::error() const {
  if (!connection_) return "no connection";
  // One line: libpq's messages run over several.
  std::string text;
  // Line breaks and tabs become one space: "a\n\tb\n" turns into "a b " and loses its last space
  // below.
  for (const char* at = pq_->errorMessage(connection_.get()); *at; ++at) {
    if (*at == '\n' || *at == '\t') {
      if (!text.empty() && text.back() != ' ') text += ' ';
    } else {
      text += *at;
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace wctp::outbox::pg
