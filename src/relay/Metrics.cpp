/*
 * Keeps the relay's counts in memory and writes them, with figures passed in, as the text of
 * /metrics. The recording methods each add to a map keyed by a list of labels; attempt() also
 * updates the carrier's health and the list of last failures. prometheus() changes nothing: it
 * writes one family after another into a single stream, taking gauges from the outbox's statistics
 * and the live figures and counters from the maps. The counts begin at zero with each Metrics
 * object, and nothing is locked, so recording and reading must not overlap.
 */
#include "relay/Metrics.h"

#include <algorithm>
#include <sstream>

#include "relay/RelayPages.h"

namespace wctp::relay {

namespace {

/// An attempt that the carrier answered, with an outcome either way.
bool answered(const OutboxAttempt& attempt) {
  // A refusal counts as an answer, since the carrier was reached; other results count against its
  // health.
  return attempt.result == "accepted" || attempt.result == "refused";
}

/// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view value) {
  // A raw line feed would end the sample's line and a bare quote its value, so a"b is written as
  // a\"b.
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

/// Writes one metric family: its help, its type and its samples.
class Family {
 public:
  // The heading goes out on construction, so a family without samples still has its HELP and TYPE
  // lines. All its samples must be written before the next Family is made on the same stream.
  Family(std::ostringstream& out, const char* name, const char* type, const char* help)
      : out_(out), name_(name) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  template <class Number>
  void sample(const std::vector<std::pair<std::string, std::string>>& labels, Number value) {
    // Gives a line such as name{carrier="a",state="queued"} 3; without labels the braces are left
    // out.
    out_ << name_;
    if (!labels.empty()) {
      out_ << '{';
      for (std::size_t n = 0; n < labels.size(); ++n)
        out_ << (n ? "," : "") << labels[n].first << "=\"" << labelValue(labels[n].second) << '"';
      out_ << '}';
    }
    out_ << ' ' << value << '\n';
  }

