/*
 * Prepares libcurl requests and puts their failures into words. A configured URL is parsed and
 * completed through curl's own URL API, so what is returned has already passed curl's parser and
 * the http/https check. Header lines and TLS options are built separately, and a handle takes them
 * before its transfer starts. After a failed transfer, the result code, the error text and the
 * certificate result still held by the same handle select the description. No state is kept
 * between calls.
 */
#include "platform/CurlEasy.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace wctp {

namespace {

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
  // An absent part also ends here, so an empty port means that the URL itself names none: with
  // flags 0 curl does not fill in the scheme's default.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
  // The temporary owner frees curl's string only after the return value has been copied from it.
  return CurlText(text).get();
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

long verifyResultOf(CURL* easy) {
  // Stays X509_V_OK if curl cannot supply a result.
  long result = X509_V_OK;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result);
  return result;
}

}  // namespace

Text failureInWords(CURLcode result, CURL* easy, const Text& text, const TlsSettings& tls) {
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
             trusted + " (" + X509_verify_cert_error_string(verifyResultOf(easy)) + "); " + text;
    case CURLE_SSL_CACERT_BADFILE:
      return "TLS: the CA certificates could not be loaded; " + text;
    case CURLE_SSL_CERTPROBLEM:
      return "TLS: the client certificate or key could not be used; " + text;
    // With TLS 1.3 the server may reject the client certificate after the client's handshake is
    // done, so the alert can surface as a send or receive error.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // "handshake failure" is a general alert, so it is taken as a missing certificate only when
      // none was configured.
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

std::string resolveUrl(const Text& url, std::int16_t port) {
  if (url.empty()) throw invalidUrl(url, "empty");
  // c_str() below would end at the NUL and silently drop the rest.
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
  // Restores ports above 32767: -25536 becomes 40000.
  const auto portNumber = static_cast<std::uint16_t>(port);
  if (!schemeGiven && portNumber != 0 && urlPart(parsed.get(), CURLUPART_PORT).empty())
    curl_url_set(parsed.get(), CURLUPART_PORT, std::to_string(portNumber).c_str(), 0);
  return urlPart(parsed.get(), CURLUPART_URL);
}

HeaderList xmlPostHeaders() {
  HeaderList headers;
  for (const char* line : {"Content-Type: text/xml", "Expect:"}) {
    curl_slist* const longer = curl_slist_append(headers.get(), line);
    if (!longer) throw Error(errc::OutOfMemory, "curl_slist_append failed");
    // The appended list keeps its old head, so ownership is released first; reset alone would free
    // the list that longer points to. If the append fails, headers still owns the earlier lines.
    headers.release();
    headers.reset(longer);
  }
  return headers;
}

// curl copies the blobs: the material may go once the options are set.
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
  // The chain check and the host-name check (2) are switched together.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tls.verify ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls.verify ? 2L : 0L);
}

}  // namespace wctp
