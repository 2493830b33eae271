// What in-house senders post: authenticated against their stored hashes, submissions stored
// before they are answered, queries answered from the outbox, lookups asked of the carrier.
#include "modWCTP/AddressRange.h"
#include "relay/RelayState.h"
#include "relay/Routes.h"
#include "wctp/Documents.h"

namespace wctp {

namespace {

using relay::OperationKind;
using relay::Refusal;
namespace wctpError = relay::wctpError;

// The names end up in the Operation field of the SenderRefused event. The switch has no default,
// so a compiler that warns about unhandled enumerators points here when a kind is added; the last
// return serves a value outside the enumeration.
const char* kindName(OperationKind kind) {
  switch (kind) {
    case OperationKind::Submit:
      return "SubmitRequest";
    case OperationKind::SubmitClient:
      return "SubmitClientMessage";
    case OperationKind::ClientQuery:
      return "ClientQuery";
    case OperationKind::Lookup:
      return "LookupSubscriber";
    case OperationKind::VersionQuery:
      return "VersionQuery";
    case OperationKind::StatusInfo:
      return "StatusInfo";
    case OperationKind::MessageReply:
      return "MessageReply";
  }
  return "Operation";
}

// A text that does not parse as a range matches nothing and the loop goes on, so one bad entry
// leaves the others working. An empty list gives false, the same as no match; authenticate tells
// the two apart by testing the list itself.
bool fromAny(const std::vector<std::string>& ranges, const std::string& peer) {
  for (const auto& text : ranges)
    if (const auto range = AddressRange::parse(text); range && range->contains(peer)) return true;
  return false;
}

/// A character XML 1.0 does not allow, which no document can carry to a carrier.
bool holdsControlCharacter(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. The
    // cast lets UTF-8 text through, such as the bytes 0xC3 0xA9.
    const auto code = static_cast<unsigned char>(c);
    if ((code < 0x20 && c != '\t' && c != '\n' && c != '\r') || code == 0x7f) return true;
  }
  return false;
}

/// Why page cannot be a carrier's document; nothing when it can.
std::optional<Refusal> documentProblem(const Page& page) {
  // The views point into page, so page must stay as it is until the loop has ended. Content other
  // than text adds nothing: then just the device and the identifier are looked at.
  std::vector<std::string_view> texts{page.device, page.messageId};
  if (const auto* text = std::get_if<TextContent>(&page.content)) {
    texts.push_back(text->text);
    for (const auto& choice : text->choices) texts.push_back(choice);
  }
  for (const auto text : texts)
    if (holdsControlCharacter(text))
      return Refusal{wctpError::NotValid, "a control character, which XML does not allow"};
  // CheckMessageOptions reports a bad option by throwing. Caught here, it becomes an ordinary
  // refusal whose text, taken from what(), the sender gets to read.
  try {
    CheckMessageOptions(page.controls, page.transient ? ExtrasKind::Client : ExtrasKind::Request);
  } catch (const std::exception& error) {
    return Refusal{wctpError::NotValid, error.what()};
  }
  return std::nullopt;
}

/// The notice a transient page's state stands for in a query's answer; nothing while it waits.
std::optional<relay::NoticeContent> statusOf(const OutboxEntry& page) {
  switch (page.state) {
    case PageState::CarrierQueued:
      return relay::NoticeContent{"QUEUED", 0, {}};
    case PageState::Delivered:
      return relay::NoticeContent{"DELIVERED", 0, {}};
    case PageState::Read:
      return relay::NoticeContent{"READ", 0, {}};
    case PageState::Refused:
    case PageState::Failed:
    case PageState::Expired:
    case PageState::Cancelled:
      // The notice is complete even when the carrier left nothing to quote: a code of 0 becomes
      // MessageNotFound, and an empty text becomes "not delivered: " with the state's name.
      return relay::NoticeContent{{},
                                  page.code ? page.code : wctpError::MessageNotFound,
                                  page.text.empty()
                                      ? std::string("not delivered: ") + outboxStateName(page.state)
                                      : page.text};
    // These pages are still on their way. The empty result makes answerQuery send a response with
    // no status in it, which is not a failure.
    case PageState::Queued:
    case PageState::Sending:
    case PageState::Accepted:
      break;
  }
  return std::nullopt;
}

}  // namespace