 private:
  std::ostringstream& out_;
  const char* name_;
};

void counters(
    std::ostringstream& out, const char* name, const char* help,
    const std::map<std::vector<std::pair<std::string, std::string>>, std::uint64_t>& values) {
  // The map is sorted by its labels, so the samples keep a steady order from scrape to scrape.
  Family family(out, name, "counter", help);
  for (const auto& [labels, value] : values) family.sample(labels, value);
}

double secondsBetween(OutboxTime from, OutboxTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// The pointer leads into stats and lives no longer than it. Null means the outbox has no figures
// for that gateway, which the callers write as zeros.
const OutboxGatewayStats* gatewayNamed(const OutboxStats& stats, const std::string& name) {
  const auto found =
      std::find_if(stats.gateways.begin(), stats.gateways.end(),
                   [&](const OutboxGatewayStats& one) { return one.gateway == name; });
  return found == stats.gateways.end() ? nullptr : &*found;
}

}  // namespace

const char* CarrierHealth::state() const {
  // Must come first: a carrier never tried also has no failures in a row and would otherwise pass
  // for "up".
  if (!lastAnswer && !lastFailure) return "unknown";
  if (failuresInARow == 0) return "up";
  return failuresInARow >= 3 ? "down" : "failing";
}

std::int64_t pendingOf(const std::vector<std::pair<PageState, std::int64_t>>& counts) {
  // With 4 pages queued, 1 sending and 90 accepted, the result is 5.
  std::int64_t pending = 0;
  for (const auto& [state, count] : counts)
    if (isPending(state)) pending += count;
  return pending;
}

void Metrics::pageReceived(const std::string& sender, const std::string& result) {
  // A new set of labels starts at zero. The labels' order is part of the key, so each map must be
  // given its labels in one fixed order.
  ++received_[{{"sender", sender}, {"result", result}}];
}

void Metrics::attempt(const std::string& carrier, const std::string& messageId,
                      const OutboxAttempt& attempt) {
  ++attempts_[{{"carrier", carrier}, {"result", attempt.result}}];
  // Creates the carrier's record at its first attempt; until then state() has nothing to judge and
  // the carrier is missing from health().
  auto& health = health_[carrier];
  health.lastResult = attempt.result;
  if (answered(attempt)) {
    health.lastAnswer = attempt.at;
    // One answer, even a refusal, ends a run of failures.
    health.failuresInARow = 0;
  } else {
    health.lastFailure = attempt.at;
    ++health.failuresInARow;
  }
  // Refusals go on into the list of failures although they leave the health good.
  if (attempt.result == "accepted") return;
  failures_.push_front({attempt.at, carrier, messageId, attempt});
  // Newest first: the 21st record pushes out the oldest.
  if (failures_.size() > KeptFailures) failures_.pop_back();
}

void Metrics::noticeReceived(const std::string& source, const std::string& kind) {
  ++notices_[{{"source", source}, {"kind", kind}}];
}

void Metrics::forwarded(const std::string& sender, const std::string& result) {
  ++forwards_[{{"sender", sender}, {"result", result}}];
}

void Metrics::failedOver(const std::string& from, const std::string& to) {
  ++failovers_[{{"from", from}, {"to", to}}];
}

std::string Metrics::prometheus(const OutboxStats& stats, const LiveFigures& live) const {
  std::ostringstream out;
  {
    // Each family has a block of its own, so that its name and samples stay together. This one
    // covers the whole outbox, in which the notices for the senders wait too.
    Family pages(out, "wctp_relay_pages", "gauge", "Pages in the relay's outbox by state.");
    for (const auto& [state, count] : stats.counts)
      pages.sample({{"state", outboxStateName(state)}}, count);
  }
  {
    Family carrierPages(out, "wctp_relay_carrier_pages", "gauge",
                        "Pages routed to each carrier by state.");
    for (const auto& carrier : live.carriers) {
      const auto* one = gatewayNamed(stats, carrier);
      // Uses the state's number as the index into counts, so counts must hold one entry per state
      // in the enum's order, and Failed must stay the last state. A carrier without figures gets a
      // zero for each state, so its series do not come and go.
      for (int state = 0; state <= static_cast<int>(PageState::Failed); ++state) {
        const auto count = one ? one->counts[static_cast<std::size_t>(state)].second : 0;
        carrierPages.sample({{"carrier", carrier}, {"state", outboxStateName(PageState(state))}},
                            count);
      }
    }
  }
  {
    Family forwards(out, "wctp_relay_sender_forwards", "gauge",
                    "Notices and replies for each sender in the outbox by state.");
    for (const auto& sender : live.senders) {
      // Notices for a sender wait in the same outbox under a gateway name made from the sender's
      // id, so the same lookup serves.
      const auto* one = gatewayNamed(stats, forwardGateway(sender));
      for (int state = 0; state <= static_cast<int>(PageState::Failed); ++state) {
        const auto count = one ? one->counts[static_cast<std::size_t>(state)].second : 0;
        forwards.sample({{"sender", sender}, {"state", outboxStateName(PageState(state))}}, count);
      }
    }
  }
  {
    Family age(out, "wctp_relay_queue_age_seconds", "gauge",
               "Age of the oldest page waiting for each carrier (0 when none waits).");
    for (const auto& carrier : live.carriers) {
      const auto* one = gatewayNamed(stats, carrier);
      // A page waiting since 12:00:00 gives 90 at 12:01:30. One dated after live.now gives 0, not
      // a negative age.
      const double seconds = one && one->oldestPending
                                 ? std::max(0.0, secondsBetween(*one->oldestPending, live.now))
                                 : 0.0;
      age.sample({{"carrier", carrier}}, seconds);
    }
  }
  {
    Family oldest(out, "wctp_relay_oldest_pending_seconds", "gauge",
                  "Age of the oldest page waiting in the outbox (0 when none waits).");
    oldest.sample({}, stats.oldestPending
                          ? std::max(0.0, secondsBetween(*stats.oldestPending, live.now))
                          : 0.0);
  }
  {
    Family inFlight(out, "wctp_relay_requests_in_flight", "gauge",
                    "Requests under way to each carrier and sender.");
    for (const auto& [gateway, count] : live.requestsInFlight) {
      // Both kinds of gateway share the map; the name tells which label the sample gets.
      if (const auto sender = senderOfGateway(gateway)) {
        inFlight.sample({{"sender", *sender}}, count);
      } else {
        inFlight.sample({{"carrier", gateway}}, count);
      }
    }
  }
  {
    Family up(out, "wctp_relay_carrier_up", "gauge",
              "1 while the carrier answers its requests, 0 while they fail.");
    for (const auto& carrier : live.carriers) {
      const auto found = health_.find(carrier);
      // A single unanswered attempt gives 0 here, while state() says "failing" until the third. A
      // carrier not yet tried counts as up.
      up.sample({{"carrier", carrier}},
                found == health_.end() || found->second.failuresInARow == 0 ? 1 : 0);
    }
  }
  // From here on come the totals, which only grow while the process runs.
  counters(out, "wctp_relay_sender_pages_total",
           "Pages posted by each sender, by the relay's answer.", received_);
  counters(out, "wctp_relay_attempts_total",
           "Requests to the carriers by result (accepted, refused or the kind of failure).",
           attempts_);
  counters(out, "wctp_relay_notices_received_total",
           "Notices and replies received from the carriers, by source and kind.", notices_);
  counters(out, "wctp_relay_notices_forwarded_total",
           "Notices and replies posted to the senders, by the sender's answer.", forwards_);
  counters(out, "wctp_relay_failovers_total", "Pages moved from one carrier to the next.",
           failovers_);
  {
    Family attemptsLastMinute(out, "wctp_relay_attempts_last_minute", "gauge",
                              "Requests made in the last minute, as the outbox keeps them.");
    // Taken from the outbox's own records, not from attempts_.
    attemptsLastMinute.sample({}, stats.attemptsLastMinute);
  }
  {
    Family connections(out, "wctp_relay_open_connections", "gauge",
                       "Connections open on the relay's ports.");
    connections.sample({}, live.openConnections);
  }
  return out.str();
}

}  // namespace wctp::relay
