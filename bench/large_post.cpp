// Large posts to a WCTP server: a SubmitRequest whose text is SIZE bytes, posted on a connection
// of its own and read to the end of its reply; prints the median time of each size. With --sink
// it is itself the plain server that reads a post to its length and answers 200, the floor that
// the WCTP server is compared with.
//   wctp_large_post [--host H] --port P [--sizes MiB,...] [--repeat N]
//   wctp_large_post --sink --port P      (serves until killed)
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* Usage =
    "usage: wctp_large_post [--host H] --port P [--sizes 1,2,4,8] [--repeat N]\n"
    "       wctp_large_post --sink --port P\n"
    "  posts SubmitRequests whose text is each size in MiB and prints the median milliseconds\n"
    "  per size; --sink serves posts (read to their length, answered 200) until killed.\n";

struct Options {
  std::string host = "127.0.0.1";
  // Has no default: parse ends the program when it is still empty after the last flag.
  std::string port;
  std::vector<int> sizes = {1, 2, 4, 8};
  int repeat = 5;
  bool sink = false;
};

// Returns only when there is something to run; help and usage errors exit from here. When a flag
// is repeated, the last one wins.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Advances the loop's own index through the reference capture, so the value is not read again
    // as a flag.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", flag.c_str(), Usage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (flag == "--help" || flag == "-h") {
      std::fputs(Usage, stdout);
      std::exit(0);
    } else if (flag == "--sink") {
      options.sink = true;
    } else if (flag == "--host") {
      options.host = value();
    } else if (flag == "--port") {
      options.port = value();
    } else if (flag == "--repeat") {
      // atoi gives 0 for text that is not a number, and the lower bound turns that into one run.
      options.repeat = std::max(1, std::atoi(value().c_str()));
    } else if (flag == "--sizes") {
      // A given list replaces the default sizes instead of adding to them.
      options.sizes.clear();
      std::istringstream list(value());
      // Each item becomes at least 1, so "1,x,4" gives the sizes 1, 1 and 4.
      for (std::string size; std::getline(list, size, ',');)
        options.sizes.push_back(std::max(1, std::atoi(size.c_str())));
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", flag.c_str(), Usage);
      std::exit(2);
    }
  }
  if (options.port.empty()) {
    std::fputs(Usage, stderr);
    std::exit(2);
  }
  return options;
}

// The size covers the text alone, so the whole request is somewhat larger; main prints the full
// length beside the time. The filler letter needs no XML escaping. "Connection: close" matters to
// timePost, which reads until the server closes.
std::string post(const std::string& host, std::size_t textBytes) {
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE wctp-Operation SYSTEM "
      "\"http://www.pcia.com/wireres/protocol/dtd/wctpv1-0.dtd\">\r\n"
      "<wctp-Operation wctpVersion=\"1.0\">\r\n"
      "<wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator senderID=\"large\"/>"
      "<wctp-Recipient recipientID=\"server\"/></wctp-SubmitHeader><wctp-Payload>"
      "<wctp-Alphanumeric>" +
      std::string(textBytes, 'a') +
      "</wctp-Alphanumeric></wctp-Payload></wctp-SubmitRequest>\r\n</wctp-Operation>\r\n";
  return "POST /wctp HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// send may take only part of the data, so the loop resumes after the bytes already taken.
// MSG_NOSIGNAL turns a connection closed by the peer into a false result instead of a SIGPIPE that
// would end the process.
bool sendAll(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

/// Reads a request's header block and as many body bytes as it announces.
bool readRequest(int fd) {
  // Holds the header text until the blank line is found; from then on only its length is used, as
  // the count of body bytes.
  std::string received;
  std::vector<char> buffer(1 << 20);
  std::size_t headerEnd = std::string::npos, length = 0;
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = received.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        // Matches the spelling that post writes; 16 is the length of the label with its space.
        // Without a label the length is 0 and the request ends with its header block.
        const auto label = received.find("Content-Length: ");
        length = label == std::string::npos ? 0 : std::strtoull(&received[label + 16], nullptr, 10);
        // Body bytes that came along with the header stay in the string and so count towards the
        // length.
        received.erase(0, headerEnd + 4);
      }
    }
    // Tested before the next recv: a client that has sent everything is waiting for the reply, and
    // another read would block both sides.
    if (headerEnd != std::string::npos && received.size() >= length) return true;
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    // Past the header block only the count matters: nothing is kept.
    if (headerEnd == std::string::npos)
      received.append(buffer.data(), static_cast<std::size_t>(n));
    else
      received.resize(received.size() + static_cast<std::size_t>(n));
  }
}

// Handles one connection at a time, on the loopback address only, and returns only when binding or
// listening fails.
int sink(const Options& options) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(options.port.c_str())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("sink");
    return 1;
  }
  // The status line satisfies the check in timePost, and the empty body adds next to nothing to
  // the time of the post.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // Only a request read to its end is answered; the connection is closed either way.
    if (readRequest(fd)) sendAll(fd, reply);
    ::close(fd);
  }
}

/// One post; its milliseconds, or a negative number when no 2xx reply came.
double timePost(const addrinfo& address, const std::string& request) {
  // The clock starts before the socket is made, so the time covers connecting, sending, the whole
  // reply and the close.
  const auto start = Clock::now();
  const int fd = ::socket(address.ai_family, SOCK_STREAM, 0);
  bool ok =
      fd >= 0 && ::connect(fd, address.ai_addr, address.ai_addrlen) == 0 && sendAll(fd, request);
  std::string reply;
  char buffer[4096];
  // The reply's own length is not looked at: reading goes on until the server closes or recv
  // fails.
  while (ok) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Compares ten characters, up to the first digit of the status, so any 2xx passes but an
  // HTTP/1.0 reply does not. A steady clock never gives a negative time, which leaves -1 free to
  // mean failure.
  return ok && reply.size() > 9 && reply.compare(0, 10, "HTTP/1.1 2") == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  // The sink needs no name lookup, so it starts before the host is resolved.
  if (options.sink) return sink(options);
  // The zeroed hints leave the address family open, so the host may resolve to IPv4 or IPv6. Only
  // the first address found is used.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found) != 0 || !found) {
    std::fprintf(stderr, "cannot resolve %s:%s\n", options.host.c_str(), options.port.c_str());
    return 2;
  }
  int status = 0;
  for (const int size : options.sizes) {
    // The shift turns MiB into bytes: 2 becomes 2,097,152. The request is built once per size,
    // outside the timed part.
    const auto request = post(options.host, static_cast<std::size_t>(size) << 20);
    std::vector<double> times;
    for (int run = 0; run < options.repeat; ++run) {
      const auto ms = timePost(*found, request);
      // The first failure ends the runs of this size, but times already taken still give a median
      // and the next size is tried. The exit status stays 1.
      if (ms < 0) {
        std::fprintf(stderr, "a post of %d MiB got no 2xx reply\n", size);
        status = 1;
        break;
      }
      times.push_back(ms);
    }
    if (times.empty()) continue;
    std::sort(times.begin(), times.end());
    // With an even number of times this is the upper of the two middle ones: of four, the third
    // smallest.
    std::printf("%d %zu %.3f\n", size, request.size(), times[times.size() / 2]);
  }
  ::freeaddrinfo(found);
  return status;
}
