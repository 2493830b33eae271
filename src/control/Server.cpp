// The embedded server: listener, connection slots, request framing and replies.
#include "control/Server.h"

#include <algorithm>
#include <limits>

#include "modWCTP/AddressRange.h"
#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"
#include "modWCTP/Replies.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

using Interpretation = IncomingReader::Interpretation;

constexpr const char* ServerTask = "WCTP Server";
/// A body with this much or more still to come is read straight into the request's storage.
constexpr std::size_t GatheredBodyBytes = 64 * 1024;
/// What is looked at of a waiting connection's request to tell how much of it has arrived.
constexpr std::size_t PeekLimit = 4096;
/// Waiting connections looked through for the one to admit or evict.
constexpr std::size_t LookedAt = 512;

}  // namespace

Server::Server(std::unique_ptr<SocketArray> socketArray, std::unique_ptr<Timer> serverTimer,
               const RoleContext& context, const WctpOptions& limits, IncomingReader& reader)
    : RoleContext(context),
      options(limits),
      incoming(reader),
      sockets(std::move(socketArray)),
      timer(std::move(serverTimer)),
      m_WCTPServer(*sockets),
      m_ServerTimer(*timer) {
  m_ServerTimer.Enabled(false);
  m_ServerTimer.Interval(ServerTickMilliseconds);
  // A handler that destroys the control abandons the routine, which then returns straight to
  // the component.
  m_ServerTimer.onTimer([this] { unlessAbandoned([&] { m_ServerTimer_Timer(); }); });
  m_WCTPServer.onEvents({
      [this](std::int16_t i, std::int32_t id) {
        unlessAbandoned([&] { m_WCTPServer_ConnectionRequest(i, id); });
      },
      [this](std::int16_t i, std::int32_t n) {
        unlessAbandoned([&] { m_WCTPServer_DataArrival(i, n); });
      },
      [this](std::int16_t i) { unlessAbandoned([&] { m_WCTPServer_SendComplete(i); }); },
      [this](std::int16_t i) { unlessAbandoned([&] { m_WCTPServer_Close(i); }); },
      [this](std::int16_t i, std::int16_t number, const Text& description, bool& cancel) {
        unlessAbandoned([&] { m_WCTPServer_Error(i, number, description, cancel); });
      },
      [this](std::int32_t id) { unlessAbandoned([&] { m_WCTPServer_RequestSettled(id); }); },
  });
}

// --- Listener and slots ---

std::int16_t Server::WCTPServer(WCTPServerOperation Operation, std::int32_t ServerPort) {
  const auto step = Steps::skipSilently();
  switch (Operation) {
    case WCTPServerStart:
      step([&] { InitServers(); });
      step([&] { m_WCTPServer.Close(Listener); });
      listenOn(ServerPort);
      serverStarted = true;
      step([&] { m_ServerTimer.Enabled(true); });
      return 1;
    case WCTPServerStop:
      serverStarted = false;
      step([&] { m_WCTPServer.Close(Listener); });
      // Closing the listener closed the waiting connections.
      while (!waitingConnections.empty()) leaveWaiting(waitingConnections.begin());
      return 1;
  }
  return 0;
}

void Server::listenOn(std::int32_t ServerPort) {
  const auto step = Steps::skipSilently();
  step([&] { m_WCTPServer.LocalPort(Listener, ServerPort); });
  step([&] { m_WCTPServer.LocalAddress(Listener, settings.ServerBindAddress); });
  // A server asked to speak TLS must not fall back to plain text: without its certificate it
  // does not listen.
  bool secured = false;
  diagnostics.reportingAs("WCTPServer")([&] {
    m_WCTPServer.UseTls(Listener, settings.ServerTlsCert, settings.ServerTlsKey);
    secured = true;
  });
  serverTls = !settings.ServerTlsCert.empty() || !settings.ServerTlsKey.empty();
  // A list that cannot be read takes nobody rather than everybody.
  allowedPeers.reset();
  if (!settings.ServerAllow.empty())
    allowedPeers = parseAddressRanges(settings.ServerAllow).value_or(std::vector<AddressRange>{});
  if (secured) step([&] { m_WCTPServer.Listen(Listener); });
}

