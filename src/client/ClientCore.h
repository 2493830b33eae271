// The engine behind wctp::Client: the operations, their FIFO queue, the requests on one libcurl
// multi handle, and the retries. Everything runs on the client's executor.
#pragma once

#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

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
  /// Completes the operation with ClientError::Cancelled, unless it has completed already.
  void cancel(OperationId id);
  void cancelAll();
  /// cancelAll, and every later operation completes cancelled at once.
  void shutdown();

 private:
  struct Operation;

  /// Queues operation, or completes it at once with refusal (or when it finds no room).
  OperationId admit(std::unique_ptr<Operation> operation, std::error_code refusal);
  void startNext();
  void start(Operation& operation);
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
  OperationId nextId_ = 1;
  bool closed_ = false;
};

}  // namespace wctp::detail