// The kind picks the document, because a sender expects the response that belongs to its request.
// For a query or a lookup this serves failures: their successes carry results that are not passed
// in here, so answerQuery and the end of lookup build those documents themselves. The tracking
// number matters to SubmitClient alone.
std::string Relay::State::answerOf(const Operation& operation, std::optional<Refusal> failure,
                                   const std::string& trackingNumber) {
  switch (operation.kind) {
    case OperationKind::SubmitClient:
      return relay::clientResponseDocument(trackingNumber, failure, operation.version);
    case OperationKind::ClientQuery:
      return relay::clientQueryResponseDocument({}, failure, operation.version);
    case OperationKind::Lookup:
      return relay::lookupResponseDocument(operation, {}, failure);
    default:
      return relay::confirmationDocument(failure, operation.version);
  }
}

// Reads the post, settles what needs no credentials, then hands over to submit, answerQuery or
// lookup once authenticate has agreed. Each path moves respond along with it, so that a post is
// answered once, either before this returns or from a later completion.
void Relay::State::onSenderPost(relay::HttpRequest request, Respond respond) {
  if (!request.wctpPost) {
    respond(relay::notAWctpPostReply());
    return;
  }
  auto read = relay::readOperation(request.body);
  if (const auto* refusal = std::get_if<Refusal>(&read)) {
    emit("PostRefused",
         {{"Peer", request.peer}, {"Code", std::to_string(refusal->code)}, {"Why", refusal->text}});
    // In the version the post names, when it names one the relay knows.
    respond(relay::xmlReply(
        relay::confirmationDocument(*refusal, DocumentVersion(request.body).readAs())));
    return;
  }
  auto operation = std::get<Operation>(std::move(read));
  // These kinds are answered without authentication: a version query touches no page, and the
  // other two are turned down whoever sends them.
  switch (operation.kind) {
    case OperationKind::VersionQuery:
      return answerVersions(operation, std::move(respond));
    case OperationKind::StatusInfo:
    case OperationKind::MessageReply:
      respond(relay::xmlReply(relay::confirmationDocument(
          Refusal{wctpError::OperationNotSupported, "Operation not supported on this port"},
          operation.version)));
      return;
    default:
      break;
  }
  const auto peer = request.peer;
  // The callback takes its own copy of operation, since authenticate reads the local one by
  // reference while it runs and the code check may finish after this method has returned. Moving
  // operation into the capture could leave authenticate with an empty one.
  authenticate(operation, peer,
               [weak = weak_from_this(), operation,
                respond = std::move(respond)](std::optional<Refusal> refused) mutable {
                 // The weak pointer keeps a pending check from prolonging the state's life. If the
                 // state has gone, the callback ends without calling respond.
                 const auto self = weak.lock();
                 if (!self) return;
                 if (refused) {
                   respond(relay::xmlReply(answerOf(operation, refused)));
                   return;
                 }
                 switch (operation.kind) {
                   case OperationKind::ClientQuery:
                     return self->answerQuery(std::move(operation), std::move(respond));
                   case OperationKind::Lookup:
                     return self->lookup(std::move(operation), std::move(respond));
                   // Submit and SubmitClient are what is left here, as the switch before
                   // authentication has dealt with the other kinds.
                   default:
                     return self->submit(std::move(operation), std::move(respond));
                 }
               });
}

