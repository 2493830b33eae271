#include "client/ClientRoles.h"
#include "modWCTP/Documents.h"
#include "relay/RelayState.h"

namespace wctp::relay {

CarrierPoller::CarrierPoller(asio::io_context& io, const RelayCarrier& carrier, Handler handler)
    : control_(io, events_), handler_(std::move(handler)) {
  const auto& polling = *carrier.polling;
  // Polls go to the carrier's URL in its version, with its token and TLS material.
  detail::applyConnection(control_, carrier.client);
  // The control takes the identity as XML text; the password it writes with references itself.
  control_.PollerID(AttributeText(polling.pollerId));
  control_.pollerpassword(polling.password);
  control_.MinPollInterval(static_cast<std::int32_t>(polling.interval.count()));
  events_.onEvent([this](const Event& event) { onEvent(event); });
}

CarrierPoller::~CarrierPoller() {
  *alive_ = false;
  stop();
}

void CarrierPoller::start() {
  control_.WCTPPolling(WCTPPollingStart);
}

void CarrierPoller::stop() {
  control_.WCTPPolling(WCTPPollingStop);
}

void CarrierPoller::onEvent(const Event& event) {
  const bool passedOn = std::holds_alternative<event::MsgStatusChange>(event) ||
                        std::holds_alternative<event::ReplyMsg>(event) ||
                        std::holds_alternative<event::ReplyMsgBinary>(event);
  if (!passedOn) return;
  // The message's acknowledgement is owed already: it is held back until the message is safe.
  const auto sequenceNo = control_.PendingSequenceNo();
  control_.PendingSequenceNo(Text());
  handler_(event, [this, alive = std::weak_ptr<bool>(alive_), sequenceNo] {
    const auto living = alive.lock();
    if (!living || !*living || sequenceNo.empty()) return;
    if (control_.PendingSequenceNo().empty()) control_.PendingSequenceNo(sequenceNo);
  });
}

}  // namespace wctp::relay
