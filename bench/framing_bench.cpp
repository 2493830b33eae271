// The server's request framing on fake sockets: a request that arrives in one piece, and one whose
// header dribbles in a byte at a time. Both must stay linear in the size of the request.
#include <benchmark/benchmark.h>

#include "wctp/WctpControl.h"
#include "fakes/Fakes.h"
#include "modWCTP/Documents.h"

namespace {

using namespace wctp;

class Silent : public WctpEvents {};

// A started server with one accepted connection on slot 1.
struct Server {
  Server() {
    control.WCTPServer(WCTPServerStart, 8080);
    platform.server->connectionRequest(1);
  }
  void reset() {
    platform.server->sendComplete(1);
    platform.server->connectionRequest(1);
  }
  fakes::FakePlatform platform;
  Silent events;
  WctpControl control{platform.components(), events};
};

Text request(std::size_t headerBytes) {
  const Text body = BuildSubmitRequest("load", "m1", "host", 0, TextArray(), "gw");
  Text header = "POST /wctp HTTP/1.1\r\n";
  while (header.size() < headerBytes) header += "X-Filler: abcdefghijklmnopqrstuvwxyz\r\n";
  return header + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void WholeRequest(benchmark::State& state) {
  Server server;
  const Text text = request(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    server.platform.server->dataArrival(1, text);
    server.reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void HeaderByteByByte(benchmark::State& state) {
  Server server;
  const Text text = request(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const char c : text) server.platform.server->dataArrival(1, Text(1, c));
    server.reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(WholeRequest)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(HeaderByteByByte)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
