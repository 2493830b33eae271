// The libcurl transfer against loopback servers: what goes out, what comes back, failures and
// time limits, URL forms, proxy, https, busy refusal, cancelling and destruction mid-request.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/CurlHttpTransfer.h"
#include "support/LoopbackGateway.h"
#include "support/LoopbackProxy.h"
#include "support/LoopbackTls.h"
#include "support/RunLoop.h"
#include "support/ScratchDirectory.h"

namespace wctp {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackGateway;
using testing::LoopbackProxy;
using testing::LoopbackResponse;

// Both are copied into std::int16_t, the element type of RecordingTransfer::states, so a whole
// list of raised states can be compared with a one-element vector.
constexpr std::int16_t Completed = HttpTransfer::StateResponseCompleted;
constexpr std::int16_t Failed = HttpTransfer::StateError;
using testing::closedPort;
using testing::runUntil;
using testing::settle;

/// Bytes of every value, NUL included, in a pattern that shows any reordering.
std::string binaryBytes(std::size_t size) {
  // The multiplier 7 is odd, so i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts
  // the pattern: byte 0 is 0, but byte 256 is (1792 + 1) % 256 = 1. The whole sequence repeats
  // only after 251 * 256 = 64256 bytes, so even swapped 64 KiB blocks would show.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

/// A transfer bound to a test io_context that keeps the states it raises.
struct RecordingTransfer {
  // The state callback keeps this, so the object must stay where it was built. The loop is held by
  // reference and has to outlive it.
  explicit RecordingTransfer(asio::io_context& loop, std::uint16_t port = 80) : io(loop) {
    transfer = std::make_unique<CurlHttpTransfer>(io);
    transfer->onStateChanged([this](std::int16_t state) { states.push_back(state); });
    // A default for all tests; SilentGatewayEndsInErrorAfterTheTimeout lowers it to 1 before its
    // request.
    transfer->RequestTimeout(10);
    transfer->Protocol(HttpTransfer::ProtocolHttp);
    // Ports above 32767 turn negative here, for example 50000 becomes -15536. The transfer has to
    // read the value back as unsigned to reach the gateway, which UrlFormsChooseSchemeAndPort
    // relies on in its case without a port in the URL.
    transfer->RemotePort(static_cast<std::int16_t>(port));
  }

  /// Runs the loop until a state has been raised.
  bool finish() {
    // The condition already holds if an earlier state is still recorded, so a test that reuses a
    // client after a raised state clears states before the next wait.
    return runUntil(io, [&] { return !states.empty(); });
  }
  /// The whole body, read in pieces of size, each checked to be no longer.
  Text readBody(std::int16_t size = 10000) {
    // An empty piece marks the end of the body. With size 4, the nine characters of "<answer/>"
    // fit in pieces of 4, 4 and 1, and the next call returns nothing.
    Text body;
    for (Text piece; !(piece = transfer->GetChunk(size, HttpTransfer::DataTypeText)).empty();) {
      // EXPECT rather than ASSERT, because a GoogleTest ASSERT can only be used in a function
      // returning void.
      EXPECT_LE(piece.size(), static_cast<std::size_t>(size));
      body += piece;
    }
    return body;
  }

  // Members are destroyed in reverse order, so states goes before transfer. The transfer must
  // therefore raise no state from its destructor.
  asio::io_context& io;
  std::unique_ptr<CurlHttpTransfer> transfer;
  std::vector<std::int16_t> states;
};

// Gives each test its own loop, a plain HTTP gateway and one client whose RemotePort is that
// gateway's port. Tests that need a new transfer per case build further RecordingTransfer objects
// on the same loop and gateway.
class HttpTransferTest : public ::testing::Test {
 protected:
  // The order matters: client is built from the loop and gateway.port(), so both come first and
  // are destroyed after it. The transfer reference is only valid while client.transfer holds its
  // object.
  asio::io_context io;
  LoopbackGateway gateway;
  RecordingTransfer client{io, gateway.port()};
  CurlHttpTransfer& transfer = *client.transfer;
};

TEST_F(HttpTransferTest, PostCarriesTheBodyUnchangedAsXml) {
  // The body mixes CRLF line ends, NUL and high bytes, and ends in a lone 0xC3, which is an
  // incomplete UTF-8 sequence. Any text conversion, newline change or stop at NUL on the way would
  // alter it.
  const Text body = "<?xml version=\"1.0\"?>\r\n<wctp-Operation/>\r\n" + binaryBytes(600) + "\xC3";
  gateway.respondWith("<answer/>");

  transfer.Execute(gateway.url(), "POST", body);
  // The loop has not run yet: Execute only starts the request, and the state arrives later from
  // the loop that finish() runs.
  EXPECT_TRUE(transfer.StillExecuting());
  EXPECT_TRUE(client.states.empty()) << "StateChanged must not be raised inside Execute";
  ASSERT_TRUE(client.finish());
  EXPECT_EQ(client.states, std::vector<std::int16_t>{Completed});

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/wctp");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("Content-Type"), "text/xml");
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));
  // libcurl can add "Expect: 100-continue" to a larger POST by itself and then hold the body back
  // until the server agrees or a wait runs out.
  EXPECT_FALSE(requests[0].hasHeader("Expect"));

