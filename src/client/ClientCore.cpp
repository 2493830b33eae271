/*
 * Takes each operation from admission to its completion. An admitted operation waits in queue_ for
 * a request slot; start writes its document and hands an exchange to libcurl, finished collects
 * the answer, and conclude completes the operation, moves it to the next URL or lets it pause
 * before another round. With version "auto", operations for a URL of unknown version are held
 * while a version query goes ahead of them. operations_ owns what has not completed; the queue,
 * the running requests, the held lists and the timers know operations by id, so an event that
 * comes too late finds nothing under its id.
 */
#include "client/ClientCore.h"

#include <algorithm>
#include <stdexcept>

#include "client/AttemptReading.h"
#include "client/PageDocument.h"
#include "modWCTP/Documents.h"
#include "wctp/platform/SystemClock.h"

namespace wctp::detail {

// Like the other jobs, it pairs the result being filled with the handler that receives it. The
// shared names result and done let one generic lambda serve every kind.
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
struct MultiJob {
  MultiResult result;
  Completion<MultiResult> done;
  std::vector<Text> devices;  ///< as given
  std::vector<Text> written;  ///< as the document names them
};
// A version query starts in the newest version and steps down through asking, one version for each
// answer that does not settle it.
struct VersionJob {
  VersionsResult result;
  Completion<VersionsResult> done;
  ProtocolVersion asking = AllVersions.back();  ///< the version of the query under way
  bool held = false;  ///< asked for the operations held for one URL: no fail-over, no retry
};

namespace {

// What an attempt comes to for each kind of job.
template <class Job>
std::error_code readInto(const HttpResult& attempt, Posted posted, Job& job) {
  return readAttempt(attempt, posted, job.result);
}
// Being no template, this overload wins over the one above for a MultiJob, which needs its two
// name lists to match the recipients.
std::error_code readInto(const HttpResult& attempt, Posted posted, MultiJob& job) {
  return readAttempt(attempt, posted, job.result, job.devices, job.written);
}

}  // namespace

// One operation from admission to completion. It keeps compose, not just a document, because the
// version can differ from one URL to the next and the document is written again at each attempt.
struct ClientCore::Operation {
  // The phase tells complete where the operation is still listed: in queue_, in running_, on a
  // timer or in waiting_. A wrong phase would leave a stale id behind.
  enum class Phase { Queued, Running, Pausing, Held };

  OperationId id = 0;
  /// Writes the document in an envelope; the document of the attempt under way.
  std::function<Text(const Envelope&)> compose;
  Text document;
  Posted posted = Posted::Other;
  std::variant<SendJob, QueryJob, LookupJob, MultiJob, VersionJob> job;
  Phase phase = Phase::Queued;
  int round = 1;  ///< rounds over the URLs begun
  std::size_t urlIndex = 0;
  std::unique_ptr<HttpExchange> exchange;  ///< while its request runs
  std::unique_ptr<asio::steady_timer> pause;

