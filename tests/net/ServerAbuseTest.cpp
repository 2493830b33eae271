// The embedded server on real sockets keeps serving while clients misbehave; after each kind of
// abuse a well-formed post is still answered.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "modWCTP/Documents.h"
#include "modWCTP/Replies.h"
#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A blocking loopback client with time limits on every wait.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  /// Everything until the server closes (or the time limit).
  std::string readToEnd() {
    std::string reply;
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string submitRequest() {
  return BuildSubmitRequest("still here", "m1", "host", 0, TextArray(), "gw");
}

std::string post(const std::string& body) {
  return "POST /wctp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ServerAbuseTest : public ::testing::Test {
 protected:
  void startServer(WctpOptions options = {}) {
    control_ = std::make_unique<WctpControl>(io_, events_, nullptr, options);
    ASSERT_EQ(control_->WCTPServer(WCTPServerStart, 0), 1);
    port_ = static_cast<std::uint16_t>(control_->ServerLocalPort());
    ASSERT_NE(port_, 0);
  }

  /// Runs the control's loop until work has finished on its own thread (at most limit).
  template <class Result>
  Result runWhile(std::future<Result> work, std::chrono::seconds limit = 30s) {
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
    events_.clear();
    const auto reply = runWhile(std::async(std::launch::async, [port = port_] {
      Client client(port);
      if (!client.connected() || !client.send(post(submitRequest()))) return std::string();
      return client.readToEnd();
    }));
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(reply, ::testing::EndsWith(BuildConfirmation()));
    EXPECT_EQ(events_.named("NewMsg").size(), 1u);
  }

  asio::io_context io_;
  RecordingEvents events_;
  std::unique_ptr<WctpControl> control_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerAbuseTest, ABurstOfTwoHundredClientsAgainstFiveSlots) {
  startServer();
  const auto answered = runWhile(std::async(std::launch::async, [port = port_] {
    std::atomic<int> confirmed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i) {
      clients.emplace_back([&, port] {
        Client client(port);
        if (client.connected() && client.send(post(submitRequest())) &&
            client.readToEnd().find("wctp-Confirmation") != std::string::npos)
          ++confirmed;
      });
    }
    for (auto& client : clients) client.join();
    return confirmed.load();
  }));
  EXPECT_GE(answered, 5);  // the rest were refused or waited: none crashed the server
  EXPECT_EQ(events_.named("NewMsg").size(), static_cast<std::size_t>(answered));
  expectAWellFormedPostIsAnswered();
}

TEST_F(ServerAbuseTest, SilentClientsAreClosedWhenIdleAndTheSlotsServeAgain) {
  WctpOptions options;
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
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(port_));
  runFor(100ms);
  expectAWellFormedPostIsAnswered();
}

TEST_F(ServerAbuseTest, ClientsThatCloseHalfwayThroughABody) {
  startServer();
  runWhile(std::async(std::launch::async, [port = port_] {
    for (int i = 0; i < 20; ++i) {
      Client client(port);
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
    std::mt19937 random(7);
    std::vector<std::string> answers;
    for (int i = 0; i < 10; ++i) {
      std::string garbage(64 * 1024, '\0');
      for (auto& c : garbage) c = static_cast<char>(random());
      Client client(port);
      client.send(garbage + "\r\n\r\n");
      answers.push_back(client.readToEnd());
    }
    return answers;
  }));
  for (const auto& reply : replies) EXPECT_THAT(reply, HasSubstr("Request Not Supported"));
  expectAWellFormedPostIsAnswered();
}

TEST_F(ServerAbuseTest, AHeaderBlockWithoutABlankLineIsCutOffAtTheSizeLimit) {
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
    return client.readToEnd();
  }));
  EXPECT_EQ(reply, "");
  expectAWellFormedPostIsAnswered();
}

}  // namespace
}  // namespace wctp::testing
