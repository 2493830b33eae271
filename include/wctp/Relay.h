// wctp::Relay: one WCTP gateway between the house's senders and its carriers. In-house systems
// post their pages to it as to any gateway; it answers once the page is committed to its outbox,
// routes it by recipient to a carrier, retries and fails over, and passes each carrier's notices
// and replies back to the system that sent the page, through the outbox too.
//
//   asio::io_context io;
//   wctp::Relay relay(io, wctp::readRelayConfig("/etc/wctp/relay.json", secrets));
//   relay.onLog([](const wctp::RelayLogLine& line) { ... });
//   relay.start();
//   io.run();
//
// Everything runs on the io_context's thread but the outbox's store and the checks of security
// codes, which have threads of their own. Call the relay from that thread.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wctp/Client.h"
#include "wctp/Outbox.h"
#include "wctp/SecretText.h"
#include "wctp/platform/SecretProtector.h"

#pragma GCC visibility push(default)

namespace wctp {

/// An in-house system that posts pages to the relay.
struct RelaySender {
  std::string id;        ///< its senderID
  std::string codeHash;  ///< its security code as hashSecurityCode made it
  /// Where its notices and replies are posted; empty: nothing is passed back to it.
  std::string url;
  /// The addresses it posts from (CIDR); empty: any. A transient message and a status query
  /// carry no security code: they are taken only from these addresses (or with the code as the
  /// envelope's wctpToken).
  std::vector<std::string> allow;
};

/// A carrier's gateway.
struct RelayCarrier {
  std::string name;
  /// Its URL, fail-over URLs, the relay's sender ID and security code there, TLS, the request
  /// time limit, maxInFlight and the retry pauses.
  ClientOptions client;
  double pagesPerSecond = 0;  ///< 0: no limit
  /// A page it has not taken this long after it was handed to it goes to the route's next
  /// carrier; 0: it waits for this carrier until it expires.
  std::chrono::seconds failoverAfter{0};
  std::optional<PollingOptions> polling;   ///< poll it for notices and replies
  std::chrono::seconds queryInterval{60};  ///< between queries of a transient page
};

/// Which recipients go to which carriers.
struct RelayRoute {
  enum class Match {
    Exact,    ///< the recipient itself
    Prefix,   ///< recipients that begin with it
    Pattern,  ///< a glob: * any run of characters, ? any one
  };
  Match match = Match::Prefix;
  std::string recipient;
  /// In order: a page goes to the next one when the one before refuses it or has not taken it
  /// within its failoverAfter.
  std::vector<std::string> carriers;

  bool matches(std::string_view recipientId) const;
};

/// A port of the relay (plain HTTP).
struct RelayListener {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  ///< 0: any free port
  std::size_t maxConnections = 256;
  std::vector<std::string> allow;  ///< CIDR ranges of the peers it takes; empty: any
};

struct RelayOptions {
  std::string outbox;  ///< the relay's outbox: an SQLite file or a PostgreSQL connection string
  /// How long a commit of an SQLite outbox waits for more pages to share it (0: none; the pages
  /// that come during a commit share the next anyway). Worth a millisecond on a disk whose fsync
  /// takes several.
  std::chrono::microseconds commitDelay{0};
  std::chrono::seconds timeToLive{86400};  ///< how long a page may wait for a carrier
  RelayListener listen;                    ///< where the senders post
  std::optional<RelayListener> notices;    ///< where carriers post notices and replies
  std::optional<RelayListener> status;     ///< the status page and /metrics; none: off
  std::vector<RelaySender> senders;
  std::vector<RelayCarrier> carriers;
  std::vector<RelayRoute> routes;  ///< the first that matches a recipient is its route
  /// How notices and replies are posted to the senders: time limit, requests in flight, retry.
  ClientOptions forwarding;
  std::size_t maxRequestBytes = 4u * 1024u * 1024u;  ///< a larger post gets 413
  std::chrono::seconds requestTimeout{30};           ///< a post must be complete by then
  std::function<OutboxTime()> clock;                 ///< empty: the system clock
};

/// One line of the relay's log: what happened, and its fields in order. It never holds a
/// security code.
struct RelayLogLine {
  std::string event;
  std::vector<std::pair<std::string, std::string>> fields;
};

class Relay {
 public:
  /// On its outbox file; a file that cannot be used throws std::system_error naming it.
  Relay(asio::io_context& io, RelayOptions options);
  /// On a store of the host's (another database, tests).
  Relay(asio::io_context& io, std::shared_ptr<OutboxStore> store, RelayOptions options);
  /// Ends at once: requests in flight are cancelled and their pages sent again later.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  /// Listens and starts sending; throws std::system_error naming a port it cannot listen on.
  void start();
  /// Takes no more posts; done runs once the requests in flight have finished.
  void stop(std::function<void()> done);
  /// New senders, carriers and routes; the ports and the outbox stay. The workers finish what
  /// they hold first.
  void reconfigure(RelayOptions options);

  std::uint16_t senderPort() const;
  std::uint16_t noticePort() const;  ///< 0 when there is none
  std::uint16_t statusPort() const;  ///< 0 when it is off
  Outbox& outbox();

  /// Receives every line of the log.
  void onLog(std::function<void(const RelayLogLine&)> log);

  struct WCTP_LOCAL State;

 private:
  std::shared_ptr<State> state_;
};

/// The relay's configuration file could not be used: what() names the file and the key.
struct RelayConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The settings of the configuration file (JSON, see wctp-relay(5)); secrets stored protected
/// are opened with secrets. Throws RelayConfigError.
RelayOptions readRelayConfig(const std::filesystem::path& file, const SecretProtector& secrets);
/// The same from the file's text, with file as its name in the errors.
RelayOptions parseRelayConfig(std::string_view json, const std::string& file,
                              const SecretProtector& secrets);

/// The stored form of a sender's security code: a libsodium password hash (Argon2id) that tells
/// the right code from a wrong one and cannot give it back. Throws wctp::Error when libsodium
/// cannot make it.
std::string hashSecurityCode(const SecretText& code);

}  // namespace wctp

#pragma GCC visibility pop
