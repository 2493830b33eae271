// What the relay counts as it goes (pages received per sender, attempts and their failures per
// carrier, notices received and passed on, fail-overs), the carriers' health as their answers
// tell it, the last failures, and the text of /metrics in the Prometheus format.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wctp/Outbox.h"

namespace wctp::relay {

/// One failed attempt, for the status page.
struct FailureRecord {
  OutboxTime at;
  std::string carrier, messageId;
  OutboxAttempt attempt;
};

/// What a carrier's recent answers say of it.
struct CarrierHealth {
  std::optional<OutboxTime> lastAnswer;   ///< the last attempt it answered (accepted or refused)
  std::optional<OutboxTime> lastFailure;  ///< the last attempt that got no answer
  std::string lastResult;
  int failuresInARow = 0;  ///< attempts without an answer since the last answered one

  /// "up", "down" (three attempts in a row unanswered), "failing" (fewer) or "unknown".
  const char* state() const;
};

/// The figures that live outside the store and the counters: taken at each scrape.
struct LiveFigures {
  OutboxTime now;
  std::vector<std::string> carriers;                    ///< in the configuration's order
  std::map<std::string, std::size_t> requestsInFlight;  ///< by carrier, and by "sender:ID"
  std::vector<std::string> senders;
  std::size_t openConnections = 0;
};

class Metrics {
 public:
  /// The most failures the status page shows.
  static constexpr std::size_t KeptFailures = 20;

  void pageReceived(const std::string& sender, const std::string& result);
  void attempt(const std::string& carrier, const std::string& messageId,
               const OutboxAttempt& attempt);
  void noticeReceived(const std::string& source, const std::string& kind);
  void forwarded(const std::string& sender, const std::string& result);
  void failedOver(const std::string& from, const std::string& to);

  const std::map<std::string, CarrierHealth>& health() const { return health_; }
  const std::deque<FailureRecord>& lastFailures() const { return failures_; }

  /// The text of /metrics (Prometheus text format 0.0.4).
  std::string prometheus(const OutboxStats& stats, const LiveFigures& live) const;

 private:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  std::map<Labels, std::uint64_t> received_;   ///< sender, result
  std::map<Labels, std::uint64_t> attempts_;   ///< carrier, result
  std::map<Labels, std::uint64_t> notices_;    ///< source, kind
  std::map<Labels, std::uint64_t> forwards_;   ///< sender, result
  std::map<Labels, std::uint64_t> failovers_;  ///< from, to
  std::map<std::string, CarrierHealth> health_;
  std::deque<FailureRecord> failures_;
};

/// The pending pages of a gateway's counts: queued and sending.
std::int64_t pendingOf(const std::vector<std::pair<PageState, std::int64_t>>& counts);

}  // namespace wctp::relay
