// The poller: timer ticks, poll documents, their answers and the acknowledgements they owe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "control/DocumentVersions.h"
#include "control/HttpChannel.h"
#include "control/IncomingReader.h"
#include "control/RoleContext.h"
#include "modWCTP/Documents.h"
#include "wctp/WctpControl.h"

namespace wctp {

class Poller : private RoleContext {
 public:
  /// reader interprets the message a poll brings; versions says which version polls go out in.
  Poller(std::unique_ptr<HttpTransfer> transfer, std::unique_ptr<Timer> timer,
         const RoleContext& context, IncomingReader& reader, DocumentVersions& versions);

  std::int16_t WCTPPolling(WCTPPollingOperation Operation);
  /// True while a poll's request is under way.
  bool executing() const { return channel.executing(); }

  /// The sequence number that the next poll acknowledges; empty when none is owed.
  const Text& pendingSequenceNo() const { return PendingSequenceNo; }
  void pendingSequenceNo(const Text& value) { PendingSequenceNo = value; }
  /// The sequence number acknowledged by the poll under way; empty when it carries none.
  const Text& sequenceNoInFlight() const { return acknowledgementInFlight; }
  /// An acknowledgement that may not have reached the gateway: it becomes the pending one unless
  /// one is pending already; during a poll it comes back if that poll fails.
  void restoreSequenceNoInFlight(const Text& value);
  /// An acknowledgement waits for the next poll or rides in the one under way.
  bool acknowledgementPending() const {
    return !PendingSequenceNo.empty() || !acknowledgementInFlight.empty();
  }

 private:
  void m_Timer_Timer();
  void PollForMessages();
  void m_WCTPPoll_StateChanged(std::int16_t State);
  void ProcessPollResponse(const Text& answer);
  /// Asks the gateway which version it speaks, for "auto" before the first poll.
  void askVersion();
  /// Reads the answer to a version query; the poll follows at the next tick.
  void readVersionAnswer(const Text& answer);
  DateTime gmtNow() const;
  /// The time from which a tick sends the poll that is due seconds from now.
  DateTime dueAfter(std::int32_t seconds) const;
  /// Restarts the ticks, so that they count from now.
  void countTicksFromNow();
  /// Puts the acknowledgement of a failed poll back unless a newer one replaced it.
  void restoreAcknowledgement();
  /// A poll failed: its acknowledgement comes back, and the next poll waits longer.
  void pollFailed();
  /// Raises Error "WCTPPoll" for a poll that the gateway refused, then treats it as failed.
  void reportPollFailure(std::int32_t number, const Text& description);

  IncomingReader& incoming;
  DocumentVersions& versions;
  VersionNegotiation negotiation{versions};

  DateTime NextPollTime;
  Text PendingSequenceNo;
  /// The failure that the pending acknowledgement reports; none for success.
  std::optional<ReceiptFailure> PendingFailure;
  /// The acknowledgement carried by the poll under way; empty when it carried none.
  Text acknowledgementInFlight;
  std::optional<ReceiptFailure> failureInFlight;
  /// Polls failed in a row, for the back-off.
  std::int32_t failedPolls = 0;
  // The components last, so they go first: no notice of theirs finds the role half gone.
  HttpChannel channel;
  std::unique_ptr<Timer> m_Timer;
};

}  // namespace wctp