void Server::refreshReach() {
  if (!serverStarted) return;
  const bool tls = !settings.ServerTlsCert.empty() || !settings.ServerTlsKey.empty();
  if (tls != serverTls)
    throw Error(errc::InvalidCall, tls ? "a server of plain HTTP turns to TLS only at a new start"
                                       : "a TLS server turns to plain HTTP only at a new start");
  auto peers = settings.ServerAllow.empty() ? std::optional<std::vector<AddressRange>>()
                                            : parseAddressRanges(settings.ServerAllow);
  if (!settings.ServerAllow.empty() && !peers)
    throw Error(errc::InvalidCall,
                "ServerAllow: '" + settings.ServerAllow + "' is not a list of CIDR ranges");
  // The new context replaces the old one only once both files have loaded; a connection under
  // way keeps the context it was made with.
  if (tls) m_WCTPServer.UseTls(Listener, settings.ServerTlsCert, settings.ServerTlsKey);
  allowedPeers = std::move(peers);
}

void Server::InitServers() {
  const auto step = diagnostics.reportingAs("InitServers");
  // Counted in 32 bits: a 16-bit counter never passes the top of its range.
  std::int32_t highest = 0;
  step([&] { highest = m_WCTPServer.UBound(); });
  for (std::int32_t i = 1; i <= highest; ++i)
    step([&] { m_WCTPServer.Destroy(static_cast<std::int16_t>(i)); });
  // Saved settings can hold a negative count: it serves no connection, like 0.
  const std::int32_t slots = settings.MaxServers > 0 ? settings.MaxServers : 0;
  ServerSlots.assign(static_cast<std::size_t>(slots) + 1, ServerSlot{});
  waitingConnections.clear();
  sources.clear();
  bufferedBytes = 0;
  for (std::int32_t i = 1; i <= slots; ++i)
    step([&] { m_WCTPServer.Create(static_cast<std::int16_t>(i)); });
}

bool Server::slotExists(std::int16_t Index) const {
  return Index >= 1 && static_cast<std::size_t>(Index) < ServerSlots.size();
}

ServerSlot& Server::slot(std::int16_t Index) {
  if (!slotExists(Index)) throw Error(errc::SubscriptOutOfRange, "Subscript out of range");
  return ServerSlots[static_cast<std::size_t>(Index)];
}

std::int32_t Server::perSourceLimit() const {
  if (options.serverMaxConnectionsPerSource > 0) return options.serverMaxConnectionsPerSource;
  return std::max<std::int32_t>(1, settings.MaxServers / 2);
}

bool Server::allowed(const Text& address) const {
  if (!allowedPeers) return true;
  return std::any_of(allowedPeers->begin(), allowedPeers->end(),
                     [&](const AddressRange& range) { return range.contains(address); });
}

bool Server::belowShare(const Text& address) const {
  const auto share = sources.find(address);
  return share == sources.end() || share->second.slots < perSourceLimit();
}

bool Server::anyWaitingBelowShare() const {
  // Few addresses against many waiting connections: one peer's queue is not walked to learn
  // that the peer is at its share.
  const auto limit = perSourceLimit();
  return std::any_of(sources.begin(), sources.end(), [limit](const auto& source) {
    return source.second.waiting > 0 && source.second.slots < limit;
  });
}

void Server::leaveWaiting(std::deque<WaitingConnection>::iterator it) {
  countOff(it->address, &SourceShare::waiting);
  waitingConnections.erase(it);
}

void Server::countOff(const Text& address, std::int32_t SourceShare::*count) {
  const auto share = sources.find(address);
  if (share == sources.end()) return;
  --(share->second.*count);
  if (share->second.slots <= 0 && share->second.waiting <= 0) sources.erase(share);
}