// Calls then with nothing when the post may go on, or with the refusal to send. That happens
// before this returns for an unknown sender, a wrong address or a sender vouched for by its
// address, and from the completion of codes.check otherwise, so callers must be ready for both.
void Relay::State::authenticate(const Operation& operation, const std::string& peer,
                                std::function<void(std::optional<Refusal>)> then) {
  // The answer to every wrong credential is the same: a caller learns nothing of which it was.
  const auto refuse = [this, &operation, &peer, &then](std::int32_t code, const char* text,
                                                       const char* why) {
    metrics.pageReceived(operation.senderId, "unauthenticated");
    emit("SenderRefused", {{"Sender", operation.senderId},
                           {"Peer", peer},
                           {"Operation", kindName(operation.kind)},
                           {"Why", why}});
    then(Refusal{code, text});
  };
  const auto found = senders.find(operation.senderId);
  if (found == senders.end())
    return refuse(wctpError::InvalidSender, "Invalid senderID", "unknown sender");
  const auto& sender = found->second;
  // An empty list sets no limit on addresses, but it vouches for nobody either: allowedPeer stays
  // false, and a post without a code is refused further down.
  const bool allowedPeer = !sender.allow.empty() && fromAny(sender.allow, peer);
  if (!sender.allow.empty() && !allowedPeer)
    return refuse(wctpError::InvalidSecurityCode, "Invalid security code",
                  "an address the sender does not post from");
  std::string code = operation.securityCode;
  const bool carriesNoCode =
      operation.kind == OperationKind::SubmitClient || operation.kind == OperationKind::ClientQuery;
  // Take a SubmitClient post from a listed address. Without a token it passes on the address
  // alone; with a token it goes through the code check, and a wrong token is refused in spite of
  // the address.
  if (carriesNoCode) {
    // These operations have no place for the code: the envelope's token stands in for it, or
    // the sender's own addresses vouch for the post.
    if (!operation.token.empty()) {
      code = operation.token;
    } else if (allowedPeer) {
      return then(std::nullopt);
    } else {
      return refuse(wctpError::InvalidSecurityCode, "Invalid security code",
                    "no security code: the sender has no addresses to post from without one");
    }
  }
  // The refuse helper holds references to the parameters, so it cannot be used in this completion.
  // Everything needed later is copied or moved into the capture instead.
  codes.check(
      sender.id, sender.codeHash, std::move(code),
      [weak = weak_from_this(), operation, peer,
       then = std::move(then)](relay::CodeVerdict verdict) mutable {
        const auto self = weak.lock();
        if (!self) return;
        if (verdict == relay::CodeVerdict::Right) return then(std::nullopt);
        // Busy says nothing about the code, so it must not be answered as a wrong one: the sender
        // gets an internal error that asks it to try again, and the metrics count it apart.
        const bool busy = verdict == relay::CodeVerdict::Busy;
        self->metrics.pageReceived(operation.senderId, busy ? "busy" : "unauthenticated");
        self->emit("SenderRefused", {{"Sender", operation.senderId},
                                     {"Peer", peer},
                                     {"Operation", kindName(operation.kind)},
                                     {"Why", busy ? "too many codes waiting to be checked"
                                                  : "wrong security code"}});
        then(busy ? Refusal{wctpError::InternalError, "Internal server error: busy, try again"}
                  : Refusal{wctpError::InvalidSecurityCode, "Invalid security code"});
      });
}

