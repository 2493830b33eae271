// Sends PAGES pages through wctp::Client with IN_FLIGHT requests at once, keeping at most
// QUEUED pages waiting (more are handed over as pages complete), and prints the wall time in
// seconds, the pages accepted and the peak resident memory in KiB.
//   wctp_client_burst URL PAGES [IN_FLIGHT] [QUEUED]
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wctp/Client.h"

namespace {

/// Hands pages to the client as long as pages remain and the queue has room.
struct Burst {
  wctp::Client& client;
  long total;
  long queuedAtMost;
  long handedOver = 0;
  long completed = 0;
  long accepted = 0;

  void topUp() {
    while (handedOver < total && handedOver - completed < queuedAtMost) {
      const long number = handedOver++;
      client.async_send(wctp::Page::text("device-" + std::to_string(number % 40), "Burst page"),
                        [this](std::error_code error, const wctp::SendResult&) {
                          ++completed;
                          if (!error) ++accepted;
                          topUp();
                        });
    }
  }
};

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s URL PAGES [IN_FLIGHT] [QUEUED]\n", argv[0]);
    return 2;
  }
  wctp::ClientOptions options;
  options.url = argv[1];
  options.senderId = "bench";
  options.maxInFlight = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8;
  const long queued = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 100;
  options.queueLimit = static_cast<std::size_t>(queued);

  asio::io_context io;
  wctp::Client client(io, options);
  Burst burst{client, std::strtol(argv[2], nullptr, 10), queued};
  const auto start = std::chrono::steady_clock::now();
  burst.topUp();
  io.run();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %ld %ld\n", elapsed.count(), burst.accepted, peakResidentKiB());
  return burst.accepted == burst.total ? 0 : 1;
}
