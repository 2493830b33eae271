// The embedded server on the fake socket array: the fuzzer's bytes are a script of socket events
// (data in chunks, peer closes, completed sends, errors, timer ticks, connection requests, stops
// and starts) played against a started server, next to a model of what every slot must do. The
// request parser (fuzzed on its own) frames the model's requests; the deadlines and the freeing
// of slots for waiting connections are left out (their tests drive them), so connections that
// find every slot busy wait until one is released.
//
// Input: one setup byte (bit 0: DebugFlag; bits 1-2: MaxServers - 1; bit 3: a small request size
// limit; bit 4: small buffers for all connections together), then records. A record is one byte
// whose high nibble picks the socket (0 to MaxServers) and whose low nibble picks the event; a
// data event is followed by its length (one byte below 0xF0, or 0xFn and two more bytes for up to
// 1 MB) and that many bytes of data. A run of data is a pattern given so, then a byte n: the
// pattern repeated to (n + 1) * 4 KiB, so that a short input makes a body past 64 KiB, the size
// from which a server gathers a body without looking at each piece.
#include <deque>

#include "Harness.h"
#include "modWCTP/Answers.h"
#include "modWCTP/Replies.h"
#include "modWCTP/RequestParser.h"
#include "modWCTP/TextSearch.h"

namespace wctp::fuzz {
namespace {

using testing::Event;

constexpr std::int32_t IdleTicks = 3;
constexpr std::size_t SmallRequestLimit = 1000;
constexpr std::size_t SmallBuffers = 256 * 1024;
constexpr std::size_t RunUnit = 4 * 1024;

enum Action : std::uint8_t {
  LastData = 7,  // 0 to 7: data
  DataRun,
  PeerClose,
  SendComplete,
  TimerTick,
  ConnectionRequest,
  SocketError,
  Stop,
  Start,
};

// What one connection slot must look like from outside.
struct SlotModel {
  bool open = false;       // a connection holds the slot
  bool answered = false;   // its reply has been sent
  bool continued = false;  // "100 Continue" has been sent
  RequestParser request;   // what its peer sent until the reply
  std::int32_t idle = 0;   // timer ticks since its peer last sent something unanswered
  std::size_t sent = 0;    // replies sent on the socket since it was created
};

class ServerScript {
 public:
  explicit ServerScript(std::uint8_t setup)
      : maxServers_(static_cast<std::int16_t>(1 + ((setup >> 1) & 3))),
        requestLimit_((setup & 8) ? SmallRequestLimit : WctpOptions{}.serverMaxRequestBytes),
        bufferLimit_((setup & 16) ? SmallBuffers : WctpOptions{}.serverMaxBufferedBytes),
        sockets_(*platform_.server),
        control_(platform_.components(), events_, &site_, options()),
        slots_(static_cast<std::size_t>(maxServers_) + 1) {
    if (setup & 1) control_.DebugFlag(WctpTrue);
    site_.userMode = false;
    control_.MaxServers(maxServers_);
    start();
    connect();
  }

  void play(InputReader& in) {
    while (!in.empty()) {
      const auto record = in.byte();
      const auto index = static_cast<std::int16_t>((record >> 4) % (maxServers_ + 1));
      events_.clear();
      const auto action = record & 15;
      if (action <= LastData) {
        data(index, in.take(lengthOf(in)));
      } else if (action == DataRun) {
        data(index, run(in));
      } else if (action == PeerClose) {
        peerClose(index);
      } else if (action == SendComplete) {
        ended(
            index, [&] { sockets_.sendComplete(index); }, true);
      } else if (action == TimerTick) {
        tick();
      } else if (action == ConnectionRequest) {
        connect();
      } else if (action == SocketError) {
        socketError(index);
      } else if (action == Stop) {
        stop();
      } else {
        start();
      }
      checkSlots();
    }
  }

 private:
  WctpOptions options() const {
    WctpOptions limits;
    limits.serverIdleTimeout = std::chrono::seconds(IdleTicks);
    limits.serverMaxRequestBytes = requestLimit_;
    limits.serverHeaderTimeout = std::chrono::hours(1000);
    limits.serverMinBodyRate = 0;
    limits.serverEvictionGrace = std::chrono::hours(1000);
    limits.serverMaxBufferedBytes = bufferLimit_;
    return limits;
  }

  std::int32_t idleTicks() const { return IdleTicks * 1000 / platform_.serverTimer->Interval(); }

  static std::size_t lengthOf(InputReader& in) {
    const std::size_t b = in.byte();
    if (b < 0xF0) return b;
    const std::size_t high = in.byte();
    return (b & 0x0F) << 16 | high << 8 | in.byte();
  }

  static Text run(InputReader& in) {
    auto pattern = in.take(lengthOf(in));
    if (pattern.empty()) pattern = "x";
    const std::size_t size = (std::size_t{in.byte()} + 1) * RunUnit;
    Text chunk;
    chunk.reserve(size + pattern.size());
    while (chunk.size() < size) chunk += pattern;
    chunk.resize(size);
    return chunk;
  }