std::int16_t Server::lowestFreeSlot() const {
  for (std::size_t i = 1; i < ServerSlots.size(); ++i)
    if (!ServerSlots[i].InUse) return static_cast<std::int16_t>(i);
  return 0;
}

std::int16_t Server::freeSlotFor(const Text& address) const {
  return belowShare(address) ? lowestFreeSlot() : std::int16_t{0};
}

void Server::m_WCTPServer_ConnectionRequest(std::int16_t Index, std::int32_t requestId) {
  if (Index != Listener || ServerSlots.size() <= 1) return;
  const auto step = diagnostics.reportingAs("m_WCTPServer_ConnectionRequest");
  Text address;
  step([&] { address = m_WCTPServer.RemoteHostIP(Listener); });
  if (!allowed(address)) {
    // Left untaken, the request is closed before it holds anything.
    diagnostics.debug(ServerTask,
                      "Connection Request From " + address + " refused: address not allowed");
    return;
  }
  // A TLS connection takes a slot only once its handshake is done: it waits for it first.
  if (const auto free = freeSlotFor(address); free != 0 && !serverTls)
    return admit(free, requestId, address);
  // Every slot is busy (or the peer holds its share): the connection waits, holding no slot.
  const bool holding = step([&] {
    makeRoomToWait();
    m_WCTPServer.Hold(requestId);
    queueWaiting(requestId, address);
  });
  if (holding && serverTls) step([&] { admitWaiting(); });
}

void Server::m_WCTPServer_RequestSettled(std::int32_t requestId) {
  const auto step = diagnostics.reportingAs("m_WCTPServer_RequestSettled");
  const auto it =
      std::find_if(waitingConnections.begin(), waitingConnections.end(),
                   [requestId](const WaitingConnection& w) { return w.requestId == requestId; });
  if (it == waitingConnections.end()) return;
  if (m_WCTPServer.RequestReadiness(requestId) == SocketArray::Readiness::Gone) {
    refuseWaiting(it, "TLS handshake failed");
    return;
  }
  if (serverStarted) step([&] { admitWaiting(); });
}

void Server::admit(std::int16_t Index, std::int32_t requestId, const Text& address) {
  const auto step = diagnostics.reportingAs("m_WCTPServer_ConnectionRequest");
  auto& taken = ServerSlots[static_cast<std::size_t>(Index)];
  taken = ServerSlot{};
  taken.Request = RequestParser({options.serverMaxRequestBytes});
  taken.InUse = true;
  taken.PeerAddress = address;
  ++sources[address].slots;
  keepTime();
  step([&] { m_WCTPServer.Accept(Index, requestId); });
  if (diagnostics.debugging())
    step([&] { diagnostics.debug(ServerTask, "Connection Request From " + address); });
}

void Server::admitWaiting() {
  while (!waitingConnections.empty()) {
    const auto free = lowestFreeSlot();
    if (free == 0 || !anyWaitingBelowShare()) return;
    const auto chosen = nextToAdmit();
    if (chosen == waitingConnections.end()) return;
    const auto next = *chosen;
    leaveWaiting(chosen);
    admit(free, next.requestId, next.address);
  }
}

void Server::queueWaiting(std::int32_t requestId, const Text& address) {
  waitingConnections.push_back({requestId, address});
  ++sources[address].waiting;
  keepTime();
  if (arrivedOf(waitingConnections.back()) == Arrived::Whole)
    moveAhead(std::prev(waitingConnections.end()));
}

void Server::moveAhead(std::deque<WaitingConnection>::iterator it) {
  // The whole ones stand together at the front, in their order of arrival.
  auto waiting = std::move(*it);
  waiting.Whole = true;
  waitingConnections.erase(it);
  const auto behindWhole = std::find_if(waitingConnections.begin(), waitingConnections.end(),
                                        [](const WaitingConnection& w) { return !w.Whole; });
  waitingConnections.insert(behindWhole, std::move(waiting));
}

