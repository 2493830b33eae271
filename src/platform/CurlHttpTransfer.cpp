#include "platform/CurlHttpTransfer.h"

#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <optional>

#include "platform/CurlMulti.h"
#include "platform/HttpExchange.h"
#include "wctp/SecretText.h"

namespace wctp {

/// Everything the transfer owns. Completions posted to the loop hold it weakly, so none of them
/// reaches a destroyed transfer.
struct CurlHttpTransfer::Engine : std::enable_shared_from_this<Engine> {
  enum class Phase {
    Idle,       ///< free for a request
    Running,    ///< curl is carrying the request
    Finishing,  ///< curl is done; the outcome is on its way to the loop
    Completed,  ///< state 12 was raised; the answer is readable until Cancel
  };

  Engine(asio::io_context& loop, CurlHttpTransfer& transfer) : io(loop), owner(transfer) {}
  ~Engine();

  void open();
  void execute(const Text& url, const Text& verb, const Text& body);
  HttpRequest request(const Text& url, const Text& verb) const;
  void finished(CURLcode code);
  void deliver(std::int16_t state);
  void cancel();
  void forgetAnswer();

  asio::io_context& io;
  CurlHttpTransfer& owner;
  /// Made at the first request, so a transfer that never carries one costs no curl handles;
  /// the multi handle comes first: it initialises libcurl.
  std::shared_ptr<CurlMulti> multi;
  std::optional<HttpExchange> exchange;

  Phase phase = Phase::Idle;
  std::uint64_t generation = 0;  ///< tells a request's posted outcome from a later request's

  std::int32_t timeoutSeconds = 0;
  std::int16_t protocol = HttpTransfer::ProtocolHttp;
  std::int16_t remotePort = 80;
  Text proxy;
  TlsSettings tls;
  std::size_t maxResponseBytes = DefaultMaxResponseBytes;

