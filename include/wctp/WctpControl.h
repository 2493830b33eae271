// WctpControl: the paging component a host embeds to exchange WCTP 1.0 documents with gateways,
// as submitter, poller and embedded HTTP server. Everything runs on the thread that runs the
// host's io_context; events are raised synchronously through WctpEvents.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "wctp/EventList.h"
#include "wctp/Types.h"
#include "wctp/platform/Clock.h"
#include "wctp/platform/HostSite.h"
#include "wctp/platform/HttpTransfer.h"
#include "wctp/platform/PropertyBag.h"
#include "wctp/platform/SecretProtector.h"
#include "wctp/platform/SocketArray.h"
#include "wctp/platform/Timer.h"

namespace asio {
class io_context;
}

namespace wctp {

/// The control's events: one virtual function per event of WCTP_EVENTS (wctp/EventList.h), named
/// as the event, with its parameters in their order, and an empty body. A host overrides those it
/// wants, as in
///   void SubmitResponse(const Text& Msg, WCTPSendStatus Status) override;
class WCTP_API WctpEvents {
 public:
  virtual ~WctpEvents() = default;

#define WCTP_EVENT_HANDLER(Event, ...) \
  virtual void Event(WCTP_EVENT_TYPES(__VA_ARGS__)) {}
  WCTP_EVENTS(WCTP_EVENT_HANDLER)
#undef WCTP_EVENT_HANDLER
};

/// The platform components the control works through.
struct WctpComponents {
  std::unique_ptr<HttpTransfer> submit;            ///< carries submissions
  std::unique_ptr<HttpTransfer> poll;              ///< carries polls
  std::unique_ptr<SocketArray> server;             ///< element 0 listens, 1..MaxServers serve
  std::unique_ptr<Timer> pollTimer;                ///< drives polling
  std::unique_ptr<Timer> serverTimer;              ///< watches idle server connections
  std::shared_ptr<const Clock> clock;              ///< local date and time
  std::shared_ptr<const TimeZone> zone;            ///< offset of local time from GMT
  std::shared_ptr<const SecretProtector> secrets;  ///< protects the stored password
};

/// Limits of the embedded server.
struct WctpOptions {
  /// A connection that sends nothing for this long is closed.
  std::chrono::seconds serverIdleTimeout{60};
  /// A connection whose request grows beyond this many bytes is closed (at most 1 GiB).
  std::size_t serverMaxRequestBytes = 16u * 1024u * 1024u;
  /// A request's header block must be complete this long after its first byte (after the
  /// accept with TLS); later it gets 408. A TLS connection must finish its handshake, which it
  /// does before it takes a slot, within this long of its connect, or it is closed.
  std::chrono::seconds serverHeaderTimeout{10};
  /// After the header block the body must keep this many bytes per second; slower gets 408.
  std::size_t serverMinBodyRate = 1024;
  /// While connections wait for a slot, the oldest incomplete request older than this gives its
  /// slot up (with 408).
  std::chrono::milliseconds serverEvictionGrace{1000};
  /// Slots one peer address may hold at once; 0 for half of MaxServers, at least 1.
  std::int32_t serverMaxConnectionsPerSource = 0;
  /// Bytes that all slots together may buffer; a request past it gets 503 with Retry-After.
  std::size_t serverMaxBufferedBytes = 64u * 1024u * 1024u;
  /// Connections that wait for a slot at most; a new one past it closes the oldest waiting
  /// connection that has sent nothing (or, with none, the oldest whose request is not whole).
  std::size_t serverMaxWaitingConnections = 4096;
  /// The longest answer body the real platform's transfers take in; a longer one fails the
  /// request (state 11).
  std::size_t maxAnswerBytes = DefaultMaxAnswerBytes;
  /// An incoming document the control does not take (an operation it does not handle, which the
  /// server answers and the poller acknowledges with 300, or no operation at all, 301) raises
  /// DebugData naming it, starting with RefusedOperationNotice, also while DebugFlag is off.
  /// Off by default: then only DebugFlag raises it.
  bool noticeRefusals = false;
};

/// How the DebugText of a refused incoming document begins: "refused wctp-ClientQuery: ...".
inline constexpr std::string_view RefusedOperationNotice = "refused ";

/// The WCTP 1.0 message controls of one submission or lookup beyond the submit flags. An empty
/// field is left out; with every field empty a document is what the plain method sends.
struct WctpMessageOptions {
  Text transactionID;      ///< the sender's reference (not in the transient form)
  Text sendResponsesToID;  ///< where replies and notifications should go
  Text deliveryAfter;      ///< earliest delivery, YYYY-MM-DDTHH:MM:SS (not in a lookup)
  Text deliveryBefore;     ///< latest delivery, YYYY-MM-DDTHH:MM:SS (not in a lookup)
  Text authorizationCode;  ///< the recipient's, in place of the AuthorizationCode property
  /// WCTP 1.2 on: what the device sends back for each choice of MCR, in the choices' order (an
  /// empty one sends the choice itself). With any, the choices go out as choice pairs, which
  /// 1.0 and 1.1 have no place for.
  std::vector<Text> replyChoices;
};

/// Lifetimes: events, site and (for the real platform) io must outlive the control; io must be
/// run for anything to happen.
/// Re-entry: a handler may call the control again (a send inside an outcome event goes out, as
/// the channel is free once the outcome is known), stop polling or the server, or destroy the
/// control; a destroyed control raises nothing further.
/// Exceptions: one thrown by a handler stops at its event and is reported as Error with the task
/// "Internal " and the event's name (one thrown by the Error handler is dropped); the control
/// goes on as if the handler had returned, and a post to the server is still answered.
class WCTP_API WctpControl {
 public:
  /// The default gateway URL of a new control.
  static constexpr const char* DefaultURL = "localhost/wctp";

