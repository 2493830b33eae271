// An array of TCP socket components addressed by index: element 0 listens, the others carry
// connections. Events arrive on the control's thread, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "wctp/Types.h"

namespace wctp {

class WCTP_API SocketArray {
 public:
  /// State code of a listening element.
  static constexpr std::int16_t StateListening = 2;
  /// State code of a closed element.
  static constexpr std::int16_t StateClosed = 0;

  struct Handlers {
    std::function<void(std::int16_t index, std::int32_t requestId)> ConnectionRequest;
    std::function<void(std::int16_t index, std::int32_t bytesTotal)> DataArrival;
    std::function<void(std::int16_t index)> SendComplete;
    std::function<void(std::int16_t index)> Close;
    std::function<void(std::int16_t index, std::int16_t number, const Text& description,
                       bool& cancelDisplay)>
        Error;
    /// The TLS handshake of held connection request requestId has ended, done or failed:
    /// Readiness says which.
    std::function<void(std::int32_t requestId)> RequestSettled;
  };

  /// How a held connection request stands.
  enum class Readiness : std::int16_t {
    Ready,     ///< it can be accepted: plain TCP, or its TLS handshake is done
    Securing,  ///< its TLS handshake is under way
    Gone,      ///< its handshake failed or its peer closed without sending: only Refuse is left
  };

  virtual ~SocketArray() = default;

  /// Creates element index; fails when it exists already.
  virtual void Create(std::int16_t index) = 0;
  /// Destroys element index, ending the connection that it holds.
  virtual void Destroy(std::int16_t index) = 0;
  /// The highest index that exists (0 when only the listener does).
  virtual std::int16_t UBound() const = 0;

  /// The port on which Listen listens.
  virtual std::int32_t LocalPort(std::int16_t index) const = 0;
  virtual void LocalPort(std::int16_t index, std::int32_t port) = 0;
  /// Starts accepting connection requests on the local port.
  virtual void Listen(std::int16_t index) = 0;
  /// Stops listening, or ends the connection.
  virtual void Close(std::int16_t index) = 0;
  /// StateListening while listening.
  virtual std::int16_t State(std::int16_t index) const = 0;
  /// The address of the peer asking to connect, for debug text.
  virtual Text RemoteHostIP(std::int16_t index) const = 0;
  /// Hands the pending connection requestId to element index.
  virtual void Accept(std::int16_t index, std::int32_t requestId) = 0;
  /// All data received so far, one character per byte; the data is consumed.
  virtual Text GetData(std::int16_t index) = 0;
  /// Received data goes straight onto the end of storage (after any not yet taken), up to until
  /// bytes in all, so that a large body is held once; DataArrival counts storage's bytes, and
  /// GetData hands storage back and ends the gathering.
  virtual void GatherData(std::int16_t index, Text storage, std::size_t until) = 0;
  /// Queues data for sending; SendComplete follows when all has gone out.
  virtual void SendData(std::int16_t index, const Text& data) = 0;
  /// Queues data as the last the connection sends: its sending side ends once the data has gone
  /// out, so the peer sees both together. SendComplete follows as for SendData.
  virtual void SendLast(std::int16_t index, const Text& data) { SendData(index, data); }

  /// The local address Listen binds (IPv4 or IPv6 text); empty for every IPv4 interface.
  virtual Text LocalAddress(std::int16_t index) const = 0;
  /// Sets it; an address that cannot be read fails at Listen.
  virtual void LocalAddress(std::int16_t index, const Text& address) = 0;
  /// Connections accepted by listener index speak TLS with this PEM certificate chain and key;
  /// empty files serve plain TCP. Fails when the files cannot be loaded.
  virtual void UseTls(std::int16_t index, const Text& certificateFile, const Text& keyFile) = 0;
  /// Keeps the connection request open after the ConnectionRequest handler returns, holding no
  /// buffer but what PeekData has shown, until Accept or Refuse (or the listener closes). Fails
  /// when it is not pending.
  virtual void Hold(std::int32_t requestId) = 0;
  /// Closes a held connection request.
  virtual void Refuse(std::int32_t requestId) = 0;
  /// Up to limit bytes that a held connection request has sent, left to be its first data once
  /// it is accepted; empty when none. A TLS request shows what it sent after its handshake.
  virtual Text PeekData(std::int32_t requestId, std::size_t limit) const = 0;
  /// How held connection request requestId stands. Requests on a TLS listener are handshaken
  /// while they are held, and RequestSettled follows; an array without TLS has them all Ready.
  virtual Readiness RequestReadiness(std::int32_t requestId) const {
    (void)requestId;
    return Readiness::Ready;
  }

  /// Sets the event handlers.
  void onEvents(Handlers handlers) { handlers_ = std::move(handlers); }

 protected:
  const Handlers& handlers() const { return handlers_; }

 private:
  Handlers handlers_;
};

}  // namespace wctp