// Turns an authenticated submission into a stored page for the first carrier of its route. The
// checks come before async_enqueue, so a refused page leaves nothing in the outbox, and the sender
// is answered from the completion, when the outcome of storing is known.
void Relay::State::submit(Operation operation, Respond respond) {
  const auto refuse = [&](Refusal refusal, const char* why) {
    metrics.pageReceived(operation.senderId, "refused");
    emit("PageRefused", {{"Sender", operation.senderId},
                         {"MsgID", operation.messageId},
                         {"Recipient", operation.recipientId},
                         {"Why", why}});
    respond(relay::xmlReply(answerOf(operation, refusal)));
  };
  const auto* route = relay::routeFor(options.routes, operation.recipientId);
  if (!route) return refuse({wctpError::InvalidRecipient, "Invalid recipientID"}, "no route");
  // Needs a route with at least one carrier, as front() of an empty list is undefined. The
  // reference points into options; the completion below captures the name by value, so it stays
  // valid if the options are replaced in the meantime.
  const auto& carrier = route->carriers.front();

  Page page = operation.page();
  // With an identifier of its own, a Submit post gets the same relay identifier each time it is
  // sent, so a repeat meets the page already stored. Without one, or for SubmitClient, the
  // identifier is generated and a repeat becomes a second page.
  const bool keyed = operation.kind == OperationKind::Submit && !operation.messageId.empty();
  page.messageId =
      keyed ? relay::relayMessageId(operation.senderId, operation.messageId) : outboxMessageId();
  if (const auto problem = documentProblem(page)) return refuse(*problem, "not a document");

  const auto now = this->now();
  relay::PageOrigin origin;
  origin.sender = operation.senderId;
  origin.messageId = operation.kind == OperationKind::Submit ? operation.messageId : "";
  // The deadline covers the whole route, while timeToLiveAt below may give this one carrier less.
  // Keeping it in the origin tells later steps how much of the page's time is left.
  origin.deadline = now + options.timeToLive;
  origin.version = VersionName(operation.version);
  OutboxPage stored{std::move(page), carrier, origin.text(),
                    timeToLiveAt(carrier, operation.recipientId, options.timeToLive)};
  outbox->async_enqueue(
      std::move(stored),
      here<OutboxReceipt>([operation = std::move(operation), respond = std::move(respond), carrier](
                              State& self, std::error_code error, OutboxReceipt receipt) mutable {
        if (error) {
          // Conflict means the identifier already belongs to a different message. Sending it again
          // cannot help, so it is a refusal, while any other error asks the sender to repeat the
          // post.
          const bool taken = error == OutboxError::Conflict;
          self.metrics.pageReceived(operation.senderId, taken ? "refused" : "not-stored");
          self.emit(taken ? "PageRefused" : "PageNotStored", {{"Sender", operation.senderId},
                                                              {"MsgID", operation.messageId},
                                                              {"Why", error.message()}});
          // Never a success for a page that is not on disk.
          respond(relay::xmlReply(answerOf(
              operation, taken
                             ? Refusal{wctpError::NotValid, "messageID taken by another message"}
                             : Refusal{wctpError::InternalError,
                                       "Internal server error: the message was not stored, send it "
                                       "again"})));
          return;
        }
        // A repeated post that finds its page stored also arrives here and gets the same success;
        // the Existing field of the event tells the two apart. For SubmitClient the answer carries
        // receipt.messageId as the tracking number, which a later ClientQuery brings back to
        // answerQuery.
        self.metrics.pageReceived(operation.senderId, "accepted");
        self.emit("PageReceived", {{"Sender", operation.senderId},
                                   {"MsgID", operation.messageId},
                                   {"RelayMsgID", receipt.messageId},
                                   {"Recipient", operation.recipientId},
                                   {"Carrier", carrier},
                                   {"Existing", receipt.existing ? "true" : "false"}});
        // The sender waits for the answer; the carrier's worker can hear of the page after it.
        respond(relay::xmlReply(answerOf(operation, std::nullopt, receipt.messageId)));
        self.wake(carrier);
      }));
}

// For a carrier with failoverAfter of 300 s and another carrier after it, a page with 3600 s left
// waits 300 s and one with 120 s left waits 120 s. On the last carrier, with failoverAfter at 0 or
// with a carrier not configured, the page keeps all of its remaining time.
std::optional<std::chrono::seconds> Relay::State::timeToLiveAt(
    const std::string& carrier, const std::string& recipient,
    std::chrono::seconds remaining) const {
  const auto found = carriers.find(carrier);
  const auto configured =
      found != carriers.end() ? found->second.config.failoverAfter : std::chrono::seconds(0);
  // Only a carrier with another after it on the route hands pages on.
  if (configured.count() > 0 && relay::carrierAfter(options.routes, recipient, carrier))
    return std::min(configured, remaining);
  return remaining;
}

