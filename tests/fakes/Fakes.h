// In-memory doubles of every platform interface, driven by the test.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wctp/WctpControl.h"

namespace wctp::fakes {

/// Records each Execute; the test delivers states and body pieces.
class FakeHttpTransfer : public HttpTransfer {
 public:
  struct Request {
    Text url, verb, body;
    std::int32_t timeout = 0;
    std::int16_t protocol = 0, port = 0;
    Text proxy;
    TlsSettings tls;
  };

  bool StillExecuting() const override { return busy_; }
  void RequestTimeout(std::int32_t seconds) override { timeout_ = seconds; }
  void Protocol(std::int16_t protocol) override { protocol_ = protocol; }
  void RemotePort(std::int16_t port) override { port_ = port; }
  void Proxy(const Text& proxy) override { proxy_ = proxy; }
  Text Proxy() const override { return proxy_; }
  void Tls(const TlsSettings& settings) override { tls_ = settings; }
  void Execute(const Text& url, const Text& verb, const Text& body) override;
  std::int32_t ResponseCode() const override { return responseCode; }
  Text ResponseInfo() const override { return responseInfo; }
  std::int32_t ResponseStatus() const override { return status_; }
  Text GetHeader() override;
  Text GetChunk(std::int16_t size, std::int32_t dataType) override;
  void Cancel() override;

  /// Ends the request with the answer body (state 12), handed out in pieces by GetChunk; the
  /// status line of headers gives ResponseStatus.
  void answer(const Text& body, const Text& headers = "HTTP/1.1 200 OK\r\n");
  /// Ends the request in failure (state 11) with code and text.
  void fail(std::int32_t code, const Text& info);
  /// Raises StateChanged with any state.
  void raise(std::int16_t state) { raiseStateChanged(state); }

  std::vector<Request> requests;       ///< every Execute, in order
  std::optional<Error> executeFails;   ///< Execute throws this when set
  std::optional<Error> getChunkFails;  ///< GetChunk throws this when set
  std::int32_t responseCode = 0;
  Text responseInfo;
  int cancels = 0;
  std::vector<std::int16_t> chunkSizes;  ///< sizes asked of GetChunk
  /// The longest piece GetChunk hands out: a real transfer may give less than it is asked for.
  std::int16_t pieceLength = 32767;

 private:
  bool busy_ = false;
  std::int32_t timeout_ = 0;
  std::int16_t protocol_ = 0, port_ = 0;
  std::int32_t status_ = 0;
  Text proxy_, headers_, body_;
  TlsSettings tls_;
  std::size_t readPos_ = 0;
};

/// An array of sockets whose events the test raises; it records what the control asks.
class FakeSocketArray : public SocketArray {
 public:
  struct Element {
    std::int32_t localPort = 0;
    std::int16_t state = StateClosed;
    std::optional<std::int32_t> acceptedRequest;
    Text pending;                 ///< data GetData will hand out
    std::size_t gatherUntil = 0;  ///< set by GatherData, ended by GetData
    std::vector<Text> sent;
    bool sendingEnded = false;  ///< the last of sent went by SendLast
    int closes = 0;
  };

  FakeSocketArray() { elements_[0]; }

  void Create(std::int16_t index) override;
  void Destroy(std::int16_t index) override;
  std::int16_t UBound() const override;
  std::int32_t LocalPort(std::int16_t index) const override;
  void LocalPort(std::int16_t index, std::int32_t port) override;
  void Listen(std::int16_t index) override;
  void Close(std::int16_t index) override;
  std::int16_t State(std::int16_t index) const override;
  Text RemoteHostIP(std::int16_t index) const override;
  void Accept(std::int16_t index, std::int32_t requestId) override;
  Text GetData(std::int16_t index) override;
  void GatherData(std::int16_t index, Text storage, std::size_t until) override;
  void SendData(std::int16_t index, const Text& data) override;
  void SendLast(std::int16_t index, const Text& data) override;
  Text LocalAddress(std::int16_t index) const override;
  void LocalAddress(std::int16_t index, const Text& address) override;
  void UseTls(std::int16_t index, const Text& certificateFile, const Text& keyFile) override;
  void Hold(std::int32_t requestId) override;
  void Refuse(std::int32_t requestId) override;
  Text PeekData(std::int32_t requestId, std::size_t limit) const override;
  Readiness RequestReadiness(std::int32_t requestId) const override;

  bool exists(std::int16_t index) const { return elements_.count(index) != 0; }
  Element& element(std::int16_t index);
  bool listening() const { return State(0) == StateListening; }

