#include "client/ClientCore.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "client/AttemptReading.h"
#include "client/PageDocument.h"
#include "modWCTP/Documents.h"
#include "wctp/platform/SystemClock.h"

namespace wctp::detail {

struct SendJob {
  SendResult result;
  Completion<SendResult> done;
};
struct QueryJob {
  QueryResult result;
  Completion<QueryResult> done;
};
struct LookupJob {
  LookupResult result;
  Completion<LookupResult> done;
};

struct ClientCore::Operation {
  enum class Phase { Queued, Running, Pausing };

  OperationId id = 0;
  Text document;
  Posted posted = Posted::Other;
  std::variant<SendJob, QueryJob, LookupJob> job;
  Phase phase = Phase::Queued;
  int round = 1;  ///< rounds over the URLs begun
  std::size_t urlIndex = 0;
  std::unique_ptr<HttpExchange> exchange;  ///< while its request runs
  std::unique_ptr<asio::steady_timer> pause;

  /// Applies f to the result being built, whichever kind it is.
  template <class F>
  void onResult(F f) {
    std::visit([&](auto& started) { f(started.result); }, job);
  }
};

// --- admission ---

ClientCore::ClientCore(const asio::any_io_executor& executor, ClientOptions options)
    : executor_(executor),
      options_(std::move(options)),
      multi_(CurlMulti::create(executor_,
                               [this](CURL* easy, CURLcode result) { finished(easy, result); })),
      random_(std::random_device{}()) {
  if (options_.maxInFlight == 0)
    throw std::invalid_argument("wctp::Client needs room for at least one request in flight");
  urls_.push_back(options_.url);
  urls_.insert(urls_.end(), options_.failoverUrls.begin(), options_.failoverUrls.end());
}

ClientCore::~ClientCore() {
  for (const auto& entry : running_) multi_->remove(entry.first);
}

OperationId ClientCore::send(Page page, Completion<SendResult> done) {
  auto operation = std::make_unique<Operation>();
  operation->id = nextId_++;
  SendJob job{{}, std::move(done)};
  try {
    if (page.device.empty()) throw Error(errc::InvalidCall, "a page needs a device");
    // A ready-made document is answered as a submission, whatever the page says of itself.
    if (std::holds_alternative<DocumentContent>(page.content)) page.transient = false;
    if (!page.transient && page.messageId.empty()) page.messageId = GenerateMsgID(SystemClock());
    job.result.messageId = page.transient ? Text() : page.messageId;
    operation->document = BuildPageDocument(page, options_);
    operation->posted = page.transient ? Posted::TransientSubmission : Posted::Submission;
  } catch (const std::exception& error) {
    job.result.text = error.what();
    operation->job = std::move(job);
    return admit(std::move(operation), ClientError::InvalidPage);
  }
  operation->job = std::move(job);
  return admit(std::move(operation), {});
}

OperationId ClientCore::query(Text device, Text trackingNumber, Completion<QueryResult> done) {
  auto operation = std::make_unique<Operation>();
  operation->id = nextId_++;
  QueryJob job{{}, std::move(done)};
  std::error_code refusal;
  if (device.empty() || trackingNumber.empty()) {
    job.result.text = "a query needs a device and a tracking number";
    refusal = ClientError::InvalidPage;
  } else {
    operation->document = BuildQueryDocument(device, trackingNumber, options_);
    operation->posted = Posted::Query;
  }
  operation->job = std::move(job);
  return admit(std::move(operation), refusal);
}

OperationId ClientCore::lookup(Text device, Completion<LookupResult> done) {
  auto operation = std::make_unique<Operation>();
  operation->id = nextId_++;
  LookupJob job{{}, std::move(done)};
  std::error_code refusal;
  try {
    if (device.empty()) throw Error(errc::InvalidCall, "a lookup needs a device");
    job.result.messageId = GenerateMsgID(SystemClock());
    operation->document = BuildLookupDocument(job.result.messageId, device, options_);
    operation->posted = Posted::Lookup;
  } catch (const std::exception& error) {
    job.result.text = error.what();
    refusal = ClientError::InvalidPage;
  }
  operation->job = std::move(job);
  return admit(std::move(operation), refusal);
}

OperationId ClientCore::admit(std::unique_ptr<Operation> operation, std::error_code refusal) {
  const OperationId id = operation->id;
  Operation& admitted = *operations_.emplace(id, std::move(operation)).first->second;
  if (!refusal && closed_) refusal = ClientError::Cancelled;
  if (!refusal && (running_.size() >= options_.maxInFlight || !queue_.empty()) &&
      queue_.size() >= options_.queueLimit)
    refusal = ClientError::QueueFull;
  if (refusal) {
    admitted.onResult([&](auto& result) {
      if (result.text.empty()) result.text = refusal.message();
    });
    complete(id, refusal);
    return id;
  }
  queue_.push_back(id);
  startNext();
  return id;
}

// --- requests ---

void ClientCore::startNext() {
  while (running_.size() < options_.maxInFlight && !queue_.empty()) {
    const OperationId id = queue_.front();
    queue_.pop_front();
    start(*operations_.at(id));
  }
}

std::unique_ptr<HttpExchange> ClientCore::takeExchange() {
  if (idleExchanges_.empty()) return std::make_unique<HttpExchange>();
  auto exchange = std::move(idleExchanges_.back());
  idleExchanges_.pop_back();
  return exchange;
}

HttpRequest ClientCore::requestTo(const Text& url) const {
  HttpRequest request;
  request.url = url;
  request.proxy = options_.proxy;
  request.timeout = options_.requestTimeout;
  request.tls = options_.tls;
  request.maxAnswerBytes = options_.maxAnswerBytes;
  return request;
}

void ClientCore::start(Operation& operation) {
  const Text& url = urls_[operation.urlIndex];
  operation.onResult([&](auto& result) {
    ++result.attempts;
    result.url = url;
  });
  std::unique_ptr<HttpExchange> exchange;
  try {
    exchange = takeExchange();
    // Every page of the client trusts the same certificates: the files are read once.
    exchange->prepare(requestTo(url), operation.document, &tlsMaterial_);
    multi_->add(exchange->handle());
  } catch (const RequestRefused& refused) {
    if (exchange) idleExchanges_.push_back(std::move(exchange));
    operation.onResult([&](auto& result) { result.failure = refused.kind(); });
    return fail(operation, clientErrorOf(refused.kind()), refused.what());
  } catch (const Error& error) {
    if (exchange) idleExchanges_.push_back(std::move(exchange));
    return fail(operation, ClientError::Transport, error.what());
  }
  running_.emplace(exchange->handle(), operation.id);
  operation.exchange = std::move(exchange);
  operation.phase = Operation::Phase::Running;
}

void ClientCore::finished(CURL* easy, CURLcode code) {
  const auto found = running_.find(easy);
  if (found == running_.end()) return;
  const OperationId id = found->second;
  running_.erase(found);
  Operation& operation = *operations_.at(id);
  auto exchange = std::move(operation.exchange);
  const HttpResult attempt = exchange->finish(code);
  idleExchanges_.push_back(std::move(exchange));
  conclude(operation, attempt);
  startNext();
}

// --- outcomes ---

void ClientCore::conclude(Operation& operation, const HttpResult& attempt) {
  std::error_code error;
  std::visit([&](auto& job) { error = readAttempt(attempt, operation.posted, job.result); },
             operation.job);
  if (error && isRetryable(error) && retry(operation)) return;
  complete(operation.id, error);
}

bool ClientCore::retry(Operation& operation) {
  if (closed_) return false;
  if (operation.urlIndex + 1 < urls_.size()) {
    ++operation.urlIndex;  // the next fail-over URL at once: the slot just came free
    start(operation);
    return true;
  }
  if (operation.round >= options_.retry.maxAttempts) return false;
  operation.urlIndex = 0;
  operation.phase = Operation::Phase::Pausing;
  operation.pause = std::make_unique<asio::steady_timer>(executor_, backoff(operation.round));
  ++operation.round;
  operation.pause->async_wait(
      [weak = weak_from_this(), id = operation.id](const asio::error_code& error) {
        if (error) return;
        if (const auto self = weak.lock()) self->resume(id);
      });
  return true;
}

std::chrono::milliseconds ClientCore::backoff(int round) {
  const auto& policy = options_.retry;
  const double base = static_cast<double>(policy.initialDelay.count()) *
                      std::pow(std::max(policy.multiplier, 1.0), round - 1);
  const double capped = std::min(base, static_cast<double>(policy.maxDelay.count()));
  const double jitter = std::clamp(policy.jitter, 0.0, 1.0);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  // The random part spreads clients that failed together; the rest keeps the pause growing.
  const double pause = capped * (1.0 - jitter * share(random_));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(pause, 0.0)));
}