  /// What the connections hold together: the requests still being read.
  std::size_t buffered() const {
    std::size_t total = 0;
    for (const auto& m : slots_)
      if (m.open && !m.answered) total += m.request.bufferedBytes();
    return total;
  }

  SlotModel& model(std::int16_t index) { return slots_[static_cast<std::size_t>(index)]; }
  const ServerSlot& slot(std::int16_t index) {
    return ControlAccess::serverSlots(control_).at(static_cast<std::size_t>(index));
  }

  // A connection slot has been freed: its socket is closed, a running server listens again and
  // gives the slot to the connection that has waited longest.
  void released(std::int16_t index) {
    auto& m = model(index);
    const auto sent = m.sent;
    m = SlotModel{};
    m.sent = sent;
    if (!started_) return;
    listening_ = true;
    if (waiting_.empty()) return;
    const auto id = waiting_.front();
    waiting_.pop_front();
    check(sockets_.element(index).acceptedRequest == id, "a freed slot took no waiting connection");
    admitted(index);
  }

  void admitted(std::int16_t index) {
    auto& m = model(index);
    m.open = true;
    m.request = RequestParser({requestLimit_});
  }

  void start() {
    check(control_.WCTPServer(WCTPServerStart, 8080) == 1, "the server did not start");
    for (auto& m : slots_) m = SlotModel{};  // new sockets: the connections have ended
    waiting_.clear();
    started_ = true;
    listening_ = true;
    checkNothingRaised("a start");
  }

  void stop() {
    check(control_.WCTPServer(WCTPServerStop, 0) == 1, "the server did not stop");
    started_ = false;
    listening_ = false;
    waiting_.clear();
    checkNothingRaised("a stop");
  }

  // A client connects (each from an address of its own); only a listening socket hears it. The
  // lowest free slot takes it; with none free it waits.
  void connect() {
    if (!sockets_.listening()) return;
    const auto id = ++requestId_;
    sockets_.connectionRequestFrom(
        id, "10.0." + std::to_string(id / 256 % 256) + "." + std::to_string(id % 256));
    checkNothingRaised("a connection request");
    for (std::int16_t i = 1; i <= maxServers_; ++i) {
      if (model(i).open) continue;
      check(sockets_.element(i).acceptedRequest == id, "the lowest free slot took no connection");
      admitted(i);
      return;
    }
    check(sockets_.held.count(id) == 1, "a connection that found no slot does not wait");
    waiting_.push_back(id);
  }

  void data(std::int16_t index, const Text& chunk) {
    const auto sentBefore = index > 0 ? sockets_.element(index).sent.size() : 0;
    sockets_.dataArrival(index, chunk);
    if (index == 0 || !model(index).open || model(index).answered) {
      check(index == 0 || sockets_.element(index).sent.size() == sentBefore,
            "a reply went out on a connection that had been answered or had ended");
      checkNothingRaised("data that is not read");
      return;
    }
    auto& m = model(index);
    m.idle = 0;
    const auto& sent = sockets_.element(index).sent;
    // A piece that would take the connections past their buffers together is refused.
    if (buffered() + chunk.size() > bufferLimit_) {
      m.answered = true;
      ++m.sent;
      check(sent.size() == m.sent &&
                sent.back() == BuildErrorReply(503, *platform_.clock, *platform_.zone),
            "a request past the buffers got another reply than 503");
      checkNothingRaised("a request past the buffers");
      return;
    }
    const auto status = m.request.feed(chunk);
    if (status == RequestParser::Status::NeedMore) {
      if (m.request.expectsContinue() && !m.continued) {
        m.continued = true;
        ++m.sent;
        check(sent.size() == m.sent && sent.back() == BuildContinueReply(),
              "a request that expects it got no 100 Continue");
      }
      check(sent.size() == m.sent, "an incomplete request got a reply");
      checkNothingRaised("an incomplete request");
      return;
    }
    m.answered = true;
    ++m.sent;
    check(sent.size() == m.sent, "a complete request got no reply");
    if (status == RequestParser::Status::Failed) {
      check(sent.back() ==
                BuildErrorReply(m.request.errorStatus(), *platform_.clock, *platform_.zone),
            "a refused request got another reply than its error");
      checkNothingRaised("a refused request");
      return;
    }
    checkReply(sent.back(), m.request);
  }

