// The routines of WctpControl, one source file per role: surface and persistence, submit client,
// incoming messages, poller, server.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/Steps.h"
#include "control/EventGate.h"
#include "modWCTP/AddressRange.h"
#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"
#include "modWCTP/RequestParser.h"
#include "wctp/WctpControl.h"

namespace wctp {

/// Milliseconds between two ticks of the server timer, which keeps the server's deadlines.
constexpr std::int32_t ServerTickMilliseconds = 250;

/// One connection slot of the embedded server.
struct ServerSlot {
  std::int16_t InUse = 0;
  /// The request as it arrives: header block, body, and whether it is complete.
  RequestParser Request;
  /// The peer's address, as the listener reported it.
  Text PeerAddress;
  /// Server-timer ticks since the connection was accepted, and since it last sent something:
  /// the accept's moment as the deadlines need it, without a clock reading per connection.
  std::int32_t Ticks = 0;
  std::int32_t IdleTicks = 0;
  /// The tick of the request's first byte, and of its complete header block; -1 before.
  std::int32_t FirstByteTick = -1;
  std::int32_t HeaderTick = -1;
  /// Bytes the request holds, as counted against the server's buffer cap.
  std::size_t Buffered = 0;
  /// "100 Continue" has gone out.
  bool ContinueSent = false;
  /// The request has been answered; the connection only waits to end.
  bool Answered = false;
};

/// A connection request that waits for a slot, holding none.
struct WaitingConnection {
  std::int32_t requestId;
  Text address;
};

/// What one peer address has of the server: slots held, and connection requests waiting.
struct SourceShare {
  std::int32_t slots = 0;
  std::int32_t waiting = 0;
};

class WctpControl::Impl {
 public:
  Impl(WctpComponents components, WctpEvents& events, HostSite* site, WctpOptions options);

  // --- Surface and persistence ---
  void Initialise();
  void Load(PropertyBag& bag);
  void Save(PropertyBag& bag) const;
  void Resize();
  void setMaxServers(std::int16_t value);
  void setMinPollInterval(std::int32_t value);
  /// secret as it is stored: protected, or empty.
  Text protectedForm(const Text& secret) const;
  /// Tells the host that the setting stored under key changed.
  void notify(const char* key) const;
  /// Raises Error with "Internal " in front of task.
  void ReportError(const Text& task, std::int32_t number, const Text& description);
  /// Steps whose failures are reported under task.
  Steps reportingAs(const char* task);
  bool debugging() const { return DebugFlag == WctpTrue; }
  /// Raises DebugData while debugging.
  void debug(const char* task, const Text& text);

  // --- The two HTTP channels ---
  /// A transfer with the names under which its traffic and failures are reported.
  struct Channel {
    HttpTransfer& transfer;
    const char* debugTask;    ///< DebugData task of its traffic
    const char* errorTask;    ///< Error task of the transfer's own failures
    const char* handlerTask;  ///< task of failures inside the state handler
  };
  /// Starts a POST of document to URL with the request settings; throws when it cannot start.
  void startPost(HttpTransfer& transfer, const Text& document);
  /// On state 12 reads the answer, ends the transfer and hands the answer to process; on 11
  /// raises Error. Other states are ignored.
  void onTransferState(const Channel& channel, std::int16_t State,
                       const std::function<void(Text&)>& process);
  /// The HTTP status of the answer being processed, its status line and where a redirect
  /// points, kept from the transfer before it was ended.
  struct AnswerStatus {
    std::int32_t code = 0;
    Text line;
  };
  AnswerStatus answerStatus;
  /// Reads a finished answer from transfer in pieces until the empty piece.
  Text readBody(HttpTransfer& transfer, const Steps& step);
  /// Raises Error under task for an answer that carried no outcome: the HTTP status as the
  /// number unless it is 2xx (then 0), and what came back as the description.
  void reportNoOutcome(const Channel& channel, const Text& answer);
  /// Notes the codes behind the event about to be raised.
  void setAnswerCodes(std::int32_t resultCode, std::int32_t httpStatus);

