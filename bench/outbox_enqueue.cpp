// Outbox::enqueue from many coroutines at once, each handing over its next page as soon as the
// last one is on disk: the durable pages per second that commits shared by the pages arriving
// together give.
//   wctp_outbox_enqueue FILE [PAGES [COROUTINES]]
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wctp/Outbox.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [PAGES [COROUTINES]]\n", argv[0]);
    return 2;
  }
  const int pages = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int coroutines = argc > 3 ? std::atoi(argv[3]) : 16;
  asio::io_context io;
  wctp::OutboxOptions options;
  options.path = argv[1];
  wctp::Outbox outbox(io, options);
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < coroutines; ++c)
    asio::co_spawn(
        io,
        [&, c]() -> asio::awaitable<void> {
          for (int n = c; n < pages; n += coroutines) {
            wctp::OutboxPage page{
                wctp::Page::text("4155551212", "page " + std::to_string(n)), {}, {}, {}};
            auto [error, receipt] = co_await outbox.async_enqueue(
                std::move(page), asio::experimental::as_tuple(asio::use_awaitable));
            if (error) ++failed;
          }
        },
        asio::detached);
  io.run();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%d pages from %d coroutines in %.3f s: %.0f durable pages/s%s\n", pages, coroutines,
              took.count(), pages / took.count(), failed ? " (some failed)" : "");
  return failed ? 1 : 0;
}
