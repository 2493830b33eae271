// One table of failures, each sent three ways: `wctp send`, `wctp send-many` and wctp::Client.
// Every way must name the same kind of failure and come to the same exit status.
#include <gmock/gmock.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "ExitStatus.h"
#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"
#include "support/LoopbackTls.h"
#include "support/RunLoop.h"
#include "wctp/Client.h"

namespace wctp::testing {
namespace {

using cli::exitStatusOf;
using cli::failureName;

/// Where a case sends its page and how: the gateway (kept alive by the case) and the settings.
struct Target {
  Target(std::string at, std::string ca = {}, int timeout = 10)
      : url(std::move(at)), caFile(std::move(ca)), timeoutSeconds(timeout) {}

  std::string url;
  std::string caFile;  ///< trusted in place of the system's CAs; empty: the system's
  int timeoutSeconds;
};

struct FailureCase {
  const char* name;
  TransferFailure kind;
  int exitStatus;
};

class FailureKindsTest : public CliFixture {
 protected:
  void SetUp() override {
    if (!loopbackTlsAvailable()) GTEST_SKIP() << "test support built without OpenSSL";
    CliFixture::SetUp();
    pki = std::make_unique<TestPki>(home_);
  }

  /// The gateway and settings that make the failure of c.
  Target arrange(const FailureCase& c) {
    const std::string name = c.name;
    const std::string trusted = pki->caFile.string();
    if (name == "closed port") return {"127.0.0.1:" + std::to_string(closedPort()) + "/wctp"};
    // A label longer than 63 characters: the resolver refuses the name without asking a server.
    if (name == "unresolvable name") return {std::string(64, 'a') + ".invalid/wctp"};
    if (name == "untrusted certificate") return {serve(pki->gateway)};
    if (name == "wrong host name")
      return {serve(issueCertificate(pki->ca, "elsewhere", "DNS:elsewhere.example")), trusted};
    if (name == "missing client certificate")
      return {serve(pki->gateway, pki->ca.certificatePem), trusted};
    if (name == "time-out") {
      plainGateway().neverAnswer();
      return {gateway->url(), "", 1};
    }
    if (name == "500 with HTML") {
      auto page =
          LoopbackResponse::withBody("<html><body>Internal Server Error</body></html>", 500);
      page.contentType = "text/html";
      plainGateway().respondWith(page);
      return {gateway->url()};
    }
    if (name == "answer over the cap") {
      plainGateway().respondWith(std::string(DefaultMaxAnswerBytes + 1, 'x'));
      return {gateway->url()};
    }
    // A reset mid-answer: half of the announced body, then the connection reset.
    LoopbackResponse cut;
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1000\r\n\r\n<wctp-";
    cut.reset = true;
    plainGateway().respondWith(cut);
    return {gateway->url()};
  }

  std::vector<std::string> globalOptions(const Target& target) const {
    std::vector<std::string> args = {"--json", "--url", target.url, "--timeout",
                                     std::to_string(target.timeoutSeconds)};
    if (!target.caFile.empty()) args.insert(args.end(), {"--cacert", target.caFile});
    return args;
  }

  /// `wctp send`: the exit status and the kind its JSON status line names.
  std::pair<int, std::string> viaSend(const Target& target) {
    auto args = globalOptions(target);
    args.insert(args.end(), {"send", "pager", "hello"});
    const auto result = wctp(args);
    std::string kind;
    for (const auto& line : lines(result.err)) {
      const auto status = nlohmann::json::parse(line, nullptr, false);
      if (status.is_object() && status.contains("Failure")) kind = status["Failure"];
    }
    return {result.exitCode, kind};
  }

  /// `wctp send-many` of one page: the exit status and the kind its result line names.
  std::pair<int, std::string> viaSendMany(const Target& target) {
    auto args = globalOptions(target);
    args.insert(args.end(), {"send-many", "-"});
    const auto result = wctp(args, R"({"device":"pager","text":"hello"})"
                                   "\n");
    std::string kind;
    for (const auto& line : lines(result.out)) {
      const auto page = nlohmann::json::parse(line, nullptr, false);
      if (page.is_object() && page.contains("failure") && page["failure"].is_string())
        kind = page["failure"];
    }
    return {result.exitCode, kind};
  }