  // The events, raised as the real component would.
  void connectionRequest(std::int32_t requestId) {
    raise(&Handlers::ConnectionRequest, 0, requestId);
  }
  /// A connection request from address; the control sees it as the listener's peer.
  void connectionRequestFrom(std::int32_t requestId, const Text& address) {
    remoteAddress = address;
    connectionRequest(requestId);
  }
  void dataArrival(std::int16_t index, const Text& data);
  void sendComplete(std::int16_t index) { raise(&Handlers::SendComplete, index); }
  /// Request requestId's handshake has ended as readiness says.
  void requestSettled(std::int32_t requestId, Readiness settled) {
    readiness[requestId] = settled;
    if (const auto handler = handlers().RequestSettled) handler(requestId);
  }
  void peerClose(std::int16_t index) { raise(&Handlers::Close, index); }
  bool error(std::int16_t index, std::int16_t number, const Text& description);

  std::set<std::int16_t> failAccept;  ///< Accept on these indices throws
  std::set<std::int32_t> busyPorts;   ///< Listen on these ports throws
  std::vector<std::int16_t> destroyed;
  Text remoteAddress = "127.0.0.1";
  std::set<std::int32_t> held;                  ///< requests kept open, not yet accepted
  std::vector<std::int32_t> refused;            ///< requests closed by Refuse
  std::map<std::int32_t, Text> waitingData;     ///< what PeekData shows of a held request
  std::map<std::int32_t, Readiness> readiness;  ///< of held requests; Ready when absent
  std::map<std::int16_t, Text> localAddresses;  ///< set by LocalAddress
  std::map<std::int16_t, std::pair<Text, Text>> tlsFiles;  ///< set by UseTls
  std::set<Text> unreadableFiles;                          ///< UseTls with these throws

 private:
  /// Raises one event through a copy of its handler, which may destroy this array.
  template <class Handler, class... Args>
  void raise(Handler Handlers::*event, Args&&... args) {
    const auto handler = handlers().*event;
    handler(std::forward<Args>(args)...);
  }
  Element& existing(std::int16_t index);
  const Element& existing(std::int16_t index) const;
  std::map<std::int16_t, Element> elements_;
};

/// A timer the test ticks by hand.
class ManualTimer : public Timer {
 public:
  void Enabled(bool enabled) override {
    if (enabled && !enabled_) ++starts_;
    enabled_ = enabled;
  }
  bool Enabled() const override { return enabled_; }
  /// How often the timer was switched on: a real one counts its ticks from each start.
  std::size_t starts() const { return starts_; }
  void Interval(std::int32_t milliseconds) override { interval_ = milliseconds; }
  std::int32_t Interval() const override { return interval_; }
  /// One tick, raised only while enabled (as a real timer would).
  void tick() {
    if (enabled_) raiseTimer();
  }

 private:
  bool enabled_ = false;
  std::int32_t interval_ = 0;
  std::size_t starts_ = 0;
};

/// A clock that stands still until the test moves it.
class FixedClock : public Clock {
 public:
  explicit FixedClock(DateTime now = makeDateTime(2020, 1, 1, 12)) : now_(now) {}
  DateTime Now() const override { return now_; }
  void set(DateTime now) { now_ = now; }
  void advanceSeconds(double seconds) { now_ = now_.plusSeconds(seconds); }

 private:
  DateTime now_;
};

/// A zone with a fixed offset from GMT (minutes added to local time).
class FixedZone : public TimeZone {
 public:
  explicit FixedZone(std::optional<std::int32_t> bias = 0) : bias_(bias) {}
  std::optional<std::int32_t> BiasMinutes(DateTime) const override { return bias_; }
  void set(std::optional<std::int32_t> bias) { bias_ = bias; }

 private:
  std::optional<std::int32_t> bias_;
};

/// Protection the tests can see through: a prefix and the text reversed.
class FakeSecretProtector : public SecretProtector {
 public:
  static constexpr const char* Prefix = "fake-protected:";
  Text Protect(const Text& plain) const override;
  SecretText Unprotect(const Text& stored) const override;
};

/// A property bag in memory; it records the order of the keys read and written.
class MemoryPropertyBag : public PropertyBag {
 public:
  PropertyValue ReadProperty(const Text& name, const PropertyValue& defaultValue) override;
  void WriteProperty(const Text& name, const PropertyValue& value,
                     const PropertyValue& defaultValue) override;

  std::map<Text, PropertyValue> values;
  std::vector<Text> readOrder, writeOrder;
};

/// A host site that records notifications; user mode is the test's to set.
class RecordingSite : public HostSite {
 public:
  void PropertyChanged(const Text& name) override { changed.push_back(name); }
  bool UserMode() const override { return userMode; }

  bool userMode = true;
  std::vector<Text> changed;
};

/// The fakes a control is made of, with pointers kept for the test to drive them.
struct FakePlatform {
  FakePlatform();
  /// Moves the components out (once) for a control's constructor.
  WctpComponents components();

  FakeHttpTransfer* submit;
  FakeHttpTransfer* poll;
  FakeSocketArray* server;
  ManualTimer* pollTimer;
  ManualTimer* serverTimer;
  std::shared_ptr<FixedClock> clock;
  std::shared_ptr<FixedZone> zone;
  std::shared_ptr<FakeSecretProtector> secrets;

 private:
  WctpComponents parts_;
};

}  // namespace wctp::fakes
