// The embedded server on real sockets keeps serving while clients misbehave; after each kind of
// abuse a well-formed post is still answered.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "modWCTP/Documents.h"
#include "modWCTP/Replies.h"
#include "support/ChildProcess.h"
#include "support/ControlFixture.h"
#include "support/LoopbackTls.h"
#include "support/ScratchDirectory.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A blocking loopback client with time limits on every wait.
class Client {
 public:
  /// Connects to server:port from source (an IPv4 loopback address, or any when empty); waits
  /// at most patience for each send and receive.
  explicit Client(std::uint16_t port, const std::string& source = "",
                  const std::string& server = "127.0.0.1", std::chrono::seconds patience = 10s) {
    const bool v6 = server.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // Both limits are set before connecting, because on Linux the send limit also bounds a
    // blocking connect. A send or receive that runs out of time returns -1, which send() and
    // readToEnd() treat as the end.
    const timeval limit{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Binding before connect fixes the address the server sees as its peer. The port stays zero,
    // so the kernel picks a free one and many clients can share a source address.
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    if (v6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      ::inet_pton(AF_INET6, server.c_str(), &address.sin6_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      ::inet_pton(AF_INET, server.c_str(), &address.sin_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
  }
  ~Client() { ::close(fd_); }
  // Each object owns its descriptor and closes it on destruction; a copy would close the same
  // number twice, perhaps after it had been reused.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  /// The server ended the connection with a reset rather than a close.
  bool wasReset() const { return reset_; }
  bool send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  /// The server has ended the connection (an answer may have come first); false when it is
  /// still open after the time limit.
  bool endedByServer() {
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return true;
      if (n < 0) return false;
    }
  }
  /// Everything until the server closes (or the time limit).
  std::string readToEnd() {
    std::string reply;
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == ECONNRESET) reset_ = true;
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool reset_ = false;
};

// Creating the socket is not proof enough: a host can support the address family and yet have no
// ::1 configured. Binding to it, on a port the kernel chooses, tests the address itself.
bool ipv6LoopbackAvailable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

/// Memory the process holds, in bytes.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The first two fields of statm are total and resident size, counted in pages. With 4096-byte
  // pages, a resident count of 2560 gives 10485760 bytes.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The burst test sends this same document 200 times and expects 200 NewMsg events, so a repeated
// message id must not be dropped.
std::string submitRequest() {
  return BuildSubmitRequest("still here", "m1", "host", 0, TextArray(), "gw");
}

// The request asks for no close, yet readToEnd() returns only on a close, an error or the time
// limit. A prompt answer therefore depends on the server closing the connection after its reply.
std::string post(const std::string& body) {
  return "POST /wctp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// Clients from the given addresses that connect and then, until stopped, each either say
/// nothing or send a whole header announcing a large body and then one body byte every 200 ms;
/// whenever the server ends a connection they count it and connect again.
class Holders {
 public:
  enum class Kind { Silent, SlowBody };
  Holders(std::uint16_t port, const std::vector<std::string>& sources, Kind kind) {
    for (const auto& source : sources) {
      threads_.emplace_back([this, port, source, kind] {
        while (!stop_) {
          Client client(port, source, "127.0.0.1", 1s);
          if (!client.connected()) continue;
          bool open =
              kind == Kind::Silent ||
              client.send("POST /wctp HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
          ++connections_;
          while (open && !stop_) {
            if (kind == Kind::SlowBody && !client.send("b")) break;
            std::this_thread::sleep_for(200ms);
            // A quiet wait for the server's end, bounded by the client's patience.
            if (kind == Kind::Silent) open = !client.endedByServer();
          }
          if (!stop_) ++endedByServer_;
        }
      });
    }
  }
  ~Holders() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  int connections() const { return connections_; }
  int endedByServer() const { return endedByServer_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, endedByServer_{0};
  std::vector<std::thread> threads_;
};

std::vector<std::string> sourcesFrom(int first, int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) sources.push_back("127.0.0." + std::to_string(first + i));
  return sources;
}

class ServerAbuseTest : public ::testing::Test {
 protected:
  /// Starts the server with slots connection slots (5 by default) on a free port.
  void startServer(WctpOptions options = {}, std::int16_t slots = 5,
                   const std::function<void(WctpControl&)>& configure = {}) {
    control_ = std::make_unique<WctpControl>(io_, events_, nullptr, options);
    fakes::MemoryPropertyBag bag;
    // The slot count reaches the control through its persisted properties, so Load has to come
    // before the server starts.
    bag.values["MaxServers"] = std::int32_t{slots};
    control_->Load(bag);
    // Settings such as the bind address and the allowed ranges are applied after Load, which could
    // otherwise replace them, and before the start, so they hold from the first connection.
    if (configure) configure(*control_);
    ASSERT_EQ(control_->WCTPServer(WCTPServerStart, 0), 1);
    // The server was started with port 0, so the port actually in use has to be read back for the
    // clients.
    port_ = static_cast<std::uint16_t>(control_->ServerLocalPort());
    ASSERT_NE(port_, 0);
  }

  /// Runs the control's loop until work has finished on its own thread (at most limit).
  template <class Result>
  Result runWhile(std::future<Result> work, std::chrono::seconds limit = 30s) {
    // The loop alternates between polling the future and giving io_ up to 10 ms, so handlers run
    // on this thread while the clients block on theirs. The work must be launched with
    // std::launch::async: a deferred future never reports ready to wait_for.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (work.wait_for(0ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      io_.run_for(10ms);
    }
    EXPECT_EQ(work.wait_for(0ms), std::future_status::ready) << "the clients did not finish";
    return work.get();
  }

  void runFor(std::chrono::milliseconds span) { io_.run_for(span); }

  /// A well-formed post gets the confirmation, and the host its message.
  void expectAWellFormedPostIsAnswered() {
    // Clearing makes the count of one below refer to this post alone. It also discards what was
    // recorded earlier, so a test must check its own events before calling this helper.
    events_.clear();
    // The port is copied into the lambda, so the worker thread never touches the fixture while the
    // loop runs.
    const auto reply = runWhile(std::async(std::launch::async, [port = port_] {
      Client client(port);
      if (!client.connected() || !client.send(post(submitRequest()))) return std::string();
      return client.readToEnd();
    }));
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(reply, ::testing::EndsWith(BuildConfirmation()));
    EXPECT_EQ(events_.named("NewMsg").size(), 1u);
  }

  /// Runs the loop until the attackers have seen the server end some of their connections.
  void expectTheServerEnds(const Holders& holders, int atLeast) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (holders.endedByServer() < atLeast && std::chrono::steady_clock::now() < until)
      runFor(50ms);
    EXPECT_GE(holders.endedByServer(), atLeast) << holders.connections() << " connections";
  }

  asio::io_context io_;
  RecordingEvents events_;
  std::unique_ptr<WctpControl> control_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerAbuseTest, ABurstOfTwoHundredClientsAgainstFiveSlotsIsAllAnswered) {
  startServer();
  const auto answered = runWhile(std::async(std::launch::async, [port = port_] {
    std::atomic<int> confirmed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i) {
      clients.emplace_back([&, port] {
        Client client(port);
        // The order matters: wasReset() is evaluated after readToEnd() has seen how the connection
        // ended. A client that got its confirmation but was then reset is not counted.
        if (client.connected() && client.send(post(submitRequest())) &&
            client.readToEnd().find("wctp-Confirmation") != std::string::npos && !client.wasReset())
          ++confirmed;
      });
    }
    // The threads hold references to confirmed, so all are joined before it is read and goes out
    // of scope.
    for (auto& client : clients) client.join();
    return confirmed.load();
  }));
  EXPECT_EQ(answered, 200);  // none refused or reset: the others waited for a slot
  EXPECT_EQ(events_.named("NewMsg").size(), 200u);
  expectAWellFormedPostIsAnswered();
}

/// Clients that each send a header byte a second from their address, connecting again whenever
/// the server cuts them off, until stopped.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, const std::vector<std::string>& sources) {
    for (const auto& source : sources) {
      threads_.emplace_back([this, port, source] {
        while (!stop_) {
          // The one-second limit keeps a thread stuck in connect or send from delaying the
          // destructor's join for long.
          Client client(port, source, "127.0.0.1", 1s);
          // There is no blank line, so the request never completes. It is 129 bytes long (21 for
          // the request line, 8 for the field name, 100 of filler), over two minutes at this pace;
          // a client that gets through it connects again.
          const std::string header = "POST /wctp HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
          for (std::size_t i = 0; i < header.size() && !stop_; ++i) {
            if (!client.send(header.substr(i, 1))) break;
            ++sent_;
            // The second is split into ten sleeps so that a stop is noticed after about 100 ms.
            for (int wait = 0; wait < 10 && !stop_; ++wait) std::this_thread::sleep_for(100ms);
          }
        }
      });
    }
  }
  ~Tricklers() {
    // The flag must be set before joining, since the threads loop until they see it.
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  int bytesSent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::vector<std::thread> threads_;
};

// The parameter decides whether each trickling client has its own source address (true) or all of
// them share one (false), so a limit per source alone cannot satisfy both cases.
class TrickleTest : public ServerAbuseTest, public ::testing::WithParamInterface<bool> {};

// Fifty clients trickle a byte a second into five slots; a well-formed post from 127.0.0.1 is
// still answered within two seconds, ten times out of ten.
TEST_P(TrickleTest, AWellFormedPostIsAnsweredWhileClientsTrickle) {
  const bool ownAddresses = GetParam();
  startServer();
  std::vector<std::string> sources;
  for (int i = 0; i < 50; ++i)
    sources.push_back(ownAddresses ? "127.0.0." + std::to_string(2 + i) : "127.0.0.2");
  Tricklers tricklers(port_, sources);
  runFor(3s);  // every slot is taken and the rest wait
  const auto answered = runWhile(std::async(std::launch::async, [port = port_] {
    int confirmed = 0;
    for (int round = 0; round < 10; ++round) {
      // The client gives up after two seconds: an answer is one that came before.
      Client client(port, "127.0.0.1", "127.0.0.1", 2s);
      if (client.connected() && client.send(post(submitRequest())) &&
          client.readToEnd().find("wctp-Confirmation") != std::string::npos)
        ++confirmed;
      // A round that waits its full two seconds for a reply takes about 2.3 s with this pause, so
      // ten take about 23 s and fit within the 30 s of runWhile.
      std::this_thread::sleep_for(300ms);
    }
    return confirmed;
  }));
  EXPECT_EQ(answered, 10);
  // More than 50 bytes from 50 clients means that the trickle went on beyond one byte each.
  EXPECT_GT(tricklers.bytesSent(), 50);
}

INSTANTIATE_TEST_SUITE_P(, TrickleTest, ::testing::Values(true, false), [](const auto& info) {
  return info.param ? "FromTheirOwnAddresses" : "FromOneAddress";
});

TEST_F(ServerAbuseTest, AThousandIdleConnectionsCostLittleMemory) {
  WctpOptions options;
  // All the connections come from the same loopback address, so the limit per source has to rise
  // along with the number of slots.
  options.serverMaxConnectionsPerSource = 1000;
  startServer(options, 1000);
  expectAWellFormedPostIsAnswered();  // everything the first request needs is in place
  const auto before = residentBytes();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    // Connecting blocks this thread while the loop stands still. After every hundredth client (i =
    // 99, 199 and so on) the loop runs, so the server can accept before the queue of waiting
    // connections fills.
    if (i % 100 == 99) runFor(10ms);
  }
  runFor(500ms);
  const auto after = residentBytes();
  // Sizes are unsigned, so subtracting the smaller value gives 0 rather than a huge number if
  // memory shrank. The bound of 8 MiB over 1000 connections is about 8 KB each, and includes the
  // client objects, which live in this process too.
  EXPECT_LT(after - std::min(after, before), 8u * 1024u * 1024u)
      << "before " << before << " after " << after;
  idle.clear();
  // The server learns of the closed connections only when the loop runs; this frees the slots
  // before the next post.
  runFor(200ms);
  expectAWellFormedPostIsAnswered();
}

