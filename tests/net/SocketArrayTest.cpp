// The Asio socket array against real loopback clients: listening, accepting, data both ways,
// closes and failures, stale events, destruction with live connections, and many clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/AsioSocketArray.h"

namespace wctp {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Element 0 is there from the start: UBound() is 0 before any Create, Create(0) fails with 360 and
// Destroy(0) is refused. Accepted connections therefore go into elements from 1 upwards.
constexpr std::int16_t Listener = 0;
constexpr std::int16_t StateConnected = 7;
constexpr std::int16_t StatePeerClosed = 8;
// Thrown for an index that names no element at present, be it never created, already destroyed or
// negative. Creating an element that exists gives 360 instead.
constexpr std::int32_t ElementMissing = 340;
/// The most any wait may take; a healthy run needs a small part of it.
constexpr auto Patience = 10s;

/// A loopback client on the test's io_context that keeps what it receives.
class Client {
 public:
  explicit Client(asio::io_context& io) : socket_(io) {}

  /// Connects from source, a loopback address of the client's choosing when given.
  void connect(std::uint16_t port, const char* source = nullptr) {
    // Opened by hand, although async_connect would do it, because the descriptor flag and the bind
    // below both need a socket that exists. The flag matters here too, as the client's socket is
    // among those the descriptor test looks at.
    socket_.open(tcp::v4());
    ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC);
    // Port 0 leaves the choice of port to the system, so just the address is fixed and clients
    // with the same source do not collide.
    if (source) socket_.bind({asio::ip::make_address_v4(source), 0});
    socket_.async_connect({asio::ip::address_v4::loopback(), port}, [this](std::error_code ec) {
      if (ec) return end(ec);
      connected = true;
      readNext();
    });
  }
  /// Small amounts only: a blocking write that the kernel buffers at once.
  void send(const Text& data) { asio::write(socket_, asio::buffer(data)); }
  void sendAsync(Text data) {
    // async_write only refers to the bytes, so they are kept in a member until it finishes. A
    // second sendAsync before sent is true would overwrite data still being written.
    outgoing_ = std::move(data);
    asio::async_write(socket_, asio::buffer(outgoing_),
                      [this](std::error_code ec, std::size_t) { sent = !ec; });
  }
  void shutdownSending() { socket_.shutdown(tcp::socket::shutdown_send); }
  /// Closes with a reset instead of a FIN.
  void reset() {
    // Linger switched on with a timeout of zero makes the close drop unsent data and send a reset,
    // which the server sees as ECONNRESET rather than as the end of the data.
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }
  void close() { socket_.close(); }

  bool connected = false;
  bool ended = false;  ///< the server closed, reset or refused the connection
  bool sent = false;   ///< sendAsync has written everything
  // An orderly close by the server shows as asio::error::eof, which is how the tests tell it from
  // a reset.
  std::error_code endError;
  Text received;

 private:
  void readNext() {
    // One read is outstanding at a time, since they share buffer_; the next starts after the bytes
    // have been copied out. Bytes are appended before the error is looked at, so nothing that came
    // with it is lost.
    socket_.async_read_some(asio::buffer(buffer_), [this](std::error_code ec, std::size_t n) {
      received.append(buffer_.data(), n);
      if (ec) return end(ec);
      readNext();
    });
  }
  void end(std::error_code ec) {
    // Also reached when connecting fails, so ended can be true without connected ever having been.
    // A local close() during a read leads here as well, through the aborted read.
    ended = true;
    endError = ec;
  }

  tcp::socket socket_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  Text outgoing_;
};

struct Event {
  std::string kind;
  std::int16_t index = 0;
  std::int32_t value = 0;  ///< request id, bytes waiting or error number
  Text text;
};

std::set<int> openDescriptors() {
  std::set<int> descriptors;
  // The listing has a descriptor of its own while it runs, so the set holds one number that is
  // closed again on return. Sizes of two such sets still compare, because both include it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    descriptors.insert(std::stoi(entry.path().filename().string()));
  return descriptors;
}