void ClientCore::resume(OperationId id) {
  const auto found = operations_.find(id);
  if (found == operations_.end() || found->second->phase != Operation::Phase::Pausing) return;
  Operation& operation = *found->second;
  operation.pause.reset();
  operation.phase = Operation::Phase::Queued;
  // A page that waited out its pause goes before the pages that have not been tried yet.
  queue_.push_front(id);
  startNext();
}

void ClientCore::fail(Operation& operation, std::error_code error, const Text& why) {
  operation.onResult([&](auto& result) { result.text = why; });
  complete(operation.id, error);
}

void ClientCore::complete(OperationId id, std::error_code error) {
  auto found = operations_.find(id);
  if (found == operations_.end()) return;
  std::unique_ptr<Operation> operation = std::move(found->second);
  operations_.erase(found);
  switch (operation->phase) {
    case Operation::Phase::Queued:
      // A refused operation never entered the queue; a started one has left it.
      if (const auto at = std::find(queue_.begin(), queue_.end(), id); at != queue_.end())
        queue_.erase(at);
      break;
    case Operation::Phase::Running:
      if (operation->exchange) {
        CURL* const easy = operation->exchange->handle();
        multi_->remove(easy);
        running_.erase(easy);
        idleExchanges_.push_back(std::move(operation->exchange));
      }
      break;
    case Operation::Phase::Pausing:
      operation->pause.reset();  // its wait completes with operation_aborted
      break;
  }
  std::visit([&](auto& job) { job.done(error, std::move(job.result)); }, operation->job);
}

// --- cancellation ---

void ClientCore::cancel(OperationId id) {
  const auto found = operations_.find(id);
  if (found == operations_.end()) return;
  found->second->onResult([](auto& result) { result.text = "cancelled"; });
  complete(id, ClientError::Cancelled);
  startNext();
}

void ClientCore::cancelAll() {
  std::vector<OperationId> ids;
  ids.reserve(operations_.size());
  for (const auto& entry : operations_) ids.push_back(entry.first);
  // In the order they were made, so that their handlers run in that order too.
  std::sort(ids.begin(), ids.end());
  for (const OperationId id : ids) {
    const auto found = operations_.find(id);
    if (found == operations_.end()) continue;
    found->second->onResult([](auto& result) { result.text = "cancelled"; });
    complete(id, ClientError::Cancelled);
  }
}

void ClientCore::shutdown() {
  closed_ = true;
  cancelAll();
}

}  // namespace wctp::detail