TEST_F(ServerAbuseTest, SilentClientsAreClosedWhenIdleAndTheSlotsServeAgain) {
  WctpOptions options;
  // One second is well below the client's ten-second receive limit, so the server's timeout comes
  // first. All five clients connect before the first read, so their idle times overlap rather than
  // add up.
  options.serverIdleTimeout = 1s;
  startServer(options);
  const auto ended = runWhile(std::async(std::launch::async, [port = port_] {
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<Client>(port));
    int closedByServer = 0;
    for (auto& client : silent) closedByServer += client->readToEnd().empty() ? 1 : 0;
    return closedByServer;
  }));
  EXPECT_EQ(ended, 5);
  expectAWellFormedPostIsAnswered();
}

TEST_F(ServerAbuseTest, SilentClientsLeaveTheOtherSlotsServing) {
  startServer();
  std::vector<std::unique_ptr<Client>> silent;
  // The kernel completes these connections without the loop, so connecting on the test thread does
  // not hang. Three of the five slots are held, which leaves two for the post.
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(port_));
  runFor(100ms);
  expectAWellFormedPostIsAnswered();
}

TEST_F(ServerAbuseTest, ClientsThatCloseHalfwayThroughABody) {
  startServer();
  runWhile(std::async(std::launch::async, [port = port_] {
    for (int i = 0; i < 20; ++i) {
      Client client(port);
      // The header promises 1000 bytes but only 100 follow, and the client's destructor closes the
      // connection at the end of each round.
      client.send("POST /wctp HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" +
                  submitRequest().substr(0, 100));
    }
    return 0;
  }));
  runFor(200ms);
  expectAWellFormedPostIsAnswered();
  EXPECT_TRUE(events_.named("Error").empty());
}

