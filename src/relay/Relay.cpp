// The life of the relay: its ports, the workers of its carriers and senders, reconfiguration.
#include <asio/post.hpp>

#include "relay/RelayState.h"
#include "relay/Routes.h"

namespace wctp {

namespace {

std::unique_ptr<Outbox> openOutbox(asio::io_context& io, const RelayOptions& options) {
  OutboxOptions outbox;
  outbox.path = options.outbox;
  outbox.timeToLive = options.timeToLive;
  outbox.commitDelay = options.commitDelay;
  outbox.clock = options.clock;
  return std::make_unique<Outbox>(io, outbox);
}

std::unique_ptr<Outbox> outboxOn(asio::io_context& io, std::shared_ptr<OutboxStore> store,
                                 const RelayOptions& options) {
  OutboxOptions outbox;
  outbox.path = options.outbox;
  outbox.timeToLive = options.timeToLive;
  outbox.clock = options.clock;
  return std::make_unique<Outbox>(io.get_executor(), std::move(store), outbox);
}

relay::HttpListener::Limits limitsOf(const RelayOptions& options) {
  relay::HttpListener::Limits limits;
  limits.maxRequestBytes = options.maxRequestBytes;
  limits.requestTimeout = options.requestTimeout;
  return limits;
}

}  // namespace

Relay::State::State(asio::io_context& io, std::unique_ptr<Outbox> box, RelayOptions given)
    : io(io), options(std::move(given)), outbox(std::move(box)), codes(io.get_executor()) {
  for (const auto& sender : options.senders) senders.emplace(sender.id, sender);
}

void Relay::State::start() {
  const auto limits = limitsOf(options);
  const auto weak = weak_from_this();
  senderPort = std::make_unique<relay::HttpListener>(
      io, options.listen, limits, [weak](relay::HttpRequest request, Respond respond) {
        if (const auto self = weak.lock())
          self->onSenderPost(std::move(request), std::move(respond));
      });
  senderPort->start();
  if (options.notices) {
    noticePort = std::make_unique<relay::HttpListener>(
        io, *options.notices, limits, [weak](relay::HttpRequest request, Respond respond) {
          if (const auto self = weak.lock())
            self->onNoticePost(std::move(request), std::move(respond));
        });
    noticePort->start();
  }
  if (options.status) {
    statusPort = std::make_unique<relay::HttpListener>(
        io, *options.status, limits, [weak](relay::HttpRequest request, Respond respond) {
          if (const auto self = weak.lock())
            self->onStatusRequest(std::move(request), std::move(respond));
        });
    statusPort->start();
  }
  running = true;
  startWorkers();
  recover();
  std::vector<std::pair<std::string, std::string>> fields{
      {"Outbox", options.outbox}, {"SenderPort", std::to_string(senderPort->port())}};
  if (noticePort) fields.emplace_back("NoticePort", std::to_string(noticePort->port()));
  if (statusPort) fields.emplace_back("StatusPort", std::to_string(statusPort->port()));
  fields.emplace_back("Carriers", std::to_string(carriers.size()));
  fields.emplace_back("Senders", std::to_string(senders.size()));
  emit("RelayStarted", std::move(fields));
}

void Relay::State::startWorkers() {
  const auto weak = weak_from_this();
  for (const auto& config : options.carriers) {
    Carrier carrier;
    carrier.config = config;
    OutboxWorkerOptions worker;
    worker.client = config.client;
    worker.gateway = config.name;
    worker.pagesPerSecond = config.pagesPerSecond;
    worker.queryInterval = config.queryInterval;
    carrier.worker = std::make_unique<OutboxWorker>(*outbox, worker);
    carrier.worker->onProgress([weak, name = config.name](const OutboxProgress& progress) {
      if (const auto self = weak.lock()) self->onCarrierProgress(name, progress);
    });
    auto lookups = config.client;
    lookups.retry.maxAttempts = 1;
    carrier.lookups = std::make_unique<Client>(io, lookups);
    if (config.polling)
      carrier.poller = std::make_unique<relay::CarrierPoller>(
          io, config,
          [weak, name = config.name](const Event& event, std::function<void()> release) {
            if (const auto self = weak.lock()) self->onPolled(name, event, std::move(release));
          });
    auto& started = carriers.emplace(config.name, std::move(carrier)).first->second;
    started.worker->start();
    if (started.poller) started.poller->start();
  }
  for (const auto& [id, sender] : senders) {
    if (sender.url.empty()) continue;
    OutboxWorkerOptions worker;
    worker.client = options.forwarding;
    worker.client.url = sender.url;
    worker.client.failoverUrls.clear();
    worker.gateway = relay::forwardGateway(id);
    auto forwarder = std::make_unique<OutboxWorker>(*outbox, worker);
    forwarder->onProgress([weak, id = id](const OutboxProgress& progress) {
      if (const auto self = weak.lock()) self->onForwardProgress(id, progress);
    });
    forwarder->start();
    forwarders.emplace(id, std::move(forwarder));
  }
}

void Relay::State::stopWorkers(std::function<void()> done) {
  auto remaining = std::make_shared<std::size_t>(carriers.size() + forwarders.size() + 1);
  auto oneStopped = [remaining, done = std::move(done)]() {
    if (--*remaining == 0) done();
  };
  for (auto& [name, carrier] : carriers) {
    if (carrier.poller) carrier.poller->stop();
    carrier.lookups->cancelAll();
    carrier.worker->stop(oneStopped);
  }
  for (auto& [id, forwarder] : forwarders) forwarder->stop(oneStopped);
  asio::post(io, oneStopped);  // done runs even with no worker at all
}

void Relay::State::stop(std::function<void()> done) {
  running = false;
  for (auto* port : {senderPort.get(), noticePort.get(), statusPort.get()})
    if (port) port->stop();
  stopWorkers([weak = weak_from_this(), done = std::move(done)] {
    if (const auto self = weak.lock()) self->emit("RelayStopped", {});
    if (done) done();
  });
}

void Relay::State::reconfigure(RelayOptions next) {
  // The ports and the outbox stay as they are: only what the relay does with its pages changes.
  next.outbox = options.outbox;
  next.listen = options.listen;
  next.notices = options.notices;
  next.status = options.status;
  next.clock = options.clock;
  if (restarting) {
    nextOptions = std::move(next);  // taken once the replacement under way is done
    return;
  }
  restarting = true;
  stopWorkers([weak = weak_from_this(), next = std::move(next)]() mutable {
    const auto self = weak.lock();
    if (!self) return;
    self->carriers.clear();
    self->forwarders.clear();
    self->options = std::move(next);
    self->senders.clear();
    for (const auto& sender : self->options.senders) self->senders.emplace(sender.id, sender);
    self->codes.forget();
    self->restarting = false;
    if (!self->running) return;
    self->startWorkers();
    self->recover();
    self->emit("RelayReconfigured", {{"Carriers", std::to_string(self->carriers.size())},
                                     {"Senders", std::to_string(self->senders.size())}});
    if (auto later = std::exchange(self->nextOptions, std::nullopt))
      self->reconfigure(std::move(*later));
  });
}

void Relay::State::emit(std::string event,
                        std::vector<std::pair<std::string, std::string>> fields) {
  if (log) log(RelayLogLine{std::move(event), std::move(fields)});
}

void Relay::State::wake(const std::string& gateway) {
  if (const auto carrier = carriers.find(gateway); carrier != carriers.end()) {
    carrier->second.worker->wake();
    return;
  }
  if (const auto sender = relay::senderOfGateway(gateway))
    if (const auto forwarder = forwarders.find(*sender); forwarder != forwarders.end())
      forwarder->second->wake();
}

Relay::Relay(asio::io_context& io, RelayOptions options) {
  auto outbox = openOutbox(io, options);
  state_ = std::make_shared<State>(io, std::move(outbox), std::move(options));
}

Relay::Relay(asio::io_context& io, std::shared_ptr<OutboxStore> store, RelayOptions options) {
  auto outbox = outboxOn(io, std::move(store), options);
  state_ = std::make_shared<State>(io, std::move(outbox), std::move(options));
}

Relay::~Relay() {
  state_->running = false;
  for (auto& [name, carrier] : state_->carriers) {
    if (carrier.poller) carrier.poller->stop();
    carrier.worker->cancelAll();
  }
  for (auto& [id, forwarder] : state_->forwarders) forwarder->cancelAll();
}

void Relay::start() {
  state_->start();
}

void Relay::stop(std::function<void()> done) {
  state_->stop(std::move(done));
}

void Relay::reconfigure(RelayOptions options) {
  state_->reconfigure(std::move(options));
}

std::uint16_t Relay::senderPort() const {
  return state_->senderPort ? state_->senderPort->port() : 0;
}

std::uint16_t Relay::noticePort() const {
  return state_->noticePort ? state_->noticePort->port() : 0;
}

std::uint16_t Relay::statusPort() const {
  return state_->statusPort ? state_->statusPort->port() : 0;
}

Outbox& Relay::outbox() {
  return *state_->outbox;
}

void Relay::onLog(std::function<void(const RelayLogLine&)> log) {
  state_->log = std::move(log);
}

}  // namespace wctp
