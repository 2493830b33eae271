// The embedded server: the listener, its connection slots, request framing and replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "control/IncomingReader.h"
#include "control/RoleContext.h"
#include "modWCTP/AddressRange.h"
#include "modWCTP/RequestParser.h"
#include "wctp/WctpControl.h"

namespace wctp {

/// Milliseconds between two ticks of the server timer, which keeps the server's deadlines.
constexpr std::int32_t ServerTickMilliseconds = 250;

/// One connection slot of the embedded server.
struct ServerSlot {
  /// A connection holds the slot.
  bool InUse = false;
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
  /// Server-timer ticks it has waited, for the TLS handshake's deadline.
  std::int32_t Ticks = 0;
  /// Its whole request has arrived: it waits ahead of those still sending.
  bool Whole = false;
};

/// What one peer address has of the server: slots held, and connection requests waiting.
struct SourceShare {
  std::int32_t slots = 0;
  std::int32_t waiting = 0;
};

class Server : private RoleContext {
 public:
  /// reader interprets the documents posted to the server.
  Server(std::unique_ptr<SocketArray> sockets, std::unique_ptr<Timer> timer,
         const RoleContext& context, const WctpOptions& limits, IncomingReader& reader);

  std::int16_t WCTPServer(WCTPServerOperation Operation, std::int32_t ServerPort);
  /// The listener's port: the one it was started on, or the bound one after a start on port 0.
  std::int32_t localPort() const { return m_WCTPServer.LocalPort(Listener); }
  void localPort(std::int32_t port) { m_WCTPServer.LocalPort(Listener, port); }
  /// True while the listener accepts connections.
  bool listening() const { return m_WCTPServer.State(Listener) == SocketArray::StateListening; }
  /// Applies the allow list and the TLS files to the running listener (WCTPServerRefresh).
  void refreshReach();

 private:
  friend struct ControlAccess;
  /// The socket element that listens.
  static constexpr std::int16_t Listener = 0;

  /// Makes the listener listen on ServerPort with the bind address, TLS files and allow list.
  void listenOn(std::int32_t ServerPort);
  void InitServers();
  void ResetServerSlot(std::int16_t Index);
  void m_WCTPServer_ConnectionRequest(std::int16_t Index, std::int32_t requestId);
  void m_WCTPServer_DataArrival(std::int16_t Index, std::int32_t bytesTotal);
  void m_WCTPServer_Close(std::int16_t Index);
  void m_WCTPServer_SendComplete(std::int16_t Index);
  void m_WCTPServer_Error(std::int16_t Index, std::int16_t Number, const Text& Description,
                          bool& CancelDisplay);
  void m_WCTPServer_RequestSettled(std::int32_t requestId);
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
  /// Closes the waiting connection at it, saying why in DebugData; the one after it.
  std::deque<WaitingConnection>::iterator refuseWaiting(std::deque<WaitingConnection>::iterator it,
                                                        const char* why);
  /// Closes the waiting connections that have gone, or whose TLS handshake is past the header
  /// deadline.
  void sweepWaiting();
  /// Queues connection request requestId from address, ahead of those still sending when its
  /// whole request is there already.
  void queueWaiting(std::int32_t requestId, const Text& address);
  /// Moves the waiting connection at it ahead of those still sending.
  void moveAhead(std::deque<WaitingConnection>::iterator it);
  /// With the queue full, closes its oldest idle connection (or, with none idle, its oldest one
  /// whose request has not arrived whole), so that a new one can wait.
  void makeRoomToWait();
  /// How much of its request the waiting connection has sent.
  enum class Arrived { Partly, Header, Whole };
  Arrived arrivedOf(const WaitingConnection& waiting) const;
  /// The waiting connection to admit next: the first whose whole request has arrived, else the
  /// first whose header block has, else the oldest; none whose TLS handshake is still under way
  /// or whose peer is at its share.
  std::deque<WaitingConnection>::iterator nextToAdmit();
  /// One slot or waiting connection of address is gone; an address with neither is forgotten.
  void countOff(const Text& address, std::int32_t SourceShare::*count);
  /// Slots one peer address may hold at once.
  std::int32_t perSourceLimit() const;
  /// Hands free slots to waiting connections, those whose header block is there first.
  void admitWaiting();
  /// Frees the slots of the oldest incomplete requests for the connections that wait.
  void evictForWaiting();
  /// Starts the server timer unless it runs: a slot is taken or a connection waits.
  void keepTime();
  /// Stops the server timer: nothing is left to time.
  void restTimer();
  /// The request in slot has missed its header deadline or its body rate.
  bool missedDeadline(const ServerSlot& slot) const;
  /// The peer address is one the server takes.
  bool allowed(const Text& address) const;

  const WctpOptions& options;
  IncomingReader& incoming;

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
  /// Server-timer ticks in a row that found no slot taken and no connection waiting.
  std::int32_t quietTicks = 0;
  /// The server speaks TLS: the handshake runs before the first byte of a request.
  bool serverTls = false;
  // The components last, so they go first: no notice of theirs finds the role half gone.
  const std::unique_ptr<SocketArray> sockets;
  const std::unique_ptr<Timer> timer;
  /// The names the routines know them by.
  SocketArray& m_WCTPServer;
  Timer& m_ServerTimer;
};

}  // namespace wctp
