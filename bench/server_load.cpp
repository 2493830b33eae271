// Load for a WCTP server: N concurrent clients, each posting a SubmitRequest on a connection of
// its own and reading the reply to its announced length (or its end), for a number of seconds.
// Prints requests per second and latency percentiles; a reply counts only with a 2xx status and
// a complete body. Works against any HTTP server that answers POST /wctp.
//   wctp_server_load [--host H] [--port P] [--clients N] [--seconds S] [--path /wctp]
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "8080";
  std::string path = "/wctp";
  int clients = 16;
  int seconds = 10;
};

constexpr const char* Usage =
    "usage: wctp_server_load [--host H] [--port P] [--clients N] [--seconds S] [--path /wctp]\n"
    "  N clients post a SubmitRequest each on a connection of its own, for S seconds; prints\n"
    "  requests per second and latency percentiles. A reply counts when its status is 2xx and\n"
    "  its body is complete (to its Content-Length, or to the close without one).\n";

// Flags come in pairs with their values, so the index moves by two. Help stands alone and is
// therefore tested before the check for a value. Counts that are not numbers, or are below 1,
// become 1.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(Usage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n%s", flag.c_str(), Usage);
      std::exit(2);
    }
    const std::string value = argv[i + 1];
    if (flag == "--host")
      options.host = value;
    else if (flag == "--port")
      options.port = value;
    else if (flag == "--path")
      options.path = value;
    else if (flag == "--clients")
      options.clients = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--seconds")
      options.seconds = std::max(1, std::atoi(value.c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n%s", flag.c_str(), Usage);
      std::exit(2);
    }
  }
  return options;
}

// Built once and posted unchanged by every client, so all requests carry the same messageID. The
// length is taken from the finished body, so the document can be edited without touching the
// header.
std::string request(const Options& options) {
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE wctp-Operation SYSTEM "
      "\"http://www.pcia.com/wireres/protocol/dtd/wctpv1-0.dtd\">\r\n"
      "<wctp-Operation wctpVersion=\"1.0\">\r\n"
      "    <wctp-SubmitRequest>\r\n"
      "        <wctp-SubmitHeader>\r\n"
      "            <wctp-Originator senderID=\"load\"/>\r\n"
      "            <wctp-MessageControl messageID=\"1\"/>\r\n"
      "            <wctp-Recipient recipientID=\"server\"/>\r\n"
      "        </wctp-SubmitHeader>\r\n"
      "        <wctp-Payload>\r\n"
      "<wctp-Alphanumeric>load test page</wctp-Alphanumeric>\r\n"
      "        </wctp-Payload>\r\n"
      "    </wctp-SubmitRequest>\r\n"
      "</wctp-Operation>\r\n";
  return "POST " + options.path + " HTTP/1.1\r\nHost: " + options.host +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

/// The reply is whole: a 2xx status and a body as long as its Content-Length says (or, without
/// one, everything up to the close).
bool complete(const std::string& reply, bool closed) {
  // In "HTTP/1.1 200" the first status digit is at index 9, and the size test ensures that it is
  // there. Searching backwards from position 0 tests the prefix only, which accepts both HTTP/1.0
  // and HTTP/1.1.
  if (reply.size() < 12 || reply.rfind("HTTP/1.", 0) != 0 || reply[9] != '2') return false;
  const auto headerEnd = reply.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return false;
  std::string header = reply.substr(0, headerEnd + 2);
  // Header names are case-insensitive, so the search runs on a lower-case copy.
  std::transform(header.begin(), header.end(), header.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the match to the start of a line, so "X-Content-Length:" is not
  // taken for it.
  const auto label = header.find("\r\ncontent-length:");
  // Without a length only the close marks the end of the body, so the answer depends on whether
  // the caller has seen one.
  if (label == std::string::npos) return closed;
  // 17 is the length of the label with its line break; strtoull skips the space after it and stops
  // at the end of the line.
  const auto length = std::strtoull(header.c_str() + label + 17, nullptr, 10);
  // With the blank line found at 40 and a length of 5, the reply is whole from 49 bytes on.
  return reply.size() - (headerEnd + 4) >= length;
}

// One exchange; true when a complete 2xx reply came back.
bool exchange(const addrinfo& address, const std::string& text) {
  // Each exchange opens its own connection, so the cost of connecting is part of every latency.
  const int fd = ::socket(address.ai_family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  // A failed connect or send clears the flag, which skips the remaining sending and all reading
  // but still reaches the close.
  for (std::size_t sent = 0; ok && sent < text.size();) {
    const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  bool closed = false;
  // Reading stops once the announced body is there: the close may come later.
  while (ok && !complete(reply, false)) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Only an orderly close may end a reply that has no length. After a receive error the flag
      // stays false, so such a reply counts as a failure.
      closed = n == 0;
      break;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Judged again with the close known: a reply without a Content-Length can pass only here, never
  // in the loop above.
  return ok && complete(reply, closed);
}

// Expects ascending values and rounds the position down without interpolating: of 200 latencies,
// p99 is at 0.99 * 199 = 197.01, so index 197. An empty list gives 0.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found) != 0 || !found) {
    std::fprintf(stderr, "cannot resolve %s:%s\n", options.host.c_str(), options.port.c_str());
    return 2;
  }
  const std::string text = request(options);
  // One deadline for all clients, set before the first thread starts. It is tested only between
  // exchanges, so one already under way runs to its end and still counts.
  const auto until = Clock::now() + std::chrono::seconds(options.seconds);

  std::mutex mutex;
  std::vector<double> latencies;
  // Atomic because the clients count failures without taking the mutex.
  std::atomic<long> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < options.clients; ++c) {
    // The threads hold references to main's locals, including the request text and the resolved
    // address, so these must outlive the joins below.
    clients.emplace_back([&] {
      // Each client collects its own latencies and takes the lock once at the end, so clients do
      // not wait for each other while measuring.
      std::vector<double> mine;
      while (Clock::now() < until) {
        const auto start = Clock::now();
        if (exchange(*found, text)) {
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
          ++failures;
        }
      }
      const std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  // Joining comes first: afterwards the address list can be freed and the latencies read without
  // the lock.
  for (auto& client : clients) client.join();
  ::freeaddrinfo(found);

  // percentile and the maximum below both rely on this order.
  std::sort(latencies.begin(), latencies.end());
  // The rate divides by the seconds asked for, not by the time that passed, so exchanges finishing
  // after the deadline raise it slightly.
  std::printf("clients %d, %d s: %zu replies, %ld failures, %.1f requests/s\n", options.clients,
              options.seconds, latencies.size(), failures.load(),
              static_cast<double>(latencies.size()) / options.seconds);
  std::printf("latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(latencies, 50),
              percentile(latencies, 90), percentile(latencies, 99),
              latencies.empty() ? 0.0 : latencies.back());
  // Failures alone do not change the exit status; it is 1 only when not a single complete reply
  // came back.
  return latencies.empty() ? 1 : 0;
}
