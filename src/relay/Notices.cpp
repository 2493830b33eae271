// What comes back from the carriers: notices and replies, posted to the relay or fetched by its
// pollers, matched to their pages and passed on to the senders through the outbox; and what the
// workers report: attempts, and pages that ended at a carrier, which the route's next carrier
// takes or whose failure goes back to their sender.
#include "modWCTP/TextDecoding.h"
#include "relay/RelayState.h"
#include "relay/Routes.h"

namespace wctp {

namespace {

using relay::NoticeContent;
using relay::OperationKind;
using relay::Refusal;
namespace wctpError = relay::wctpError;

/// The state a notice moves its page to; nothing for a type the relay does not know.
std::optional<PageState> stateOf(const NoticeContent& notice) {
  // An empty type marks a failure notice, which carries an error code and text instead.
  if (notice.type.empty()) return PageState::Failed;
  std::string type = notice.type;
  // Types match in any case, so "delivered" counts as DELIVERED. The cast to unsigned char is
  // needed because toupper is undefined for negative values.
  for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type == "QUEUED") return PageState::CarrierQueued;
  if (type == "DELIVERED") return PageState::Delivered;
  if (type == "READ") return PageState::Read;
  // The page then keeps its state, but the notice is still passed on to its sender.
  return std::nullopt;
}

/// A text of the control's events as plain text (they come with their references).
std::string plain(const Text& text) {
  // Decodes a copy, so that a text with a malformed reference comes back whole and unchanged, not
  // half decoded.
  Text decoded = text;
  try {
    DecodeXmlEntities(decoded);
  } catch (const std::exception&) {
    return text;
  }
  return decoded;
}

const char* kindOf(const relay::Forward::Content& content) {
  // The kind is the label of the metrics and events: a notice without a type is a "failure", one
  // with a type a "status", and anything else a "reply".
  if (const auto* notice = std::get_if<NoticeContent>(&content))
    return notice->type.empty() ? "failure" : "status";
  return "reply";
}

}  // namespace

// --- the carriers' posts and polls ---

void Relay::State::onNoticePost(relay::HttpRequest request, Respond respond) {
  if (!request.wctpPost) {
    respond(relay::notAWctpPostReply());
    return;
  }
  auto read = relay::readOperation(request.body);
  // There is no operation to take the version from here, so the confirmation's version is read
  // from the body itself.
  if (const auto* refusal = std::get_if<Refusal>(&read)) {
    respond(relay::xmlReply(
        relay::confirmationDocument(*refusal, DocumentVersion(request.body).readAs())));
    return;
  }
  const auto& operation = std::get<Operation>(read);
  const auto version = operation.version;
  // Brings a post into the same form as a polled event, so that takeCarrierMessage() serves both.
  // The sender of the operation is the device the page went to.
  relay::CarrierMessage message;
  message.source = "post";
  message.relayId = operation.responseToMessageId;
  message.device = operation.senderId;
  if (operation.kind == OperationKind::StatusInfo) {
    message.content = operation.notice;
  } else if (operation.kind == OperationKind::MessageReply) {
    message.content = operation.payload;
  } else {
    respond(relay::xmlReply(relay::confirmationDocument(
        Refusal{wctpError::OperationNotSupported, "Operation not supported on this port"},
        version)));
    return;
  }
  // Confirmed only once what it brings is committed: a carrier whose post failed sends again.
  takeCarrierMessage(
      std::move(message), [respond = std::move(respond), version](std::error_code error) {
        // Without an error, failure stays empty and the document confirms success. That includes a
        // notice that matches no page, which the carrier then need not repeat.
        std::optional<Refusal> failure;
        if (error)
          failure =
              Refusal{wctpError::InternalError, "Internal server error: not stored, send it again"};
        respond(relay::xmlReply(relay::confirmationDocument(failure, version)));
      });
}

