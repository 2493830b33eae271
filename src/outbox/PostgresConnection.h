// One connection to PostgreSQL through libpq in its non-blocking pipeline mode, its socket watched
// by Asio: statements go out in round trips (all of them, then a sync), their outcomes come back
// together, and notifications arrive whenever the server sends them. Values travel as binary
// query parameters and come back as binary columns: nothing is ever spliced into SQL text.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "outbox/PqLibrary.h"
#include "wctp/Outbox.h"

namespace wctp::outbox::pg {

/// The parameters of a statement, each in PostgreSQL's binary form.
class Params {
 public:
  Params& int8(std::int64_t value);
  Params& int4(std::int32_t value);
  Params& boolean(bool value);
  Params& bytes(std::string_view value);  ///< bytea: any bytes
  Params& word(std::string_view value);   ///< text: the store's own words (state names)
  Params& time(OutboxTime value);         ///< timestamptz
  Params& null();                         ///< NULL of the type the statement gives it

  int size() const { return static_cast<int>(values_.size()); }
  const Oid* types() const { return types_.data(); }
  /// Pointers into this object: valid while it is neither changed nor moved.
  std::vector<const char*> pointers() const;
  std::vector<int> lengths() const;
  std::vector<int> formats() const { return std::vector<int>(values_.size(), 1); }

 private:
  Params& add(Oid type, std::string value, bool isNull = false);

  std::vector<std::string> values_;
  std::vector<Oid> types_;
  std::vector<bool> nulls_;
};

struct Statement {
  const char* sql;
  Params params;
};

struct ResultClear {
  void operator()(PGresult* result) const;
};
using ResultHandle = std::unique_ptr<PGresult, ResultClear>;

/// One row of an outcome, its columns in the binary form.
class Row {
 public:
  Row(const PGresult* result, int row) : result_(result), row_(row) {}
  bool isNull(int column) const;
  std::int64_t integer(int column) const;  ///< of smallint, integer or bigint
  bool boolean(int column) const;
  std::string text(int column) const;  ///< text or bytea, as its bytes
  OutboxTime time(int column) const;   ///< timestamptz

 private:
  std::string_view raw(int column) const;

  const PGresult* result_;
  int row_;
};

/// What the server answered to one statement: its rows, or its error.
class Outcome {
 public:
  Outcome() = default;
  explicit Outcome(ResultHandle result) : result_(std::move(result)) {}

  bool ok() const;       ///< it ran
  bool skipped() const;  ///< not run: an earlier statement of the round trip failed (or none came)
  std::string sqlState() const;
  std::string message() const;
  int rows() const;
  Row row(int index) const { return Row(result_.get(), index); }

 private:
  ResultHandle result_;
};

/// A libpq connection string's words, and what the store adds to them.
using ConnectionWords = std::vector<std::pair<std::string, std::string>>;

class Connection {
 public:
  using Exchanged = std::function<void(bool lost, std::vector<Outcome> outcomes)>;

  explicit Connection(asio::any_io_executor executor);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Connects with words (libpq keywords and values, the last winning); done(ok, why) once it
  /// can take statements or has failed, within limit.
  void connect(const ConnectionWords& words, std::chrono::milliseconds limit,
               std::function<void(bool ok, std::string why)> done);
  /// Sends the statements and a sync; done(lost, outcomes), one outcome a statement, once the
  /// server has answered them all, or the connection is lost (then lost is true).
  void exchange(std::vector<Statement> statements, Exchanged done);
  /// Called for every notification the server sends.
  void onNotify(std::function<void()> notified) { notified_ = std::move(notified); }
  /// Called once when the connection is lost while no exchange is under way.
  void onLost(std::function<void(std::string why)> lost) { lost_ = std::move(lost); }
  /// Ends the connection (the server rolls back what it has not committed); an exchange under
  /// way completes as lost.
  void close();
  /// Runs the exchange under way to its end without the event loop, until deadline; false when
  /// it could not (the connection is then closed).
  bool finishWithoutLoop(std::chrono::steady_clock::time_point deadline);

  bool connected() const { return ready_; }
  bool busy() const { return static_cast<bool>(exchanged_); }
  /// True when a transaction is open or failed on the server's side.
  bool inTransaction() const;
  int backendPid() const;
  std::string error() const;

 private:
  struct Finish {
    void operator()(PGconn* connection) const;
  };

  void watchSocket();
  void forgetSocket();
  void stepConnect(PostgresPollingStatusType polled);
  void waitFor(asio::posix::stream_descriptor::wait_type direction);
  void onReadable();
  void onWritable();
  bool flushOutput();
  void readResults();
  std::vector<Outcome> statementOutcomes();
  void fail(const std::string& why);
  void endConnect(bool ok, std::string why);

  asio::any_io_executor executor_;
  const PqLibrary* pq_ = nullptr;
  std::unique_ptr<PGconn, Finish> connection_;
  std::unique_ptr<asio::posix::stream_descriptor> socket_;  ///< on libpq's socket: released
  asio::steady_timer connectTimer_;
  std::function<void(bool, std::string)> connected_;
  bool ready_ = false;
  bool reading_ = false, writing_ = false;
  /// The statements prepared on this connection (by their text's address: the store's SQL is
  /// constant), each under a name of its own.
  std::unordered_map<const char*, std::string> prepared_;
  int names_ = 0;
  /// The outcomes of the exchange under way (one a statement, and one a statement prepared on
  /// the way), and how many have come.
  std::vector<Outcome> outcomes_;
  /// For each outcome, the statement it belongs to, and the text it prepares (null for the
  /// statement's own outcome).
  std::vector<std::pair<std::size_t, const char*>> preparing_;
  std::size_t answered_ = 0;
  bool haveCurrent_ = false;  ///< the statement answered_ has its result
  Exchanged exchanged_;
  std::function<void()> notified_;
  std::function<void(std::string)> lost_;
  std::shared_ptr<int> generation_;  ///< a new one for every connection: stale waits see it
};

}  // namespace wctp::outbox::pg
