// The status port: GET / (the status page, with ?q= to find a page) and GET /metrics.
#include "relay/RelayState.h"
#include "relay/StatusPage.h"

namespace wctp {

namespace {

/// The longest search text taken: identifiers are short.
constexpr std::size_t LongestQuery = 256;

// Gives 0 to 15, or -1 for any other character, so a caller can test a digit before using it. For
// 'b' it gives 98 - 97 + 10 = 11.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The value of parameter name in a query string, percent-decoded ("+" for a blank).
std::string parameter(std::string_view query, std::string_view name) {
  // Takes one pair per turn and returns at the first that has the name, so a later duplicate is
  // ignored. Names are compared as sent, without decoding.
  while (!query.empty()) {
    const auto end = query.find('&');
    const auto pair = query.substr(0, end);
    // Without a further "&", end is npos and end + 1 would wrap to 0, giving the same query again
    // and an endless loop; hence the separate case.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    const auto equals = pair.find('=');
    // For a pair without "=", substr(0, npos) is the whole pair, so a bare "q" would match the
    // name; the second test skips it.
    if (pair.substr(0, equals) != name || equals == std::string_view::npos) continue;
    std::string value;
    const auto raw = pair.substr(equals + 1);
    // The limit counts decoded bytes. A longer value is cut there, not refused.
    for (std::size_t n = 0; n < raw.size() && value.size() < LongestQuery; ++n) {
      if (raw[n] == '+') {
        value += ' ';
      } else if (raw[n] == '%' && n + 2 < raw.size() && hexDigit(raw[n + 1]) >= 0 &&
                 hexDigit(raw[n + 2]) >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, an "A". An escape that is cut short or has a wrong digit
        // falls to the last branch, which keeps its "%" as it stands.
        value += static_cast<char>(hexDigit(raw[n + 1]) * 16 + hexDigit(raw[n + 2]));
        n += 2;
      } else {
        value += raw[n];
      }
    }
    return value;
  }
  return {};
}

// The pointer leads into stats and holds only while stats stays unchanged. Null means the
// statistics have no entry of that name, and the callers then keep their row's zeros.
const OutboxGatewayStats* gatewayNamed(const OutboxStats& stats, const std::string& name) {
  for (const auto& one : stats.gateways)
    if (one.gateway == name) return &one;
  return nullptr;
}

}  // namespace

relay::LiveFigures Relay::State::liveFigures() const {
  relay::LiveFigures live;
  live.now = now();
  for (const auto& config : options.carriers) {
    live.carriers.push_back(config.name);
    const auto carrier = carriers.find(config.name);
    // A configured carrier without a worker is still listed, with 0 requests in flight.
    live.requestsInFlight[config.name] =
        carrier == carriers.end() ? 0 : carrier->second.worker->requestsInFlight();
  }
  for (const auto& [id, sender] : senders) {
    live.senders.push_back(id);
    const auto forwarder = forwarders.find(id);
    // Each sender is listed, but it gets an in-flight figure only when it has a forwarder. The key
    // is the forwarding gateway's name, not the sender's id.
    if (forwarder != forwarders.end())
      live.requestsInFlight[relay::forwardGateway(id)] = forwarder->second->requestsInFlight();
  }
  for (const auto* port : {senderPort.get(), noticePort.get(), statusPort.get()})
    if (port) live.openConnections += port->connections();
  return live;
}

// Answers a wrong method or path at once. Both pages need the outbox's statistics, which come
// asynchronously, so respond moves into the callback and is called there, with 503 if the
// statistics fail.
void Relay::State::onStatusRequest(relay::HttpRequest request, Respond respond) {
  if (request.method != "GET") {
    respond(relay::replyOf(405, "text/plain", "GET only\n", "Allow: GET\r\n"));
    return;
  }
  const auto question = request.target.find('?');
  const auto path = request.target.substr(0, question);
  const auto query =
      question == std::string::npos ? std::string() : request.target.substr(question + 1);
  if (path == "/metrics") {
    outbox->async_stats(back<OutboxStats>(
        [respond = std::move(respond)](State& self, std::error_code error, OutboxStats stats) {
          if (error) {
            respond(relay::replyOf(503, "text/plain", "the outbox: " + error.message() + "\n"));
            return;
          }
          // The live figures are read when the statistics arrive, not when the request came, so
          // both parts of the answer are close in time.
          respond(relay::replyOf(200, "text/plain; version=0.0.4; charset=utf-8",
                                 self.metrics.prometheus(stats, self.liveFigures())));
        }));
    return;
  }
  if (path != "/") {
    respond(relay::replyOf(404, "text/plain", "not found\n"));
    return;
  }
  outbox->async_stats(
      back<OutboxStats>([respond = std::move(respond), wanted = parameter(query, "q")](
                            State& self, std::error_code error, OutboxStats stats) mutable {
        if (error) {
          respond(relay::replyOf(503, "text/plain", "the outbox: " + error.message() + "\n"));
          return;
        }
        // Shared because a search finishes in a later callback, after this one has returned, and
        // the model must last until then.
        auto model = std::make_shared<relay::StatusModel>();
        model->now = self.now();
        model->stats = std::move(stats);
        const auto& health = self.metrics.health();
        // Every configured carrier gets a row. Where health, counts or a worker are missing, the
        // defaults of CarrierRow stay: "unknown", 0 and no times.
        for (const auto& config : self.options.carriers) {
          relay::CarrierRow row;
          row.name = config.name;
          row.url = config.client.url;
          const auto known = health.find(config.name);
          if (known != health.end()) {
            row.health = known->second.state();
            row.lastAnswer = known->second.lastAnswer;
          }
          if (const auto* counts = gatewayNamed(model->stats, config.name)) {
            row.pending = relay::pendingOf(counts->counts);
            row.oldest = counts->oldestPending;
          }
          const auto carrier = self.carriers.find(config.name);
          if (carrier != self.carriers.end())
            row.inFlight = carrier->second.worker->requestsInFlight();
          model->carriers.push_back(std::move(row));
        }
        for (const auto& [id, sender] : self.senders) {
          relay::SenderRow row;
          row.id = id;
          if (const auto* counts = gatewayNamed(model->stats, relay::forwardGateway(id))) {
            row.pendingForwards = relay::pendingOf(counts->counts);
            // The state's numeric value is the index, so the counts must stay in the order of
            // PageState.
            row.forwarded = counts->counts[static_cast<std::size_t>(PageState::Accepted)].second;
          }
          model->senders.push_back(std::move(row));
        }
        model->failures = self.metrics.lastFailures();
        model->query = std::move(wanted);
        // A missing q and an empty one both come here, and the page is sent without a search.
        if (model->query.empty()) {
          respond(relay::replyOf(200, "text/html; charset=utf-8", relay::statusPage(*model)));
          return;
        }
        // The relay's identifier or a tracking number, else a sender's own identifier.
        std::vector<std::string> keys{model->query};
        // A sender's own identifier is known here only in its relayed form, so one key is built
        // for each sender. With three senders there are at most four keys to try.
        for (const auto& [id, sender] : self.senders)
          keys.push_back(relay::relayMessageId(id, model->query));
        self.findFirst(std::move(keys), [model, respond = std::move(respond)](
                                            std::vector<OutboxEntry> found) mutable {
          model->found = std::move(found);
          respond(relay::replyOf(200, "text/html; charset=utf-8", relay::statusPage(*model)));
        });
      }));
}

// Tries the keys one after another: each search starts from the callback of the one before, and
// the first key that finds something wins. When the keys run out, done gets an empty list.
void Relay::State::findFirst(std::vector<std::string> keys,
                             std::function<void(std::vector<OutboxEntry>)> done) {
  if (keys.empty()) return done({});
  auto key = std::move(keys.front());
  keys.erase(keys.begin());
  findForPage(key, {},
              [weak = weak_from_this(), keys = std::move(keys),
               done = std::move(done)](std::vector<OutboxEntry> found) mutable {
                // The weak pointer keeps a running search from prolonging the life of the State.
                // If that is gone, done is still called, with what was found.
                const auto self = weak.lock();
                if (!found.empty() || !self) return done(std::move(found));
                self->findFirst(std::move(keys), std::move(done));
              });
}

// Calls itself once per entry, carrying found along, until a lookup ends in an error; what was
// collected so far is then the result, not a failure.
void Relay::State::findForPage(const std::string& key, std::vector<OutboxEntry> found,
                               std::function<void(std::vector<OutboxEntry>)> done) {
  // The page, then the copies the route's later carriers took, in their order.
  outbox->async_find(
      OutboxKey::of(key),
      back<OutboxEntry>([found = std::move(found), done = std::move(done)](
                            State& self, std::error_code error, OutboxEntry page) mutable {
        // The size test bounds the chain even if lookups keep succeeding. With two carriers, three
        // entries are kept and the result of a fourth lookup is dropped.
        if (error || found.size() > self.options.carriers.size()) return done(std::move(found));
        // The next key comes from the entry's own identifier, not from the key searched for, so
        // any kind of key leads on to the copies. It must be read before page is moved into found.
        const auto [first, number] = relay::splitSuccessorId(page.page.page.messageId);
        found.push_back(std::move(page));
        self.findForPage(relay::successorId(first, number + 1), std::move(found), std::move(done));
      }));
}

}  // namespace wctp