/// Bytes of every value, NUL and non-UTF-8 ones included.
Text patternBytes(std::size_t size) {
  Text bytes(size, '\0');
  // The step of 7 is odd, so 256 neighbouring places reach every value, and i / 251 shifts the
  // pattern so that it does not repeat every 256 bytes: place 0 holds 0, place 256 holds (1792 +
  // 1) % 256 = 1. A lost or doubled block thus shows up in a comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

class SocketArrayTest : public ::testing::Test {
 protected:
  SocketArrayTest() { installHandlers(); }

  void installHandlers() {
    sockets->onEvents({
        [this](std::int16_t index, std::int32_t id) {
          events.push_back({"ConnectionRequest", index, id, {}});
          if (onRequest) onRequest(index, id);
        },
        [this](std::int16_t index, std::int32_t waiting) {
          events.push_back({"DataArrival", index, waiting, {}});
          if (onArrival) onArrival(index);
          if (consume && sockets) received[index] += sockets->GetData(index);
        },
        [this](std::int16_t index) {
          events.push_back({"SendComplete", index, 0, {}});
        },
        [this](std::int16_t index) {
          events.push_back({"Close", index, 0, {}});
        },
        [this](std::int16_t index, std::int16_t number, const Text& description, bool&) {
          events.push_back({"Error", index, number, description});
        },
        [this](std::int32_t id) {
          events.push_back({"RequestSettled", Listener, id, {}});
        },
    });
  }

  std::uint16_t listen() {
    // Port 0 asks for any free port, which keeps parallel runs apart. The number is known only
    // after Listen has bound it, hence the second LocalPort call.
    sockets->LocalPort(Listener, 0);
    sockets->Listen(Listener);
    return static_cast<std::uint16_t>(sockets->LocalPort(Listener));
  }

  /// Accepts the first `limit` requests into elements 1, 2, ... and leaves the rest alone.
  void acceptUpTo(int limit) {
    // The limit is copied because the hook outlives this call. It stays installed, so requests
    // past the limit are still recorded as events but are not accepted, and the array closes them
    // when the handler returns.
    onRequest = [this, limit](std::int16_t, std::int32_t id) {
      if (accepted >= limit) return;
      const auto index = static_cast<std::int16_t>(++accepted);
      // Elements that exist already are reused, as Create would fail on them.
      if (sockets->UBound() < index) sockets->Create(index);
      sockets->Accept(index, id);
    };
  }

  Client& connect(std::uint16_t port, const char* source = nullptr) {
    clients.push_back(std::make_unique<Client>(io));
    clients.back()->connect(port, source);
    return *clients.back();
  }

  /// A client accepted into element 1 (created here).
  Client& connectAndAccept() {
    // Needs port to be set and listening. Element 1 must be free but may exist already, and
    // accepted starts again at 0, so a test can call this repeatedly once it has closed or
    // destroyed the previous connection's element. It replaces the onRequest hook.
    if (sockets->UBound() < 1) sockets->Create(1);
    acceptUpTo(1);
    accepted = 0;
    auto& client = connect(port);
    EXPECT_TRUE(runUntil([&] { return accepted == 1 && client.connected; }));
    return client;
  }

  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    // The condition comes before the deadline and before any handler runs, so one that already
    // holds returns true at once without moving the loop.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that runs out of work stops, and then every later run returns immediately
      // until restart() is called. The short sleep below keeps such an idle loop from spinning
      // while the kernel or a timer has yet to produce something.
      if (io.stopped()) io.restart();
      if (io.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  /// Lets every handler posted so far run (the io_context runs them in order).
  void drainPosted() {
    bool reached = false;
    // The marker queues behind the handlers already posted, so once it has run they have too.
    // Handlers that these post in their turn may still be waiting.
    asio::post(io, [&] { reached = true; });
    ASSERT_TRUE(runUntil([&] { return reached; }));
  }

  /// Runs the loop for a while, for checks that something does not happen.
  void settle(std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    // The result is of no interest, but a period longer than Patience would be cut short by the
    // deadline.
    runUntil([&] { return std::chrono::steady_clock::now() >= until; });
  }

  int count(const std::string& kind, std::int16_t index) const {
    int n = 0;
    for (const auto& event : events) n += event.kind == kind && event.index == index;
    return n;
  }

  // Declared first and so destroyed last, after the array and the clients, whose sockets refer to
  // it.
  asio::io_context io;
  std::unique_ptr<AsioSocketArray> sockets = std::make_unique<AsioSocketArray>(io);
  // Held by pointer so that the references handed out by connect() stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Event> events;
  std::function<void(std::int16_t, std::int32_t)> onRequest;
  std::function<void(std::int16_t)> onArrival;
  bool consume = true;  ///< the DataArrival handler fetches the data
  std::map<std::int16_t, Text> received;
  int accepted = 0;
  std::uint16_t port = 0;
};

// --- Listening ---

TEST_F(SocketArrayTest, ListensOnAFreePortAndAgainOnThatPortAfterServingAConnection) {
  port = listen();
  EXPECT_NE(port, 0);
  EXPECT_EQ(sockets->State(Listener), SocketArray::StateListening);

  // The server closes first, which leaves the port in TIME_WAIT.
  auto& client = connectAndAccept();
  sockets->Close(1);
  ASSERT_TRUE(runUntil([&] { return client.ended; }));
  client.close();
  sockets->Close(Listener);
  EXPECT_EQ(sockets->State(Listener), SocketArray::StateClosed);
  EXPECT_EQ(sockets->LocalPort(Listener), port);

  // On Linux a port with a connection in TIME_WAIT cannot be bound again unless the socket allows
  // address reuse, so this call would throw if the listener did not ask for it. LocalPort still
  // held the number, so no new port is chosen.
  ASSERT_NO_THROW(sockets->Listen(Listener));
  EXPECT_EQ(sockets->LocalPort(Listener), port);
  connect(port);
  // Two requests: the one accepted above and this one. The second is not accepted, since the
  // hook's limit of 1 is used up, but it is recorded all the same.
  EXPECT_TRUE(runUntil([&] { return count("ConnectionRequest", Listener) == 2; }));
}

TEST_F(SocketArrayTest, ListenFailuresThrowErrnoStyleErrorsAndLeaveTheElementClosed) {
  // Keeps its port occupied for as long as it lives, so the first case fails for certain.
  tcp::acceptor occupier(io, tcp::endpoint(tcp::v4(), 0));
  const std::int32_t busyPort = occupier.local_endpoint().port();
  const struct {
    std::int32_t port;
    // The bad ports must be rejected, not cut to 16 bits: 70000 would become 70000 - 65536 = 4464
    // and quietly listen there. Setting the port does not throw, as that call stands outside the
    // try; the error belongs to Listen.
    std::int32_t number;
  } cases[] = {{busyPort, EADDRINUSE}, {70000, EINVAL}, {-1, EINVAL}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    sockets->LocalPort(Listener, c.port);
    try {
      sockets->Listen(Listener);
      ADD_FAILURE() << "Listen succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), c.number);
      EXPECT_FALSE(e.description().empty());
    }
    EXPECT_EQ(sockets->State(Listener), SocketArray::StateClosed);
  }
}

// --- Connection requests and received data ---

TEST_F(SocketArrayTest, AcceptedConnectionDeliversItsDataInChunksThroughGetData) {
  port = listen();
  sockets->Create(1);
  Text requester;
  // Starts at -1 so that the check for 0 also proves that the hook ran.
  int arrivalsDuringAccept = -1;
  onRequest = [&](std::int16_t, std::int32_t id) {
    requester = sockets->RemoteHostIP(Listener);
    sockets->Accept(1, id);
    // Taken straight after Accept, still inside the request handler: data that is already there
    // has to arrive as a later event, never from within the call.
    arrivalsDuringAccept = count("DataArrival", 1);
  };
  auto& client = connect(port);
  ASSERT_TRUE(runUntil([&] { return client.connected; }));
  client.send("POST /wctp HTTP/1.1\r\n");  // waiting before the request is accepted

  ASSERT_TRUE(runUntil([&] { return received[1] == "POST /wctp HTTP/1.1\r\n"; }));
  EXPECT_EQ(arrivalsDuringAccept, 0);
  EXPECT_EQ(requester, "127.0.0.1");
  EXPECT_EQ(sockets->RemoteHostIP(1), "127.0.0.1");
  EXPECT_EQ(sockets->State(1), StateConnected);
  EXPECT_EQ(sockets->State(Listener), SocketArray::StateListening);

  client.send("Content-Length: 0\r\n\r\n");
  // Both parts are 21 bytes long, which makes 42.
  ASSERT_TRUE(runUntil([&] { return received[1].size() == 42; }));
  EXPECT_EQ(received[1], "POST /wctp HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  // The second part is sent only after the first has been received, so there are at least two
  // arrivals. TCP may split the parts further, so the exact number is not fixed.
  EXPECT_GE(count("DataArrival", 1), 2);
  EXPECT_EQ(sockets->GetData(1), "");
}

TEST_F(SocketArrayTest, TheRequesterIsNamedByItsDottedAddress) {
  port = listen();
  Text requester;
  onRequest = [&](std::int16_t, std::int32_t) { requester = sockets->RemoteHostIP(Listener); };
  for (const char* source : {"127.0.0.1", "127.10.200.9", "127.255.100.254", "127.90.0.10"}) {
    // Without this the wait below would end at once on the address of the round before.
    requester.clear();
    connect(port, source);
    ASSERT_TRUE(runUntil([&] { return !requester.empty(); }));
    EXPECT_EQ(requester, source);
  }
}

// A peek shows what has come, as often as asked; once accepted, the connection delivers the
// bytes shown and what follows them, each once and in order.
TEST_F(SocketArrayTest, PeekedBytesAreTheFirstDataOfTheAcceptedConnection) {
  port = listen();
  sockets->Create(1);
  std::int32_t held = 0;
  onRequest = [&](std::int16_t, std::int32_t id) {
    // Hold keeps the request open beyond the handler; without it the array would close the
    // connection on return, as it does with any request left alone.
    sockets->Hold(id);
    held = id;
  };
  auto& client = connect(port);
  ASSERT_TRUE(runUntil([&] { return held != 0 && client.connected; }));
  // With nothing received yet a peek returns empty text instead of waiting.
  EXPECT_EQ(sockets->PeekData(held, 16), "");
  client.send("POST /wctp HTTP/1.1\r\n");
  ASSERT_TRUE(runUntil([&] { return sockets->PeekData(held, 4).size() == 4; }));
  EXPECT_EQ(sockets->PeekData(held, 4), "POST");
  // Asking for more than there is gives what has come, here 21 of 64 bytes, and the repeated call
  // shows that peeking consumes nothing.
  EXPECT_EQ(sockets->PeekData(held, 64), "POST /wctp HTTP/1.1\r\n");
  EXPECT_EQ(sockets->PeekData(held, 64), "POST /wctp HTTP/1.1\r\n");
  client.send("Content-Length: 0\r\n\r\n");

  sockets->Accept(1, held);
  EXPECT_EQ(count("DataArrival", 1), 0);  // never inside the call
  ASSERT_TRUE(runUntil([&] { return received[1].size() >= 42; }));
  // The wait above ends at 42 bytes or more, so peeked bytes delivered twice might still be on
  // their way. The pause lets them turn up before the exact comparison.
  settle(20ms);
  EXPECT_EQ(received[1], "POST /wctp HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  sockets->SendLast(1, "reply");
  ASSERT_TRUE(runUntil([&] { return client.ended; }));
  EXPECT_EQ(client.received, "reply");
}

TEST_F(SocketArrayTest, LargeInputOfEveryByteValueArrivesIntact) {
  port = listen();
  auto& client = connectAndAccept();
  // 3 MiB is 48 blocks of 64 KiB, so the extra 17 bytes leave an uneven remainder at the end.
  const Text input = patternBytes(3 * 1024 * 1024 + 17);
  client.sendAsync(input);

  ASSERT_TRUE(runUntil([&] { return received[1].size() >= input.size(); }));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of several megabytes on
  // failure.
  EXPECT_TRUE(received[1] == input);
  EXPECT_GT(count("DataArrival", 1), 1);
}

TEST_F(SocketArrayTest, ReadingPausesWhileReceivedDataWaitsForGetData) {
  port = listen();
  auto& client = connectAndAccept();
  consume = false;
  const Text input = patternBytes(8 * 1024 * 1024);
  client.sendAsync(input);
  std::int32_t mostWaiting = 0;
  onArrival = [&](std::int16_t) {
    for (const auto& event : events) mostWaiting = std::max(mostWaiting, event.value);
  };

  ASSERT_TRUE(runUntil([&] { return mostWaiting >= 1024 * 1024; }));
  settle(300ms);
  // Allows for one more read of up to 64 KiB on top of the 1 MiB limit: 1048576 + 65536 = 1114112
  // bytes. The input of 8 MiB is well above that, so an array that kept reading would be noticed.
  EXPECT_LE(mostWaiting, 1024 * 1024 + 64 * 1024);

  // Set before the loop runs again, so that arrivals after this GetData are fetched by the
  // handler. Taking the waiting data is what lets reading go on.
  consume = true;
  received[1] = sockets->GetData(1);
  ASSERT_TRUE(runUntil([&] { return received[1].size() >= input.size() && client.sent; }));
  EXPECT_TRUE(received[1] == input);
}

TEST_F(SocketArrayTest, GatheredDataLandsBehindTheLentStorageUntilItsSizeAndGetDataEndsIt) {
  port = listen();
  auto& client = connectAndAccept();
  consume = false;
  // Past the gathered size the pause at the usual receive limit applies again.
  const Text lent = "lent:";
  const Text input = patternBytes(3 * 1024 * 1024);
  // The size includes the lent bytes: 5 + 2097152 = 2097157. That leaves about 1 MiB of the
  // client's 3 MiB to come after the gathering has ended.
  const auto until = lent.size() + 2 * 1024 * 1024;
  sockets->GatherData(1, lent, until);
  client.sendAsync(input);
  std::int32_t mostWaiting = 0;
  onArrival = [&](std::int16_t) { mostWaiting = std::max(mostWaiting, events.back().value); };

  ASSERT_TRUE(runUntil([&] { return mostWaiting >= static_cast<std::int32_t>(until); }));
  settle(300ms);
  // Far more than the usual 1 MiB is waiting at this point, so reading has to stop right after the
  // gathered size, give or take one read of 64 KiB.
  EXPECT_LE(mostWaiting, static_cast<std::int32_t>(until + 64 * 1024));
  Text gathered = sockets->GetData(1);
  ASSERT_GE(gathered.size(), until);
  EXPECT_EQ(gathered.substr(0, lent.size()), lent);

  consume = true;
  ASSERT_TRUE(
      runUntil([&] { return gathered.size() + received[1].size() >= lent.size() + input.size(); }));
  // The gathered part without its lent prefix, followed by what the handler fetched later, must
  // give the input with no gap or overlap at the seam.
  EXPECT_TRUE(gathered.substr(lent.size()) + received[1] == input);
}

TEST_F(SocketArrayTest, UnacceptedRequestIsClosedOnceTheHandlerReturns) {
  port = listen();
  std::int32_t leftAlone = 0;
  onRequest = [&](std::int16_t, std::int32_t id) { leftAlone = id; };
  auto& client = connect(port);
  ASSERT_TRUE(runUntil([&] { return client.ended; }));
  EXPECT_EQ(client.endError, asio::error::eof);
  EXPECT_NE(leftAlone, 0);

  sockets->Create(1);
  // One id was real but its request has been closed, the other was never handed out; both must
  // fail alike.
  for (const std::int32_t id : {leftAlone, leftAlone + 1000}) {
    try {
      sockets->Accept(1, id);
      ADD_FAILURE() << "Accept of request " << id << " succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), errc::InvalidCall);
    }
  }
  // A failed Accept leaves the element as it was.
  EXPECT_EQ(sockets->State(1), SocketArray::StateClosed);
}

TEST_F(SocketArrayTest, ConnectionsQueuedInTheBacklogWhileTheLoopWasBusyAreEachTaken) {
  port = listen();
  // A quiet listener takes one connection per report: the ones behind it must still come.
  for (const std::int16_t accepting : {0, 5}) {
    SCOPED_TRACE(accepting);
    if (accepting) acceptUpTo(accepting);
    const auto before = count("ConnectionRequest", Listener);
    asio::io_context elsewhere;
    std::vector<tcp::socket> waiting;
    for (int i = 0; i < 5; ++i) {
      waiting.emplace_back(elsewhere);
      waiting.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    EXPECT_TRUE(runUntil([&] { return count("ConnectionRequest", Listener) == before + 5; }));
  }
  EXPECT_EQ(accepted, 5);
}

// --- Sending, closes and failures ---

TEST_F(SocketArrayTest, SendCompleteFollowsOnceAllQueuedDataHasGoneOut) {
  port = listen();
  auto& client = connectAndAccept();
  const Text head = "HTTP/1.1 200 OK\r\n\r\n";
  const Text body = patternBytes(2 * 1024 * 1024);
  sockets->SendData(1, head);
  sockets->SendData(1, body);
  EXPECT_EQ(count("SendComplete", 1), 0);

  // The two calls were queued together and share one SendComplete. The check for 1 after the empty
  // send below would reveal a second.
  ASSERT_TRUE(runUntil([&] { return count("SendComplete", 1) == 1; }));
  ASSERT_TRUE(runUntil([&] { return client.received.size() >= head.size() + body.size(); }));
  EXPECT_TRUE(client.received == head + body);

  // Nothing to send still completes, but never inside the call.
  sockets->SendData(1, "");
  EXPECT_EQ(count("SendComplete", 1), 1);
  drainPosted();
  EXPECT_EQ(count("SendComplete", 1), 2);
}

// The peer sees the end of the data while the element still holds the connection; a reply too
// large to go out at once ends the same way, after its last byte.
TEST_F(SocketArrayTest, SendLastEndsTheSendingSideOnceTheDataHasGoneOut) {
  // The first size can go out in one write; the second is meant to exceed what the kernel takes at
  // once, so the sending side may be shut only after several writes.
  for (const auto size : {std::size_t{300}, std::size_t{4 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    port = listen();
    auto& client = connectAndAccept();
    const Text reply = patternBytes(size);
    sockets->SendLast(1, reply);
    ASSERT_TRUE(runUntil([&] { return client.ended; }));
    EXPECT_TRUE(client.received == reply);
    EXPECT_EQ(client.endError, asio::error::eof);
    ASSERT_TRUE(runUntil([&] { return count("SendComplete", 1) == 1; }));
    EXPECT_EQ(sockets->State(1), StateConnected);
    // Nothing may follow the last data.
    EXPECT_THROW(sockets->SendData(1, "more"), Error);
    // Frees element 1 for the next round, and clearing the events lets its SendComplete count
    // start from zero.
    sockets->Close(1);
    events.clear();
  }
}

TEST_F(SocketArrayTest, PeerCloseRaisesCloseAfterItsDataAndAReplyStillGoesOut) {
  port = listen();
  auto& client = connectAndAccept();
  client.send("request");
  // Only the client's sending side ends; it goes on reading, which is how it can still get the
  // reply.
  client.shutdownSending();

  ASSERT_TRUE(runUntil([&] { return count("Close", 1) == 1; }));
  EXPECT_EQ(received[1], "request");
  ASSERT_EQ(events.back().kind, "Close");
  EXPECT_EQ(events[events.size() - 2].kind, "DataArrival");
  EXPECT_EQ(sockets->State(1), StatePeerClosed);

  sockets->SendData(1, "reply");
  ASSERT_TRUE(runUntil([&] { return count("SendComplete", 1) == 1; }));
  // Closed after SendComplete, so that the reply is out before the connection goes. The client
  // must then see eof, not a reset.
  sockets->Close(1);
  ASSERT_TRUE(runUntil([&] { return client.ended; }));
  EXPECT_EQ(client.received, "reply");
  EXPECT_EQ(client.endError, asio::error::eof);
}

TEST_F(SocketArrayTest, PeerResetRaisesErrorAndTheElementCountsAsClosed) {
  port = listen();
  auto& client = connectAndAccept();
  client.reset();

  ASSERT_TRUE(runUntil([&] { return count("Error", 1) == 1; }));
  EXPECT_EQ(events.back().value, ECONNRESET);
  EXPECT_FALSE(events.back().text.empty());
  EXPECT_EQ(sockets->State(1), SocketArray::StateClosed);
  try {
    sockets->SendData(1, "too late");
    ADD_FAILURE() << "SendData on a reset connection succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), ENOTCONN);
  }
  drainPosted();
  // A reset is reported by Error alone. The loop is drained first so that a Close posted behind it
  // would have been counted.
  EXPECT_EQ(count("Close", 1), 0);
}

// --- Stale events ---

TEST_F(SocketArrayTest, EventsOfAnElementChangedMeanwhileAreNotDelivered) {
  port = listen();
  sockets->Create(1);
  const struct {
    const char* name;
    std::function<void(Client&)> raise;  ///< leaves an event of element 1 on its way
  } pendingEvents[] = {
      {"empty send", [&](Client&) { sockets->SendData(1, ""); }},
      {"send", [&](Client&) { sockets->SendData(1, "reply"); }},
      {"peer close",
       [&](Client& client) {
         client.shutdownSending();
         // One handler at a time until the close has been seen and its event posted.
         const auto deadline = std::chrono::steady_clock::now() + Patience;
         // The state changes before the Close event is delivered. runUntil() could run both
         // handlers in one go, so single steps are needed to stop in between, with the event still
         // queued.
         while (sockets->State(1) != StatePeerClosed &&
                std::chrono::steady_clock::now() < deadline) {
           if (io.stopped()) io.restart();
           io.run_one_for(10ms);
         }
         ASSERT_EQ(sockets->State(1), StatePeerClosed);
       }},
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"Close", [&] { sockets->Close(1); }},
      {"Destroy", [&] { sockets->Destroy(1); }},
      {"Destroy and Create",
       [&] {
         // The new element has the same index as the old one, so matching by index would not be
         // enough: an event must belong to the connection that raised it.
         sockets->Destroy(1);
         sockets->Create(1);
       }},
  };

  // Three pending events times three changes gives nine rounds. connectAndAccept() creates element
  // 1 again after a plain Destroy and reuses it after the other changes.
  for (const auto& pending : pendingEvents) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(pending.name) + " then " + change.name);
      auto& client = connectAndAccept();
      events.clear();
      pending.raise(client);
      change.change();
      drainPosted();
      EXPECT_EQ(count("SendComplete", 1) + count("Close", 1) + count("DataArrival", 1), 0);
      ASSERT_TRUE(runUntil([&] { return client.ended; }));
    }
  }
}

// --- Ending connections ---

TEST_F(SocketArrayTest, DestroyingAnElementEndsItsConnection) {
  port = listen();
  auto& client = connectAndAccept();
  client.send("unread");
  // The loop does not run between the send and Destroy, so the client reads nothing meanwhile and
  // much of the 4 MiB is still unsent when the element goes.
  sockets->SendData(1, patternBytes(4 * 1024 * 1024));
  sockets->Destroy(1);

  ASSERT_TRUE(runUntil([&] { return client.ended; }));
  EXPECT_EQ(sockets->UBound(), 0);
  EXPECT_EQ(count("DataArrival", 1) + count("SendComplete", 1), 0);
  try {
    sockets->State(1);
    ADD_FAILURE() << "element 1 still exists";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), ElementMissing);
  }
}

TEST_F(SocketArrayTest, DestroyingTheArrayEndsEveryConnectionAndRaisesNothingMore) {
  port = listen();
  acceptUpTo(2);
  auto& reading = connect(port);
  auto& writing = connect(port);
  ASSERT_TRUE(runUntil([&] { return accepted == 2 && reading.connected && writing.connected; }));
  reading.send("data on its way");
  sockets->SendData(2, patternBytes(4 * 1024 * 1024));
  auto& waiting = connect(port);  // a request not yet delivered
  ASSERT_TRUE(runUntil([&] { return waiting.connected; }));
  // Compared again after the array is gone: the data and the large send under way at this point
  // must not raise anything more.
  const auto raised = events.size();

  sockets.reset();
  ASSERT_TRUE(runUntil([&] { return reading.ended && writing.ended && waiting.ended; }));
  EXPECT_EQ(events.size(), raised);
}

TEST_F(SocketArrayTest, TheArrayMayBeDestroyedFromInsideItsOwnEvent) {
  port = listen();
  auto& client = connectAndAccept();
  auto& other = connect(port);
  ASSERT_TRUE(runUntil([&] { return other.connected; }));
  // Destroys the array while its own event is being delivered. The fixture's handler then finds
  // sockets empty and skips GetData.
  onArrival = [&](std::int16_t) { sockets.reset(); };
  client.send("the last straw");

  ASSERT_TRUE(runUntil([&] { return client.ended && other.ended; }));
  EXPECT_EQ(count("DataArrival", 1), 1);
}

// --- Elements ---

TEST_F(SocketArrayTest, ElementsExistOnlyBetweenCreateAndDestroy) {
  EXPECT_EQ(sockets->UBound(), 0);
  sockets->Create(3);
  sockets->Create(1);
  // UBound is the highest existing index, not a count: with 0, 1 and 3 present it is 3, and it
  // falls to 1 once 3 is destroyed. Index 2 was never created, so it serves below as a missing
  // element.
  EXPECT_EQ(sockets->UBound(), 3);
  sockets->Destroy(3);
  EXPECT_EQ(sockets->UBound(), 1);

  const struct {
    const char* name;
    std::function<void()> call;
    std::int32_t number;
  } failing[] = {
      {"Create of an existing element", [&] { sockets->Create(1); }, 360},
      {"Create of the listener", [&] { sockets->Create(Listener); }, 360},
      {"Destroy of the listener", [&] { sockets->Destroy(Listener); }, errc::InvalidCall},
      {"SendData on a closed element", [&] { sockets->SendData(1, "x"); }, ENOTCONN},
      {"Destroy", [&] { sockets->Destroy(2); }, ElementMissing},
      {"LocalPort", [&] { sockets->LocalPort(2); }, ElementMissing},
      {"LocalPort write", [&] { sockets->LocalPort(2, 80); }, ElementMissing},
      {"Listen", [&] { sockets->Listen(2); }, ElementMissing},
      {"Close", [&] { sockets->Close(3); }, ElementMissing},
      {"State", [&] { sockets->State(-1); }, ElementMissing},
      {"RemoteHostIP", [&] { sockets->RemoteHostIP(2); }, ElementMissing},
      {"Accept", [&] { sockets->Accept(2, 1); }, ElementMissing},
      {"GetData", [&] { sockets->GetData(2); }, ElementMissing},
      {"SendData", [&] { sockets->SendData(2, "x"); }, ElementMissing},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), c.number);
    }
  }
  // On an element that exists but has no connection, fetching data and closing are harmless; only
  // sending fails, with ENOTCONN.
  EXPECT_EQ(sockets->GetData(1), "");
  EXPECT_NO_THROW(sockets->Close(1));
}

