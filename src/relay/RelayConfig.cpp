// The relay's configuration file: JSON read within limits, every value checked, every error
// naming the file and the key.
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "modWCTP/AddressRange.h"
#include "modWCTP/Versions.h"
#include "outbox/PostgresStore.h"
#include "platform/PasswordHash.h"
#include "wctp/Relay.h"
#include "wctp/platform/BoundedJson.h"
#include "wctp/platform/SodiumSecretProtector.h"

namespace wctp {

namespace {

using nlohmann::json;

/// A configuration is small and shallow: 1 MiB, and objects and arrays at most 16 deep.
const JsonLimits ConfigLimits{16, 1024 * 1024};

/// One value of the file with where it stands ("carriers[1].url"), for the errors.
class Node {
 public:
  // Keeps references to value and file and copies neither, so the parsed JSON and the file name
  // must outlive this node and each node that at() or list() makes from it.
  Node(const json& value, std::string path, const std::string& file)
      : value_(value), path_(std::move(path)), file_(file) {}

  // Throws with the file, the place and the problem in that order, as in "relay.json:
  // carriers[1].url: missing". An empty path, which the root has, reads as "the file". It never
  // returns, so the readers below need no code after a failed check.
  [[noreturn]] void fail(const std::string& problem) const {
    throw RelayConfigError(file_ + ": " + (path_.empty() ? std::string("the file") : path_) + ": " +
                           problem);
  }

  // True also for a key that holds null, which missing() reports as absent. The difference shows
  // in optionsOf: a null "listen" reaches listenerOf and is refused as no object, while a null
  // "forwarding" leaves the defaults.
  bool has(const char* key) const { return value_.contains(key); }
  Node at(const char* key) const {
    const auto found = value_.find(key);
    // An absent key gives a node on this shared null, which still has its path for errors. It is
    // static because the node refers to it after at() has returned. Both branches of the choice
    // below are const json lvalues, so no temporary copy is made that would dangle.
    static const json Null;
    return Node(found == value_.end() ? Null : *found, join(key), file_);
  }
  bool missing() const { return value_.is_null(); }

  /// Fails on a key that is not among known: a misspelt key must not pass unnoticed.
  void onlyKeys(std::initializer_list<const char*> known) const {
    // Lookups on a value that is no object simply find nothing, so without this check a "tls" of 5
    // would read as an object with every key absent.
    if (!value_.is_object()) fail("must be an object");
    const std::set<std::string_view> allowed(known.begin(), known.end());
    for (const auto& [key, ignored] : value_.items())
      if (!allowed.count(key)) at(key.c_str()).fail("unknown key");
  }

