/*
 * Turns a failure into advice for the person at the shell, through functions that take strings, an
 * error event and an exit status, give back text and keep no state. requestHints is the centre for
 * failed requests: it tests the URL, the error's wording and the exit status independently, so one
 * failure may bring several hints. nearestName and urlSchemeSlip stand on their own and answer
 * with nullopt when they have nothing to suggest. Both compare in lower case but hand back the
 * caller's or the known name's own spelling.
 */
#include "Hints.h"

#include <algorithm>

#include "wctp/WctpControl.h"

namespace wctp::cli {

namespace {

// Levenshtein distance with a single row kept: before pass i, row[j] is the cost of turning the
// first i - 1 letters of a into the first j of b. "lst" to "list" gives 1.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous pass's value one column to the left, which row[j - 1] has already
    // overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::string lowerCase(std::string_view text) {
  // ASCII only and without the locale, so UTF-8 bytes pass unchanged and the length stays: offsets
  // found in the result also fit the original.
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::optional<std::string> nearestName(const std::string& given,
                                       const std::vector<std::string>& known) {
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  const auto lowerGiven = lowerCase(given);
  for (const auto& name : known) {
    const auto distance = editDistance(lowerGiven, lowerCase(name));
    // The strict comparison lets the earlier of two equally near names win; bestDistance means
    // nothing until best is set.
    if (!best || distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  // A slip changes a few letters; beyond that the word meant something else.
  const std::size_t allowed = std::max<std::size_t>(2, given.size() / 3);
  // Nine letters allow 3 edits, six or fewer allow 2. The last test stops a two-letter word from
  // matching every two-letter name, since replacing both letters costs just 2.
  if (best && bestDistance <= allowed && bestDistance < given.size()) return best;
  return std::nullopt;
}

std::optional<std::string> urlSchemeSlip(const std::string& url) {
  const auto lower = lowerCase(url);
  for (const std::string scheme : {"https", "http"}) {
    const bool colonMissing = startsWith(lower, scheme + "//");
    const bool slashMissing =
        startsWith(lower, scheme + ":/") && !startsWith(lower, scheme + "://");
    if (colonMissing || slashMissing)
      return "the URL \"" + url + "\" lacks the \"://\" after " + scheme + ": try " + scheme +
             "://" + url.substr(url.find_first_not_of(":/", scheme.size()));
  }
  return std::nullopt;
}

std::vector<std::string> requestHints(const std::string& url, const ErrorEvent& error,
                                      int exitStatus) {
  std::vector<std::string> hints;
  const auto lower = lowerCase(url);
  if (const auto slip = urlSchemeSlip(url)) hints.push_back(*slip);
  const auto description = lowerCase(error.description);
  // OpenSSL's wording when the reply to its handshake is not a TLS record.
  const bool plainAnswer = description.find("wrong version number") != std::string::npos;
  if (exitStatus == exitstatus::Tls && startsWith(lower, "https://") && plainAnswer)
    hints.push_back("the server at " + url +
                    " does not speak TLS on that port: try http:// or the gateway's TLS port");
  // A TLS server closes on a request in plain text without a word.
  const bool silentClose = description.find("empty reply from server") != std::string::npos;
  if (exitStatus == exitstatus::HttpError && !startsWith(lower, "https://") && silentClose)
    hints.push_back("the server at " + url +
                    " closed without an answer, as a TLS port does to plain HTTP: if it speaks "
                    "TLS there, try https://" +
                    url.substr(startsWith(lower, "http://") ? 7 : 0));
  if (error.task.starts_with("Internal "))
    hints.push_back(
        "nothing was sent: mend the setting it names (wctp config show lists them, "
        "wctp config set KEY VALUE stores one) or give its option for this run");
  if (exitStatus == exitstatus::Unreachable && isUnconfiguredGateway(url))
    hints.push_back(unconfiguredGatewayMessage());
  return hints;
}

std::string refusalMessage(std::int32_t code, const std::string& gatewayText) {
  std::string line = "the gateway refused it";
  // Code 0 stands for no code and is left out.
  if (code != 0) line += " with WCTP code " + std::to_string(code);
  if (!gatewayText.empty()) line += ": " + gatewayText;
  return line;
}

bool isUnconfiguredGateway(const std::string& url) {
  // An exact comparison: a URL that differs in case or by a final slash counts as configured.
  return url == WctpControl::DefaultURL;
}

std::string unconfiguredGatewayMessage() {
  return "no gateway configured: give --url URL, or store one with "
         "\"wctp config set URL https://gateway.example.com/wctp\"";
}

}  // namespace wctp::cli