  void checkReply(const Text& reply, const RequestParser& request) {
    if (!request.isWctpPost()) {
      check(reply == BuildNotSupportedReply(*platform_.clock, *platform_.zone) + "\r\n",
            "a request that is no WCTP post got another reply than the page");
      checkNothingRaised("a request that is no WCTP post");
      return;
    }
    const auto headerEnd = reply.find("\r\n\r\n");
    check(headerEnd != Text::npos, "a WCTP reply without a header block");
    const auto document = reply.substr(headerEnd + 4);
    // A version query is answered with the versions, a message to many with their outcome.
    check(reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
              (document.find("<wctp-Confirmation>") != Text::npos ||
               document.find("<wctp-VersionResponse") != Text::npos ||
               document.find("<wctp-SendMsgMultiResponse") != Text::npos),
          "a WCTP post got no confirmation");
    check(reply.find("\r\nContent-Length:" + std::to_string(document.size()) +
                     "\r\nConnection: Close\r\n") != Text::npos,
          "a confirmation without its length");
    const auto recipients = std::max<std::size_t>(1, RecipientsOf(request.body()).size());
    check(countOf(events_, MessageEvents) <= recipients,
          "more message events for one post than it has recipients");
    checkOnly(Names<7>{"NewMsg", "NewMsgBinary", "ReplyMsg", "ReplyMsgBinary", "MsgStatusChange",
                       "LookupResponse", "Error"},
              "a WCTP post");
    const Text body = request.body();
    checkReportedFailures(events_, Names<1>{"ProcessWCTPServerData"}, &body);
  }

  // A peer that closes after its request still gets the reply: its slot waits for the send.
  void peerClose(std::int16_t index) {
    if (index > 0 && model(index).open && model(index).answered) {
      sockets_.peerClose(index);
      checkNothingRaised("a close after the request");
      return;
    }
    ended(index, [&] { sockets_.peerClose(index); });
  }

  // The connection has ended, or its reply has gone out: the slot is free again.
  template <class Raise>
  void ended(std::int16_t index, Raise raise, bool sendDone = false) {
    raise();
    checkNothingRaised("the end of a connection");
    if (index == 0) return;
    // The interim "100 Continue" going out ends nothing.
    if (sendDone && model(index).open && model(index).continued && !model(index).answered) return;
    released(index);
    // Closed, unless a waiting connection took the slot at once.
    check(sockets_.element(index).state == (model(index).open ? 7 : SocketArray::StateClosed),
          "the socket of a released slot is not closed");
  }

  void socketError(std::int16_t index) {
    check(sockets_.error(index, 10054, "Connection reset by peer"),
          "the socket's own error display was not cancelled");
    check(!events_.events.empty() &&
              events_.events.front() == Event{"Error",
                                              {"WCTPServer(" + std::to_string(index) + ")", "10054",
                                               "Connection reset by peer"}},
          "a socket error did not reach the host as it was");
    events_.events.erase(events_.events.begin());
    checkNothingRaised("a socket error");
    if (index > 0 && model(index).open) released(index);
  }

  void tick() {
    if (!platform_.serverTimer->Enabled()) return;
    platform_.serverTimer->tick();
    checkNothingRaised("a timer tick");
    for (std::int16_t i = 1; i <= maxServers_; ++i) {
      if (model(i).open && ++model(i).idle >= idleTicks()) released(i);
    }
  }

  // What the model says of every slot, the listener and the timer, after each event.
  void checkSlots() {
    bool anyOpen = false;
    for (std::int16_t i = 1; i <= maxServers_; ++i) {
      check(slot(i).InUse == model(i).open, "a slot is taken or free against the model");
      check(sockets_.element(i).sent.size() == model(i).sent, "a reply too many on a socket");
      anyOpen = anyOpen || model(i).open;
    }
    check(sockets_.listening() == listening_, "the listener listens against the model");
    check(!anyOpen || platform_.serverTimer->Enabled(), "open connections are no longer timed");
  }

  template <class NameList>
  void checkOnly(const NameList& allowed, std::string_view after) {
    for (const auto& e : events_.events) {
      if (e.name == "DebugData") continue;
      check(std::find(allowed.begin(), allowed.end(), e.name) != allowed.end(),
            "an unexpected " + e.name + " event after " + Text(after));
    }
  }
  void checkNothingRaised(std::string_view after) { checkOnly(Names<0>{}, after); }

  const std::int16_t maxServers_;
  const std::size_t requestLimit_;
  const std::size_t bufferLimit_;
  FuzzPlatform platform_;
  fakes::FakeSocketArray& sockets_;
  testing::RecordingEvents events_;
  fakes::RecordingSite site_;
  WctpControl control_;
  std::vector<SlotModel> slots_;
  std::deque<std::int32_t> waiting_;
  bool started_ = false;
  bool listening_ = false;
  std::int32_t requestId_ = 0;
};

// The content-length parser on raw bytes: a header block without the label announces nothing.
void parseRawContentLength(const Text& input) {
  const auto length = ParseContentLength(input);
  if (lowerCase(input).find("content-length:") == Text::npos)
    check(length == 0, "a length without a Content-Length line");
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp::fuzz;
  const wctp::Text input = asText(data, size);
  parseRawContentLength(input);
  InputReader in(input);
  ServerScript script(in.byte());
  script.play(in);
  return 0;
}
