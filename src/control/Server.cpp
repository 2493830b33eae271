// The embedded server: listener, connection slots, request framing and replies.
#include <algorithm>

#include "control/ControlImpl.h"
#include "modWCTP/Replies.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

constexpr std::int16_t Listener = 0;
constexpr const char* ServerTask = "WCTP Server";

}  // namespace

// --- Listener and slots ---

std::int16_t WctpControl::Impl::WCTPServer(WCTPServerOperation Operation, std::int32_t ServerPort) {
  const auto step = Steps::skipSilently();
  switch (Operation) {
    case WCTPServerStart:
      step([&] { InitServers(); });
      step([&] { m_WCTPServer.Close(Listener); });
      step([&] { m_WCTPServer.LocalPort(Listener, ServerPort); });
      step([&] { m_WCTPServer.Listen(Listener); });
      serverStarted = true;
      step([&] { m_ServerTimer.Enabled(true); });
      return 1;
    case WCTPServerStop:
      serverStarted = false;
      step([&] { m_WCTPServer.Close(Listener); });
      return 1;
  }
  return 0;
}

void WctpControl::Impl::InitServers() {
  const auto step = reportingAs("InitServers");
  std::int16_t highest = 0;
  step([&] { highest = m_WCTPServer.UBound(); });
  for (std::int16_t i = 1; i <= highest; ++i) step([&] { m_WCTPServer.Destroy(i); });
  // Saved settings can hold a negative count: it serves no connection, like 0.
  const std::int16_t slots = MaxServers > 0 ? MaxServers : std::int16_t{0};
  ServerSlots.assign(static_cast<std::size_t>(slots) + 1, ServerSlot{});
  for (std::int16_t i = 1; i <= slots; ++i) step([&] { m_WCTPServer.Create(i); });
}

bool WctpControl::Impl::slotExists(std::int16_t Index) const {
  return Index >= 1 && static_cast<std::size_t>(Index) < ServerSlots.size();
}

ServerSlot& WctpControl::Impl::slot(std::int16_t Index) {
  if (!slotExists(Index)) throw Error(errc::SubscriptOutOfRange, "Subscript out of range");
  return ServerSlots[static_cast<std::size_t>(Index)];
}

void WctpControl::Impl::m_WCTPServer_ConnectionRequest(std::int16_t Index, std::int32_t requestID) {
  if (Index != Listener || ServerSlots.empty()) return;
  const auto step = reportingAs("m_WCTPServer_ConnectionRequest");
  const auto upper = static_cast<std::int16_t>(ServerSlots.size() - 1);
  for (std::int16_t i = 1; i <= upper; ++i) {
    auto& free = ServerSlots[static_cast<std::size_t>(i)];
    if (free.InUse != 0) continue;
    free = ServerSlot{};
    free.InUse = 1;
    step([&] { free.AcceptedAt = parts.clock->Now(); });
    step([&] { m_WCTPServer.Accept(i, requestID); });
    if (debugging()) {
      step([&] {
        debug(ServerTask, "Connection Request From " + m_WCTPServer.RemoteHostIP(Listener));
      });
    }
    // The highest slot is taken only when all others are busy: take no more until one frees.
    if (i == upper) step([&] { m_WCTPServer.Close(Listener); });
    return;
  }
}

void WctpControl::Impl::releaseSlot(std::int16_t Index, const char* task) {
  if (Index == Listener) return;
  const auto step = reportingAs(task);
  step([&] { slot(Index) = ServerSlot{}; });
  ResetServerSlot(Index);
}

void WctpControl::Impl::m_WCTPServer_Close(std::int16_t Index) {
  // A peer that half-closes after its request still reads the reply: the slot is released once
  // the reply has gone out (or the connection fails or idles).
  if (slotExists(Index) && ServerSlots[static_cast<std::size_t>(Index)].Answered) return;
  releaseSlot(Index, "m_WCTPServer_Close");
}

void WctpControl::Impl::m_WCTPServer_SendComplete(std::int16_t Index) {
  releaseSlot(Index, "m_WCTPServer_SendComplete");
}

void WctpControl::Impl::ResetServerSlot(std::int16_t Index) {
  const auto step = Steps::skipSilently();
  step([&] { m_WCTPServer.Close(Index); });
  // A stopped server stays stopped; a running one listens again once a slot is free.
  step([&] {
    if (serverStarted && m_WCTPServer.State(Listener) != SocketArray::StateListening)
      m_WCTPServer.Listen(Listener);
  });
}