  /// A control on the real platform, bound to io. site may be null (user mode, no notices).
  WctpControl(asio::io_context& io, WctpEvents& events, HostSite* site = nullptr,
              WctpOptions options = {});
  /// A control on the given components (tests use fakes).
  WctpControl(WctpComponents components, WctpEvents& events, HostSite* site = nullptr,
              WctpOptions options = {});
  ~WctpControl();
  WctpControl(const WctpControl&) = delete;
  WctpControl& operator=(const WctpControl&) = delete;

  // Properties: the reading and the writing overload share the property's name.

  /// Request time limit of both transfers, in seconds.
  std::int16_t SubmitTimeout() const;
  void SubmitTimeout(std::int16_t value);
  /// True while a submission's request is under way.
  WctpBool StillExecuting() const;
  /// DebugData is raised only while this is exactly -1.
  WctpBool DebugFlag() const;
  void DebugFlag(WctpBool value);
  /// Gateway address of submissions and polls.
  Text URL() const;
  void URL(const Text& value);
  /// Sender identity of submissions and queries.
  Text SenderID() const;
  void SenderID(const Text& value);
  /// Poller identity of polls.
  Text PollerID() const;
  void PollerID(const Text& value);
  /// Security code of polls.
  Text pollerpassword() const;
  void pollerpassword(const Text& value);
  /// Longest wait between polls, in seconds; values below 1 are stored as 1.
  std::int32_t MinPollInterval() const;
  void MinPollInterval(std::int32_t value);
  /// The successCode or errorCode of the outcome behind the event being raised (and the last
  /// one after it); 0 when it had none.
  std::int32_t LastResultCode() const;
  /// The HTTP status of the answer behind the event being raised (and the last one after it);
  /// 0 when there was none.
  std::int32_t LastHttpStatus() const;
  /// Connection slots of the server; writing fails with error 382 in user mode.
  std::int16_t MaxServers() const;
  void MaxServers(std::int16_t value);
  /// Sender's security code of every wctp-SubmitRequest and lookup; stored protected.
  Text SecurityCode() const;
  void SecurityCode(const Text& value);
  /// Sender's further information, on the originator of every submission and lookup.
  Text MiscInfo() const;
  void MiscInfo(const Text& value);
  /// Authorization code on the recipient of every submission and lookup.
  Text AuthorizationCode() const;
  void AuthorizationCode(const Text& value);
  /// A PEM bundle or a directory of CA certificates that https trusts instead of the system's.
  Text CaFile() const;
  void CaFile(const Text& value);
  /// A PEM client certificate for gateways that demand one.
  Text ClientCertFile() const;
  void ClientCertFile(const Text& value);
  /// Its PEM key; empty when the key is in ClientCertFile.
  Text ClientKeyFile() const;
  void ClientKeyFile(const Text& value);
  /// Passphrase of an encrypted client key; stored protected.
  Text ClientKeyPassphrase() const;
  void ClientKeyPassphrase(const Text& value);
  /// Checks of the gateway's certificate and host name; off only when exactly false (0).
  WctpBool TlsVerify() const;
  void TlsVerify(WctpBool value);
  /// Address the server listens on (IPv4 or IPv6); empty for every IPv4 interface.
  Text ServerBindAddress() const;
  void ServerBindAddress(const Text& value);
  /// Peers the server takes, as CIDR ranges separated by commas or blanks; empty takes any.
  /// A range that cannot be read matches nothing.
  Text ServerAllow() const;
  void ServerAllow(const Text& value);
  /// PEM certificate chain and key files: with both set the server speaks HTTPS.
  Text ServerTlsCert() const;
  void ServerTlsCert(const Text& value);
  Text ServerTlsKey() const;
  void ServerTlsKey(const Text& value);
  /// The WCTP version of the documents sent: "1.0" (the default), "1.1", "1.2", "1.3", or
  /// "auto": ask the gateway once which it speaks and use the highest. Any other value fails
  /// with error 5.
  Text WctpVersion() const;
  void WctpVersion(const Text& value);
  /// With WctpVersion "auto", the version found for the current URL; empty until it is known.
  /// Writing it (a version saved from an earlier run) spares the asking; empty forgets it.
  Text NegotiatedVersion() const;
  void NegotiatedVersion(const Text& value);
  /// The wctpToken on every document of WCTP 1.1 and later (1.0 has no place for it); stored
  /// protected and never shown.
  Text WctpToken() const;
  void WctpToken(const Text& value);

