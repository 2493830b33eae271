// Open-loop clients for a WCTP server on loopback: posts sent at a fixed rate from 127.0.0.1,
// each on a connection of its own, whatever became of the ones before; and, beside them, clients
// that misbehave. Latency counts from the moment a post was due, so a server that stalls cannot
// hide it by slowing the sender. One thread, one epoll loop, every wait bounded.
//   wctp_open_clients --port P [options]       (--help lists them)
// The attackers run in a process of their own beside the posts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// Set by SIGTERM: the loop ends and reports.
volatile std::sig_atomic_t stopRequested = 0;

constexpr const char* Usage =
    "usage: wctp_open_clients --port P [--rate R] [--seconds S] [--text BYTES] [--timeout S]\n"
    "         [--attack silent|slow-header|slow-body] [--attackers N] [--sources K] [--warmup S]\n"
    "  Posts a SubmitRequest whose text is BYTES long (default 14) R times a second (default 10)\n"
    "  for S seconds (default 10) from 127.0.0.1, each on a new connection, and prints how many\n"
    "  were answered with a 2xx status, and the latency percentiles from when each was due.\n"
    "  --rate 0 sends none. A post unanswered after --timeout seconds (default 30) is given up.\n"
    "  --attack starts N clients (default 50) --warmup seconds (default 3) before the posts:\n"
    "    silent       connect and send nothing\n"
    "    slow-header  send a request header a byte a second, never ending it\n"
    "    slow-body    send a whole header announcing 100000 bytes, then a body byte a second\n"
    "  from K addresses (127.0.0.2 and up, round robin; 0, the default, is 127.0.0.1 itself).\n"
    "  An attacker whose connection is closed connects again. Prints, once every attacker has\n"
    "  connected, \"attackers connected\", and at the end how many connections they made and\n"
    "  how many the server closed.\n";

enum class Attack { None, Silent, SlowHeader, SlowBody };

struct Options {
  std::uint16_t port = 0;
  double rate = 10;
  int seconds = 10;
  std::size_t textBytes = 14;
  int timeout = 30;
  Attack attack = Attack::None;
  int attackers = 50;
  int sources = 0;
  int warmup = 3;
};

[[noreturn]] void usageError(const std::string& why) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), Usage);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(Usage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) usageError(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    } else if (flag == "--rate") {
      options.rate = std::max(0.0, std::atof(value.c_str()));
    } else if (flag == "--seconds") {
      options.seconds = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--text") {
      options.textBytes = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--timeout") {
      options.timeout = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--attackers") {
      options.attackers = std::max(0, std::atoi(value.c_str()));
    } else if (flag == "--sources") {
      options.sources = std::clamp(std::atoi(value.c_str()), 0, 250);
    } else if (flag == "--warmup") {
      options.warmup = std::max(0, std::atoi(value.c_str()));
    } else if (flag == "--attack") {
      if (value == "silent")
        options.attack = Attack::Silent;
      else if (value == "slow-header")
        options.attack = Attack::SlowHeader;
      else if (value == "slow-body")
        options.attack = Attack::SlowBody;
      else
        usageError("unknown attack " + value);
    } else {
      usageError("unknown option " + flag);
    }
  }
  if (options.port == 0) usageError("--port is needed");
  return options;
}