TEST_F(ServerAbuseTest, GarbageBytes) {
  startServer();
  const auto replies = runWhile(std::async(std::launch::async, [port = port_] {
    // The fixed seed produces the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::string> answers;
    for (int i = 0; i < 10; ++i) {
      std::string garbage(64 * 1024, '\0');
      for (auto& c : garbage) c = static_cast<char>(random());
      Client client(port);
      // The trailing blank line gives the server an end of headers even if the random bytes
      // contain none.
      client.send(garbage + "\r\n\r\n");
      answers.push_back(client.readToEnd());
    }
    return answers;
  }));
  // Garbage is either no WCTP post, or (with a lone line feed in it) malformed.
  for (const auto& reply : replies)
    EXPECT_THAT(reply, ::testing::AnyOf(HasSubstr("Request Not Supported"),
                                        ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")));
  expectAWellFormedPostIsAnswered();
}

TEST_F(ServerAbuseTest, AHeaderBlockWithoutABlankLineGets413AtTheSizeLimit) {
  WctpOptions options;
  options.serverMaxRequestBytes = 1024 * 1024;
  startServer(options);
  const auto reply = runWhile(std::async(std::launch::async, [port = port_] {
    Client client(port);
    std::string headers = "POST /wctp HTTP/1.1\r\n";
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    // Sending stops once the server has closed the connection.
    for (int i = 0; i < 2000 && client.send(line); ++i) {
    }
    // The reply is read even after a failed send, because the server may have answered before it
    // closed. It must arrive intact although the client was still sending.
    return client.readToEnd();
  }));
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  expectAWellFormedPostIsAnswered();
}

/// A post from source to server:port; the reply, empty when there was none.
std::string postFrom(std::uint16_t port, const std::string& source,
                     const std::string& server = "127.0.0.1") {
  Client client(port, source, server);
  if (!client.connected() || !client.send(post(submitRequest()))) return {};
  return client.readToEnd();
}

// --- Attacks that hold what they can ---

class ServerUnderAttackTest : public ServerAbuseTest {
 protected:
  /// Posts from 127.0.0.1 one after another; how many were confirmed.
  int postsConfirmed(int posts) {
    return runWhile(std::async(std::launch::async, [port = port_, posts] {
      int confirmed = 0;
      for (int i = 0; i < posts; ++i)
        confirmed += postFrom(port, "127.0.0.1").find("wctp-Confirmation") != std::string::npos;
      return confirmed;
    }));
  }
};

TEST_F(ServerUnderAttackTest, SlowBodiesFromFiftyAddressesLeaveRoomForWholePosts) {
  startServer();
  Holders holders(port_, sourcesFrom(2, 50), Holders::Kind::SlowBody);
  runFor(1500ms);
  EXPECT_EQ(postsConfirmed(5), 5);
  expectTheServerEnds(holders, 5);
}

TEST_F(ServerUnderAttackTest, AHordeOfIdleConnectionsFromTheClientsOwnAddressLeavesRoomForPosts) {
  WctpOptions options;
  options.serverMaxWaitingConnections = 100;  // the horde overflows the queue
  startServer(options);
  Holders holders(port_, std::vector<std::string>(150, "127.0.0.1"), Holders::Kind::Silent);
  runFor(1500ms);
  EXPECT_EQ(postsConfirmed(10), 10);
  expectTheServerEnds(holders, 50);  // the oldest idle ones made room
}

class TlsUnderAttackTest : public ServerAbuseTest,
                           public ::testing::WithParamInterface<std::int16_t> {
 protected:
  void SetUp() override {
    if (!loopbackTlsAvailable()) GTEST_SKIP() << "no TLS in this build";
    const auto tls = makeLoopbackCertificate();
    std::ofstream(certificate_) << tls.certificatePem;
    std::ofstream(key_) << tls.privateKeyPem;
    WctpOptions options;
    options.serverHeaderTimeout = 2s;
    startServer(options, GetParam(), [&](WctpControl& control) {
      control.ServerTlsCert(certificate_.string());
      control.ServerTlsKey(key_.string());
    });
  }
  /// Posts over TLS with curl; how many were confirmed.
  int postsConfirmed(int posts) {
    return runWhile(std::async(std::launch::async, [this, posts] {
      int confirmed = 0;
      const auto url = "https://127.0.0.1:" + std::to_string(port_) + "/wctp";
      for (int i = 0; i < posts; ++i) {
        const auto posted = runProcess("/usr/bin/curl",
                                       {"-s", "--max-time", "10", "--cacert", certificate_.string(),
                                        "-H", "Content-Type: text/xml", "--data-binary", "@-", url},
                                       {}, submitRequest(), 20s);
        confirmed += posted.out == BuildConfirmation();
      }
      return confirmed;
    }));
  }

  ScratchDirectory scratch_;
  std::filesystem::path certificate_ = scratch_ / "cert.pem";
  std::filesystem::path key_ = scratch_ / "key.pem";
};

// Connections that never start their handshake hold no slot, and are closed at the header
// deadline; as many as there are slots, from three addresses.
TEST_P(TlsUnderAttackTest, SilentConnectionsHoldNoSlotAndAreClosed) {
  std::vector<std::string> sources;
  for (int i = 0; i < GetParam(); ++i) sources.push_back("127.0.0." + std::to_string(2 + i % 3));
  Holders holders(port_, sources, Holders::Kind::Silent);
  runFor(500ms);
  EXPECT_EQ(postsConfirmed(3), 3);
  expectTheServerEnds(holders, GetParam());
}

// Plain text sent slowly to the TLS port fails its handshake and holds nothing.
TEST_P(TlsUnderAttackTest, PlainTextTrickledToTheTlsPortHoldsNoSlot) {
  Tricklers tricklers(port_, sourcesFrom(2, 5));
  runFor(500ms);
  EXPECT_EQ(postsConfirmed(3), 3);
}

INSTANTIATE_TEST_SUITE_P(, TlsUnderAttackTest, ::testing::Values(5, 200),
                         [](const auto& info) { return std::to_string(info.param) + "Slots"; });

// --- Reach ---

TEST_F(ServerAbuseTest, ABoundServerIsReachedOnlyOnItsAddress) {
  startServer({}, 5, [](WctpControl& control) { control.ServerBindAddress("127.0.0.1"); });
  const auto other = runWhile(std::async(
      std::launch::async, [port = port_] { return Client(port, "", "127.0.0.2").connected(); }));
  EXPECT_FALSE(other);
  expectAWellFormedPostIsAnswered();
}

TEST_F(ServerAbuseTest, AServerBoundToIpv6LoopbackServesIpv6) {
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
  startServer({}, 5, [](WctpControl& control) { control.ServerBindAddress("::1"); });
  const auto reply = runWhile(
      std::async(std::launch::async, [port = port_] { return postFrom(port, "", "::1"); }));
  EXPECT_THAT(reply, ::testing::EndsWith(BuildConfirmation()));
  EXPECT_EQ(events_.named("NewMsg").size(), 1u);
}

TEST_F(ServerAbuseTest, PeersOutsideTheAllowedRangesAreClosedAtAccept) {
  startServer({}, 5, [](WctpControl& control) {
    control.ServerAllow("127.0.0.1/32, ::1");
    // The test reads the refusal from a DebugData event, so debugging is switched on before the
    // server starts.
    control.DebugFlag(WctpTrue);
  });
  const auto refused = runWhile(
      std::async(std::launch::async, [port = port_] { return postFrom(port, "127.0.0.9"); }));
  EXPECT_EQ(refused, "");
  // The events are checked before the well-formed post, which clears them and adds a NewMsg of its
  // own.
  EXPECT_TRUE(events_.named("NewMsg").empty());
  EXPECT_THAT(events_.named("DebugData").front().args[1],
              HasSubstr("127.0.0.9 refused: address not allowed"));
  expectAWellFormedPostIsAnswered();
}

}  // namespace
}  // namespace wctp::testing