void WctpControl::Impl::m_WCTPServer_Error(std::int16_t Index, std::int16_t Number,
                                           const Text& Description, bool& CancelDisplay) {
  CancelDisplay = true;
  events.Error("WCTPServer(" + std::to_string(Index) + ")", Number, Description);
  // A failed connection can carry no reply: free its slot rather than hold it for ever.
  if (slotExists(Index) && ServerSlots[static_cast<std::size_t>(Index)].InUse != 0)
    releaseSlot(Index, "m_WCTPServer_Error");
}

void WctpControl::Impl::m_ServerTimer_Timer() {
  const auto idleLimit = static_cast<std::int32_t>(options.serverIdleTimeout.count());
  bool anyInUse = false;
  for (std::int16_t i = 1; slotExists(i); ++i) {
    auto& current = ServerSlots[static_cast<std::size_t>(i)];
    if (current.InUse == 0) continue;
    if (++current.IdleTicks < idleLimit) {
      anyInUse = true;
      continue;
    }
    debug(ServerTask, "Connection " + std::to_string(i) + " closed: idle for " +
                          std::to_string(idleLimit) + " seconds");
    releaseSlot(i, "m_WCTPServer_Close");
  }
  if (!serverStarted && !anyInUse) Steps::skipSilently()([&] { m_ServerTimer.Enabled(false); });
}

// --- Framing ---

void WctpControl::Impl::m_WCTPServer_DataArrival(std::int16_t Index, std::int32_t) {
  if (Index == Listener) return;
  const auto step = Steps::skipSilently();
  Text chunk;
  step([&] { chunk = m_WCTPServer.GetData(Index); });
  debug(ServerTask, chunk);
  step([&] {
    auto& current = slot(Index);
    // One request per connection: what follows the answered request is not read.
    if (current.InUse == 0 || current.Answered) return;
    current.IdleTicks = 0;
    current.RequestBytes += chunk.size();
    if (current.RequestBytes > options.serverMaxRequestBytes) {
      debug(ServerTask, "Connection " + std::to_string(Index) + " closed: request larger than " +
                            std::to_string(options.serverMaxRequestBytes) + " bytes");
      releaseSlot(Index, "m_WCTPServer_Close");
      return;
    }
    current.ReceiveBuffer += chunk;
    frameRequest(Index, chunk.size());
  });
}

void WctpControl::Impl::frameRequest(std::int16_t Index, std::size_t arrived) {
  auto& current = slot(Index);
  if (current.RequestHeader.empty()) {
    // What came before held no blank line, so only the new characters (and the three before them)
    // can complete one: searching from the start on every chunk would be quadratic.
    const auto& buffer = current.ReceiveBuffer;
    const auto searchFrom = buffer.size() - std::min(buffer.size(), arrived + 3);
    const auto p = find(buffer, "\r\n\r\n", static_cast<std::int32_t>(searchFrom) + 1);
    if (p == 0) return;
    current.RequestHeader = cut(current.ReceiveBuffer, 1, p + 3);
    current.ReceiveBuffer = cutRest(current.ReceiveBuffer, p + 4);
    current.BodyLength = ParseContentLength(current.RequestHeader);
  }
  if (static_cast<std::int64_t>(current.ReceiveBuffer.size()) < current.BodyLength) return;

  const Text reply = replyTo(current);
  current.RequestHeader.clear();
  current.Answered = true;
  const auto step = Steps::skipSilently();
  step([&] { m_WCTPServer.SendData(Index, reply); });
  debug(ServerTask, reply);
}

Text WctpControl::Impl::replyTo(ServerSlot& request) {
  const auto step = Steps::skipSilently();
  Text reply;
  if (!contains(lowerCase(request.RequestHeader), "post /wctp")) {
    step([&] { reply = BuildNotSupportedReply(*parts.clock, *parts.zone) + "\r\n"; });
    return reply;
  }
  // A request is no answer: it has no HTTP status to report.
  setAnswerCodes(0, 0);
  const auto outcome = ProcessWCTPServerData(request.ReceiveBuffer);
  step([&] { reply = BuildXmlReplyHeader(0, *parts.clock, *parts.zone); });
  // Only a post that reached the host is confirmed; the gateway must not count others delivered.
  step([&] {
    switch (outcome) {
      case Interpretation::Raised:
        reply += BuildConfirmation();
        break;
      case Interpretation::NotSupported:
        reply += BuildFailureConfirmation("300", "Operation not supported");
        break;
      case Interpretation::Unreadable:
      case Interpretation::Damaged:
        reply += BuildFailureConfirmation("301", "Input cannot be parsed");
        break;
    }
  });
  return reply;
}

}  // namespace wctp
