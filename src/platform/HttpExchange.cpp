#include "platform/HttpExchange.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "platform/LargeBuffers.h"

namespace wctp {

namespace {

/// What one read of the connection takes at most. A long answer then costs a read per 64 KiB
/// rather than per 16 KiB (curl's default); a larger buffer no longer stays in the processor's
/// cache between the kernel's copy into it and ours out of it, and costs more CPU, not less.
constexpr long ReceiveBufferBytes = 64 * 1024;

// --- the URL rule ---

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
/// Fails with error 5 for an empty or malformed URL and for schemes other than http and https.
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

/// A verb is an HTTP token, so it cannot smuggle header lines into the request.
bool isToken(std::string_view verb) {
  return !verb.empty() && std::all_of(verb.begin(), verb.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// --- what goes out ---

/// The header lines of a WCTP post: "Content-Type: text/xml", and an empty "Expect:" so that curl
/// does not wait for a "100 Continue" that small servers never send.
curl_slist* xmlPostHeaders() {
  curl_slist* headers = nullptr;
  for (const char* line : {"Content-Type: text/xml", "Expect:"}) {
    curl_slist* const longer = curl_slist_append(headers, line);
    if (!longer) {
      curl_slist_free_all(headers);
      throw Error(errc::OutOfMemory, "curl_slist_append failed");
    }
    headers = longer;
  }
  return headers;
}

/// Hands curl a copy of bytes for a blob option; nothing when they are empty.
void setBlob(CURL* easy, CURLoption option, const std::string& bytes) {
  if (bytes.empty()) return;
  curl_blob blob{const_cast<char*>(bytes.data()), bytes.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, option, &blob);
}

/// The material's CA certificates (only those are trusted), its client certificate and key, and
/// verification as tls says. curl copies the blobs: the material may go once they are set.
void configureTls(CURL* e, const TlsMaterial& material, const TlsSettings& tls) {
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

// --- how it ended ---

struct Classified {
  TransferFailure kind;
  Text detail;
};

bool mentions(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

long verifyResultOf(CURL* easy) {
  long result = X509_V_OK;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result);
  return result;
}

/// A failed handshake or a connection that broke: the gateway's TLS alert says whether it was
/// the client certificate (the TLS library's own text follows the words).
Classified alertOrBreak(CURLcode result, const Text& text, const TlsSettings& tls) {
  if (mentions(text, "alert certificate required") ||
      (tls.clientCertFile.empty() && mentions(text, "alert handshake failure")))
    return {TransferFailure::TlsClientCertificate,
            "TLS: the gateway requires a client certificate, and " +
                Text(tls.clientCertFile.empty() ? "none was given" : "it refused the one given") +
                "; " + text};
  if (mentions(text, "alert bad certificate") || mentions(text, "alert unknown ca") ||
      mentions(text, "alert certificate unknown"))
    return {TransferFailure::TlsClientCertificate,
            "TLS: the gateway refused the client certificate; " + text};
  if (result == CURLE_SSL_CONNECT_ERROR)
    return {TransferFailure::TlsHandshake, "TLS: the handshake failed; " + text};
  return {TransferFailure::Transport, text};
}

/// The kind of a failed transfer and its description, saying in words which TLS check failed
/// where one did; text is curl's own.
Classified classify(CURLcode result, CURL* easy, const Text& text, const TlsSettings& tls) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {TransferFailure::Resolve, text};
    case CURLE_COULDNT_CONNECT:
      return {TransferFailure::Connect, text};
    case CURLE_OPERATION_TIMEDOUT:
      return {TransferFailure::Timeout, text};
    case CURLE_URL_MALFORMAT:
      return {TransferFailure::InvalidRequest, text};
    case CURLE_PEER_FAILED_VERIFICATION: {
      // The host-name check is curl's own and leaves no certificate result of its own.
      if (mentions(text, "host name"))
        return {TransferFailure::TlsHostName,
                "TLS: host-name verification failed: the gateway's certificate does not name the "
                "host of the URL; " +
                    text};
      const Text trusted = tls.caFile.empty() ? "the system's CA certificates"
                                              : "the CA certificates of " + tls.caFile;
      return {TransferFailure::TlsVerification,
              "TLS: certificate verification failed: the gateway's certificate is not trusted by " +
                  trusted + " (" + X509_verify_cert_error_string(verifyResultOf(easy)) + "); " +
                  text};
    }
    case CURLE_SSL_CACERT_BADFILE:
      return {TransferFailure::TlsVerification,
              "TLS: the CA certificates could not be loaded; " + text};
    case CURLE_SSL_CERTPROBLEM:
      return {TransferFailure::TlsClientCertificate,
              "TLS: the client certificate or key could not be used; " + text};
    case CURLE_SSL_CLIENTCERT:
      return {TransferFailure::TlsClientCertificate, text};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return alertOrBreak(result, text, tls);
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return {TransferFailure::TlsHandshake, text};
    // Bytes came back, but not an HTTP answer (curl says "unsupported protocol" for HTTP/0.9;
    // the URL's own scheme was checked before anything went out).
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      return {TransferFailure::NoOutcome, text};
    default:
      return {TransferFailure::Transport, text};
  }
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t bytes = size * count;
  // Anything but bytes makes curl fail the transfer.
  return static_cast<HttpExchange*>(self)->takeBodyPiece({data, bytes}) ? bytes : 0;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t bytes = size * count;
  return static_cast<HttpExchange*>(self)->takeHeaderLine({data, bytes}) ? bytes : 0;
}

}  // namespace

HttpExchange::HttpExchange() : easy_(curl_easy_init()), postHeaders_(xmlPostHeaders()) {
  if (!easy_) throw Error(errc::OutOfMemory, "curl_easy_init failed");
}

HttpExchange::~HttpExchange() = default;

void HttpExchange::prepare(const HttpRequest& request, std::string_view body,
                           std::optional<TlsMaterial>* materialCache) {
  std::string target;
  try {
    target = resolveUrl(request.url, request.defaultPort);
  } catch (const Error& unusable) {
    throw RequestRefused(TransferFailure::InvalidRequest, unusable);
  }
  const Text& verb = request.verb;
  if (!verb.empty() && !isToken(verb))
    throw RequestRefused(TransferFailure::InvalidRequest,
                         Error(errc::InvalidCall, "invalid verb \"" + verb + "\""));
  // The files are read before anything goes out, so a file that cannot serve fails the request.
  const bool https = target.starts_with("https:");
  std::optional<TlsMaterial> readNow;
  std::optional<TlsMaterial>& material = materialCache ? *materialCache : readNow;
  if (https && !material) {
    try {
      material = loadTlsMaterial(request.tls);
    } catch (const Error& unusable) {
      throw RequestRefused(TransferFailure::TlsFiles, unusable);
    }
  }
  forgetAnswer();
  tls_ = request.tls;
  maxAnswerBytes_ = request.maxAnswerBytes;

  CURL* const e = easy_.get();
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, postHeaders_.get());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, ReceiveBufferBytes);
  if (request.timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // An empty proxy is set as well: it keeps curl from taking one from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, request.proxy.c_str());
  // A gateway answers the post itself: a redirect is its answer, never followed.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  static const TlsMaterial none;
  configureTls(e, https ? *material : none, request.tls);

  if (verb == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (verb == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (!verb.empty() && verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
}

HttpResult HttpExchange::finish(CURLcode code) {
  HttpResult result;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<std::int32_t>(status);
    result.headers = std::move(headers_);
    result.body = std::move(body_);
    forgetAnswer();
    return result;
  }
  result.code = code;
  const Text text = errorBuffer_[0] != '\0' ? Text(errorBuffer_) : Text(curl_easy_strerror(code));
  if (bodyTooLarge_) {
    result.failure = TransferFailure::TooLarge;
    result.detail = "the answer is longer than " + std::to_string(maxAnswerBytes_) + " bytes";
  } else if (headersTooLarge_) {
    result.failure = TransferFailure::TooLarge;
    result.detail = text;
  } else {
    auto [kind, detail] = classify(code, easy_.get(), text, tls_);
    result.failure = kind;
    result.detail = std::move(detail);
  }
  forgetAnswer();
  return result;
}

bool HttpExchange::takeHeaderLine(std::string_view line) {
  if (line.starts_with("HTTP/")) headers_.clear();
  if (line.size() > MaxHeaderBytes - std::min(headers_.size(), MaxHeaderBytes)) {
    headersTooLarge_ = true;
    return false;
  }
  headers_.append(line);
  return true;
}

bool HttpExchange::takeBodyPiece(std::string_view piece) {
  if (piece.size() > maxAnswerBytes_ - std::min(body_.size(), maxAnswerBytes_)) {
    bodyTooLarge_ = true;
    return false;
  }
  if (body_.empty()) reserveAnnouncedBody();
  body_.append(piece);
  return true;
}

void HttpExchange::forgetAnswer() {
  Text().swap(headers_);
  Text().swap(body_);
  headersTooLarge_ = false;
  bodyTooLarge_ = false;
  errorBuffer_[0] = '\0';
}

// Room for the whole body its Content-Length announces, so it is not copied while it grows.
void HttpExchange::reserveAnnouncedBody() {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
    return;
  if (announced <= 0 || static_cast<std::uint64_t>(announced) > maxAnswerBytes_) return;
  const auto length = static_cast<std::size_t>(announced);
  body_.reserve(largeBufferCapacity(length));
  // Filling many megabytes takes a few faults on large pages rather than one per small page;
  // only the pages the body fills are asked for, not a large one its last bytes barely enter.
  preferLargePages(body_.data(), length);
}

}  // namespace wctp