  Text requestBody;  ///< curl reads the body from here while the request runs
  HttpResult answer;
  std::size_t readOffset = 0;
  TransferFailure failure = TransferFailure::None;
};

CurlHttpTransfer::Engine::~Engine() {
  if (multi && exchange) multi->remove(exchange->handle());
  exchange.reset();
  multi.reset();  // curl_multi_cleanup closes the cached connections
  wipeText(requestBody);
}

void CurlHttpTransfer::Engine::open() {
  if (exchange) return;
  if (!multi) multi = CurlMulti::create(io, [this](CURL*, CURLcode code) { finished(code); });
  exchange.emplace();
}

HttpRequest CurlHttpTransfer::Engine::request(const Text& url, const Text& verb) const {
  HttpRequest request;
  request.url = url;
  request.defaultPort = remotePort;
  request.verb = verb;
  request.proxy = proxy;
  if (timeoutSeconds > 0) request.timeout = std::chrono::seconds(timeoutSeconds);
  request.tls = tls;
  request.maxAnswerBytes = maxResponseBytes;
  return request;
}

void CurlHttpTransfer::Engine::execute(const Text& url, const Text& verb, const Text& body) {
  if (phase != Phase::Idle) throw Error(errc::InvalidCall, "Still executing last request");
  open();
  forgetAnswer();
  failure = TransferFailure::None;
  requestBody = body;
  try {
    exchange->prepare(request(url, verb), requestBody);
  } catch (const RequestRefused& refused) {
    failure = refused.kind();
    wipeText(requestBody);
    throw;
  }
  multi->add(exchange->handle());
  answer = HttpResult();
  phase = Phase::Running;
  ++generation;
}

void CurlHttpTransfer::Engine::finished(CURLcode code) {
  phase = Phase::Finishing;
  answer = exchange->finish(code);
  failure = answer.failure;
  const std::int16_t state = failure == TransferFailure::None ? HttpTransfer::StateResponseCompleted
                                                              : HttpTransfer::StateError;
  asio::post(io, [weak = weak_from_this(), request = generation, state] {
    const auto self = weak.lock();
    if (self && self->generation == request) self->deliver(state);
  });
}

void CurlHttpTransfer::Engine::deliver(std::int16_t state) {
  if (state == HttpTransfer::StateError) {
    phase = Phase::Idle;  // free before the handler runs, so it may start the next request
    wipeText(requestBody);
    Text().swap(requestBody);
  } else {
    phase = Phase::Completed;
  }
  owner.raiseStateChanged(state);  // may destroy the transfer: nothing may follow
}

void CurlHttpTransfer::Engine::cancel() {
  if (phase == Phase::Running) multi->remove(exchange->handle());
  phase = Phase::Idle;
  ++generation;  // an outcome already posted is dropped
  forgetAnswer();
}

/// Forgets the answer and the request, keeping the failure's code and words for ResponseCode and
/// ResponseInfo.
void CurlHttpTransfer::Engine::forgetAnswer() {
  HttpResult kept;
  kept.code = answer.code;
  kept.detail = std::move(answer.detail);
  answer = std::move(kept);
  wipeText(requestBody);  // a poll carries the security code
  Text().swap(requestBody);
  readOffset = 0;
}

// --- the component ---

CurlHttpTransfer::CurlHttpTransfer(asio::io_context& io)
    : engine_(std::make_shared<Engine>(io, *this)) {}

CurlHttpTransfer::~CurlHttpTransfer() = default;

bool CurlHttpTransfer::StillExecuting() const {
  return engine_->phase != Engine::Phase::Idle;
}
void CurlHttpTransfer::RequestTimeout(std::int32_t seconds) {
  engine_->timeoutSeconds = seconds;
}
void CurlHttpTransfer::Protocol(std::int16_t protocol) {
  engine_->protocol = protocol;
}
void CurlHttpTransfer::RemotePort(std::int16_t port) {
  engine_->remotePort = port;
}
void CurlHttpTransfer::Proxy(const Text& proxy) {
  engine_->proxy = proxy;
}
Text CurlHttpTransfer::Proxy() const {
  return engine_->proxy;
}
void CurlHttpTransfer::Execute(const Text& url, const Text& verb, const Text& body) {
  engine_->execute(url, verb, body);
}
std::int32_t CurlHttpTransfer::ResponseCode() const {
  return engine_->answer.code;
}
Text CurlHttpTransfer::ResponseInfo() const {
  return engine_->answer.detail;
}
TransferFailure CurlHttpTransfer::Failure() const {
  return engine_->failure;
}
std::int32_t CurlHttpTransfer::ResponseStatus() const {
  return engine_->answer.status;
}
Text CurlHttpTransfer::GetHeader() {
  return engine_->answer.headers;
}

Text CurlHttpTransfer::GetChunk(std::int16_t size, std::int32_t) {
  if (size <= 0) throw Error(errc::InvalidCall, "GetChunk needs a size of 1 or more");
  auto& engine = *engine_;
  const Text& body = engine.answer.body;
  if (engine.phase != Engine::Phase::Completed || engine.readOffset >= body.size()) return {};
  Text piece = body.substr(engine.readOffset, static_cast<std::size_t>(size));
  engine.readOffset += piece.size();
  return piece;
}

std::optional<Text> CurlHttpTransfer::TakeBody() {
  auto& engine = *engine_;
  if (engine.phase != Engine::Phase::Completed) return Text();
  Text& body = engine.answer.body;
  Text rest = engine.readOffset == 0 ? std::move(body) : body.substr(engine.readOffset);
  Text().swap(body);
  engine.readOffset = 0;
  return rest;
}

void CurlHttpTransfer::Cancel() {
  engine_->cancel();
}

void CurlHttpTransfer::Tls(const TlsSettings& settings) {
  engine_->tls = settings;
}
void CurlHttpTransfer::CaFile(const std::string& path) {
  engine_->tls.caFile = path;
}
void CurlHttpTransfer::MaxResponseBytes(std::size_t bytes) {
  engine_->maxResponseBytes = bytes;
}

}  // namespace wctp