void Relay::State::onPolled(const std::string& carrier, const Event& event,
                            std::function<void()> release) {
  relay::CarrierMessage message;
  message.source = "poll";
  message.carrier = carrier;
  // Turns the event into a CarrierMessage. An event of a kind not handled here returns without
  // calling release.
  if (const auto* notice = std::get_if<event::MsgStatusChange>(&event)) {
    message.relayId = plain(notice->OriginalMsgId);
    message.device = plain(notice->DeviceID);
    NoticeContent content;
    switch (notice->Status) {
      case WCTPQueued:
        content.type = "QUEUED";
        break;
      case WCTPDelivered:
        content.type = "DELIVERED";
        break;
      case WCTPRead:
        content.type = "READ";
        break;
      // The type stays empty, which makes stateOf() and kindOf() treat the notice as a failure.
      default:
        content.errorCode = wctpError::MessageNotFound;
        content.errorText = "the carrier could not deliver the message";
    }
    message.content = content;
  } else if (const auto* reply = std::get_if<event::ReplyMsg>(&event)) {
    message.relayId = plain(reply->OriginalMsgId);
    message.device = plain(reply->DeviceID);
    message.content = relay::Payload(TextContent{plain(reply->Msg), {}});
  } else if (const auto* binary = std::get_if<event::ReplyMsgBinary>(&event)) {
    message.relayId = plain(binary->OriginalMsgId);
    message.device = plain(binary->DeviceID);
    message.content = relay::Payload(BinaryContent{binary->bData, BinaryEncoding::Base64, false});
  } else {
    return;
  }
  // The acknowledgement goes with the next poll only once the message is committed; without
  // it the carrier delivers the message again.
  takeCarrierMessage(std::move(message), [release = std::move(release)](std::error_code error) {
    if (!error) release();
  });
}

void Relay::State::takeCarrierMessage(relay::CarrierMessage message,
                                      std::function<void(std::error_code)> done) {
  // Counted before the page is looked up, so notices that match nothing are in the figures too.
  metrics.noticeReceived(message.source, kindOf(message.content));
  // The last step of both paths below: it takes the page found, or the error, and passes the
  // message on to the sender. It captures a copy of message because the code below still reads the
  // original.
  const auto found = [message, done](State& self, std::error_code error, OutboxEntry page) mutable {
    if (error == OutboxError::NotFound) {
      self.emit("NoticeUnmatched", {{"MsgID", message.relayId},
                                    {"Source", message.source},
                                    {"Kind", kindOf(message.content)}});
      return done({});  // nothing of the relay's: nothing to keep
    }
    if (error) return done(error);
    const auto origin = relay::PageOrigin::of(page.page.origin);
    // A page without a readable origin has no sender to tell, so the message counts as dealt with.
    if (!origin) return done({});
    self.forward(page, *origin, message.content, std::move(done));
  };
  const auto* notice = std::get_if<NoticeContent>(&message.content);
  const auto state = notice ? stateOf(*notice) : std::nullopt;
  // A reply, or a notice of unknown type, changes no state: the page is only looked up.
  if (!state) {
    outbox->async_find(OutboxKey::of(message.relayId), back<OutboxEntry>(std::move(found)));
    return;
  }
  // The text kept is the notice's type, or the error text when it has none.
  OutboxNotice kept{now(), *state, notice->errorCode,
                    notice->type.empty() ? notice->errorText : notice->type, "notice"};
  // First the store records the new state, then the page is read back by the row id it returns,
  // and only then is the notice passed on. If that last step fails the carrier hears of an error
  // and sends again, and the repeat goes through the same steps.
  outbox->store().notice(
      message.relayId, std::move(kept),
      OutboxStore::Done<std::int64_t>(back<std::int64_t>(
          [found = std::move(found)](State& self, std::error_code error, std::int64_t id) mutable {
            if (error) return found(self, error, {});
            self.outbox->async_find(OutboxKey::of(id), self.back<OutboxEntry>(std::move(found)));
          })));
}

// --- passing back to the senders ---