std::deque<WaitingConnection>::iterator Server::nextToAdmit() {
  // A request that has arrived whole is served at once; one that trickles, even with its
  // header block there, would only hold the slot until its deadline.
  auto oldest = waitingConnections.end();
  auto headerThere = waitingConnections.end();
  std::size_t looked = 0;
  for (auto it = waitingConnections.begin(); it != waitingConnections.end() && looked < LookedAt;
       ++it) {
    if (!belowShare(it->address) ||
        m_WCTPServer.RequestReadiness(it->requestId) == SocketArray::Readiness::Securing)
      continue;
    ++looked;
    const auto arrived = it->Whole ? Arrived::Whole : arrivedOf(*it);
    if (arrived == Arrived::Whole) return it;
    if (arrived == Arrived::Header && headerThere == waitingConnections.end()) headerThere = it;
    if (oldest == waitingConnections.end()) oldest = it;
  }
  return headerThere != waitingConnections.end() ? headerThere : oldest;
}

Server::Arrived Server::arrivedOf(const WaitingConnection& waiting) const {
  if (waiting.Whole) return Arrived::Whole;
  const auto sent = m_WCTPServer.PeekData(waiting.requestId, PeekLimit);
  if (!contains(sent, "\r\n\r\n"))
    return sent.size() >= PeekLimit ? Arrived::Header : Arrived::Partly;
  // A request refused as it stands is as quickly answered as a whole one.
  RequestParser request({options.serverMaxRequestBytes});
  return request.feed(sent) == RequestParser::Status::NeedMore ? Arrived::Header : Arrived::Whole;
}

std::deque<WaitingConnection>::iterator Server::refuseWaiting(
    std::deque<WaitingConnection>::iterator it, const char* why) {
  diagnostics.debug(ServerTask, "Connection Request From " + it->address + " closed: " + why);
  Steps::skipSilently()([&] { m_WCTPServer.Refuse(it->requestId); });
  countOff(it->address, &SourceShare::waiting);
  return waitingConnections.erase(it);
}

void Server::sweepWaiting() {
  const auto handshakeTicks =
      std::chrono::milliseconds(options.serverHeaderTimeout).count() / ServerTickMilliseconds;
  std::vector<std::int32_t> nowWhole;
  for (auto it = waitingConnections.begin(); it != waitingConnections.end();) {
    ++it->Ticks;
    const auto readiness = m_WCTPServer.RequestReadiness(it->requestId);
    if (readiness == SocketArray::Readiness::Gone) {
      it = refuseWaiting(it, "gone while waiting");
      continue;
    }
    if (readiness == SocketArray::Readiness::Securing && it->Ticks >= handshakeTicks) {
      it = refuseWaiting(it, "TLS handshake not done in time");
      continue;
    }
    // A request that has arrived whole since is found however deep it waits.
    if (readiness == SocketArray::Readiness::Ready && !it->Whole &&
        arrivedOf(*it) == Arrived::Whole)
      nowWhole.push_back(it->requestId);
    ++it;
  }
  for (const auto requestId : nowWhole)
    moveAhead(
        std::find_if(waitingConnections.begin(), waitingConnections.end(),
                     [requestId](const WaitingConnection& w) { return w.requestId == requestId; }));
}

void Server::makeRoomToWait() {
  // Idle connections would otherwise fill the queue and then the listen backlog behind it.
  if (waitingConnections.size() < std::max<std::size_t>(1, options.serverMaxWaitingConnections))
    return;
  auto victim = waitingConnections.end();
  std::size_t looked = 0;
  for (auto it = waitingConnections.begin(); it != waitingConnections.end() && looked < LookedAt;
       ++it, ++looked) {
    const bool idle =
        m_WCTPServer.RequestReadiness(it->requestId) != SocketArray::Readiness::Ready ||
        m_WCTPServer.PeekData(it->requestId, 1).empty();
    if (idle) {
      victim = it;
      break;
    }
    if (victim == waitingConnections.end() && arrivedOf(*it) != Arrived::Whole) victim = it;
  }
  if (victim == waitingConnections.end()) victim = waitingConnections.begin();
  refuseWaiting(victim, "the waiting queue is full");
}