// --- Descriptors and many clients ---

TEST_F(SocketArrayTest, DescriptorsAreNotInheritedByChildProcesses) {
  const auto before = openDescriptors();
  port = listen();
  connectAndAccept();
  for (const int fd : openDescriptors()) {
    if (before.count(fd) != 0) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1) continue;  // the listing's own descriptor, closed by now
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
}

TEST_F(SocketArrayTest, AcceptFailureIsReportedOnceAndTheListenerRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors too, and fail when the process runs out.
  GTEST_SKIP() << "runs out of descriptors, which the sanitizer runtime cannot bear";
#endif
  port = listen();
  acceptUpTo(3);
  // The clients' own sockets are opened here, while descriptors can still be had. The kernel
  // completes their connections and queues them until the listener accepts.
  for (int i = 0; i < 3; ++i) connect(port);

  // Leave no descriptor free for accepting: the lowest free number becomes the limit.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // open() returns the lowest free number and the limit is one above the highest number allowed.
  // If 0 to 11 are in use it returns 12, and a limit of 12 then leaves no number for a new
  // descriptor.
  const int lowestFree = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit scarce = original;
  scarce.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
  // Puts the limit back even when an assertion leaves the test early, so later tests in the
  // process are not affected.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{original};

  EXPECT_TRUE(runUntil([&] { return count("Error", Listener) == 1; }));
  settle(500ms);  // several retries
  EXPECT_EQ(count("Error", Listener), 1);
  // The loop has not run since the clients connected, so nothing was accepted earlier and the
  // error is the first event.
  EXPECT_EQ(events.front().value, EMFILE);
  EXPECT_EQ(sockets->State(Listener), SocketArray::StateListening);

  ::setrlimit(RLIMIT_NOFILE, &original);
  // The same three connections are accepted, without the clients connecting anew.
  EXPECT_TRUE(runUntil([&] { return accepted == 3; }));
}