  // Methods: 1 when the work was done (a document posted, an operation recognised), else 0.

  /// Starts or stops polling.
  std::int16_t WCTPPolling(WCTPPollingOperation Operation);
  /// Starts the server on ServerPort, or stops it.
  std::int16_t WCTPServer(WCTPServerOperation Operation, std::int32_t ServerPort);
  /// Applies ServerAllow, ServerTlsCert and ServerTlsKey to the running server, reading the
  /// certificate and key files afresh: connections from now on are checked and secured by them,
  /// those under way finish as they began. Throws wctp::Error and changes nothing when the list
  /// cannot be read, the files cannot be loaded, or the server would turn between TLS and plain
  /// HTTP (which takes a new start). Nothing happens while the server is stopped.
  void WCTPServerRefresh();
  /// Asks for the status of a transient message.
  std::int16_t SendTransientQuery(const Text& DeviceID, const Text& TrackingNumber);
  /// Submits binary data; an empty MsgID is generated and written back.
  std::int16_t SendBinaryMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                             WctpBool UseBase64, WctpBool UseFLEXSuite, const ByteArray& bData);
  /// Submits binary data in the transient form.
  std::int16_t SendTransientBinaryMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                      WctpBool UseBase64, WctpBool UseFLEXSuite,
                                      const ByteArray& bData);
  /// Submits a text message; an empty MsgID is generated and written back.
  std::int16_t SendMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                       const Text& Msg);
  /// Submits a text message with multiple-choice replies.
  std::int16_t SendMCRMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                          const Text& Msg, const TextArray& MCR);
  /// Submits a text message in the transient form.
  std::int16_t SendTransientMsg(const Text& DeviceID, std::int32_t SubmitFlags, const Text& Msg);
  /// The same with multiple-choice replies.
  std::int16_t SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags, const Text& Msg,
                                   const TextArray& MCR);
  /// Posts a ready-made document unchanged; 0 when the submit channel is busy.
  std::int16_t SubmitXML(const Text& XML);

  // The same submissions with the message controls of options.

  std::int16_t SendBinaryMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                             WctpBool UseBase64, WctpBool UseFLEXSuite, const ByteArray& bData,
                             const WctpMessageOptions& options);
  std::int16_t SendTransientBinaryMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                      WctpBool UseBase64, WctpBool UseFLEXSuite,
                                      const ByteArray& bData, const WctpMessageOptions& options);
  std::int16_t SendMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags, const Text& Msg,
                       const WctpMessageOptions& options);
  std::int16_t SendMCRMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                          const Text& Msg, const TextArray& MCR, const WctpMessageOptions& options);
  std::int16_t SendTransientMsg(const Text& DeviceID, std::int32_t SubmitFlags, const Text& Msg,
                                const WctpMessageOptions& options);
  std::int16_t SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags, const Text& Msg,
                                   const TextArray& MCR, const WctpMessageOptions& options);

  /// Asks the gateway whether DeviceID exists and what it accepts; the answer arrives as
  /// LookupResponse. An empty MsgID is generated and written back.
  std::int16_t LookupSubscriber(Text& MsgID, const Text& DeviceID,
                                const WctpMessageOptions& options = {});

  // What the versions after 1.0 add. Each goes out in the WctpVersion setting's version; one
  // that version has no place for is reported as Error (error 5) and gives 0.

  /// Asks the gateway which WCTP versions it speaks, in 1.3 and then in each older version it
  /// refuses, down to 1.1; the answer arrives as VersionResponse and is kept as the version
  /// for URL (see NegotiatedVersion).
  std::int16_t VersionQuery();
  /// Submits one text message to every device of DeviceIDs in one document (WCTP 1.2 on); an
  /// empty MsgID is generated and written back. With AllRecipsRequired true (-1) the gateway is
  /// to take it for all of them or for none. The answer arrives as SendMsgMultiResponse.
  std::int16_t SendMsgMulti(Text& MsgID, const TextArray& DeviceIDs, std::int32_t SubmitFlags,
                            const Text& Msg, const TextArray& MCR, WctpBool AllRecipsRequired,
                            const WctpMessageOptions& options = {});
  /// Asks where DeviceID is (WCTP 1.3); FixType, when not empty, is the fix wanted:
  /// approximate, estimated or precise. The answer arrives as DeviceLocationResponse. An empty
  /// MsgID is generated and written back.
  std::int16_t DeviceLocation(Text& MsgID, const Text& DeviceID, const Text& FixType,
                              const WctpMessageOptions& options = {});
  /// Asks the gateway to return the device DeviceID to service (WCTP 1.2 on); the answer
  /// arrives as SubmitResponse.
  std::int16_t ReturnToSvc(const Text& DeviceID);

  // The poller's acknowledgement state, for a host that keeps it across restarts. A message
  // received by polling is acknowledged in the next poll; its sequence number is pending from
  // before its event is raised, so a host that saves these in its handler and restores them
  // before polling starts acknowledges it after a restart too.

  /// The sequence number that the next poll acknowledges; empty when none is owed.
  Text PendingSequenceNo() const;
  /// Sets the sequence number that the next poll acknowledges (a saved PendingSequenceNo).
  void PendingSequenceNo(const Text& value);
  /// The sequence number acknowledged by the poll under way; empty when it carries none.
  Text SequenceNoInFlight() const;
  /// Restores an acknowledgement that may not have reached the gateway: it becomes the pending
  /// one unless one is pending already; during a poll it comes back if that poll fails.
  void SequenceNoInFlight(const Text& value);

  // Hosting notifications.

  /// Gives every setting its new-control value; nothing is notified.
  void Initialise();
  /// Restores the settings from bag.
  void Load(PropertyBag& bag);
  /// Stores the settings in bag; the password, security code and key passphrase protected.
  void Save(PropertyBag& bag) const;
  /// The host resized the control; it keeps 500 by 500 twips.
  void Resize(std::int32_t widthTwips, std::int32_t heightTwips);
  std::int32_t Width() const;
  std::int32_t Height() const;

  // State a host may watch.

  /// The server's port: the one it was started on, or the bound one after a start on port 0.
  std::int32_t ServerLocalPort() const;
  /// True while the server's listener accepts connections.
  bool ServerListening() const;
  /// True while a poll's request is under way.
  bool PollExecuting() const;
  /// True while an acknowledgement waits for the next poll or rides in the one under way.
  bool AcknowledgementPending() const;

 private:
  class WCTP_LOCAL Impl;
  friend struct ControlAccess;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wctp
