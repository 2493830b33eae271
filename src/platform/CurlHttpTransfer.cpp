#include "platform/CurlHttpTransfer.h"

#include <curl/curl.h>

#include <openssl/x509.h>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cctype>
#include <string_view>

#include "platform/CurlMulti.h"
#include "platform/TlsMaterial.h"
#include "wctp/SecretText.h"

namespace wctp {

namespace {

/// Header text kept of one answer; curl limits single lines, this limits their sum.
constexpr std::size_t MaxHeaderBytes = 1024u * 1024u;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

Error invalidUrl(const Text& url, const std::string& why) {
  return Error(errc::InvalidCall, "invalid URL \"" + url + "\": " + why);
}

/// Length of a leading "scheme://", or 0 when the URL names no scheme.
std::size_t schemePrefixLength(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  std::size_t i = 1;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    ++i;
  return url.substr(i).starts_with("://") ? i + 3 : 0;
}

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
  return CurlText(text).get();
}

/// The URL that curl is given: http when url names no scheme, and then port when it names none.
/// port holds the 16 bits of a port number (ports above 32767 arrive negative); 0 means none.
std::string resolveUrl(const Text& url, std::int16_t port) {
  if (url.empty()) throw invalidUrl(url, "empty");
  if (url.find('\0') != Text::npos) throw invalidUrl(url, "holds a NUL character");
  const bool schemeGiven = schemePrefixLength(url) > 0;
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed) throw Error(errc::OutOfMemory, "curl_url failed");
  const std::string full = schemeGiven ? url : "http://" + url;
  if (const auto code = curl_url_set(parsed.get(), CURLUPART_URL, full.c_str(), 0))
    throw invalidUrl(url, curl_url_strerror(code));
  std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") throw invalidUrl(url, "only http and https work");
  const auto portNumber = static_cast<std::uint16_t>(port);
  if (!schemeGiven && portNumber != 0 && urlPart(parsed.get(), CURLUPART_PORT).empty())
    curl_url_set(parsed.get(), CURLUPART_PORT, std::to_string(portNumber).c_str(), 0);
  return urlPart(parsed.get(), CURLUPART_URL);
}

/// Hands curl a copy of bytes for a blob option; nothing when they are empty.
void setBlob(CURL* easy, CURLoption option, const std::string& bytes) {
  if (bytes.empty()) return;
  curl_blob blob{const_cast<char*>(bytes.data()), bytes.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, option, &blob);
}

bool mentions(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

/// A failed request's description, saying in words which TLS check failed where one did.
/// verifyResult is the certificate check's X509 result; the rest of the TLS library's text
/// follows the words.
Text failureInWords(CURLcode result, long verifyResult, const Text& text, const TlsSettings& tls) {
  const Text trusted =
      tls.caFile.empty() ? "the system's CA certificates" : "the CA certificates of " + tls.caFile;
  switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
      // The host-name check is curl's own and leaves no certificate result of its own.
      if (mentions(text, "host name"))
        return "TLS: host-name verification failed: the gateway's certificate does not name the "
               "host of the URL; " +
               text;
      return "TLS: certificate verification failed: the gateway's certificate is not trusted by " +
             trusted + " (" + X509_verify_cert_error_string(verifyResult) + "); " + text;
    case CURLE_SSL_CACERT_BADFILE:
      return "TLS: the CA certificates could not be loaded; " + text;
    case CURLE_SSL_CERTPROBLEM:
      return "TLS: the client certificate or key could not be used; " + text;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (mentions(text, "alert certificate required") ||
          (tls.clientCertFile.empty() && mentions(text, "alert handshake failure")))
        return "TLS: the gateway requires a client certificate, and " +
               Text(tls.clientCertFile.empty() ? "none was given" : "it refused the one given") +
               "; " + text;
      if (mentions(text, "alert bad certificate") || mentions(text, "alert unknown ca") ||
          mentions(text, "alert certificate unknown"))
        return "TLS: the gateway refused the client certificate; " + text;
      if (result == CURLE_SSL_CONNECT_ERROR) return "TLS: the handshake failed; " + text;
      return text;
    default:
      return text;
  }
}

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

  void execute(const Text& url, const Text& verb, const Text& body);
  void configure(const std::string& url, const Text& verb, const TlsMaterial& material);
  void configureTls(CURL* e, const TlsMaterial& material);
  long verifyResult() const {
    long result = X509_V_OK;
    curl_easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &result);
    return result;
  }
  void finished(CURLcode result);
  void deliver(std::int16_t state);
  void cancel();
  void forgetAnswer();
  void reserveAnnouncedBody();

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);

  asio::io_context& io;
  CurlHttpTransfer& owner;
  std::shared_ptr<CurlMulti> multi;  ///< made first: it initialises libcurl
  std::unique_ptr<CURL, EasyCleanup> easy;
  std::unique_ptr<curl_slist, ListCleanup> requestHeaders;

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
    : io(loop),
      owner(transfer),
      multi(CurlMulti::create(io, [this](CURL*, CURLcode result) { finished(result); })),
      easy(curl_easy_init()) {
  if (!easy) throw Error(errc::OutOfMemory, "curl_easy_init failed");
  // An empty "Expect:" stops curl from waiting for "100 Continue", which small servers never send.
  for (const char* line : {"Content-Type: text/xml", "Expect:"}) {
    curl_slist* const longer = curl_slist_append(requestHeaders.get(), line);
    if (!longer) throw Error(errc::OutOfMemory, "curl_slist_append failed");
    requestHeaders.release();
    requestHeaders.reset(longer);
  }
}

CurlHttpTransfer::Engine::~Engine() {
  multi->remove(easy.get());
  multi.reset();  // curl_multi_cleanup closes the cached connections
  wipeText(requestBody);
}

void CurlHttpTransfer::Engine::execute(const Text& url, const Text& verb, const Text& body) {
  if (phase != Phase::Idle) throw Error(errc::InvalidCall, "Still executing last request");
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
  configureTls(e, material);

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

// curl copies the blobs: the material may go once the options are set.
void CurlHttpTransfer::Engine::configureTls(CURL* e, const TlsMaterial& material) {
  if (!material.caPem.empty()) {
    // Only these certificates are trusted: the system's file and directory are not read.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    setBlob(e, CURLOPT_CAINFO_BLOB, material.caPem);
  }
  if (!material.clientCertPem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    setBlob(e, CURLOPT_SSLCERT_BLOB, material.clientCertPem);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    setBlob(e, CURLOPT_SSLKEY_BLOB, material.clientKeyPem);
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tls.verify ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls.verify ? 2L : 0L);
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
          failureInWords(result, verifyResult(),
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
  if (announced > 0 && static_cast<std::uint64_t>(announced) <= maxResponseBytes)
    body.reserve(static_cast<std::size_t>(announced));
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