  std::string text() const {
    if (!value_.is_string()) fail("must be a string");
    return value_.get<std::string>();
  }
  // The fallback stands in for an absent or null key only; an empty string in the file is returned
  // as it is.
  std::string text(const char* key, const std::string& fallback) const {
    const auto node = at(key);
    return node.missing() ? fallback : node.text();
  }
  std::string requiredText(const char* key) const {
    const auto node = at(key);
    if (node.missing()) node.fail("missing");
    auto value = node.text();
    if (value.empty()) node.fail("must not be empty");
    return value;
  }
  // The fallback is returned without the range check, so the caller must pass one that suits the
  // setting.
  std::int64_t number(const char* key, std::int64_t low, std::int64_t high,
                      std::int64_t fallback) const {
    const auto node = at(key);
    if (node.missing()) return fallback;
    // The test is on how the JSON holds the number: 30 passes, while a value held as floating
    // point, such as 30.0, is refused although it is whole.
    if (!node.value_.is_number_integer()) node.fail("must be a whole number");
    const auto value = node.value_.get<std::int64_t>();
    if (value < low || value > high)
      node.fail("must be from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
  }
  double decimal(const char* key, double low, double high, double fallback) const {
    const auto node = at(key);
    if (node.missing()) return fallback;
    if (!node.value_.is_number()) node.fail("must be a number");
    const auto value = node.value_.get<double>();
    // Written as a negated "inside the range" so that a NaN, for which both comparisons are false,
    // would fail as well.
    if (!(value >= low && value <= high))
      node.fail("must be from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
  }
  bool boolean(const char* key, bool fallback) const {
    const auto node = at(key);
    if (node.missing()) return fallback;
    if (!node.value_.is_boolean()) node.fail("must be true or false");
    return node.value_.get<bool>();
  }
  // The nodes refer to the elements inside value_ and extend the path with a position counted from
  // 0, so the second carrier is "carriers[1]".
  std::vector<Node> list() const {
    if (!value_.is_array()) fail("must be a list");
    std::vector<Node> items;
    for (std::size_t n = 0; n < value_.size(); ++n)
      items.emplace_back(value_[n], path_ + "[" + std::to_string(n) + "]", file_);
    return items;
  }
  std::vector<std::string> texts(const char* key) const {
    std::vector<std::string> out;
    const auto node = at(key);
    if (node.missing()) return out;
    for (const auto& item : node.list()) out.push_back(item.text());
    return out;
  }
  /// A secret, which the file must hold protected; opened with secrets.
  std::string secret(const char* key, const SecretProtector& secrets) const {
    const auto node = at(key);
    // An absent key and an empty string both mean "no secret" and give an empty string without
    // calling secrets.
    if (node.missing()) return {};
    const auto stored = node.text();
    if (stored.empty()) return {};
    // A search from position 0 backwards can match only at the very start, so this is a prefix
    // test. The error names the key and leaves the value out.
    if (stored.rfind(SodiumSecretProtector::Prefix, 0) != 0)
      node.fail("a secret stored in the clear; `wctp relay protect-code` gives its protected form");
    try {
      return secrets.Unprotect(stored).reveal();
    } catch (const std::exception& error) {
      // Thrown from inside the handler, so this block does not catch it again; the caller gets a
      // RelayConfigError with the key's path instead of the protector's own exception.
      node.fail(std::string("cannot be opened: ") + error.what());
    }
  }

  const std::string& path() const { return path_; }

 private:
  // Below the root the parts are joined with a dot; at the root the key stands alone, so the path
  // is "carriers" and not ".carriers".
  std::string join(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  const json& value_;
  std::string path_;
  const std::string& file_;
};

// The limits and the file's value are in whole seconds, the fallback in milliseconds: a fallback
// of 30000 ms is offered to number() as 30 and comes back as 30 s.
std::chrono::milliseconds seconds(const Node& node, const char* key, std::int64_t low,
                                  std::int64_t high, std::chrono::milliseconds fallback) {
  const auto value = node.number(key, low, high, fallback.count() / 1000);
  return std::chrono::seconds(value);
}

// Returns the texts unchanged; parsing here only proves that each one can be parsed. Entries count
// from 0 in the error, so "entry 1" is the second of the list.
std::vector<std::string> addressRanges(const Node& node, const char* key) {
  const auto ranges = node.texts(key);
  for (std::size_t n = 0; n < ranges.size(); ++n)
    if (!AddressRange::parse(ranges[n]))
      node.at(key).fail("entry " + std::to_string(n) + " (\"" + ranges[n] +
                        "\") is no address or CIDR range");
  return ranges;
}

// Address, port and maxConnections keep the value from defaults when their key is absent. The
// allow list does not: it is always replaced by what the file has, and is empty when the key is
// absent.
RelayListener listenerOf(const Node& node, RelayListener defaults) {
  node.onlyKeys({"address", "port", "maxConnections", "allow"});
  RelayListener listener = std::move(defaults);
  listener.address = node.text("address", listener.address);
  if (!listener.address.empty() && !AddressRange::parse(listener.address))
    node.at("address").fail("is no IPv4 or IPv6 address");
  // The range 0 to 65535 is what makes the narrowing to 16 bits lossless, so the two must change
  // together.
  listener.port = static_cast<std::uint16_t>(node.number("port", 0, 65535, listener.port));
  listener.maxConnections = static_cast<std::size_t>(
      node.number("maxConnections", 1, 65536, static_cast<std::int64_t>(listener.maxConnections)));
  listener.allow = addressRanges(node, "allow");
  return listener;
}

// Changes only the two delays; the policy's other fields pass through from the caller. An absent
// or null node returns the policy untouched.
RetryPolicy retryOf(const Node& node, RetryPolicy policy) {
  if (node.missing()) return policy;
  node.onlyKeys({"initialDelay", "maxDelay"});
  const auto millis = [&](const char* key, std::chrono::milliseconds fallback) {
    // Delays are decimal seconds in the file and whole milliseconds in the policy: 0.25 becomes
    // 250 ms. The lower limit of 0.01 keeps a delay from the file from becoming zero.
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        node.decimal(key, 0.01, 86400, fallback.count() / 1000.0) * 1000));
  };
  policy.initialDelay = millis("initialDelay", policy.initialDelay);
  policy.maxDelay = millis("maxDelay", policy.maxDelay);
  // Compared after the defaults are filled in, so one key alone can fail: with a default maxDelay
  // of 60 s, an initialDelay of 90 is refused until maxDelay is raised too.
  if (policy.maxDelay < policy.initialDelay) node.at("maxDelay").fail("is below initialDelay");
  return policy;
}

void checkUrl(const Node& node, const std::string& url) {
  // The URL goes to libcurl as it stands: a space or a control character has no place in it.
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      node.fail("holds a blank or a control character");
}

TlsSettings tlsOf(const Node& node, const SecretProtector& secrets) {
  TlsSettings tls;
  if (node.missing()) return tls;
  node.onlyKeys({"caFile", "certFile", "keyFile", "keyPassphrase", "verify"});
  tls.caFile = node.text("caFile", "");
  tls.clientCertFile = node.text("certFile", "");
  tls.clientKeyFile = node.text("keyFile", "");
  tls.clientKeyPassphrase = node.secret("keyPassphrase", secrets);
  tls.verify = node.boolean("verify", true);
  return tls;
}

// Fills one carrier, checking each value as it is read, so the first problem in the order of these
// lines is the one reported. Only name and url are required.
RelayCarrier carrierOf(const Node& node, const SecretProtector& secrets) {
  node.onlyKeys({"name", "url", "failoverUrls", "senderId", "securityCode", "miscInfo", "tls",
                 "requestTimeout", "maxInFlight", "pagesPerSecond", "failoverAfter", "retry",
                 "poll", "queryInterval", "version", "token"});
  RelayCarrier carrier;
  carrier.name = node.requiredText("name");
  auto& client = carrier.client;
  client.url = node.requiredText("url");
  checkUrl(node.at("url"), client.url);
  client.failoverUrls = node.texts("failoverUrls");
  for (const auto& url : client.failoverUrls) checkUrl(node.at("failoverUrls"), url);
  client.senderId = node.text("senderId", "");
  client.securityCode = node.secret("securityCode", secrets);
  client.miscInfo = node.text("miscInfo", "");
  client.version = node.text("version", "1.0");
  if (client.version != "auto" && !ParseVersionName(client.version))
    node.at("version").fail("must be 1.0, 1.1, 1.2, 1.3 or auto");
  client.token = node.secret("token", secrets);
  // The version defaults to 1.0, so a token is refused when the version key is left out as well as
  // when it says 1.0; "auto" is accepted.
  if (!client.token.empty() && client.version == "1.0")
    node.at("token").fail("needs a version of 1.1 or later: 1.0 has no wctpToken");
  client.tls = tlsOf(node.at("tls"), secrets);
  client.requestTimeout = seconds(node, "requestTimeout", 1, 3600, client.requestTimeout);
  client.maxInFlight = static_cast<std::size_t>(node.number("maxInFlight", 1, 1024, 8));
  // The largest size_t, so no queue length can exceed this limit; the file has no key for it.
  client.queueLimit = std::numeric_limits<std::size_t>::max();
  client.retry = retryOf(node.at("retry"), {1, std::chrono::milliseconds(1000),
                                            std::chrono::milliseconds(60000), 2.0, 0.5});
  carrier.pagesPerSecond = node.decimal("pagesPerSecond", 0, 1e6, 0);
  carrier.failoverAfter = std::chrono::seconds(node.number("failoverAfter", 0, 30 * 86400, 0));
  carrier.queryInterval = std::chrono::seconds(node.number("queryInterval", 1, 86400, 60));
  // polling is set only when this object is present. Inside it pollerId is required, the password
  // may be absent, and the interval is 60 seconds by default.
  if (const auto poll = node.at("poll"); !poll.missing()) {
    poll.onlyKeys({"pollerId", "password", "interval"});
    PollingOptions polling;
    polling.pollerId = poll.requiredText("pollerId");
    polling.password = poll.secret("password", secrets);
    polling.interval = std::chrono::seconds(poll.number("interval", 1, 86400, 60));
    carrier.polling = std::move(polling);
  }
  return carrier;
}

RelaySender senderOf(const Node& node) {
  node.onlyKeys({"id", "codeHash", "url", "allow"});
  RelaySender sender;
  sender.id = node.requiredText("id");
  sender.codeHash = node.requiredText("codeHash");
  // Catches a plain code entered where its hash belongs, when the file is read rather than when
  // the sender first calls.
  if (!isPasswordHash(sender.codeHash))
    node.at("codeHash").fail("is no password hash; `wctp relay hash-code` makes one");
  sender.url = node.text("url", "");
  checkUrl(node.at("url"), sender.url);
  sender.allow = addressRanges(node, "allow");
  return sender;
}

// carriers must already hold the name of every carrier in the file, since a route may name only
// those. Their order in the route is kept.
RelayRoute routeOf(const Node& node, const std::set<std::string>& carriers) {
  node.onlyKeys({"exact", "prefix", "pattern", "carriers"});
  RelayRoute route;
  int kinds = 0;
  for (const auto& [key, match] : {std::pair{"exact", RelayRoute::Match::Exact},
                                   std::pair{"prefix", RelayRoute::Match::Prefix},
                                   std::pair{"pattern", RelayRoute::Match::Pattern}})
    if (node.has(key)) {
      ++kinds;
      route.match = match;
      route.recipient = node.at(key).text();
    }
  // Counting the keys catches both mistakes: none gives 0, and exact with prefix gives 2. In the
  // second case the loop has overwritten the first match with the later one, but the route is
  // dropped with the error.
  if (kinds != 1) node.fail("needs exactly one of exact, prefix and pattern");
  route.carriers = node.texts("carriers");
  if (route.carriers.empty()) node.at("carriers").fail("names no carrier");
  for (const auto& carrier : route.carriers)
    if (!carriers.count(carrier))
      node.at("carriers").fail("names \"" + carrier + "\", which is no carrier");
  return route;
}

// Builds all the options from the root object. outbox, carriers and routes must be there, because
// list() fails on the null of an absent key; the other keys have defaults or may be left out.
RelayOptions optionsOf(const Node& root, const SecretProtector& secrets) {
  root.onlyKeys({"outbox", "commitDelay", "timeToLive", "listen", "notices", "status", "senders",
                 "carriers", "routes", "forwarding", "maxRequestBytes", "requestTimeout"});
  RelayOptions options;
  options.outbox = root.requiredText("outbox");
  if (isPostgresOutbox(options.outbox)) {
    try {
      outbox::checkConnectionString(options.outbox);
    } catch (const std::exception& problem) {  // unreadable, a password in it, or no libpq
      root.at("outbox").fail(problem.what());
    }
  }
  // Decimal seconds in the file, whole microseconds in the options: 0.005 becomes 5000, and the
  // upper limit of 0.1 is 100000. The default is converted to seconds first so that it takes the
  // same path.
  options.commitDelay = std::chrono::microseconds(static_cast<std::int64_t>(
      root.decimal("commitDelay", 0, 0.1, static_cast<double>(options.commitDelay.count()) / 1e6) *
      1e6));
  options.timeToLive = std::chrono::seconds(root.number("timeToLive", 1, 365 * 86400, 86400));
  RelayListener senders;
  senders.port = 8900;
  // This listener exists even without its key, then on port 8900. notices and status are assigned
  // only when their keys are present, and start from RelayListener's own defaults.
  options.listen = root.has("listen") ? listenerOf(root.at("listen"), senders) : senders;
  if (root.has("notices")) options.notices = listenerOf(root.at("notices"), {});
  if (root.has("status")) options.status = listenerOf(root.at("status"), {});
  options.maxRequestBytes = static_cast<std::size_t>(
      root.number("maxRequestBytes", 4096, 64 * 1024 * 1024, 4 * 1024 * 1024));
  options.requestTimeout = std::chrono::seconds(root.number("requestTimeout", 1, 3600, 30));

  // Collects the carrier names for two uses: insert() reports a name seen before, and the finished
  // set is what the routes are checked against. The carriers must therefore be read before the
  // routes.
  std::set<std::string> names;
  for (const auto& node : root.at("carriers").list()) {
    options.carriers.push_back(carrierOf(node, secrets));
    if (!names.insert(options.carriers.back().name).second)
      node.at("name").fail("another carrier has this name");
  }
  std::set<std::string> ids;
  if (root.has("senders"))
    for (const auto& node : root.at("senders").list()) {
      options.senders.push_back(senderOf(node));
      if (!ids.insert(options.senders.back().id).second)
        node.at("id").fail("another sender has this id");
    }
  for (const auto& node : root.at("routes").list()) options.routes.push_back(routeOf(node, names));

  auto& forwarding = options.forwarding;
  // These defaults are set before the object is looked at, so they hold when "forwarding" is
  // absent; retryOf then starts from them when it is present.
  forwarding.retry = {1, std::chrono::milliseconds(1000), std::chrono::milliseconds(60000), 2.0,
                      0.5};
  forwarding.maxInFlight = 4;
  forwarding.queueLimit = std::numeric_limits<std::size_t>::max();
  if (const auto node = root.at("forwarding"); !node.missing()) {
    node.onlyKeys({"requestTimeout", "maxInFlight", "retry"});
    forwarding.requestTimeout = seconds(node, "requestTimeout", 1, 3600, forwarding.requestTimeout);
    forwarding.maxInFlight = static_cast<std::size_t>(node.number("maxInFlight", 1, 1024, 4));
    forwarding.retry = retryOf(node.at("retry"), forwarding.retry);
  }
  return options;
}

}  // namespace

RelayOptions parseRelayConfig(std::string_view text, const std::string& file,
                              const SecretProtector& secrets) {
  json root;
  try {
    root = readBoundedJson(text, ConfigLimits);
  } catch (const JsonRefused& refused) {
    throw RelayConfigError(file + ": not JSON within its limits: " + refused.what());
  }
  // root lives until optionsOf has returned, which the nodes need because they refer into it.
  return optionsOf(Node(root, "", file), secrets);
}

// An empty result from the reader means that the file does not exist and gets its own message.
// Errors from optionsOf arise outside the try block and pass on unchanged.
RelayOptions readRelayConfig(const std::filesystem::path& file, const SecretProtector& secrets) {
  std::optional<json> root;
  try {
    root = readBoundedJsonFile(file, "relay configuration", ConfigLimits);
  } catch (const JsonRefused& refused) {
    throw RelayConfigError(file.string() + ": not JSON within its limits: " + refused.what());
  } catch (const Error& error) {
    throw RelayConfigError(file.string() + ": cannot be read: " + error.what());
  }
  if (!root) throw RelayConfigError(file.string() + ": cannot be read: there is no such file");
  // The temporary from file.string() lives until this whole statement ends. A Node kept in a
  // variable of its own would be left with a dangling file name.
  return optionsOf(Node(*root, "", file.string()), secrets);
}

std::string hashSecurityCode(const SecretText& code) {
  return hashPassword(code.reveal());
}

}  // namespace wctp
