#include "platform/CurlHttpTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cctype>
#include <string_view>

#include "platform/CurlEasy.h"
#include "platform/CurlMulti.h"
#include "platform/LargeBuffers.h"
#include "platform/TlsMaterial.h"
#include "wctp/SecretText.h"

namespace wctp {

namespace {

/// Header text kept of one answer; curl limits single lines, this limits their sum.
constexpr std::size_t MaxHeaderBytes = 1024u * 1024u;

/// A verb is an HTTP token, so it cannot smuggle header lines into the request.
bool isToken(std::string_view verb) {
  return !verb.empty() && std::all_of(verb.begin(), verb.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

}  // namespace

/// Everything the transfer owns. Completions posted to the loop hold it weakly, so none of them
/// reaches a destroyed transfer.
struct CurlHttpTransfer::Engine : std::enable_shared_from_this<Engine> {
  enum class Phase {
    Idle,       ///< free for a request
    Running,    ///< curl is carrying the request
    Finishing,  ///< curl is done; the outcome is on its way to the loop
    Completed,  ///< state 12 was raised; the answer is readable until Cancel
  };

  Engine(asio::io_context& loop, CurlHttpTransfer& transfer);
  ~Engine();

  void open();
  void execute(const Text& url, const Text& verb, const Text& body);
  void configure(const std::string& url, const Text& verb, const TlsMaterial& material);
  void finished(CURLcode result);
  void deliver(std::int16_t state);
  void cancel();
  void forgetAnswer();
  void reserveAnnouncedBody();

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);

  asio::io_context& io;
  CurlHttpTransfer& owner;
  /// Made at the first request, so a transfer that never carries one costs no curl handles;
  /// the multi handle comes first: it initialises libcurl.
  std::shared_ptr<CurlMulti> multi;
  EasyHandle easy;
  HeaderList requestHeaders;

  Phase phase = Phase::Idle;
  std::uint64_t generation = 0;  ///< tells a request's posted outcome from a later request's

  std::int32_t timeoutSeconds = 0;
  std::int16_t protocol = HttpTransfer::ProtocolHttp;
  std::int16_t remotePort = 80;
  Text proxy;
  TlsSettings tls;
  std::size_t maxResponseBytes = DefaultMaxResponseBytes;

  Text requestBody;  ///< curl reads the body from here while the request runs
  Text header;
  Text body;
  std::size_t readOffset = 0;
  bool answerTooLarge = false;
  std::int32_t responseCode = 0;
  Text responseInfo;
  long httpStatus = 0;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

CurlHttpTransfer::Engine::Engine(asio::io_context& loop, CurlHttpTransfer& transfer)
    : io(loop), owner(transfer), requestHeaders(xmlPostHeaders()) {}

CurlHttpTransfer::Engine::~Engine() {
  if (multi) multi->remove(easy.get());
  multi.reset();  // curl_multi_cleanup closes the cached connections
  wipeText(requestBody);
}

void CurlHttpTransfer::Engine::open() {
  if (easy) return;
  if (!multi) multi = CurlMulti::create(io, [this](CURL*, CURLcode result) { finished(result); });
  easy.reset(curl_easy_init());
  if (!easy) throw Error(errc::OutOfMemory, "curl_easy_init failed");
}

void CurlHttpTransfer::Engine::execute(const Text& url, const Text& verb, const Text& body) {
  if (phase != Phase::Idle) throw Error(errc::InvalidCall, "Still executing last request");
  open();
  const std::string target = resolveUrl(url, remotePort);
  if (!verb.empty() && !isToken(verb))
    throw Error(errc::InvalidCall, "invalid verb \"" + verb + "\"");
  // The files are read for each request, so a file that cannot serve fails the call itself.
  const TlsMaterial material = target.starts_with("https:") ? loadTlsMaterial(tls) : TlsMaterial();
  forgetAnswer();
  responseCode = 0;
  responseInfo.clear();
  httpStatus = 0;
  requestBody = body;
  configure(target, verb, material);
  multi->add(easy.get());
  phase = Phase::Running;
  ++generation;
}

void CurlHttpTransfer::Engine::configure(const std::string& url, const Text& verb,
                                         const TlsMaterial& material) {
  CURL* const e = easy.get();
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
  errorBuffer[0] = '\0';
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, requestHeaders.get());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (timeoutSeconds > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 1000L * timeoutSeconds);
  // An empty proxy is set as well: it keeps curl from taking one from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // A gateway answers the post itself: a redirect is its answer, never followed.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  configureTls(e, material, tls);

  if (verb == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (verb == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, requestBody.data());
    if (!verb.empty() && verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
}

void CurlHttpTransfer::Engine::finished(CURLcode result) {
  phase = Phase::Finishing;
  std::int16_t state = HttpTransfer::StateResponseCompleted;
  if (result == CURLE_OK) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &httpStatus);
  if (result != CURLE_OK) {
    state = HttpTransfer::StateError;
    responseCode = result;
    if (answerTooLarge)
      responseInfo = "the answer is longer than " + std::to_string(maxResponseBytes) + " bytes";
    else
      responseInfo =
          failureInWords(result, easy.get(),
                         errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result), tls);
  }
  asio::post(io, [weak = weak_from_this(), request = generation, state] {
    const auto self = weak.lock();
    if (self && self->generation == request) self->deliver(state);
  });
}

void CurlHttpTransfer::Engine::deliver(std::int16_t state) {
  if (state == HttpTransfer::StateError) {
    phase = Phase::Idle;  // free before the handler runs, so it may start the next request
    forgetAnswer();
  } else {
    phase = Phase::Completed;
  }
  owner.raiseStateChanged(state);  // may destroy the transfer: nothing may follow
}

void CurlHttpTransfer::Engine::cancel() {
  if (phase == Phase::Running) multi->remove(easy.get());
  phase = Phase::Idle;
  ++generation;  // an outcome already posted is dropped
  forgetAnswer();
}

void CurlHttpTransfer::Engine::forgetAnswer() {
  Text().swap(header);
  Text().swap(body);
  wipeText(requestBody);  // a poll carries the security code
  Text().swap(requestBody);
  readOffset = 0;
  answerTooLarge = false;
  httpStatus = 0;
}

// Room for the whole body its Content-Length announces, so it is not copied while it grows.
void CurlHttpTransfer::Engine::reserveAnnouncedBody() {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
    return;
  if (announced <= 0 || static_cast<std::uint64_t>(announced) > maxResponseBytes) return;
  body.reserve(static_cast<std::size_t>(announced));
  preferLargePages(body.data(), body.capacity());
}

std::size_t CurlHttpTransfer::Engine::onBody(char* data, std::size_t size, std::size_t count,
                                             void* self) {
  auto& engine = *static_cast<Engine*>(self);
  const std::size_t bytes = size * count;
  if (bytes > engine.maxResponseBytes - std::min(engine.body.size(), engine.maxResponseBytes)) {
    engine.answerTooLarge = true;
    return 0;  // anything but bytes makes curl fail the transfer
  }
  if (engine.body.empty()) engine.reserveAnnouncedBody();
  engine.body.append(data, bytes);
  return bytes;
}

std::size_t CurlHttpTransfer::Engine::onHeader(char* data, std::size_t size, std::size_t count,
                                               void* self) {
  auto& engine = *static_cast<Engine*>(self);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  // Each status line starts an answer; only the last one's headers count (after "100 Continue").
  if (line.starts_with("HTTP/")) engine.header.clear();
  if (engine.header.size() + bytes > MaxHeaderBytes) return 0;
  engine.header.append(line);
  return bytes;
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
  return engine_->responseCode;
}
Text CurlHttpTransfer::ResponseInfo() const {
  return engine_->responseInfo;
}
std::int32_t CurlHttpTransfer::ResponseStatus() const {
  return static_cast<std::int32_t>(engine_->httpStatus);
}
Text CurlHttpTransfer::GetHeader() {
  return engine_->header;
}

Text CurlHttpTransfer::GetChunk(std::int16_t size, std::int32_t) {
  if (size <= 0) throw Error(errc::InvalidCall, "GetChunk needs a size of 1 or more");
  auto& engine = *engine_;
  if (engine.phase != Engine::Phase::Completed || engine.readOffset >= engine.body.size())
    return {};
  Text piece = engine.body.substr(engine.readOffset, static_cast<std::size_t>(size));
  engine.readOffset += piece.size();
  return piece;
}

std::optional<Text> CurlHttpTransfer::TakeBody() {
  auto& engine = *engine_;
  if (engine.phase != Engine::Phase::Completed) return Text();
  Text rest =
      engine.readOffset == 0 ? std::move(engine.body) : engine.body.substr(engine.readOffset);
  Text().swap(engine.body);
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
