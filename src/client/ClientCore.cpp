#include "client/ClientCore.h"

#include <algorithm>
#include <stdexcept>

#include "base/Rounding.h"
#include "client/PageDocument.h"
#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"
#include "modWCTP/TextDecoding.h"
#include "platform/SystemClock.h"
#include "platform/TlsMaterial.h"

namespace wctp::detail {

namespace {

/// The longest answer taken in; WCTP answers are small, a query with data is the largest.
constexpr std::size_t MaxAnswerBytes = 16u * 1024u * 1024u;
/// How much of an answer without an outcome its error text shows.
constexpr std::size_t ShownAnswerBytes = 200;

std::error_code transportError(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ClientError::Resolve;
    case CURLE_COULDNT_CONNECT:
      return ClientError::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ClientError::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return ClientError::Tls;
    case CURLE_URL_MALFORMAT:
      return ClientError::InvalidPage;
    // Bytes came back, but not an HTTP answer (curl says "unsupported protocol" for HTTP/0.9).
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      return ClientError::NoOutcome;
    default:
      return ClientError::Transport;
  }
}

/// 408, 429 and 5xx say the gateway may take the page later.
bool unavailableStatus(std::int32_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

/// The status and the start of an answer that carries no outcome, with control characters shown
/// as spaces.
Text describeAnswer(std::int32_t status, const Text& body) {
  Text shown = body.substr(0, ShownAnswerBytes);
  std::replace_if(
      shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  return "HTTP " + std::to_string(status) + (shown.empty() ? ", empty answer" : ": " + shown);
}

/// The outcome in answer, read without reports: a step that fails leaves its part empty.
std::optional<AnswerOutcome> outcomeOf(const Text& answer, Posted posted) {
  return ReadAnswer(answer, posted, [](const char*) { return Steps::skipSilently(); });
}

/// The gateway's text with its references decoded; as it stands when they cannot be.
Text plainText(const Text& text) {
  Text decoded = text;
  return Steps::skipSilently()([&] { DecodeXmlEntities(decoded); }) ? decoded : text;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

/// One request's own state while curl carries it.
struct ClientCore::Transfer {
  EasyHandle easy;
  Text answer;
  bool tooLarge = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::size_t bytes = size * count;
    if (bytes > MaxAnswerBytes - std::min(transfer.answer.size(), MaxAnswerBytes)) {
      transfer.tooLarge = true;
      return 0;  // anything but bytes makes curl fail the transfer
    }
    transfer.answer.append(data, bytes);
    return bytes;
  }
};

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
struct VersionJob {
  VersionsResult result;
  Completion<VersionsResult> done;
  ProtocolVersion asking = AllVersions.back();  ///< the version of the query under way
  bool held = false;  ///< asked for the operations held for one URL: no fail-over, no retry
};

struct ClientCore::Operation {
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
  std::unique_ptr<Transfer> transfer;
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
      headers_(xmlPostHeaders()),
      random_(std::random_device{}()) {
  if (options_.maxInFlight == 0)
    throw std::invalid_argument("wctp::Client needs room for at least one request in flight");
  if (options_.version != "auto") {
    fixedVersion_ = ParseVersionName(options_.version);
    if (!fixedVersion_)
      throw std::invalid_argument("wctp::Client speaks WCTP 1.0, 1.1, 1.2, 1.3 or auto, not \"" +
                                  options_.version + "\"");
  }
  urls_.push_back(options_.url);
  urls_.insert(urls_.end(), options_.failoverUrls.begin(), options_.failoverUrls.end());
}

ClientCore::~ClientCore() {
  for (const auto& entry : running_) multi_->remove(entry.first);
}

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
  operation->job = std::move(job);
  return admit(std::move(operation), refusal);
}

OperationId ClientCore::send(Page page, Completion<SendResult> done) {
  return admitPrepared(SendJob{{}, std::move(done)}, [&](Operation& operation, SendJob& job) {
    if (page.device.empty()) throw Error(errc::InvalidCall, "a page needs a device");
    if (!page.transient && page.messageId.empty()) page.messageId = GenerateMsgID(SystemClock());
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
    job.result.messageId = GenerateMsgID(SystemClock());
    operation.compose = [this, id = job.result.messageId,
                         device = std::move(device)](const Envelope& envelope) {
      return BuildLookupDocument(id, device, options_, envelope);
    };
    operation.posted = Posted::Lookup;
  });
}

OperationId ClientCore::versions(Completion<VersionsResult> done) {
  auto operation = std::make_unique<Operation>();
  operation->id = nextId_++;
  operation->compose = [this](const Envelope& envelope) {
    return BuildVersionQueryDocument(options_, envelope);
  };
  operation->posted = Posted::VersionQuery;
  operation->job = VersionJob{{}, std::move(done)};
  return admit(std::move(operation), {});
}

void ClientCore::checkComposes(const Operation& operation) const {
  // What can be told before anything goes out is told now: with "auto", in the newest version.
  operation.compose(envelopeOf(fixedVersion_.value_or(AllVersions.back())));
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

EasyHandle ClientCore::takeHandle() {
  if (idleHandles_.empty()) {
    EasyHandle fresh(curl_easy_init());
    if (!fresh) throw Error(errc::OutOfMemory, "curl_easy_init failed");
    return fresh;
  }
  EasyHandle handle = std::move(idleHandles_.back());
  idleHandles_.pop_back();
  curl_easy_reset(handle.get());
  return handle;
}

const TlsMaterial& ClientCore::tlsMaterial() {
  // Read once: every page of the client trusts the same certificates.
  if (!tlsMaterial_) tlsMaterial_ = loadTlsMaterial(options_.tls);
  return *tlsMaterial_;
}

std::optional<ProtocolVersion> ClientCore::versionFor(const Text& url) const {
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

bool ClientCore::prepare(Operation& operation, const Text& url) {
  std::optional<ProtocolVersion> version;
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
  auto asking = std::make_unique<Operation>();
  asking->id = nextId_++;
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
  auto held = std::move(waiting_[url].ids);
  waiting_.erase(url);
  const bool answered = !error || error == ClientError::Refused;
  if (answered) found_[url] = {ParseVersionName(result.highest).value_or(ProtocolVersion::V1_0)};
  // In their order, ahead of the pages that have not been tried yet.
  for (auto id = held.rbegin(); id != held.rend(); ++id) {
    const auto found = operations_.find(*id);
    if (found == operations_.end()) continue;
    Operation& operation = *found->second;
    operation.phase = Operation::Phase::Queued;
    if (answered) {
      queue_.push_front(*id);
    } else {
      // The gateway could not be asked: each held page meets that failure as its own attempt.
      Attempt failed;
      failed.error = error;
      failed.httpStatus = result.httpStatus;
      failed.detail = result.text;
      conclude(operation, std::move(failed));
    }
  }
}

void ClientCore::start(Operation& operation) {
  const Text& url = urls_[operation.urlIndex];
  operation.onResult([&](auto& result) {
    ++result.attempts;
    result.url = url;
  });
  if (!prepare(operation, url)) return;
  std::string target;
  try {
    target = resolveUrl(url, 0);
  } catch (const Error& error) {
    return fail(operation, ClientError::InvalidPage, error.what());
  }
  auto transfer = std::make_unique<Transfer>();
  try {
    transfer->easy = takeHandle();
  } catch (const Error& error) {
    return fail(operation, ClientError::Transport, error.what());
  }
  CURL* const easy = transfer->easy.get();
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(operation.document.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, operation.document.data());
  if (options_.requestTimeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.requestTimeout.count()));
  // An empty proxy is set as well: it keeps curl from taking one from the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy.c_str());
  // A gateway answers the post itself: a redirect is its answer, never followed.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (target.starts_with("https:")) {
    try {
      configureTls(easy, tlsMaterial(), options_.tls);
    } catch (const Error& error) {
      idleHandles_.push_back(std::move(transfer->easy));
      return fail(operation, ClientError::Tls, error.what());
    }
  }
  try {
    multi_->add(easy);
  } catch (const Error& error) {
    idleHandles_.push_back(std::move(transfer->easy));
    return fail(operation, ClientError::Transport, error.what());
  }
  running_.emplace(easy, operation.id);
  operation.transfer = std::move(transfer);
  operation.phase = Operation::Phase::Running;
}

void ClientCore::finished(CURL* easy, CURLcode result) {
  const auto found = running_.find(easy);
  if (found == running_.end()) return;
  const OperationId id = found->second;
  running_.erase(found);
  Operation& operation = *operations_.at(id);
  auto transfer = std::move(operation.transfer);
  Attempt attempt;
  if (result != CURLE_OK) {
    attempt.error = transfer->tooLarge ? ClientError::NoOutcome : transportError(result);
    attempt.detail =
        transfer->tooLarge
            ? "the answer is longer than " + std::to_string(MaxAnswerBytes) + " bytes"
            : failureInWords(result, easy,
                             transfer->errorBuffer[0] != '\0' ? Text(transfer->errorBuffer)
                                                              : Text(curl_easy_strerror(result)),
                             options_.tls);
  } else {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    attempt.httpStatus = static_cast<std::int32_t>(status);
    attempt.body = std::move(transfer->answer);
  }
  idleHandles_.push_back(std::move(transfer->easy));
  conclude(operation, std::move(attempt));
  startNext();
}

// --- outcomes ---

bool ClientCore::concludeVersions(Operation& operation, const Attempt& attempt) {
  auto& ask = std::get<VersionJob>(operation.job);
  auto& result = ask.result;
  const auto read = outcomeOf(attempt.body, operation.posted);
  result.httpStatus = attempt.httpStatus;
  if (read && read->kind == AnswerOutcome::Kind::VersionResponse && read->versions.highest()) {
    const auto& answer = read->versions;
    for (const auto version : answer.versions()) result.versions.emplace_back(VersionName(version));
    result.highest = result.versions.back();
    result.responder = plainText(answer.responder);
    result.email = plainText(answer.contact.email);
    result.phone = plainText(answer.contact.phone);
    result.www = plainText(answer.contact.www);
    result.info = plainText(answer.contact.info);
    result.code = 0;
    result.text.clear();
    if (!fixedVersion_) found_[result.url] = {*answer.highest()};
    complete(operation.id, {});
    return true;
  }
  // Anything else refuses the version asked in: a failure, an error page, another answer.
  result.code = read ? read->code : 0;
  result.text = read ? plainText(read->text) : describeAnswer(attempt.httpStatus, attempt.body);
  if (ask.asking > FirstVersionWith(Feature::VersionQuery)) {
    ask.asking = static_cast<ProtocolVersion>(static_cast<int>(ask.asking) - 1);
    start(operation);  // at once: the slot just came free
    return true;
  }
  // A gateway that answers no version query speaks the version without it.
  result.highest = Text(VersionName(ProtocolVersion::V1_0));
  if (!fixedVersion_) found_[result.url] = {ProtocolVersion::V1_0};
  complete(operation.id, ClientError::Refused);
  return true;
}

void ClientCore::conclude(Operation& operation, Attempt attempt) {
  std::error_code error = attempt.error;
  Text why = attempt.detail;
  bool outcome = false;
  if (!error && std::holds_alternative<VersionJob>(operation.job) &&
      concludeVersions(operation, attempt))
    return;
  if (!error) {
    const auto read = outcomeOf(attempt.body, operation.posted);
    std::visit(Overloaded{
                   [&](SendJob& send) {
                     if (!read || read->kind == AnswerOutcome::Kind::QueryResponse ||
                         read->kind == AnswerOutcome::Kind::LookupResponse)
                       return;
                     outcome = true;
                     send.result.status = read->accepted ? WCTPAccepted : WCTPSubmitFailed;
                     send.result.code = read->code;
                     send.result.trackingNumber = read->trackingNumber;
                     why = plainText(read->gatewayText);
                   },
                   [&](LookupJob& lookup) {
                     if (!read || (read->kind != AnswerOutcome::Kind::LookupResponse &&
                                   read->kind != AnswerOutcome::Kind::OperationFailure))
                       return;
                     outcome = true;
                     lookup.result.code = read->code;
                     lookup.result.maxMessageLength = read->maxMessageLength;
                     lookup.result.mcrSupported = read->mcrSupported;
                     lookup.result.canRespond = read->canRespond;
                     why = plainText(read->accepted ? Text() : read->gatewayText);
                   },
                   [&](MultiJob& multi) {
                     if (!read || (read->kind != AnswerOutcome::Kind::MultiResponse &&
                                   read->kind != AnswerOutcome::Kind::Confirmation &&
                                   read->kind != AnswerOutcome::Kind::OperationFailure))
                       return;
                     outcome = true;
                     MultiAnswer answer = read->multi;
                     if (read->kind != AnswerOutcome::Kind::MultiResponse) {
                       // An outcome of the whole message speaks for every recipient.
                       answer = {};
                       answer.accepted = read->accepted;
                       answer.code = read->code;
                       answer.gatewayText = read->gatewayText;
                     }
                     multi.result.status = read->accepted ? WCTPAccepted : WCTPSubmitFailed;
                     multi.result.code = read->code;
                     multi.result.recipients = ResultsFor(answer, multi.written);
                     // Each recipient as the host named it, each text as plain text.
                     for (std::size_t i = 0; i < multi.result.recipients.size(); ++i) {
                       auto& recipient = multi.result.recipients[i];
                       recipient.RecipientID = i < multi.devices.size()
                                                   ? multi.devices[i]
                                                   : plainText(recipient.RecipientID);
                       recipient.Msg = plainText(recipient.Msg);
                     }
                     why = plainText(read->gatewayText);
                   },
                   [&](VersionJob&) {},
                   [&](QueryJob& query) {
                     if (!read || (read->kind != AnswerOutcome::Kind::QueryResponse &&
                                   read->kind != AnswerOutcome::Kind::OperationFailure))
                       return;
                     outcome = true;
                     query.result.code = read->code;
                     query.result.data = read->bytes;
                     query.result.binary = read->binary;
                     why = read->text;
                   },
               },
               operation.job);
    if (outcome && !read->accepted) error = ClientError::Refused;
    if (!outcome) {
      const auto status = attempt.httpStatus;
      error = status >= 200 && status <= 299 ? ClientError::NoOutcome
              : unavailableStatus(status)    ? ClientError::HttpUnavailable
                                             : ClientError::HttpStatus;
      why = describeAnswer(status, attempt.body);
    }
  }
  operation.onResult([&](auto& result) {
    result.httpStatus = attempt.httpStatus;
    result.text = why;
  });
  if (error && isRetryable(error) && retry(operation)) return;
  complete(operation.id, error);
}

bool ClientCore::retry(Operation& operation) {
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
                      growthPower(std::max(policy.multiplier, 1.0), round - 1);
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
      if (operation->transfer) {
        CURL* const easy = operation->transfer->easy.get();
        multi_->remove(easy);
        running_.erase(easy);
        idleHandles_.push_back(std::move(operation->transfer->easy));
      }
      break;
    case Operation::Phase::Pausing:
      operation->pause.reset();  // its wait completes with operation_aborted
      break;
    case Operation::Phase::Held:
      for (auto& [url, waiting] : waiting_) std::erase(waiting.ids, id);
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