void Server::releaseSlot(std::int16_t Index, const char* task) {
  if (Index == Listener) return;
  const auto step = diagnostics.reportingAs(task);
  step([&] {
    auto& freed = slot(Index);
    if (freed.InUse) countOff(freed.PeerAddress, &SourceShare::slots);
    bufferedBytes -= std::min(bufferedBytes, freed.Buffered);
    freed = ServerSlot{};
  });
  ResetServerSlot(Index);
  if (serverStarted) step([&] { admitWaiting(); });
  // The last connection gone, there is nothing to time: the timer rests until the next one.
  // Stopping and starting it costs a timer set each time, a tick that finds nothing costs a
  // wake-up; a server taking a few connections a second would otherwise tick all the time.
  if (sources.empty()) restTimer();
}

void Server::m_WCTPServer_Close(std::int16_t Index) {
  // A peer that half-closes after its request still reads the reply: the slot is released once
  // the reply has gone out (or the connection fails or idles).
  if (slotExists(Index) && ServerSlots[static_cast<std::size_t>(Index)].Answered) return;
  releaseSlot(Index, "m_WCTPServer_Close");
}

void Server::m_WCTPServer_SendComplete(std::int16_t Index) {
  // "100 Continue" going out ends nothing: the request is still to come.
  if (slotExists(Index)) {
    const auto& sent = ServerSlots[static_cast<std::size_t>(Index)];
    if (sent.InUse && sent.ContinueSent && !sent.Answered) return;
  }
  releaseSlot(Index, "m_WCTPServer_SendComplete");
}

void Server::ResetServerSlot(std::int16_t Index) {
  const auto step = Steps::skipSilently();
  step([&] { m_WCTPServer.Close(Index); });
  // A stopped server stays stopped; a running one listens again once a slot is free.
  step([&] {
    if (serverStarted && m_WCTPServer.State(Listener) != SocketArray::StateListening)
      m_WCTPServer.Listen(Listener);
  });
}

void Server::m_WCTPServer_Error(std::int16_t Index, std::int16_t Number, const Text& Description,
                                bool& CancelDisplay) {
  CancelDisplay = true;
  events.Error("WCTPServer(" + std::to_string(Index) + ")", Number, Description);
  // A failed connection can carry no reply: free its slot rather than hold it for ever.
  if (slotExists(Index) && ServerSlots[static_cast<std::size_t>(Index)].InUse)
    releaseSlot(Index, "m_WCTPServer_Error");
}

// --- Deadlines ---

void Server::m_ServerTimer_Timer() {
  const auto idleLimit =
      static_cast<std::int64_t>(options.serverIdleTimeout.count()) * 1000 / ServerTickMilliseconds;
  bool anyInUse = false;
  for (std::size_t i = 1; i < ServerSlots.size(); ++i) {
    const auto index = static_cast<std::int16_t>(i);
    auto& current = ServerSlots[i];
    if (!current.InUse) continue;
    ++current.Ticks;
    if (++current.IdleTicks >= idleLimit) {
      diagnostics.debug(ServerTask, "Connection " + std::to_string(i) + " closed: idle for " +
                                        std::to_string(options.serverIdleTimeout.count()) +
                                        " seconds");
      releaseSlot(index, "m_WCTPServer_Close");
      continue;
    }
    anyInUse = true;
    if (!current.Answered && missedDeadline(current))
      refuseRequest(index, 408, "request not complete in time");
  }
  sweepWaiting();
  evictForWaiting();
  // Started with nothing to time (at the server's start), the timer rests after a second of
  // it, so an idle server does not wake four times a second; the next connection starts it
  // again. (The last connection to go rests it at once.)
  constexpr std::int32_t RestAfterTicks = 4;
  quietTicks = anyInUse || !waitingConnections.empty() ? 0 : quietTicks + 1;
  if (quietTicks >= RestAfterTicks || (!serverStarted && !anyInUse)) restTimer();
}

