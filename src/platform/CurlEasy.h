// What every libcurl request of the library shares: owners of curl's handles and the rule that
// turns a configured URL into the one curl is given.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "wctp/Types.h"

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

}  // namespace wctp
