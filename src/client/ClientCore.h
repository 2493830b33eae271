// The engine behind wctp::Client: the operations, their FIFO queue, the requests on one libcurl
// multi handle, and the retries. Everything runs on the client's executor.
#pragma once

#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "modWCTP/Documents.h"
#include "platform/CurlMulti.h"
#include "platform/HttpExchange.h"
#include "wctp/Client.h"

namespace wctp::detail {

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(const asio::any_io_executor& executor, ClientOptions options);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  OperationId send(Page page, Completion<SendResult> done);
  OperationId query(Text device, Text trackingNumber, Completion<QueryResult> done);
  OperationId lookup(Text device, Completion<LookupResult> done);
  OperationId sendMulti(MultiPage page, Completion<MultiResult> done);
  OperationId versions(Completion<VersionsResult> done);
  /// Completes the operation with ClientError::Cancelled, unless it has completed already.
  void cancel(OperationId id);
  void cancelAll();
  /// cancelAll, and every later operation completes cancelled at once.
  void shutdown();

 private:
  struct Operation;

  /// Admits an operation of job once prepare(operation, job) has filled them in; a failure of
  /// prepare, or a document that cannot be written, refuses it as an invalid page.
  template <class Job, class Prepare>
  OperationId admitPrepared(Job job, const Prepare& prepare);
  /// Queues operation, or completes it at once with refusal (or when it finds no room).
  OperationId admit(std::unique_ptr<Operation> operation, std::error_code refusal);
  void startNext();
  void start(Operation& operation);
  /// The version documents to url go out in; nullopt while "auto" has not asked it.
  std::optional<ProtocolVersion> versionFor(const Text& url) const;
  Envelope envelopeOf(ProtocolVersion version) const;
  /// Fails with wctp::Error when operation's document cannot be written at all.
  void checkComposes(const Operation& operation) const;
  /// Writes the operation's document for url; false when it waits for url's version instead,
  /// or failed.
  bool prepare(Operation& operation, const Text& url);
  /// Holds operation until url's version is known, asking url unless that is under way.
  void park(Operation& operation, const Text& url);
  /// url answered the asking (or failed to): the operations held for it go on.
  void asked(const Text& url, std::error_code error, const VersionsResult& result);
  /// Reads an answer to a version query: completes the asking, or asks again in the version
  /// before; true when it did either.
  bool concludeVersions(Operation& operation, const HttpResult& attempt);
  void finished(CURL* easy, CURLcode code);
  void conclude(Operation& operation, const HttpResult& attempt);
  bool retry(Operation& operation);
  void resume(OperationId id);
  void complete(OperationId id, std::error_code error);
  void fail(Operation& operation, std::error_code error, const Text& why);
  std::chrono::milliseconds backoff(int round);
  /// An idle exchange, or a new one.
  std::unique_ptr<HttpExchange> takeExchange();
  /// What an attempt at url asks of the exchange.
  HttpRequest requestTo(const Text& url) const;

  asio::any_io_executor executor_;
  const ClientOptions options_;
  std::vector<Text> urls_;  ///< the URL, then the fail-over URLs
  std::shared_ptr<CurlMulti> multi_;
  std::unordered_map<OperationId, std::unique_ptr<Operation>> operations_;
  std::unordered_map<CURL*, OperationId> running_;
  std::deque<OperationId> queue_;  ///< waiting for a request slot, in order
  std::vector<std::unique_ptr<HttpExchange>> idleExchanges_;
  std::minstd_rand random_;
  std::optional<TlsMaterial> tlsMaterial_;  ///< read at the first https request
  /// The version options_ names; nullopt for "auto".
  std::optional<ProtocolVersion> fixedVersion_;
  struct Found {
    ProtocolVersion version;
  };
  struct Waiting {
    std::vector<OperationId> ids;  ///< in their order
  };
  /// What "auto" found for each URL asked.
  std::map<Text, Found> found_;
  /// The operations held for each URL being asked.
  std::map<Text, Waiting> waiting_;
  OperationId nextId_ = 1;
  bool closed_ = false;
};

}  // namespace wctp::detail