struct ManyClients {
  bool closeListenerAtLast;
  // Ends up in the test's name, so it may hold only what GoogleTest allows there: letters, digits
  // and underscores.
  const char* name;
};

// GoogleTest finds this by its name and the argument's namespace, and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const ManyClients& c, std::ostream* os) {
  *os << c.name;
}

class SocketArrayManyClientsTest : public SocketArrayTest,
                                   public ::testing::WithParamInterface<ManyClients> {};

TEST_P(SocketArrayManyClientsTest, TwoHundredClientsAgainstFiveElementsEndWithoutLeaks) {
  constexpr int Clients = 200;
  constexpr int Elements = 5;
  port = listen();
  const auto baseline = openDescriptors().size();
  onRequest = [this](std::int16_t, std::int32_t id) {
    if (accepted >= Elements) return;
    const auto index = static_cast<std::int16_t>(++accepted);
    sockets->Create(index);
    sockets->Accept(index, id);
    if (index == Elements && GetParam().closeListenerAtLast) sockets->Close(Listener);
  };
  for (int i = 0; i < Clients; ++i) connect(port);

  const auto turnedAway = [&] {
    int n = 0;
    for (const auto& client : clients) n += client->ended;
    return n;
  };
  ASSERT_TRUE(runUntil([&] { return accepted == Elements && turnedAway() == Clients - Elements; }));
  EXPECT_EQ(count("ConnectionRequest", Listener),
            GetParam().closeListenerAtLast ? Elements : Clients);

  // The accepted ones still work: garbage in, then they leave.
  for (const auto& client : clients) {
    if (client->ended) continue;
    client->send(Text("\xff\xfe\0garbage\x80", 11));
    client->shutdownSending();
  }
  ASSERT_TRUE(runUntil([&] {
    int closes = 0;
    for (std::int16_t i = 1; i <= Elements; ++i) closes += count("Close", i);
    return closes == Elements;
  }));
  for (std::int16_t i = 1; i <= Elements; ++i) EXPECT_EQ(received[i].size(), 11u);

  for (std::int16_t i = 1; i <= Elements; ++i) sockets->Close(i);
  if (GetParam().closeListenerAtLast) sockets->Listen(Listener);
  // A client's read may still be pending: its aborted completion runs before the client goes.
  for (const auto& client : clients) client->close();
  io.poll();
  clients.clear();
  EXPECT_TRUE(runUntil([&] { return openDescriptors().size() == baseline; }))
      << openDescriptors().size() << " descriptors open, " << baseline << " before";
}

INSTANTIATE_TEST_SUITE_P(, SocketArrayManyClientsTest,
                         ::testing::Values(ManyClients{false, "ListenerStaysOpen"},
                                           ManyClients{true, "ListenerClosesAtTheLast"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wctp