// Finds the newest copy of the page and reports its state. A missing page, one without a readable
// origin and one of another sender get the same answer, so the response does not reveal that
// someone else's identifier exists.
void Relay::State::answerQuery(Operation operation, Respond respond) {
  auto key = OutboxKey::of(operation.trackingNumber);  // before the operation moves on
  latestCopy(std::move(key),
             [weak = weak_from_this(), operation = std::move(operation),
              respond = std::move(respond)](std::optional<OutboxEntry> page) mutable {
               const auto self = weak.lock();
               if (!self) return;
               const auto origin = page ? relay::PageOrigin::of(page->page.origin) : std::nullopt;
               // Another sender's page is no page of this one.
               if (!page || !origin || origin->sender != operation.senderId) {
                 respond(relay::xmlReply(
                     answerOf(operation, Refusal{wctpError::MessageNotFound, "No such message"})));
                 return;
               }
               std::vector<relay::ClientStatus> statuses;
               // The list holds one status or none; it stays empty while the page waits.
               if (const auto status = statusOf(*page))
                 statuses.push_back({page->page.page.device, operation.senderId, *status});
               respond(relay::xmlReply(
                   relay::clientQueryResponseDocument(statuses, std::nullopt, operation.version)));
             });
}

// Follows the copies made by fail-over, one number at a time. If page 1 was refused and copy 2
// expired, it reads 1, 2 and 3, and hands over copy 3 if there is one, else copy 2. done gets
// nothing only when the first page itself cannot be found.
void Relay::State::latestCopy(OutboxKey key, std::function<void(std::optional<OutboxEntry>)> done) {
  outbox->async_find(
      std::move(key), back<OutboxEntry>([done = std::move(done)](State& self, std::error_code error,
                                                                 OutboxEntry page) mutable {
        if (error) return done(std::nullopt);
        // A page that ended at one carrier may live on as a copy at the next.
        if (page.state != PageState::Refused && page.state != PageState::Expired)
          return done(std::move(page));
        const auto [first, number] = relay::splitSuccessorId(page.page.page.messageId);
        self.outbox->async_find(
            OutboxKey::of(relay::successorId(first, number + 1)),
            self.back<OutboxEntry>(
                [done = std::move(done), page = std::move(page)](
                    State& again, std::error_code missing, OutboxEntry copy) mutable {
                  // With no further copy the ended page is the latest one, and its failure is the
                  // answer. An error of any other kind also ends the walk here.
                  if (missing) return done(std::move(page));
                  again.latestCopy(OutboxKey::of(copy.page.page.messageId), std::move(done));
                }));
      }));
}

// Asks the first carrier of the recipient's route and passes on what it says. Nothing is stored,
// so an answer depends on that carrier being reachable.
void Relay::State::lookup(Operation operation, Respond respond) {
  const auto* route = relay::routeFor(options.routes, operation.recipientId);
  // carriers.end() stands for both a recipient without a route and a route whose carrier is not
  // configured, so one test below covers them.
  const auto carrier = route ? carriers.find(route->carriers.front()) : carriers.end();
  if (carrier == carriers.end()) {
    respond(relay::xmlReply(
        answerOf(operation, Refusal{wctpError::InvalidRecipient, "Invalid recipientID"})));
    return;
  }
  auto device = operation.recipientId;  // before the operation moves on
  carrier->second.lookups->async_lookup(
      std::move(device),
      back<LookupResult>([operation = std::move(operation), respond = std::move(respond)](
                             State&, std::error_code error, LookupResult result) mutable {
        std::optional<Refusal> failure;
        // A refusal by the carrier reaches the sender with the carrier's own code and text. Other
        // errors mean that it gave no verdict on the recipient, so they are reported as the
        // relay's internal error.
        if (error == ClientError::Refused) {
          failure = Refusal{result.code, result.text};
        } else if (error) {
          failure = Refusal{
              wctpError::InternalError,
              "Internal server error: the carrier could not be asked (" + error.message() + ")"};
        }
        respond(relay::xmlReply(relay::lookupResponseDocument(operation, result, failure)));
      }));
}

void Relay::State::answerVersions(const Operation& operation, Respond respond) {
  respond(relay::xmlReply(relay::versionResponseDocument(operation)));
}

}  // namespace wctp