  const Text header = transfer.GetHeader();
  EXPECT_TRUE(header.starts_with("HTTP/1.1 200")) << header;
  EXPECT_EQ(transfer.ResponseStatus(), 200);
  EXPECT_NE(header.find("Content-Length: 9\r\n"), Text::npos) << header;
  EXPECT_EQ(client.readBody(4), "<answer/>");
  EXPECT_EQ(transfer.GetChunk(4, HttpTransfer::DataTypeText), "");

  // Reading the body to its end does not free the transfer. After a completed answer only Cancel
  // does, and it drops the answer too, so later GetChunk calls return nothing.
  EXPECT_TRUE(transfer.StillExecuting()) << "busy until the answer is cancelled";
  transfer.Cancel();
  EXPECT_FALSE(transfer.StillExecuting());
  EXPECT_EQ(transfer.GetChunk(4, HttpTransfer::DataTypeText), "");
}

TEST_F(HttpTransferTest, TenMegabytesTravelEachWay) {
  const std::string answer = binaryBytes(10u * 1024u * 1024u);
  // The same length as the answer but shifted by one byte, so the two directions cannot be
  // confused: a transfer that handed back its own request body would fail the comparison.
  const std::string document = answer.substr(1) + "!";
  gateway.respondWith(answer);
  transfer.Execute(gateway.url(), "POST", document);
  ASSERT_TRUE(client.finish());
  ASSERT_EQ(client.states, std::vector<std::int16_t>{Completed}) << transfer.ResponseInfo();
  ASSERT_EQ(gateway.requestCount(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two ten-megabyte strings.
  EXPECT_TRUE(gateway.requests()[0].body == document);
  const Text body = client.readBody(10000);
  EXPECT_EQ(body.size(), answer.size());
  EXPECT_TRUE(body == answer);
}

// TakeBody returns the unread remainder in one string, whatever its size, and has to continue
// exactly where GetChunk stopped.
TEST_F(HttpTransferTest, TakeBodyHandsOverWhatGetChunkHasNotRead) {
  const std::string answer = binaryBytes(70000);
  struct Case {
    const char* name;
    LoopbackResponse response;
    std::int16_t readFirst;  ///< characters read through GetChunk before the rest is taken
  };
  LoopbackResponse unannounced;
  // Without a Content-Length the end of the body is marked only by the closed connection, so the
  // transfer cannot know the size in advance.
  unannounced.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + answer;
  const std::vector<Case> cases = {
      {"announced length, nothing read", LoopbackResponse::withBody(answer), 0},
      {"announced length, a piece read", LoopbackResponse::withBody(answer), 10000},
      {"length unannounced, ends at close", unannounced, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per case starts with no recorded states and no read position left from the case
    // before.
    RecordingTransfer fresh(io, gateway.port());
    gateway.respondWith(c.response);
    fresh.transfer->Execute(gateway.url(), "POST", "<x/>");
    ASSERT_TRUE(fresh.finish());
    ASSERT_EQ(fresh.states, std::vector<std::int16_t>{Completed}) << fresh.transfer->ResponseInfo();
    const Text piece =
        c.readFirst > 0 ? fresh.transfer->GetChunk(c.readFirst, HttpTransfer::DataTypeText) : "";
    const auto rest = fresh.transfer->TakeBody();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(piece.size(), static_cast<std::size_t>(c.readFirst));
    // In the second case this joins 10000 characters from GetChunk with the remaining 60000 from
    // TakeBody.
    EXPECT_TRUE(piece + *rest == answer);
    EXPECT_EQ(fresh.transfer->GetChunk(100, HttpTransfer::DataTypeText), "");
    // A second call must return an empty text and not an empty optional: std::nullopt would
    // compare unequal to Text().
    EXPECT_EQ(fresh.transfer->TakeBody(), Text());
    fresh.transfer->Cancel();
  }
}

// An HTTP error status is still a complete answer. The state is Completed, and the caller has to
// look at ResponseStatus to tell a 503 from a 200.
TEST_F(HttpTransferTest, ErrorStatusStillDeliversTheAnswer) {
  gateway.respondWith(LoopbackResponse::withBody("<html>Service down</html>", 503));
  transfer.Execute(gateway.url(), "POST", "<x/>");
  ASSERT_TRUE(client.finish());
  EXPECT_EQ(client.states, std::vector<std::int16_t>{Completed});
  EXPECT_TRUE(transfer.GetHeader().starts_with("HTTP/1.1 503"));
  EXPECT_EQ(transfer.ResponseStatus(), 503);
  EXPECT_EQ(client.readBody(), "<html>Service down</html>");
  transfer.Cancel();
  EXPECT_EQ(transfer.ResponseStatus(), 0) << "the status goes with its answer";
}

TEST_F(HttpTransferTest, SilentGatewayEndsInErrorAfterTheTimeout) {
  gateway.neverAnswer();
  transfer.RequestTimeout(1);
  transfer.Execute(gateway.url(), "POST", "<x/>");
  ASSERT_TRUE(client.finish());
  EXPECT_EQ(client.states, std::vector<std::int16_t>{Failed});
  EXPECT_EQ(transfer.ResponseCode(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_NE(transfer.ResponseInfo().find("timed out"), Text::npos) << transfer.ResponseInfo();
  // A failed request frees the transfer by itself, unlike a completed one, which stays busy until
  // Cancel.
  EXPECT_FALSE(transfer.StillExecuting());
  // One request means the gateway did receive it and that the timeout led to no second attempt.
  EXPECT_EQ(gateway.requestCount(), 1u);
}

// Each case sets up the gateway or the transfer through arrange, then checks both the libcurl code
// and the broader TransferFailure kind. These failures are reported through the loop and do not
// throw from Execute.
TEST_F(HttpTransferTest, TransportFailuresEndInErrorWithCodeAndText) {
  struct Case {
    const char* name;
    std::function<void(LoopbackGateway&, CurlHttpTransfer&)> arrange;
    Text url;
    CURLcode code;
    TransferFailure kind;
  };
  // The port stands in the URL, so the default RemotePort of 80 in the fresh client plays no part.
  const Text refused = "127.0.0.1:" + std::to_string(closedPort()) + "/wctp";
  const std::vector<Case> cases = {
      {"connection refused", [](auto&, auto&) {}, refused, CURLE_COULDNT_CONNECT,
       TransferFailure::Connect},
      {"answer cut short",
       [](LoopbackGateway& gw, auto&) {
         LoopbackResponse cut;
         // The header promises 100 bytes, but only the two bytes "ab" follow before the end, which
         // libcurl reports as CURLE_PARTIAL_FILE.
         cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab";
         gw.respondWith(cut);
       },
       gateway.url(), CURLE_PARTIAL_FILE, TransferFailure::Transport},
      {"answer beyond the limit",
       [](LoopbackGateway& gw, CurlHttpTransfer& t) {
         // The 5000-byte answer exceeds the limit of 1000. libcurl reports CURLE_WRITE_ERROR when
         // its write callback does not accept the data, so the code alone does not give the
         // reason; Failure() does, with TooLarge.
         t.MaxResponseBytes(1000);
         gw.respondWith(std::string(5000, 'x'));
       },
       gateway.url(), CURLE_WRITE_ERROR, TransferFailure::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTransfer fresh(io);
    c.arrange(gateway, *fresh.transfer);
    fresh.transfer->Execute(c.url, "POST", "<x/>");
    EXPECT_TRUE(fresh.states.empty());
    ASSERT_TRUE(fresh.finish());
    EXPECT_EQ(fresh.states, std::vector<std::int16_t>{Failed});
    EXPECT_EQ(fresh.transfer->ResponseCode(), c.code);
    EXPECT_EQ(fresh.transfer->Failure(), c.kind);
    EXPECT_FALSE(fresh.transfer->ResponseInfo().empty());
    EXPECT_FALSE(fresh.transfer->StillExecuting());
    // No part of a failed answer is handed out, not even the "ab" that came in before the
    // connection ended.
    EXPECT_EQ(fresh.transfer->GetChunk(100, HttpTransfer::DataTypeText), "");
  }
}

// Execute refuses in two phases: while the request is under way, and after completion while the
// answer is still held. Neither refusal may disturb the request or answer in place.
TEST_F(HttpTransferTest, BusyTransferRefusesAnotherRequestUntilCancelled) {
  gateway.respondWith("<first/>");
  transfer.Execute(gateway.url(), "POST", "<one/>");
  EXPECT_THROW(transfer.Execute(gateway.url(), "POST", "<two/>"), Error);
  ASSERT_TRUE(client.finish());
  EXPECT_THROW(transfer.Execute(gateway.url(), "POST", "<two/>"), Error) << "answer not cancelled";
  EXPECT_EQ(client.readBody(), "<first/>") << "the refused call left the answer alone";
  transfer.Cancel();

  gateway.respondWith("<second/>");
  client.states.clear();
  transfer.Execute(gateway.url(), "POST", "<three/>");
  ASSERT_TRUE(client.finish());
  EXPECT_EQ(client.readBody(), "<second/>");
  const auto requests = gateway.requests();
  // Two requests for four Execute calls: the refused ones sent nothing, so the second entry is
  // "<three/>".
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, "<three/>");
}

TEST_F(HttpTransferTest, CancelInFlightDropsTheRequestAndFreesTheTransfer) {
  gateway.neverAnswer();
  transfer.Execute(gateway.url(), "POST", "<held/>");
  // Waiting until the gateway has counted the request makes sure that Cancel meets one already
  // sent, and not one still being prepared.
  ASSERT_TRUE(runUntil(io, [&] { return gateway.requestCount() == 1; }));
  transfer.Cancel();
  EXPECT_FALSE(transfer.StillExecuting());
  // The loop gets to run after Cancel, so a state raised late for the dropped request would be
  // recorded and fail the next check.
  settle(io);
  EXPECT_TRUE(client.states.empty());

  gateway.respondWith("<after/>");
  // No states.clear() is needed before this wait, since the cancelled request raised nothing.
  transfer.Execute(gateway.url(), "POST", "<next/>");
  ASSERT_TRUE(client.finish());
  EXPECT_EQ(client.states, std::vector<std::int16_t>{Completed});
  EXPECT_EQ(client.readBody(), "<after/>");
}

TEST_F(HttpTransferTest, NextRequestMayStartFromInsideStateChanged) {
  gateway.enqueue("<first/>");
  gateway.enqueue("<second/>");
  std::vector<Text> answers;
  // This replaces the callback set by RecordingTransfer, so it has to record the state itself.
  // Inside it the order is fixed: read the answer, Cancel to free the transfer, then Execute,
  // which would throw on a busy transfer.
  transfer.onStateChanged([&](std::int16_t state) {
    client.states.push_back(state);
    if (state != Completed) return;
    answers.push_back(client.readBody());
    transfer.Cancel();
    // Only the first answer starts a follow-up; without the condition each answer would start
    // another request.
    if (answers.size() == 1) transfer.Execute(gateway.url(), "POST", "<again/>");
  });
  transfer.Execute(gateway.url(), "POST", "<start/>");
  ASSERT_TRUE(runUntil(io, [&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<Text>{"<first/>", "<second/>"}));
  // The callback also cancelled the second answer, which is why the transfer is free here.
  EXPECT_FALSE(transfer.StillExecuting());
}

// Covers two moments of destruction: straight after Execute, with no turn of the loop, and while
// the gateway holds the request unanswered. The test uses its own client because the fixture's
// transfer reference must stay valid.
TEST_F(HttpTransferTest, DestroyingTheTransferMidRequestIsClean) {
  gateway.neverAnswer();
  struct Moment {
    const char* name;
    bool letTheRequestArrive;
  };
  for (const Moment moment :
       {Moment{"before the loop ran", false}, Moment{"while waiting", true}}) {
    SCOPED_TRACE(moment.name);
    // The gateway counts over the whole test, so each round waits for one more than it found.
    const auto before = gateway.requestCount();
    RecordingTransfer doomed(io, gateway.port());
    doomed.transfer->Execute(gateway.url(), "POST", "<x/>");
    if (moment.letTheRequestArrive) {
      ASSERT_TRUE(runUntil(io, [&] { return gateway.requestCount() == before + 1; }));
    }
    // Only the transfer goes; doomed and its states stay alive, so a state raised during or after
    // the destruction could still be seen. The loop then runs without the transfer, and no handler
    // left in it may touch the destroyed object.
    doomed.transfer.reset();
    settle(io);
    EXPECT_TRUE(doomed.states.empty());
  }
}

TEST_F(HttpTransferTest, TwoTransfersMayBeBusyAtOnce) {
  // The answer is built from the request's own body, so an answer delivered to the wrong transfer
  // would show as "echo b" where "echo a" is expected.
  gateway.respondWith([](const testing::LoopbackRequest& request) {
    return LoopbackResponse::withBody("echo " + request.body);
  });
  RecordingTransfer other(io, gateway.port());
  transfer.Execute(gateway.url(), "POST", "a");
  other.transfer->Execute(gateway.url(), "POST", "b");
  EXPECT_TRUE(transfer.StillExecuting());
  EXPECT_TRUE(other.transfer->StillExecuting());
  ASSERT_TRUE(runUntil(io, [&] { return !client.states.empty() && !other.states.empty(); }));
  EXPECT_EQ(client.readBody(), "echo a");
  EXPECT_EQ(other.readBody(), "echo b");
}

TEST_F(HttpTransferTest, UrlFormsChooseSchemeAndPort) {
  const auto port = std::to_string(gateway.port());
  constexpr std::int16_t WrongPort = 9;  // discard: nothing answers there
  struct Case {
    Text url;
    std::int16_t remotePort;
    std::string target;
  };
  // Only the first URL has no port and so depends on RemotePort. The others carry the gateway's
  // port and must ignore WrongPort. They also cover an upper-case scheme, a host name in place of
  // an address, and a query string that has to stay in the target.
  const std::vector<Case> cases = {
      {"127.0.0.1/wctp", static_cast<std::int16_t>(gateway.port()), "/wctp"},
      {"127.0.0.1:" + port + "/wctp", WrongPort, "/wctp"},
      {"http://127.0.0.1:" + port + "/wctp", WrongPort, "/wctp"},
      {"HTTP://127.0.0.1:" + port + "/path?x=1", WrongPort, "/path?x=1"},
      {"localhost:" + port + "/wctp", WrongPort, "/wctp"},
  };
  gateway.respondWith("<ok/>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = gateway.requestCount();
    RecordingTransfer fresh(io, static_cast<std::uint16_t>(c.remotePort));
    fresh.transfer->Execute(c.url, "POST", "<x/>");
    ASSERT_TRUE(fresh.finish());
    ASSERT_EQ(fresh.states, std::vector<std::int16_t>{Completed}) << fresh.transfer->ResponseInfo();
    ASSERT_EQ(gateway.requestCount(), before + 1);
    EXPECT_EQ(gateway.requests().back().target, c.target);
  }
}

TEST_F(HttpTransferTest, SchemeInTheUrlOverridesRemotePort) {
  // RemotePort names the gateway, but the URL's scheme means its own default port.
  transfer.Execute("http://127.0.0.1/wctp", "POST", "<x/>");
  // Whether the request completes or fails depends on what listens on port 80 of the machine, so
  // the state is not checked, only that the gateway was not contacted.
  ASSERT_TRUE(client.finish());
  EXPECT_EQ(gateway.requestCount(), 0u);
}

// Requests that cannot be started are reported by an exception from Execute and raise no state.
// The same transfer is used for every case, so each refusal must leave it ready for the next call.
TEST_F(HttpTransferTest, UnstartableRequestsThrowAndLeaveTheTransferFree) {
  const std::vector<std::pair<Text, Text>> cases = {
      {"", "POST"},
      {"ftp://127.0.0.1/x", "POST"},
      {"file:///etc/passwd", "POST"},
      {"http://[::1/x", "POST"},
      {"http://exa mple.com/", "POST"},
      {"127.0.0.1:99999/wctp", "POST"},
      {Text("127.0.0.1/w\0ctp", 15), "POST"},
      {gateway.url(), "POST\r\nX-Injected: 1"},
  };
  for (const auto& [url, verb] : cases) {
    SCOPED_TRACE(url + " " + verb);
    EXPECT_THROW(transfer.Execute(url, verb, "<x/>"), Error);
    EXPECT_EQ(transfer.Failure(), TransferFailure::InvalidRequest);
    EXPECT_FALSE(transfer.StillExecuting());
  }
  settle(io);
  EXPECT_TRUE(client.states.empty());
  EXPECT_EQ(gateway.requestCount(), 0u);

  transfer.Execute(gateway.url(), "POST", "<x/>");
  // Execute resets the InvalidRequest of the last refusal as soon as a request starts, before the
  // loop runs.
  EXPECT_EQ(transfer.Failure(), TransferFailure::None);
  ASSERT_TRUE(client.finish());
  EXPECT_EQ(client.states, std::vector<std::int16_t>{Completed});
}

TEST_F(HttpTransferTest, ProxyCarriesTheRequestUntilCleared) {
  LoopbackProxy proxy;
  gateway.respondWith("<via/>");
  transfer.Proxy(proxy.address());
  EXPECT_EQ(transfer.Proxy(), proxy.address());
  transfer.Execute(gateway.url(), "POST", "<proxied/>");
  ASSERT_TRUE(client.finish());
  ASSERT_EQ(client.states, std::vector<std::int16_t>{Completed}) << transfer.ResponseInfo();
  EXPECT_EQ(client.readBody(), "<via/>");
  transfer.Cancel();

  const auto proxied = proxy.requests();
  ASSERT_EQ(proxied.size(), 1u);
  // A client sends the absolute URL in the request line to an HTTP proxy, where a server gets only
  // the path. gateway.url() has no scheme here, so it is added for the comparison.
  EXPECT_EQ(proxied[0].target, "http://" + gateway.url());
  ASSERT_EQ(gateway.requestCount(), 1u);
  EXPECT_EQ(gateway.requests()[0].body, "<proxied/>");

  // An empty address turns the proxy off for later requests on the same transfer. The proxy's
  // count then stays at 1 while the gateway's rises to 2.
  transfer.Proxy("");
  client.states.clear();
  transfer.Execute(gateway.url(), "POST", "<direct/>");
  ASSERT_TRUE(client.finish());
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(gateway.requestCount(), 2u);
}

TEST(HttpsTransferTest, TrustedSelfSignedGatewayAnswersOverTls) {
  if (!testing::loopbackTlsAvailable()) GTEST_SKIP() << "test support built without OpenSSL";
  // The certificate is self-signed, so the same PEM text can serve as the CA file that vouches for
  // it.
  const auto certificate = testing::makeLoopbackCertificate();
  LoopbackGateway gateway(certificate);
  gateway.respondWith("<secure/>");
  // The process id keeps test processes running at the same time from overwriting or removing each
  // other's file.
  const auto caFile = std::filesystem::temp_directory_path() /
                      ("wctp-loopback-ca-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // transfer reads it.
  std::ofstream(caFile) << certificate.certificatePem;

  asio::io_context io;
  RecordingTransfer untrusting(io);
  untrusting.transfer->Execute(gateway.url(), "POST", "<x/>");
  ASSERT_TRUE(untrusting.finish());
  EXPECT_EQ(untrusting.states, std::vector<std::int16_t>{Failed}) << "an unknown certificate";

  RecordingTransfer trusting(io);
  trusting.transfer->CaFile(caFile.string());
  trusting.transfer->Execute(gateway.url(), "POST", "<over-tls/>");
  ASSERT_TRUE(trusting.finish());
  // Removed only after the request has ended, as the transfer needs the file, but before the next
  // ASSERT, which would leave the test and the file behind.
  std::filesystem::remove(caFile);
  ASSERT_EQ(trusting.states, std::vector<std::int16_t>{Completed})
      << trusting.transfer->ResponseInfo();
  EXPECT_EQ(trusting.readBody(), "<secure/>");
  // Only the second client's request is counted; the first one failed on the certificate before it
  // sent any HTTP.
  ASSERT_EQ(gateway.requestCount(), 1u);
  EXPECT_EQ(gateway.requests()[0].body, "<over-tls/>");
}

// ---- TLS settings: CA bundle or directory, client certificates, verification, the files ----

class TlsTransferTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running. The fixture's members, pki included, are
  // already built by then, so their constructors run even without OpenSSL.
  void SetUp() override {
    if (!testing::loopbackTlsAvailable()) GTEST_SKIP() << "test support built without OpenSSL";
  }

  /// Posts to gateway with settings; the states raised, and the failure text after state 11.
  std::pair<std::vector<std::int16_t>, Text> post(const LoopbackGateway& gateway,
                                                  const TlsSettings& settings) {
    // Each call uses a new transfer, so no settings or states carry over. It suits settings whose
    // files can be loaded; otherwise Execute throws out of this helper, and
    // FilesThatCannotServeFailTheCallNamingTheFile calls Execute itself.
    RecordingTransfer client(io);
    client.transfer->Tls(settings);
    client.transfer->Execute(gateway.url(), "POST", "<over-tls/>");
    EXPECT_TRUE(client.finish());
    return {client.states, client.transfer->ResponseInfo()};
  }

  // Only caFile is set, and it may name a bundle or a directory. Verification stays at its
  // default, which is on.
  TlsSettings trusting(const std::filesystem::path& ca) {
    TlsSettings settings;
    settings.caFile = ca.string();
    return settings;
  }

  asio::io_context io;
  // Declared before pki, which is built from its path, and therefore destroyed after it.
  testing::ScratchDirectory scratch;
  testing::TestPki pki{scratch.path()};
};

TEST_F(TlsTransferTest, TheTestCaIsTrustedFromABundleOrADirectoryOnly) {
  LoopbackGateway gateway(pki.gateway);
  gateway.respondWith("<secure/>");

  for (const auto& ca : {pki.caFile, pki.caDirectory}) {
    const auto [states, info] = post(gateway, trusting(ca));
    EXPECT_EQ(states, std::vector<std::int16_t>{Completed}) << ca << ": " << info;
  }
  struct Untrusted {
    TlsSettings settings;
    const char* names;  // what the failure must name
  };
  // With default settings the system's certificates are used, and they do not include the test CA.
  // The second case names a CA file that did not issue the gateway's certificate. The failure text
  // has to say which source was consulted.
  for (const auto& [settings, names] : {Untrusted{TlsSettings{}, "the system's CA certificates"},
                                        Untrusted{trusting(pki.otherCaFile), "other-ca.pem"}}) {
    const auto [states, info] = post(gateway, settings);
    EXPECT_EQ(states, std::vector<std::int16_t>{Failed});
    EXPECT_TRUE(info.starts_with("TLS: certificate verification failed")) << info;
    EXPECT_NE(info.find(names), Text::npos) << info;
  }
  // Two requests for four posts: the rejected handshakes ended before any request was sent.
  EXPECT_EQ(gateway.requestCount(), 2u);
}

TEST_F(TlsTransferTest, ACertificateForAnotherHostFailsTheHostNameCheck) {
  // The certificate comes from the CA the client accepts, so its chain is valid and only the name
  // differs from the host in the URL. This is why the expected text is not the one for a failed
  // certificate verification.
  LoopbackGateway gateway(testing::issueCertificate(pki.ca, "elsewhere", "DNS:elsewhere.example"));
  const auto [states, info] = post(gateway, trusting(pki.caFile));
  EXPECT_EQ(states, std::vector<std::int16_t>{Failed});
  EXPECT_TRUE(info.starts_with("TLS: host-name verification failed")) << info;
  EXPECT_EQ(gateway.requestCount(), 0u);
}

TEST_F(TlsTransferTest, WithoutVerificationAnUntrustedGatewayAnswers) {
  LoopbackGateway gateway(pki.gateway);
  gateway.respondWith("<anyway/>");
  // No CA is named, the same as the default settings that fail in
  // TheTestCaIsTrustedFromABundleOrADirectoryOnly; verify alone makes the difference.
  TlsSettings unchecked;
  unchecked.verify = false;
  const auto [states, info] = post(gateway, unchecked);
  EXPECT_EQ(states, std::vector<std::int16_t>{Completed}) << info;
}

TEST_F(TlsTransferTest, AGatewayThatRequiresAClientCertificate) {
  // The second argument makes the gateway demand a client certificate issued by this CA.
  LoopbackGateway gateway(pki.gateway, pki.ca.certificatePem);
  gateway.respondWith("<welcome/>");

  const auto [refused, why] = post(gateway, trusting(pki.caFile));
  EXPECT_EQ(refused, std::vector<std::int16_t>{Failed});
  EXPECT_TRUE(why.starts_with("TLS: the gateway requires a client certificate")) << why;
  EXPECT_EQ(gateway.requestCount(), 0u);

  auto withCertificate = trusting(pki.caFile);
  withCertificate.clientCertFile = pki.clientCertFile.string();
  withCertificate.clientKeyFile = pki.clientKeyFile.string();
  // Copied after the certificate is set, so both variants present the same certificate and differ
  // only in the key file and its passphrase.
  auto withEncryptedKey = withCertificate;
  withEncryptedKey.clientKeyFile = pki.encryptedKeyFile.string();
  withEncryptedKey.clientKeyPassphrase = pki.passphrase;
  for (const auto& settings : {withCertificate, withEncryptedKey}) {
    const auto [states, info] = post(gateway, settings);
    EXPECT_EQ(states, std::vector<std::int16_t>{Completed})
        << settings.clientKeyFile << ": " << info;
  }
  EXPECT_EQ(gateway.requestCount(), 2u);
}

TEST_F(TlsTransferTest, FilesThatCannotServeFailTheCallNamingTheFile) {
  LoopbackGateway gateway(pki.gateway);
  const auto empty = scratch / "empty";
  std::filesystem::create_directories(empty);
  // The file exists and can be read but holds no PEM block, which is a different case from a
  // missing file.
  std::ofstream(scratch / "no-cert.pem") << "just words\n";

  struct Case {
    const char* name;
    TlsSettings settings;
    std::string names;  // the file the error must name
  };
  // Starts from settings that are valid apart from the key and passphrase passed in, so each case
  // built from it has a single cause of failure.
  const auto client = [&](const std::filesystem::path& key, const std::string& passphrase) {
    auto settings = trusting(pki.caFile);
    settings.clientCertFile = pki.clientCertFile.string();
    settings.clientKeyFile = key.string();
    settings.clientKeyPassphrase = passphrase;
    return settings;
  };
  auto keyAlone = trusting(pki.caFile);
  keyAlone.clientKeyFile = pki.clientKeyFile.string();
  auto missingCert = client(pki.clientKeyFile, "");
  missingCert.clientCertFile = (scratch / "absent.pem").string();
  const Case cases[] = {
      {"MissingCaFile", trusting(scratch / "absent-ca.pem"), "absent-ca.pem"},
      {"CaFileWithoutCertificate", trusting(scratch / "no-cert.pem"), "no-cert.pem"},
      {"EmptyCaDirectory", trusting(empty), empty.string()},
      {"MissingClientCertificate", missingCert, "absent.pem"},
      {"KeyOfAnotherCertificate", client(pki.strangerKeyFile, ""), "stranger.key"},
      {"EncryptedKeyWithoutPassphrase", client(pki.encryptedKeyFile, ""), "client-encrypted.key"},
      {"EncryptedKeyWrongPassphrase", client(pki.encryptedKeyFile, "nope"), "client-encrypted.key"},
      {"KeyWithoutCertificate", keyAlone, "client.key"},
  };
  for (const auto& c : cases) {
    RecordingTransfer transfer(io);
    transfer.transfer->Tls(c.settings);
    // The files are checked inside Execute, so the error has to come as an exception before the
    // loop runs. Reaching ADD_FAILURE means that the request was started.
    try {
      transfer.transfer->Execute(gateway.url(), "POST", "<never/>");
      ADD_FAILURE() << c.name << ": Execute started";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos)
          << c.name << ": " << e.what();
      // The message names the file but may not repeat a passphrase, neither the real one nor the
      // wrong "nope" that one case supplies.
      EXPECT_EQ(std::string(e.what()).find(pki.passphrase), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("nope"), std::string::npos);
    }
    EXPECT_EQ(transfer.transfer->Failure(), TransferFailure::TlsFiles) << c.name;
    EXPECT_FALSE(transfer.transfer->StillExecuting()) << c.name;
  }
  settle(io);
  EXPECT_EQ(gateway.requestCount(), 0u);
}

// The same missing CA file makes Execute throw for an https gateway. For a plain http URL it must
// not even be looked at.
TEST_F(TlsTransferTest, TheFilesMatterOnlyForHttps) {
  LoopbackGateway plain;
  plain.respondWith("<plain/>");
  RecordingTransfer client(io);
  client.transfer->Tls(trusting(scratch / "absent-ca.pem"));
  client.transfer->Execute(plain.url(), "POST", "<x/>");
  ASSERT_TRUE(client.finish());
  EXPECT_EQ(client.states, std::vector<std::int16_t>{Completed});
}

TEST_F(HttpTransferTest, ARedirectIsTheAnswerAndIsNotFollowed) {
  LoopbackGateway elsewhere;
  auto moved = LoopbackResponse::withBody("securityCode required", 302);
  // Location points to a second live gateway, so a followed redirect would be counted there.
  moved.headers.push_back({"Location", elsewhere.url()});
  gateway.respondWith(moved);
  transfer.Execute(gateway.url(), "POST", "<x/>");
  ASSERT_TRUE(client.finish());
  ASSERT_EQ(client.states, std::vector<std::int16_t>{Completed}) << transfer.ResponseInfo();
  EXPECT_NE(transfer.GetHeader().find("Location: " + elsewhere.url() + "\r\n"), Text::npos);
  EXPECT_EQ(client.readBody(), "securityCode required");
  transfer.Cancel();
  // The loop runs once more before the count is read, so a request sent after the answer would
  // also be noticed.
  settle(io);
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

}  // namespace
}  // namespace wctp
