/*
 * Passes the calls of a client on to two engines: ClientCore for the operations it sends,
 * ClientRoles for its server and poller. The start functions in detail only hand their arguments
 * to a core, so their callers need no more than its declaration. The roles are made at first use
 * and go before the core shuts down, both in the destructor and in move assignment. The pause
 * between two rounds of retries is worked out here as well.
 */
#include "wctp/Client.h"

#include <algorithm>

#include "client/ClientCore.h"
#include "client/ClientRoles.h"

namespace wctp {

// Round 1 starts from initialDelay, and each later round multiplies it until maxDelay caps it.
// With 1000 ms, a multiplier of 2, a higher cap and jitter 0.5, round 3 grows to 4000 ms; a share
// of 0.5 takes a quarter off and leaves 3000 ms.
std::chrono::milliseconds RetryPolicy::pauseBefore(int round, double share) const {
  const double longest = static_cast<double>(maxDelay.count());
  // Grown by repeated products, stopping at the cap: the program links no maths library.
  double grown = static_cast<double>(initialDelay.count());
  // A multiplier below 1 counts as 1, so the pause before jitter never shrinks from round to
  // round.
  for (int n = 1; n < round && grown < longest; ++n) grown *= std::max(multiplier, 1.0);
  const double capped = std::min(grown, longest);
  // The random part spreads clients that failed together; the rest keeps the pause growing.
  const double pause = capped * (1.0 - std::clamp(jitter, 0.0, 1.0) * std::clamp(share, 0.0, 1.0));
  // Fractions of a millisecond are dropped, and a negative delay in the options gives no pause.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(pause, 0.0)));
}

namespace detail {

std::shared_ptr<ClientCore> makeCore(const asio::any_io_executor& executor, ClientOptions options) {
  return std::make_shared<ClientCore>(executor, std::move(options));
}

OperationId startSend(ClientCore& core, Page page, Completion<SendResult> done) {
  return core.send(std::move(page), std::move(done));
}

OperationId startQuery(ClientCore& core, std::string device, std::string trackingNumber,
                       Completion<QueryResult> done) {
  return core.query(std::move(device), std::move(trackingNumber), std::move(done));
}

OperationId startLookup(ClientCore& core, std::string device, Completion<LookupResult> done) {
  return core.lookup(std::move(device), std::move(done));
}

OperationId startSendMulti(ClientCore& core, MultiPage page, Completion<MultiResult> done) {
  return core.sendMulti(std::move(page), std::move(done));
}

OperationId startVersions(ClientCore& core, Completion<VersionsResult> done) {
  return core.versions(std::move(done));
}

void cancel(ClientCore& core, OperationId id) {
  core.cancel(id);
}

}  // namespace detail

// The core gets its own copy of the options. The client's copy sits on the heap, so the reference
// ClientRoles keeps to it stays valid when the client is moved.
Client::Client(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)),
      core_(detail::makeCore(executor_, options)),
      options_(std::make_unique<ClientOptions>(std::move(options))) {}

Client::Client(Client&&) noexcept = default;

Client::~Client() {
  roles_.reset();  // the server and the poller stop first
  if (core_) core_->shutdown();
}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    // The old roles go before options_ is replaced, since they refer to the options it owns.
    roles_.reset();
    if (core_) core_->shutdown();
    executor_ = std::move(other.executor_);
    core_ = std::move(other.core_);
    options_ = std::move(other.options_);
    roles_ = std::move(other.roles_);
  }
  return *this;
}

detail::ClientRoles& Client::roles() {
  if (!roles_) roles_ = std::make_unique<detail::ClientRoles>(executor_, *options_);
  return *roles_;
}

void Client::onEvent(EventHandler handler) {
  roles().onEvent(std::move(handler));
}

std::uint16_t Client::startServer(const ServerOptions& server) {
  return roles().startServer(server);
}

void Client::stopServer() {
  // Going through roles() here would create the roles only to stop them.
  if (roles_) roles_->stopServer();
}

bool Client::startPolling(const PollingOptions& polling) {
  return roles().startPolling(polling);
}

void Client::stopPolling() {
  if (roles_) roles_->stopPolling();
}

void Client::cancelAll() {
  core_->cancelAll();
}

}  // namespace wctp