void Server::restTimer() {
  Steps::skipSilently()([&] { m_ServerTimer.Enabled(false); });
}

void Server::keepTime() {
  Steps::skipSilently()([&] {
    if (m_ServerTimer.Enabled()) return;
    quietTicks = 0;
    m_ServerTimer.Enabled(true);
  });
}

bool Server::missedDeadline(const ServerSlot& current) const {
  const auto& request = current.Request;
  if (!request.headerComplete()) {
    // With TLS the handshake counts: the deadline runs from the accept.
    const auto start = serverTls ? 0 : current.FirstByteTick;
    if (start < 0) return false;
    const auto elapsed = std::int64_t{current.Ticks - start} * ServerTickMilliseconds;
    return elapsed >= std::chrono::milliseconds(options.serverHeaderTimeout).count();
  }
  // The body gets a second's start, then must keep the minimum rate.
  const auto elapsed = std::int64_t{current.Ticks - current.HeaderTick} * ServerTickMilliseconds;
  const auto due = (elapsed - 1000) * static_cast<std::int64_t>(options.serverMinBodyRate) / 1000;
  return due > 0 && static_cast<std::int64_t>(request.bodyBytesReceived()) < due;
}

void Server::evictForWaiting() {
  if (waitingConnections.empty()) return;
  // Incomplete requests past the grace, oldest first: the ones that give their slots up. For a
  // request that has arrived whole, a slot whose peer has sent nothing for a tick gives way
  // sooner. (Within its first tick a slot's first bytes may still be on their way to it.)
  const auto graceTicks = options.serverEvictionGrace.count() / ServerTickMilliseconds;
  constexpr std::int32_t SilentTicks = 2;
  std::vector<std::size_t> pastGrace, silent;
  std::size_t freeing = 0;  // slots free, or free once their reply has gone out
  std::map<Text, std::size_t> freeingBySource;
  for (std::size_t i = 1; i < ServerSlots.size(); ++i) {
    const auto& current = ServerSlots[i];
    if (!current.InUse || current.Answered) ++freeing;
    if (current.InUse && current.Answered) ++freeingBySource[current.PeerAddress];
    if (!current.InUse || current.Answered) continue;
    if (current.Ticks > graceTicks) pastGrace.push_back(i);
    if (current.FirstByteTick < 0 && current.Ticks >= SilentTicks) silent.push_back(i);
  }
  const auto oldestFirst = [&](std::size_t a, std::size_t b) {
    return ServerSlots[a].Ticks > ServerSlots[b].Ticks;
  };
  std::stable_sort(pastGrace.begin(), pastGrace.end(), oldestFirst);
  std::stable_sort(silent.begin(), silent.end(), oldestFirst);
  // One slot for each waiting connection that no free slot will serve: a peer at its share
  // gives up one of its own, any other peer the oldest of all.
  constexpr std::size_t EvictionsLookedAt = 64;
  std::size_t looked = 0;
  for (const auto& waiting : waitingConnections) {
    if (++looked > EvictionsLookedAt || (pastGrace.empty() && silent.empty())) break;
    if (m_WCTPServer.RequestReadiness(waiting.requestId) != SocketArray::Readiness::Ready) continue;
    const bool atShare = !belowShare(waiting.address);
    if (atShare && freeingBySource[waiting.address] > 0) {
      --freeingBySource[waiting.address];
      continue;
    }
    if (!atShare && freeing > 0) {
      --freeing;
      continue;
    }
    const auto fits = [&](std::size_t i) {
      return !atShare || ServerSlots[i].PeerAddress == waiting.address;
    };
    auto victim = std::find_if(pastGrace.begin(), pastGrace.end(), fits);
    std::optional<std::size_t> chosen;
    if (arrivedOf(waiting) == Arrived::Whole) {
      const auto quiet = std::find_if(silent.begin(), silent.end(), fits);
      if (quiet != silent.end()) chosen = *quiet;
    }
    if (!chosen && victim != pastGrace.end()) chosen = *victim;
    if (!chosen) continue;
    std::erase(pastGrace, *chosen);
    std::erase(silent, *chosen);
    refuseRequest(static_cast<std::int16_t>(*chosen), 408, "slot freed for a waiting connection");
  }
}

