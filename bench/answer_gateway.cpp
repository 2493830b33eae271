// A loopback gateway for the whole-process comparisons: it answers every post with a confirmation
// of the size asked for, writes the first document it receives to a file (so another client can
// post the same one), prints its port and serves until SIGINT or SIGTERM. A GET is answered with
// the number of posts so far: a benchmark sees when the last page has come without asking the
// program under test.
//   wctp_answer_gateway ANSWER_BYTES REQUEST_FILE
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "ConfirmationAnswer.h"
#include "support/LoopbackGateway.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ANSWER_BYTES REQUEST_FILE\n", argv[0]);
    return 2;
  }
  const std::string answer = wctp::bench::confirmationAnswer(std::strtoull(argv[1], nullptr, 10));
  const std::string requestFile = argv[2];

  // Blocked before the gateway's thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  wctp::testing::LoopbackGateway gateway;
  std::once_flag saved;
  std::atomic<unsigned long long> posts{0};
  gateway.respondWith([&](const wctp::testing::LoopbackRequest& request) {
    if (request.method == "GET")
      return wctp::testing::LoopbackResponse::withBody(std::to_string(posts.load()));
    ++posts;
    std::call_once(saved, [&] { std::ofstream(requestFile, std::ios::binary) << request.body; });
    return wctp::testing::LoopbackResponse::withBody(answer);
  });
  std::printf("%u\n", static_cast<unsigned>(gateway.port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
