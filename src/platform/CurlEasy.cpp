#include "platform/CurlEasy.h"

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
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
  return CurlText(text).get();
}

}  // namespace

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

HeaderList xmlPostHeaders() {
  HeaderList headers;
  for (const char* line : {"Content-Type: text/xml", "Expect:"}) {
    curl_slist* const longer = curl_slist_append(headers.get(), line);
    if (!longer) throw Error(errc::OutOfMemory, "curl_slist_append failed");
    headers.release();
    headers.reset(longer);
  }
  return headers;
}

}  // namespace wctp