// --- Framing ---

void Server::m_WCTPServer_DataArrival(std::int16_t Index, std::int32_t bytesTotal) {
  if (Index == Listener) return;
  const auto step = Steps::skipSilently();
  if (gathering(Index)) {
    step([&] { gatherBody(Index, bytesTotal); });
    return;
  }
  Text chunk;
  step([&] { chunk = m_WCTPServer.GetData(Index); });
  diagnostics.debug(ServerTask, chunk);
  step([&] {
    auto& current = slot(Index);
    // One request per connection: what follows the answered request is not read.
    if (!current.InUse || current.Answered) return;
    current.IdleTicks = 0;
    if (current.FirstByteTick < 0) current.FirstByteTick = current.Ticks;
    frameRequest(Index, chunk);
  });
}

void Server::frameRequest(std::int16_t Index, const Text& chunk) {
  auto& current = slot(Index);
  if (bufferedBytes + chunk.size() > options.serverMaxBufferedBytes)
    return refuseRequest(Index, 503, "the server's buffers are full");
  const auto status = current.Request.feed(chunk);
  countBuffered(current);
  if (current.HeaderTick < 0 && current.Request.headerComplete())
    current.HeaderTick = current.Ticks;
  framed(Index, status);
}

void Server::countBuffered(ServerSlot& current) {
  const auto buffered = current.Request.bufferedBytes();
  bufferedBytes = bufferedBytes - std::min(bufferedBytes, current.Buffered) + buffered;
  current.Buffered = buffered;
}

bool Server::gathering(std::int16_t Index) const {
  if (!slotExists(Index)) return false;
  const auto& current = ServerSlots[static_cast<std::size_t>(Index)];
  return current.InUse && !current.Answered && current.Request.bodyLent();
}

