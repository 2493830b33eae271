// Pages forty devices at once, one coroutine per page, and prints each outcome as it arrives.
//   wctp-page-forty-devices URL [SENDER]      (URL such as gateway.example.com/wctp)
// Exit status 0 when the gateway accepted every page.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <iostream>
#include <string>

#include "wctp/Client.h"

namespace {

constexpr int Devices = 40;

asio::awaitable<void> pageOne(wctp::Client& client, int number, int& accepted) {
  const std::string device = "pager-" + std::to_string(number);
  const auto page = wctp::Page::text(device, "Fire alarm in hall B: leave by the east stairs",
                                     wctp::PageFlags::PriorityHigh);
  // as_tuple hands the error over as a value instead of throwing it.
  const auto [error, result] =
      co_await client.async_send(page, asio::experimental::as_tuple(asio::use_awaitable));
  if (!error) ++accepted;
  std::cout << device << ": " << (error ? error.message() : "accepted") << " (code " << result.code
            << ", HTTP " << result.httpStatus << ", message " << result.messageId << ") "
            << result.text << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: " << argv[0] << " URL [SENDER]\n";
    return 2;
  }
  asio::io_context io;
  wctp::ClientOptions options;
  options.url = argv[1];
  options.senderId = argc > 2 ? argv[2] : "fire-alarm";
  options.retry.maxAttempts = 3;  // a busy gateway gets two more chances, with the same identifiers
  wctp::Client client(io, options);

  int accepted = 0;
  for (int number = 1; number <= Devices; ++number)
    asio::co_spawn(io, pageOne(client, number, accepted), asio::detached);
  io.run();

  std::cout << accepted << " of " << Devices << " pages accepted\n";
  return accepted == Devices ? 0 : 1;
}