  /// Applies f to the result being built, whichever kind it is.
  template <class F>
  void onResult(F f) {
    // f is compiled for every result type, so it may use only members that all of them have, such
    // as text and failure.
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
  // Without a slot the queue would never move.
  if (options_.maxInFlight == 0)
    throw std::invalid_argument("wctp::Client needs room for at least one request in flight");
  if (options_.version != "auto") {
    fixedVersion_ = ParseVersionName(options_.version);
    if (!fixedVersion_)
      throw std::invalid_argument("wctp::Client speaks WCTP 1.0, 1.1, 1.2, 1.3 or auto, not \"" +
                                  options_.version + "\"");
  }
  // The main URL is index 0: each round begins there and walks on through the fail-over URLs.
  urls_.push_back(options_.url);
  urls_.insert(urls_.end(), options_.failoverUrls.begin(), options_.failoverUrls.end());
}

ClientCore::~ClientCore() {
  // This runs before the members are destroyed, so the handles leave multi_ while the exchanges
  // they belong to still exist.
  for (const auto& entry : running_) multi_->remove(entry.first);
}

// An exception from prepare or from the trial writing becomes a refusal instead of reaching the
// caller, so an invalid page ends in the handler like any other outcome.
template <class Job, class Prepare>
OperationId ClientCore::admitPrepared(Job job, const Prepare& prepare) {
  auto operation = std::make_unique<Operation>();
  operation->id = nextId_++;
  std::error_code refusal;
  try {
    prepare(*operation, job);
    checkComposes(*operation);
  } catch (const std::exception& error) {
    job.result.text = error.what();
    refusal = ClientError::InvalidPage;
  }
  // The job moves in after the catch, so a refused operation also has its result and its handler.
  operation->job = std::move(job);
  return admit(std::move(operation), refusal);
}

OperationId ClientCore::send(Page page, Completion<SendResult> done) {
  return admitPrepared(SendJob{{}, std::move(done)}, [&](Operation& operation, SendJob& job) {
    if (page.device.empty()) throw Error(errc::InvalidCall, "a page needs a device");
    // A ready-made document is answered as a submission, whatever the page says of itself.
    if (std::holds_alternative<DocumentContent>(page.content)) page.transient = false;
    // Made once and kept in the captured page, so a retry or a fail-over is built from the same
    // message id as the first attempt.
    if (!page.transient && page.messageId.empty()) page.messageId = GenerateMsgID(SystemClock());
    // Read before page moves into compose below. A transient page reports no id.
    job.result.messageId = page.transient ? Text() : page.messageId;
    operation.posted = page.transient ? Posted::TransientSubmission : Posted::Submission;
    operation.compose = [this, page = std::move(page)](const Envelope& envelope) {
      return BuildPageDocument(page, options_, envelope);
    };
  });
}

OperationId ClientCore::sendMulti(MultiPage page, Completion<MultiResult> done) {
  return admitPrepared(
      MultiJob{{}, std::move(done), {}, {}}, [&](Operation& operation, MultiJob& job) {
        if (page.devices.empty()) throw Error(errc::InvalidCall, "a message to many needs devices");
        for (const auto& device : page.devices)
          if (device.empty()) throw Error(errc::InvalidCall, "a device without a name");
        if (page.messageId.empty()) page.messageId = GenerateMsgID(SystemClock());
        job.result.messageId = page.messageId;
        // Both lists have to be taken before page moves into compose.
        job.devices = page.devices;
        job.written = DocumentRecipients(page, options_);
        operation.posted = Posted::Multi;
        operation.compose = [this, page = std::move(page)](const Envelope& envelope) {
          return BuildMultiPageDocument(page, options_, envelope);
        };
      });
}

OperationId ClientCore::query(Text device, Text trackingNumber, Completion<QueryResult> done) {
  return admitPrepared(QueryJob{{}, std::move(done)}, [&](Operation& operation, QueryJob&) {
    if (device.empty() || trackingNumber.empty())
      throw Error(errc::InvalidCall, "a query needs a device and a tracking number");
    operation.compose = [this, device = std::move(device),
                         trackingNumber = std::move(trackingNumber)](const Envelope& envelope) {
      return BuildQueryDocument(device, trackingNumber, options_, envelope);
    };
    operation.posted = Posted::Query;
  });
}

OperationId ClientCore::lookup(Text device, Completion<LookupResult> done) {
  return admitPrepared(LookupJob{{}, std::move(done)}, [&](Operation& operation, LookupJob& job) {
    if (device.empty()) throw Error(errc::InvalidCall, "a lookup needs a device");
    // One id for the whole lookup: the result and the document of each attempt share it.
    job.result.messageId = GenerateMsgID(SystemClock());
    operation.compose = [this, id = job.result.messageId,
                         device = std::move(device)](const Envelope& envelope) {
      return BuildLookupDocument(id, device, options_, envelope);
    };
    operation.posted = Posted::Lookup;
  });
}

OperationId ClientCore::versions(Completion<VersionsResult> done) {
  return admitPrepared(VersionJob{{}, std::move(done)}, [&](Operation& operation, VersionJob&) {
    operation.compose = [this](const Envelope& envelope) {
      return BuildVersionQueryDocument(options_, envelope);
    };
    operation.posted = Posted::VersionQuery;
  });
}

// The document written here is thrown away. Only an exception matters, which admitPrepared turns
// into InvalidPage.
void ClientCore::checkComposes(const Operation& operation) const {
  // What can be told before anything goes out is told now: with "auto", in the newest version.
  operation.compose(envelopeOf(fixedVersion_.value_or(AllVersions.back())));
}

// Even a refused operation enters operations_ first, because complete looks it up there to hand
// its result to the handler.
OperationId ClientCore::admit(std::unique_ptr<Operation> operation, std::error_code refusal) {
  const OperationId id = operation->id;
  Operation& admitted = *operations_.emplace(id, std::move(operation)).first->second;
  if (!refusal && closed_) refusal = ClientError::Cancelled;
  // The limit counts waiting operations only. With maxInFlight 2 and queueLimit 0, two operations
  // run and a third is refused; with a slot free and the queue empty, one is admitted whatever the
  // limit.
  if (!refusal && (running_.size() >= options_.maxInFlight || !queue_.empty()) &&
      queue_.size() >= options_.queueLimit)
    refusal = ClientError::QueueFull;
  if (refusal) {
    admitted.onResult([&](auto& result) {
      // A text left by a failed prepare says more than the general message, so it stays.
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
  // start may end without using a slot, when the operation fails or is held, so both conditions
  // are tested again each time. The version query for a held operation lands at the front and is
  // taken in the next pass.
  while (running_.size() < options_.maxInFlight && !queue_.empty()) {
    const OperationId id = queue_.front();
    queue_.pop_front();
    // The lookup cannot miss, because complete removes the id of a queued operation from queue_.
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

std::optional<ProtocolVersion> ClientCore::versionFor(const Text& url) const {
  // A fixed version holds for every URL, so with one no operation is ever held.
  if (fixedVersion_) return fixedVersion_;
  const auto found = found_.find(url);
  if (found == found_.end()) return std::nullopt;
  return found->second.version;
}

Envelope ClientCore::envelopeOf(ProtocolVersion version) const {
  // 1.0 has no place for the token: a 1.0 gateway is not sent one.
  if (options_.token.empty() || !Defines(version, Feature::Token)) return {version, {}};
  return {version, options_.token};
}

// After false the operation is either held or already completed. A completed one has been
// destroyed, so the caller must not touch it again.
bool ClientCore::prepare(Operation& operation, const Text& url) {
  std::optional<ProtocolVersion> version;
  // A version query brings its own version. Looking one up would make it wait for its own answer.
  if (const auto* ask = std::get_if<VersionJob>(&operation.job)) {
    version = ask->asking;
  } else {
    version = versionFor(url);
  }
  if (!version) {
    park(operation, url);
    return false;
  }
  try {
    operation.document = operation.compose(envelopeOf(*version));
  } catch (const std::exception& error) {
    // A version without the document: the gateway cannot be sent it.
    fail(operation, ClientError::InvalidPage, error.what());
    return false;
  }
  return true;
}

void ClientCore::park(Operation& operation, const Text& url) {
  operation.phase = Operation::Phase::Held;
  auto& waiting = waiting_[url].ids;
  waiting.push_back(operation.id);
  if (waiting.size() > 1) return;  // the asking is under way
  // The asking is an operation of its own and needs a request slot like the rest, but it does not
  // pass through admit, so queueLimit cannot refuse it.
  auto asking = std::make_unique<Operation>();
  asking->id = nextId_++;
  // With the same index, start asks the very URL the held operation is meant for.
  asking->urlIndex = operation.urlIndex;
  asking->compose = [this](const Envelope& envelope) {
    return BuildVersionQueryDocument(options_, envelope);
  };
  asking->posted = Posted::VersionQuery;
  VersionJob job;
  job.held = true;
  job.done = Completion<VersionsResult>(
      [this, url](std::error_code error, VersionsResult result) { asked(url, error, result); });
  asking->job = std::move(job);
  const OperationId id = asking->id;
  operations_.emplace(id, std::move(asking));
  // It goes first: the pages held for it wait on it.
  queue_.push_front(id);
}

void ClientCore::asked(const Text& url, std::error_code error, const VersionsResult& result) {
  // The entry is erased before anything else happens, so an operation held for this URL later on
  // starts a new asking instead of joining a finished one.
  auto held = std::move(waiting_[url].ids);
  waiting_.erase(url);
  // Refused is an answer too: concludeVersions gives it once the oldest version that can be asked
  // in has been turned down, with 1.0 as the highest.
  const bool answered = !error || error == ClientError::Refused;
  if (answered) found_[url] = {ParseVersionName(result.highest).value_or(ProtocolVersion::V1_0)};
  // In their order, ahead of the pages that have not been tried yet.
  for (auto id = held.rbegin(); id != held.rend(); ++id) {
    const auto found = operations_.find(*id);
    if (found == operations_.end()) continue;
    Operation& operation = *found->second;
    operation.phase = Operation::Phase::Queued;
    if (answered) {
      // The loop runs backwards because each push goes before the last one: held 4, 5, 6 are
      // pushed as 6, 5, 4, and the queue then begins 4, 5, 6.
      queue_.push_front(*id);
    } else if (result.failure == TransferFailure::None) {
      // Cancelled with the client: so is every page held for the asking.
      fail(operation, error, result.text);
    } else {
      // The gateway could not be asked: each held page meets that failure as its own attempt.
      HttpResult failed;
      failed.failure = result.failure;
      failed.status = result.httpStatus;
      failed.detail = result.text;
      // When the error can be retried, this moves the operation to its next URL or into a pause,
      // so one unreachable gateway need not end it.
      conclude(operation, failed);
    }
  }
}

// Makes one attempt at the current URL. On return the operation may be running, held, or completed
// and destroyed, so callers do nothing more with it.
void ClientCore::start(Operation& operation) {
  const Text& url = urls_[operation.urlIndex];
  operation.onResult([&](auto& result) {
    ++result.attempts;
    result.url = url;
  });
  if (!prepare(operation, url)) return;
  std::unique_ptr<HttpExchange> exchange;
  try {
    exchange = takeExchange();
    // Every page of the client trusts the same certificates: the files are read once.
    exchange->prepare(requestTo(url), operation.document, &tlsMaterial_);
    multi_->add(exchange->handle());
  } catch (const RequestRefused& refused) {
    if (exchange) idleExchanges_.push_back(std::move(exchange));
    operation.onResult([&](auto& result) { result.failure = refused.kind(); });
    // This completes the operation at once: a request that could not be set up is not tried at the
    // next URL.
    return fail(operation, clientErrorOf(refused.kind()), refused.what());
  } catch (const Error& error) {
    if (exchange) idleExchanges_.push_back(std::move(exchange));
    return fail(operation, ClientError::Transport, error.what());
  }
  // libcurl reports a finished transfer by its easy handle, and this map leads back from there to
  // the operation. The handle is read before the exchange moves away.
  running_.emplace(exchange->handle(), operation.id);
  operation.exchange = std::move(exchange);
  operation.phase = Operation::Phase::Running;
}

void ClientCore::finished(CURL* easy, CURLcode code) {
  const auto found = running_.find(easy);
  // A handle no longer listed belongs to a request that has already been dropped.
  if (found == running_.end()) return;
  const OperationId id = found->second;
  // The slot is given up before conclude runs, since conclude may start the next attempt straight
  // away and enter a handle of its own.
  running_.erase(found);
  Operation& operation = *operations_.at(id);
  auto exchange = std::move(operation.exchange);
  const HttpResult attempt = exchange->finish(code);
  // Returned before conclude, so that an attempt started there can take this same exchange.
  idleExchanges_.push_back(std::move(exchange));
  conclude(operation, attempt);
  // The operation may be gone by now; only the free slot matters here.
  startNext();
}

// --- outcomes ---

bool ClientCore::concludeVersions(Operation& operation, const HttpResult& attempt) {
  auto& ask = std::get<VersionJob>(operation.job);
  const auto error = readAttempt(attempt, operation.posted, ask.result);
  if (!error) {
    const auto found = ParseVersionName(ask.result.highest).value_or(ProtocolVersion::V1_0);
    // With a fixed version there is nothing to remember, as versionFor does not consult found_
    // then.
    if (!fixedVersion_) found_[ask.result.url] = {found};
    complete(operation.id, {});
    return true;
  }
  // Anything else refuses the version asked in: a failure, an error page, another answer.
  if (ask.asking > FirstVersionWith(Feature::VersionQuery)) {
    // A gateway that turns down 1.3 is asked again in 1.2, and so on down to the first version
    // that has the query. The cast relies on neighbouring versions having neighbouring enum
    // values.
    ask.asking = static_cast<ProtocolVersion>(static_cast<int>(ask.asking) - 1);
    start(operation);  // at once: the slot just came free
    return true;
  }
  // A gateway that answers no version query speaks the version without it.
  ask.result.highest = Text(VersionName(ProtocolVersion::V1_0));
  ask.result.failure = TransferFailure::None;
  if (!fixedVersion_) found_[ask.result.url] = {ProtocolVersion::V1_0};
  complete(operation.id, ClientError::Refused);
  return true;
}

void ClientCore::conclude(Operation& operation, const HttpResult& attempt) {
  // A version query that was answered at all is read for its versions.
  if (std::holds_alternative<VersionJob>(operation.job) &&
      attempt.failure == TransferFailure::None && concludeVersions(operation, attempt))
    return;
  std::error_code error;
  std::visit([&](auto& job) { error = readInto(attempt, operation.posted, job); }, operation.job);
  // Once retry returns true it has dealt with the operation, which may even have completed inside
  // start, so nothing may follow.
  if (error && isRetryable(error) && retry(operation)) return;
  complete(operation.id, error);
}

// Goes through all URLs before it pauses. With URLs A and B and maxAttempts 3 the order is A, B,
// pause, A, B, pause, A, B: six attempts at most.
bool ClientCore::retry(Operation& operation) {
  // After shutdown no new attempt or timer may begin.
  if (closed_) return false;
  // The asking for held pages asks its one gateway once; each held page retries on its own.
  if (const auto* ask = std::get_if<VersionJob>(&operation.job); ask && ask->held) return false;
  if (operation.urlIndex + 1 < urls_.size()) {
    ++operation.urlIndex;  // the next fail-over URL at once: the slot just came free
    start(operation);
    return true;
  }
  if (operation.round >= options_.retry.maxAttempts) return false;
  operation.urlIndex = 0;
  operation.phase = Operation::Phase::Pausing;
  // The round just ended sets the length of the pause, so the count rises only afterwards: the
  // first pause is that of round 1.
  operation.pause = std::make_unique<asio::steady_timer>(executor_, backoff(operation.round));
  ++operation.round;
  // The wait holds the core weakly, so a pause does not keep it alive, and it carries the id
  // because the operation may complete before the timer expires.
  operation.pause->async_wait(
      [weak = weak_from_this(), id = operation.id](const asio::error_code& error) {
        if (error) return;
        if (const auto self = weak.lock()) self->resume(id);
      });
  return true;
}

std::chrono::milliseconds ClientCore::backoff(int round) {
  std::uniform_real_distribution<double> share(0.0, 1.0);
  return options_.retry.pauseBefore(round, share(random_));
}

void ClientCore::resume(OperationId id) {
  const auto found = operations_.find(id);
  // Destroying a timer cannot recall an expiry whose handler is already queued, so an operation
  // cancelled in the meantime has to be recognised here.
  if (found == operations_.end() || found->second->phase != Operation::Phase::Pausing) return;
  Operation& operation = *found->second;
  operation.pause.reset();
  operation.phase = Operation::Phase::Queued;
  // A page that waited out its pause goes before the pages that have not been tried yet.
  queue_.push_front(id);
  startNext();
}

void ClientCore::fail(Operation& operation, std::error_code error, const Text& why) {
  // The text must be in place first, because complete gives the result away.
  operation.onResult([&](auto& result) { result.text = why; });
  complete(operation.id, error);
}

void ClientCore::complete(OperationId id, std::error_code error) {
  auto found = operations_.find(id);
  if (found == operations_.end()) return;
  // The operation leaves the map before its handler is called, so a second complete or a cancel
  // for the same id finds nothing and the handler is not called twice.
  std::unique_ptr<Operation> operation = std::move(found->second);
  operations_.erase(found);
  switch (operation->phase) {
    case Operation::Phase::Queued:
      // A refused operation never entered the queue; a started one has left it.
      if (const auto at = std::find(queue_.begin(), queue_.end(), id); at != queue_.end())
        queue_.erase(at);
      break;
    case Operation::Phase::Running:
      // For an answered request, finished has taken the exchange already. Only a request stopped
      // midway still has one to take off multi_.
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
    case Operation::Phase::Held:
      for (auto& [url, waiting] : waiting_) std::erase(waiting.ids, id);
      break;
  }
  // Comes last, when no list names the operation any more, so a handler that calls back into the
  // core finds it in order. The local pointer keeps the job alive during the call.
  std::visit([&](auto& job) { job.done(error, std::move(job.result)); }, operation->job);
}

// --- cancellation ---

void ClientCore::cancel(OperationId id) {
  const auto found = operations_.find(id);
  if (found == operations_.end()) return;
  found->second->onResult([](auto& result) { result.text = "cancelled"; });
  complete(id, ClientError::Cancelled);
  // A cancelled request frees its slot, which the next in the queue can take.
  startNext();
}

void ClientCore::cancelAll() {
  // The ids are copied because complete erases from operations_, which would invalidate a loop
  // over the map itself.
  std::vector<OperationId> ids;
  ids.reserve(operations_.size());
  for (const auto& entry : operations_) ids.push_back(entry.first);
  // In the order they were made, so that their handlers run in that order too.
  std::sort(ids.begin(), ids.end());
  for (const OperationId id : ids) {
    const auto found = operations_.find(id);
    // Cancelling an asking can also end the operations held for it, through asked, so an id
    // collected above may be gone.
    if (found == operations_.end()) continue;
    found->second->onResult([](auto& result) { result.text = "cancelled"; });
    complete(id, ClientError::Cancelled);
  }
}

void ClientCore::shutdown() {
  // Set before the cancelling, so that an operation started by a handler meanwhile is refused by
  // admit.
  closed_ = true;
  cancelAll();
}

}  // namespace wctp::detail