void Relay::State::forward(const OutboxEntry& page, const relay::PageOrigin& origin,
                           relay::Forward::Content content,
                           std::function<void(std::error_code)> done) {
  const auto sender = senders.find(origin.sender);
  // The sender may have left the configuration or have no address for notices. Reported as
  // success, since sending again would change nothing.
  if (sender == senders.end() || sender->second.url.empty()) {
    emit("NoticeNotForwarded", {{"Sender", origin.sender},
                                {"MsgID", origin.messageId},
                                {"Kind", kindOf(content)},
                                {"Why", "the sender takes no notices"}});
    return done({});
  }
  relay::Forward forward{
      origin.messageId, {}, page.page.page.device, origin.sender, std::move(content)};
  const auto relayId = page.page.page.messageId;
  // In the version the sender wrote the page in.
  const auto version = VersionOfValue(origin.version).value_or(ProtocolVersion::V1_0);
  // The same notice of the same page is the same page passed back, however often it comes.
  forward.messageId = relay::forwardMessageId(relayId, relay::forwardDocument(forward, version));
  auto document = Page::document(origin.sender, relay::forwardDocument(forward, version));
  document.messageId = forward.messageId;
  const auto gateway = relay::forwardGateway(origin.sender);
  // The origin stays empty, unlike that of a sender's page.
  outbox->async_enqueue(
      OutboxPage{std::move(document), gateway, {}, {}},
      back<OutboxReceipt>([done = std::move(done), gateway, sender = origin.sender,
                           kind = std::string(kindOf(forward.content)),
                           relayId](State& self, std::error_code error, OutboxReceipt receipt) {
        // A failure reaches done, so the carrier is not told that its message was taken. A notice
        // already in the outbox is a success, but the worker need not be woken for it.
        if (error) {
          self.emit("NoticeNotStored",
                    {{"Sender", sender}, {"RelayMsgID", relayId}, {"Why", error.message()}});
        } else if (!receipt.existing) {
          self.wake(gateway);
        }
        done(error);
      }));
}

void Relay::State::onForwardProgress(const std::string& sender, const OutboxProgress& progress) {
  // Only the end of a notice is counted; the states in between, such as a wait for another
  // attempt, pass without a trace here.
  switch (progress.state) {
    case PageState::Accepted:
      metrics.forwarded(sender, "accepted");
      break;
    case PageState::Refused:
    case PageState::Expired:
      metrics.forwarded(sender, outboxStateName(progress.state));
      emit("NoticeRefused", {{"Sender", sender},
                             {"NoticeMsgID", progress.messageId},
                             {"State", outboxStateName(progress.state)},
                             {"Why", progress.attempt ? progress.attempt->text : ""}});
      break;
    default:
      break;
  }
}

// --- the carriers' workers ---

void Relay::State::onCarrierProgress(const std::string& carrier, const OutboxProgress& progress) {
  // Attempts are counted whatever state they leave the page in.
  if (progress.attempt) metrics.attempt(carrier, progress.messageId, *progress.attempt);
  if (progress.state == PageState::Accepted && progress.attempt)
    emit("PageSent", {{"RelayMsgID", progress.messageId},
                      {"Carrier", carrier},
                      {"Code", std::to_string(progress.attempt->code)}});
  // Only a page that ended at this carrier goes on to the next one. The progress report lacks its
  // content and origin, so the page is read from the outbox.
  if (progress.state != PageState::Refused && progress.state != PageState::Expired) return;
  outbox->async_find(OutboxKey::of(progress.id),
                     back<OutboxEntry>([](State& self, std::error_code error, OutboxEntry page) {
                       if (!error) self.afterFailure(page);
                     }));
}

void Relay::State::afterFailure(const OutboxEntry& page, bool replaying) {
  // Only senders' pages move to another carrier; a notice on its way to a sender has no route to
  // follow.
  if (!relay::PageOrigin::of(page.page.origin) || relay::senderOfGateway(page.page.gateway)) return;
  // Copies share the first page's id and differ by number, so the next copy's id is known
  // beforehand: after copy 1 the outbox is asked for copy 2. If that is there, the page was handed
  // on earlier and must not be sent twice.
  const auto [first, number] = relay::splitSuccessorId(page.page.page.messageId);
  outbox->async_find(
      OutboxKey::of(relay::successorId(first, number + 1)),
      back<OutboxEntry>([page, replaying](State& self, std::error_code error, const OutboxEntry&) {
        // A copy made already carries on; a store that cannot tell is asked
        // again at the next start.
        if (error == OutboxError::NotFound) self.handOn(page, replaying);
      }));
}