std::string post(std::size_t textBytes) {
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<wctp-Operation wctpVersion=\"1.0\">\r\n"
      "<wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator senderID=\"open\"/>"
      "<wctp-MessageControl messageID=\"1\"/><wctp-Recipient recipientID=\"server\"/>"
      "</wctp-SubmitHeader><wctp-Payload><wctp-Alphanumeric>" +
      std::string(textBytes, 'p') +
      "</wctp-Alphanumeric></wctp-Payload></wctp-SubmitRequest>\r\n</wctp-Operation>\r\n";
  return "POST /wctp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nConnection: "
         "close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// What an attacker sends, one byte a second after its first burst.
struct AttackScript {
  std::string burst;    ///< sent at once on connecting
  std::string trickle;  ///< then a byte a second
};

AttackScript scriptOf(Attack attack) {
  switch (attack) {
    case Attack::SlowHeader:
      return {"", "POST /wctp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4000, 's')};
    case Attack::SlowBody:
      return {"POST /wctp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n",
              std::string(100000, 'b')};
    default:
      return {};
  }
}

struct Connection {
  int fd = -1;
  bool legit = false;
  bool connected = false;
  Clock::time_point due;  ///< a post: when it was due; an attacker: its next byte
  std::string pending;    ///< what is still to send at once
  std::size_t trickled = 0;
  std::string replyStart;  ///< the first bytes of the reply
  int attacker = -1;       ///< which attacker this connection is
};

class Loop {
 public:
  explicit Loop(const Options& options)
      : options_(options), request_(post(options.textBytes)), script_(scriptOf(options.attack)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ~Loop() {
    for (auto& [fd, connection] : connections_) ::close(fd);
    ::close(epoll_);
  }

  int run() {
    const auto start = Clock::now();
    const auto postsStart =
        start + std::chrono::seconds(options_.attack == Attack::None ? 0 : options_.warmup);
    const auto postsEnd = postsStart + std::chrono::seconds(options_.seconds);
    if (options_.attack != Attack::None)
      for (int i = 0; i < options_.attackers; ++i) connectAttacker(i);
    const auto interval = options_.rate > 0
                              ? std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(1.0 / options_.rate))
                              : Clock::duration::max();
    auto nextPost = postsStart;
    auto nextHousekeeping = start;
    const auto giveUp = std::chrono::seconds(options_.timeout);
    for (;;) {
      const auto now = Clock::now();
      while (options_.rate > 0 && nextPost <= now && nextPost < postsEnd) {
        connectPost(nextPost);
        nextPost += interval;
      }
      // Walking every connection is kept to a few times a second: there may be thousands.
      if (now >= nextHousekeeping) {
        tickAttackers(now);
        expireLegit(now, giveUp);
        nextHousekeeping = now + milliseconds(20);
      }
      reportAttackersConnected();
      const bool postsDone = (options_.rate == 0 || nextPost >= postsEnd) && legitOpen_ == 0;
      if ((postsDone && now >= postsEnd) || stopRequested) break;
      auto wake = now + milliseconds(20);
      if (options_.rate > 0 && nextPost < postsEnd) wake = std::min(wake, nextPost);
      const auto wait = std::chrono::duration_cast<milliseconds>(wake - now).count();
      epoll_event ready[256];
      const int n = ::epoll_wait(epoll_, ready, 256, static_cast<int>(std::max<long>(0, wait)));
      for (int i = 0; i < n; ++i) serve(ready[i]);
    }
    report();
    return latencies_.empty() && options_.rate > 0 ? 1 : 0;
  }

 private:
  static sockaddr_in loopback(const char* text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
  }

  std::string sourceOf(int attacker) const {
    if (options_.sources == 0) return "127.0.0.1";
    return "127.0.0." + std::to_string(2 + attacker % options_.sources);
  }

  Connection* open(const std::string& source, bool legit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const auto local = loopback(source.c_str(), 0);
    const auto server = loopback("127.0.0.1", options_.port);
    // The port is chosen at the connect, for the whole address pair: thousands of connections
    // from one address would run out of ports chosen at the bind.
    const int late = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
         errno != EINPROGRESS)) {
      ::close(fd);
      return nullptr;
    }
    auto& connection = connections_[fd];
    connection = Connection{};
    connection.fd = fd;
    connection.legit = legit;
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    watch.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &watch);
    return &connection;
  }

  void connectPost(Clock::time_point due) {
    ++sent_;
    auto* connection = open("127.0.0.1", true);
    if (!connection) {
      ++failed_;
      return;
    }
    connection->due = due;
    connection->pending = request_;
    ++legitOpen_;
  }

  void connectAttacker(int attacker) {
    auto* connection = open(sourceOf(attacker), false);
    ++attackerConnections_;
    if (!connection) return;
    connection->attacker = attacker;
    connection->pending = script_.burst;
    // Spread over the second, so that the bytes do not come in one burst.
    connection->due =
        Clock::now() + milliseconds(1000 * attacker / std::max(1, options_.attackers));
  }

  void serve(const epoll_event& ready) {
    const auto it = connections_.find(ready.data.fd);
    if (it == connections_.end()) return;
    auto& connection = it->second;
    if (ready.events & EPOLLOUT) {
      if (!connection.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return finish(connection, false);
        connection.connected = true;
        if (!connection.legit) ++attackersUp_;
      }
      sendPending(connection);
    }
    if (ready.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive(connection);
  }

  void sendPending(Connection& connection) {
    while (!connection.pending.empty()) {
      const auto n =
          ::send(connection.fd, connection.pending.data(), connection.pending.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      connection.pending.erase(0, static_cast<std::size_t>(n));
    }
    // Writable is no news once everything has gone: only reads are watched from then on.
    if (connection.pending.empty()) {
      epoll_event watch{};
      watch.events = EPOLLIN | EPOLLRDHUP;
      watch.data.fd = connection.fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &watch);
    }
  }

  void receive(Connection& connection) {
    char buffer[16 * 1024];
    for (;;) {
      const auto n = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (connection.replyStart.size() < 16)
          connection.replyStart.append(buffer,
                                       std::min<std::size_t>(16, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      const bool answered = connection.replyStart.rfind("HTTP/1.1 2", 0) == 0 ||
                            connection.replyStart.rfind("HTTP/1.0 2", 0) == 0;
      return finish(connection, answered);
    }
  }

  void finish(Connection& connection, bool answered) {
    const int fd = connection.fd;
    if (connection.legit) {
      --legitOpen_;
      if (answered) {
        latencies_.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - connection.due).count());
      } else {
        ++failed_;
      }
    } else {
      ++closedByServer_;
      if (connection.connected) --attackersUp_;
      reconnect_.push_back(connection.attacker);
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections_.erase(fd);
  }

  void tickAttackers(Clock::time_point now) {
    for (const int attacker : std::exchange(reconnect_, {})) connectAttacker(attacker);
    if (script_.trickle.empty()) return;
    for (auto& [fd, connection] : connections_) {
      if (connection.legit || !connection.connected || connection.due > now) continue;
      if (connection.trickled < script_.trickle.size() &&
          ::send(fd, &script_.trickle[connection.trickled], 1, MSG_NOSIGNAL) == 1)
        ++connection.trickled;
      connection.due += std::chrono::seconds(1);
    }
  }

  void expireLegit(Clock::time_point now, std::chrono::seconds giveUp) {
    std::vector<int> late;
    for (const auto& [fd, connection] : connections_)
      if (connection.legit && now - connection.due > giveUp) late.push_back(fd);
    for (const int fd : late) {
      ++timedOut_;
      --legitOpen_;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      connections_.erase(fd);
    }
  }

  void reportAttackersConnected() {
    if (reported_ || options_.attack == Attack::None || attackersUp_ < options_.attackers) return;
    reported_ = true;
    std::printf("attackers connected\n");
    std::fflush(stdout);
  }

  static double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1))];
  }

  void report() {
    std::sort(latencies_.begin(), latencies_.end());
    if (options_.rate > 0 || options_.attack == Attack::None)
      std::printf(
          "posts %ld answered %zu failed %ld timed-out %ld p50ms %.2f p99ms %.2f maxms %.2f\n",
          sent_, latencies_.size(), failed_, timedOut_, percentile(latencies_, 50),
          percentile(latencies_, 99), latencies_.empty() ? 0.0 : latencies_.back());
    if (options_.attack != Attack::None)
      std::printf("attackers %d connections %ld closed-by-server %ld\n", options_.attackers,
                  attackerConnections_, closedByServer_);
  }

  const Options options_;
  const std::string request_;
  const AttackScript script_;
  int epoll_ = -1;
  std::map<int, Connection> connections_;
  std::vector<int> reconnect_;
  std::vector<double> latencies_;
  long sent_ = 0, failed_ = 0, timedOut_ = 0, legitOpen_ = 0;
  long attackerConnections_ = 0, closedByServer_ = 0;
  int attackersUp_ = 0;
  bool reported_ = false;
};

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

/// The attackers in a process of their own, as they would be: however busy they keep their
/// loop, the posts are sent when they are due.
int postBesideAttackers(const Options& options) {
  std::fflush(stdout);
  const pid_t attackers = ::fork();
  if (attackers < 0) {
    std::perror("fork");
    return 1;
  }
  if (attackers == 0) {
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    Options attacking = options;
    attacking.rate = 0;
    attacking.warmup = 0;
    attacking.seconds = options.warmup + options.seconds + options.timeout;
    std::exit(Loop(attacking).run());
  }
  Options posting = options;
  posting.attack = Attack::None;
  std::this_thread::sleep_for(std::chrono::seconds(options.warmup));
  const int status = Loop(posting).run();
  std::fflush(stdout);
  ::kill(attackers, SIGTERM);
  ::waitpid(attackers, nullptr, 0);
  return status;
}

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  raiseDescriptorLimit();
  if (options.attack != Attack::None && options.rate > 0) return postBesideAttackers(options);
  return Loop(options).run();
}