  /// wctp::Client: the exit status send-many makes of its outcome, and the kind it names.
  std::pair<int, TransferFailure> viaClient(const Target& target) {
    asio::io_context io;
    ClientOptions options;
    options.url = target.url;
    options.tls.caFile = target.caFile;
    options.requestTimeout = std::chrono::seconds(target.timeoutSeconds);
    Client client(io, options);
    std::optional<std::pair<std::error_code, SendResult>> outcome;
    client.async_send(Page::text("pager", "hello"), [&](std::error_code error, SendResult result) {
      outcome.emplace(error, std::move(result));
    });
    EXPECT_TRUE(runUntil(
        io, [&] { return outcome.has_value(); }, std::chrono::seconds(30)));
    if (!outcome) return {-1, TransferFailure::None};
    return {exitStatusOf(outcome->first, outcome->second.failure), outcome->second.failure};
  }

  std::unique_ptr<TestPki> pki;

 private:
  LoopbackGateway& plainGateway() {
    gateway = std::make_unique<LoopbackGateway>();
    return *gateway;
  }
  std::string serve(const LoopbackTls& certificate, const std::string& clientCa = {}) {
    gateway = std::make_unique<LoopbackGateway>(certificate, clientCa);
    gateway->respondWith("<never-reached/>");
    return gateway->url();
  }

  std::unique_ptr<LoopbackGateway> gateway;
};

TEST_F(FailureKindsTest, EachFailureHasOneKindAndOneExitStatusWhicheverWayThePageGoes) {
  using F = TransferFailure;
  const FailureCase cases[] = {
      {"closed port", F::Connect, 4},
      {"unresolvable name", F::Resolve, 4},
      {"untrusted certificate", F::TlsVerification, 6},
      {"wrong host name", F::TlsHostName, 6},
      {"missing client certificate", F::TlsClientCertificate, 6},
      {"time-out", F::Timeout, 5},
      {"500 with HTML", F::NoOutcome, 7},
      {"answer over the cap", F::TooLarge, 7},
      {"a reset mid-answer", F::Transport, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exitStatusOf(c.kind), c.exitStatus);
    const auto target = arrange(c);

    const auto [sendStatus, sendKind] = viaSend(target);
    EXPECT_EQ(sendKind, failureName(c.kind)) << "send";
    EXPECT_EQ(sendStatus, c.exitStatus) << "send";

    const auto [manyStatus, manyKind] = viaSendMany(target);
    EXPECT_EQ(manyKind, failureName(c.kind)) << "send-many";
    EXPECT_EQ(manyStatus, c.exitStatus) << "send-many";

    const auto [clientStatus, clientKind] = viaClient(target);
    EXPECT_EQ(clientKind, c.kind) << "wctp::Client: " << failureName(clientKind);
    EXPECT_EQ(clientStatus, c.exitStatus) << "wctp::Client";
  }
}

// MaxAnswerBytes is the cap of the program's requests: an answer longer than it fails as too
// large, one within it is read, and a value out of its range is a settings error.
TEST_F(FailureKindsTest, TheMaxAnswerBytesSettingIsTheCapOfSendAndSendMany) {
  LoopbackGateway longAnswers;
  longAnswers.respondWith(wctpDocument(
      "<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\">" +
      std::string(4096, 'x') + "</wctp-Success></wctp-Confirmation>"));
  const Target target(longAnswers.url());
  const struct {
    int cap;
    int exitStatus;
    const char* kind;
  } cases[] = {{2048, 7, "too-large"}, {8192, 0, ""}, {100, 3, ""}};
  std::filesystem::create_directories(settings().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    write(settings(), R"({"MaxAnswerBytes":)" + std::to_string(c.cap) + "}");
    const std::pair<int, std::string> expected(c.exitStatus, c.kind);
    EXPECT_EQ(viaSend(target), expected) << "send";
    EXPECT_EQ(viaSendMany(target), expected) << "send-many";
  }
}

}  // namespace
}  // namespace wctp::testing