void Server::gatherLargeBody(std::int16_t Index, ServerSlot& current) {
  // While debugging, every chunk is shown as it comes, so each passes through the control; and
  // DataArrival counts what is gathered in 32 bits.
  auto& request = current.Request;
  if (diagnostics.debugging() || request.fixedBodyRemaining() < GatheredBodyBytes ||
      request.announcedBody() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return;
  Steps::skipSilently()(
      [&] { m_WCTPServer.GatherData(Index, request.lendBody(), request.announcedBody()); });
}

void Server::gatherBody(std::int16_t Index, std::int32_t bytesTotal) {
  auto& current = slot(Index);
  auto& request = current.Request;
  current.IdleTicks = 0;
  const auto held = static_cast<std::size_t>(std::max<std::int32_t>(bytesTotal, 0));
  const auto grown = held - std::min(held, request.bodyBytesReceived());
  if (bufferedBytes + grown > options.serverMaxBufferedBytes)
    return refuseRequest(Index, 503, "the server's buffers are full");
  request.lentBodyHolds(held);
  countBuffered(current);
  if (held < request.announcedBody()) return;
  Text body;
  Steps::skipSilently()([&] { body = m_WCTPServer.GetData(Index); });
  const auto status = request.returnBody(std::move(body));
  countBuffered(current);
  framed(Index, status);
}

void Server::framed(std::int16_t Index, RequestParser::Status status) {
  auto& current = slot(Index);
  switch (status) {
    case RequestParser::Status::NeedMore:
      if (current.Request.expectsContinue() && !current.ContinueSent) {
        current.ContinueSent = true;
        Steps::skipSilently()([&] { m_WCTPServer.SendData(Index, BuildContinueReply()); });
      }
      gatherLargeBody(Index, current);
      return;
    case RequestParser::Status::Failed:
      return refuseRequest(Index, current.Request.errorStatus(), "request refused");
    case RequestParser::Status::Complete:
      return answer(Index, replyTo(current));
  }
}

void Server::refuseRequest(std::int16_t Index, int status, const Text& why) {
  diagnostics.debug(ServerTask, "Connection " + std::to_string(Index) + ": " + why + " (" +
                                    std::to_string(status) + ")");
  Text reply;
  Steps::skipSilently()([&] { reply = BuildErrorReply(status, clock, zone); });
  answer(Index, reply);
}

void Server::answer(std::int16_t Index, const Text& reply) {
  auto& current = slot(Index);
  current.Answered = true;
  // The request is done with: its memory goes back at once, not when the connection ends.
  if (current.Request.bodyLent()) Steps::skipSilently()([&] { m_WCTPServer.GetData(Index); });
  current.Request = RequestParser();
  bufferedBytes -= std::min(bufferedBytes, current.Buffered);
  current.Buffered = 0;
  // Nothing follows the answer: the connection's end goes out with it.
  Steps::skipSilently()([&] { m_WCTPServer.SendLast(Index, reply); });
  diagnostics.debug(ServerTask, reply);
}

Text Server::replyTo(ServerSlot& request) {
  const auto step = Steps::skipSilently();
  Text reply;
  if (!request.Request.isWctpPost()) {
    step([&] { reply = BuildNotSupportedReply(clock, zone) + "\r\n"; });
    return reply;
  }
  // A request is no answer: it has no HTTP status to report.
  codes.set(0, 0);
  Text body = request.Request.takeBody();
  // The reply goes in the version the post was written in.
  const auto version = DocumentVersion(body).readAs();
  const auto posted = PostedOperation(body);
  Text document;
  if (OperationIs(body, "wctp-VersionQuery") && !DocumentVersion(body).unknown()) {
    // Asked which versions it reads: all of them, whatever the setting for what it sends.
    step([&] {
      const auto inquirer = attributeIn(firstStartTag(body, "wctp-VersionQuery"), "inquirer=");
      document = BuildVersionResponse(settings.SenderID.empty() ? "wctp" : settings.SenderID,
                                      inquirer, {}, {AllVersions.begin(), AllVersions.end()},
                                      {std::max(version, ProtocolVersion::V1_1), {}});
    });
    step([&] { reply = BuildXmlReply(document, clock, zone); });
    return reply;
  }
  const auto recipients =
      posted == Posted::Multi ? static_cast<std::int32_t>(RecipientsOf(body).size()) : 0;
  const auto outcome = incoming.ProcessWCTPServerData(std::move(body));
  incoming.noticeRefusal(outcome, ServerTask);
  // Only a post that reached the host is confirmed; the gateway must not count others delivered.
  step([&] {
    switch (outcome) {
      case Interpretation::Raised:
        document =
            posted == Posted::Multi && version >= ProtocolVersion::V1_2
                ? BuildSendMsgMultiResponse(recipients, recipients, {}, std::nullopt, {version, {}})
                : BuildConfirmation(version);
        break;
      case Interpretation::NotSupported:
        document = BuildFailureConfirmation("300", "Operation not supported", version);
        break;
      case Interpretation::Unreadable:
      case Interpretation::Damaged:
        document = BuildFailureConfirmation("301", "Input cannot be parsed", version);
        break;
      case Interpretation::UnsupportedVersion:
        document = BuildFailureConfirmation(UnsupportedVersionCode, UnsupportedVersionText);
        break;
    }
  });
  step([&] { reply = BuildXmlReply(document, clock, zone); });
  return reply;
}

}  // namespace wctp