void Relay::State::handOn(const OutboxEntry& page, bool replaying) {
  const auto origin = relay::PageOrigin::of(page.page.origin);
  if (!origin) return;
  const auto& device = page.page.page.device;
  // Empty when the route has no carrier after this one.
  const auto next = relay::carrierAfter(options.routes, device, page.page.gateway);
  const auto now = this->now();
  // The deadline is the first page's and is not extended by a move: due at 12:10:00 and handed on
  // at 12:04:30, the page has 330 seconds left. Fractions are cut off, so 0.8 seconds counts as
  // none.
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(origin->deadline - now);
  const char* why = page.state == PageState::Refused ? "refused" : "not taken in time";
  if (next && remaining.count() > 0) {
    auto copy = page.page.page;
    const auto [first, number] = relay::splitSuccessorId(copy.messageId);
    copy.messageId = relay::successorId(first, number + 1);
    // The origin goes along unchanged, so the copy keeps the same sender, message id and deadline,
    // and can itself be handed on.
    OutboxPage stored{std::move(copy), *next, page.page.origin,
                      timeToLiveAt(*next, device, remaining)};
    outbox->async_enqueue(
        std::move(stored),
        back<OutboxReceipt>([from = page.page.gateway, to = *next, why, first = first](
                                State& self, std::error_code error, OutboxReceipt receipt) {
          if (error) {
            // The next start makes the copy (see recover).
            self.emit("FailoverNotStored", {{"RelayMsgID", first}, {"Why", error.message()}});
            return;
          }
          // Another run has made the copy already; counting and reporting it again would double
          // the fail-over.
          if (receipt.existing) return;
          self.metrics.failedOver(from, to);
          self.emit("PageFailedOver", {{"RelayMsgID", first},
                                       {"CopyMsgID", receipt.messageId},
                                       {"From", from},
                                       {"To", to},
                                       {"Why", why}});
          self.wake(to);
        }));
    // The page lives on at the next carrier, so its sender hears nothing yet.
    return;
  }
  // After a restart only this event is left out. The failure notice below goes through forward()
  // again, where the same content gives the same id and so is not stored twice.
  if (!replaying)
    emit("PageFailed", {{"Sender", origin->sender},
                        {"MsgID", origin->messageId},
                        {"RelayMsgID", page.page.page.messageId},
                        {"Carrier", page.page.gateway},
                        {"Why", why}});
  // A transient page's sender asks for its status itself.
  if (page.page.page.transient) return;
  // The type stays empty, which marks a failure. A page without a code of its own gets
  // MessageNotFound, and an expired one gets the general text even if it holds another.
  NoticeContent failure;
  failure.errorCode = page.code ? page.code : wctpError::MessageNotFound;
  failure.errorText = page.text.empty() || page.state == PageState::Expired
                          ? std::string("Message not delivered: no carrier took it in time")
                          : page.text;
  // Nobody waits for the result: forward() reports an error itself, and recover() comes back to
  // the page at a later start.
  forward(page, *origin, failure, [](std::error_code) {});
}

void Relay::State::recover() {
  // Looks back twice the time to live: with one hour, at pages of the last two hours.
  const auto since = now() - 2 * options.timeToLive;
  // The same two states that onCarrierProgress() acts on, each listed up to 100000 pages.
  for (const auto state : {PageState::Refused, PageState::Expired})
    outbox->async_list(OutboxFilter{state, since, 100000},
                       back<std::vector<OutboxEntry>>(
                           [](State& self, std::error_code error, std::vector<OutboxEntry> pages) {
                             if (error) return;
                             // Goes through the check for an existing copy, so pages handed on
                             // before the restart are passed over.
                             for (const auto& page : pages) self.afterFailure(page, true);
                           }));
}

}  // namespace wctp