  // --- Submit client ---
  Channel submitChannel() {
    return {m_WCTPSubmit, "WCTP Submit", "WCTPSubmit", "m_WCTPSubmit_StateChanged"};
  }
  /// Posts the document that compose builds; failures are reported under task and give 0.
  std::int16_t submitComposed(const char* task, const std::function<Text()>& compose);
  /// What the settings and options add to a document of kind; fails with error 5 for a value
  /// that the document cannot carry.
  SubmitExtras extrasFor(const WctpMessageOptions& options, ExtrasKind kind) const;
  /// The TLS settings of both channels.
  TlsSettings tlsSettings() const;
  std::int16_t SendTransientQuery(const Text& DeviceID, const Text& TrackingNumber);
  std::int16_t SendMCRMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                          const Text& Msg, const TextArray& MCR,
                          const WctpMessageOptions& options = {});
  std::int16_t SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags, const Text& Msg,
                                   const TextArray& MCR, const WctpMessageOptions& options = {});
  std::int16_t SendBinaryMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                             WctpBool UseBase64, WctpBool UseFLEXSuite, const ByteArray& bData,
                             const WctpMessageOptions& options = {});
  std::int16_t SendTransientBinaryMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                      WctpBool UseBase64, WctpBool UseFLEXSuite,
                                      const ByteArray& bData,
                                      const WctpMessageOptions& options = {});
  std::int16_t LookupSubscriber(Text& MsgID, const Text& DeviceID,
                                const WctpMessageOptions& options);
  std::int16_t SubmitXML(const Text& XML);
  void m_WCTPSubmit_StateChanged(std::int16_t State);
  /// True when the answer raised an outcome event; an answer that did may be left empty.
  bool ProcessResponse(Text& answer);
  /// A wctp-Failure standing for the whole operation: the failure outcome of what was posted.
  void raiseOperationFailure(const AnswerOutcome& outcome);
  /// Raises LookupResponse for a wctp-LookupResponse arriving by a poll or the server, its
  /// failing steps run by step.
  void readLookupResponse(const Text& answer, const Steps& step);
  void raiseLookupResponse(const AnswerOutcome& outcome);

  // --- Incoming messages ---
  /// What became of an incoming document.
  enum class Interpretation {
    Raised,        ///< a message event was raised
    NotSupported,  ///< the operation was read but is not one the control handles
    Unreadable,    ///< no operation could be read
    Damaged,       ///< a message event was raised, but part of the content could not be read
  };
  /// Interprets one incoming operation and raises its event.
  Interpretation ProcessWCTPServerData(Text document);

  // --- Poller ---
  Channel pollChannel() { return {m_WCTPPoll, "WCTP Poll", "WCTPPoll", "m_WCTPPoll_StateChanged"}; }
  std::int16_t WCTPPolling(WCTPPollingOperation Operation);
  void m_Timer_Timer();
  void PollForMessages();
  void m_WCTPPoll_StateChanged(std::int16_t State);
  void ProcessPollResponse(const Text& answer);
  DateTime gmtNow() const;
  /// Puts the acknowledgement of a failed poll back unless a newer one replaced it.
  void restoreAcknowledgement();
  /// A poll failed: its acknowledgement comes back, and the next poll waits longer.
  void pollFailed();
  /// Raises Error "WCTPPoll" for a poll that the gateway refused, then treats it as failed.
  void reportPollFailure(std::int32_t number, const Text& description);

  // --- Server ---
  std::int16_t WCTPServer(WCTPServerOperation Operation, std::int32_t ServerPort);
  /// Makes the listener listen on ServerPort with the bind address, TLS files and allow list.
  void listenOn(std::int32_t ServerPort);
  void InitServers();
  void ResetServerSlot(std::int16_t Index);
  void m_WCTPServer_ConnectionRequest(std::int16_t Index, std::int32_t requestID);
  void m_WCTPServer_DataArrival(std::int16_t Index, std::int32_t bytesTotal);
  void m_WCTPServer_Close(std::int16_t Index);
  void m_WCTPServer_SendComplete(std::int16_t Index);
  void m_WCTPServer_Error(std::int16_t Index, std::int16_t Number, const Text& Description,
                          bool& CancelDisplay);
  void m_ServerTimer_Timer();
  /// Frees slot Index: clears its record and closes its connection; failures go under task.
  void releaseSlot(std::int16_t Index, const char* task);
  /// The record of slot Index; fails with error 9 when there is none.
  ServerSlot& slot(std::int16_t Index);
  /// Feeds what slot Index has received to its request; answers once it is complete or refused.
  void frameRequest(std::int16_t Index, const Text& chunk);
  /// Acts on the request of slot Index as framed so far: continues, refuses or answers it.
  void framed(std::int16_t Index, RequestParser::Status status);
  /// Counts what the slot's request holds against the server's buffer cap.
  void countBuffered(ServerSlot& slot);
  /// The body of slot Index's request is being read straight into its storage.
  bool gathering(std::int16_t Index) const;
  /// Lends a large body's storage to the socket, which reads the rest straight onto its end.
  void gatherLargeBody(std::int16_t Index, ServerSlot& slot);
  /// The socket holds bytesTotal of the lent body; takes it back once it is complete.
  void gatherBody(std::int16_t Index, std::int32_t bytesTotal);
  /// The reply to a complete request in slot.
  Text replyTo(ServerSlot& slot);
  /// Sends reply on slot Index as its answer; the slot is freed once it has gone out.
  void answer(std::int16_t Index, const Text& reply);
  /// Answers slot Index with an HTTP error status, saying why in DebugData.
  void refuseRequest(std::int16_t Index, int status, const Text& why);
  bool slotExists(std::int16_t Index) const;
  /// Gives slot Index to connection request requestId from address.
  void admit(std::int16_t Index, std::int32_t requestId, const Text& address);
  /// The lowest free slot that a connection from address may take; 0 when there is none.
  std::int16_t freeSlotFor(const Text& address) const;
  /// The lowest free slot; 0 when every one is busy.
  std::int16_t lowestFreeSlot() const;
  /// The peer holds fewer slots than its share.
  bool belowShare(const Text& address) const;
  /// Some connection waits whose peer holds fewer slots than its share.
  bool anyWaitingBelowShare() const;
  /// The waiting connection at it leaves the queue.
  void leaveWaiting(std::deque<WaitingConnection>::iterator it);
  /// One slot or waiting connection of address is gone; an address with neither is forgotten.
  void countOff(const Text& address, std::int32_t SourceShare::*count);
  /// Slots one peer address may hold at once.
  std::int32_t perSourceLimit() const;
  /// Hands free slots to waiting connections, those whose header block is there first.
  void admitWaiting();
  /// Frees the slots of the oldest incomplete requests for the connections that wait.
  void evictForWaiting();
  /// The request in slot has missed its header deadline or its body rate.
  bool missedDeadline(const ServerSlot& slot) const;
  /// The peer address is one the server takes.
  bool allowed(const Text& address) const;

  // --- Settings, in their order of declaration ---
  std::int16_t SubmitTimeout = 60;
  WctpBool DebugFlag = WctpFalse;
  Text URL;
  Text SenderID;
  Text PollerID;
  SecretText pollerpassword;
  std::int32_t MinPollInterval = 60;
  std::int16_t MaxServers = 5;
  SecretText SecurityCode;
  Text MiscInfo;
  Text AuthorizationCode;
  Text CaFile;
  Text ClientCertFile;
  Text ClientKeyFile;
  SecretText ClientKeyPassphrase;
  WctpBool TlsVerify = WctpTrue;
  Text ServerBindAddress;
  Text ServerAllow;
  Text ServerTlsCert;
  Text ServerTlsKey;

  // --- Components ---
  WctpComponents parts;
  HttpTransfer& m_WCTPSubmit;
  HttpTransfer& m_WCTPPoll;
  SocketArray& m_WCTPServer;
  Timer& m_Timer;
  Timer& m_ServerTimer;
  EventGate events;
  HostSite* site;
  const WctpOptions options;

  // --- Poller state, kept per control ---
  DateTime NextPollTime;
  Text PendingSequenceNo;
  /// The failure that the pending acknowledgement reports; none for success.
  std::optional<ReceiptFailure> PendingFailure;
  /// The acknowledgement carried by the poll under way; empty when it carried none.
  Text acknowledgementInFlight;
  std::optional<ReceiptFailure> failureInFlight;
  /// Polls failed in a row, for the back-off.
  std::int32_t failedPolls = 0;

  // --- Submit state ---
  /// What the submission under way posted, which a failure outside a confirmation answers.
  Posted posted = Posted::Other;
  /// The identifier and device of the last lookup posted, for answers that leave them out.
  struct LookupPosted {
    Text msgID, deviceID;
  } lookupPosted;

  // --- The codes of the last answer behind an event ---
  std::int32_t LastResultCode = 0;
  std::int32_t LastHttpStatus = 0;

  // --- Server state, kept per control ---
  std::vector<ServerSlot> ServerSlots;
  /// Between a start and a stop of the server.
  bool serverStarted = false;
  /// Connection requests waiting for a slot, oldest first.
  std::deque<WaitingConnection> waitingConnections;
  /// Slots held and connections waiting, per peer address; an address with neither is absent.
  std::map<Text, SourceShare> sources;
  /// Bytes the slots buffer together.
  std::size_t bufferedBytes = 0;
  /// The peers taken, read from ServerAllow at the start; none means any.
  std::optional<std::vector<AddressRange>> allowedPeers;
  /// The server speaks TLS: the handshake runs before the first byte of a request.
  bool serverTls = false;

  std::int32_t width = 500;
  std::int32_t height = 500;
};

}  // namespace wctp
