// What every libcurl request of the library shares: owners of curl's handles, the rule that
// turns a configured URL into the one curl is given, the post headers and the TLS options.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/TlsMaterial.h"
#include "wctp/Types.h"
#include "wctp/platform/HttpTransfer.h"

namespace wctp {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

/// The URL that curl is given: http when url names no scheme, and then port when it names none.
/// port holds the 16 bits of a port number (ports above 32767 arrive negative); 0 means none.
/// Fails with error 5 for an empty or malformed URL and for schemes other than http and https.
std::string resolveUrl(const Text& url, std::int16_t port);

/// The header lines of a WCTP post: "Content-Type: text/xml", and an empty "Expect:" so that curl
/// does not wait for a "100 Continue" that small servers never send.
HeaderList xmlPostHeaders();

/// Sets the TLS options of a request: the material's CA certificates (only those are trusted),
/// its client certificate and key, and verification as tls says. curl copies the material.
void configureTls(CURL* easy, const TlsMaterial& material, const TlsSettings& tls);

/// A failed request's description, saying in words which TLS check failed where one did; the
/// TLS library's own text follows the words.
Text failureInWords(CURLcode result, CURL* easy, const Text& text, const TlsSettings& tls);

}  // namespace wctp
