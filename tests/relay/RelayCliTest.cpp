// wctp relay: the check of its file, the hash of a sender's code, the protected form of a
// carrier's, and run with SIGHUP and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "platform/PasswordHash.h"
#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"
#include "wctp/platform/SodiumSecretProtector.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;

// Runs the wctp program on files that each test writes for itself and judges it by exit code,
// output and effects on a loopback carrier. Commands that end by themselves go through wctp(); the
// relay that keeps running goes through start(), which gives a process to wait on and to signal.
class RelayCliTest : public CliFixture {
 protected:
  /// A configuration of one sender (code "nc-code") and one carrier at carrierUrl.
  std::string config(const std::string& carrierUrl, const std::string& extra = "") const {
    // extra is pasted in as it stands between two keys, so unless it is empty it must end with its
    // own comma. Port 0 leaves the choice of port to the system; a test that posts has to read it
    // from the start event.
    return R"({"outbox": ")" + file("relay.db").string() + R"(", "listen": {"port": 0}, )" + extra +
           R"("senders": [{"id": "nurse-call", "codeHash": ")" +
           hashPassword("nc-code", {1, 8192}) + R"("}], "carriers": [{"name": "alpha", "url": ")" +
           carrierUrl + R"("}], "routes": [{"prefix": "", "carriers": ["alpha"]}]})";
  }
};

TEST_F(RelayCliTest, CheckNamesTheFileAndTheKeyOfAnError) {
  write(file("relay.json"), config("127.0.0.1:1/wctp"));
  const auto good = wctp({"relay", "--config", file("relay.json").string(), "check"});
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_NE(good.err.find("1 senders, 1 carriers, 1 routes"), std::string::npos) << good.err;

  // The port is valid JSON but a string, so the file parses and the error comes from the check of
  // its values, which can name the key.
  write(file("broken.json"), config("127.0.0.1:1/wctp", R"("status": {"port": "8902"}, )"));
  const auto broken = wctp({"relay", "--config", file("broken.json").string(), "check"});
  EXPECT_EQ(broken.exitCode, 3);
  EXPECT_NE(broken.err.find(file("broken.json").string() + ": status.port: must be a whole number"),
            std::string::npos)
      << broken.err;
  // run refuses an unreadable file with the same exit code 3 that check gives for a bad one.
  const auto missing = wctp({"relay", "--config", file("none.json").string(), "run"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("none.json: cannot be read"), std::string::npos) << missing.err;
}

TEST_F(RelayCliTest, HashCodeAndProtectCodeReadTheSecretAndNeverPrintIt) {
  const auto hashed = wctp({"relay", "hash-code"}, "se\"c&r<et\n");
  ASSERT_EQ(hashed.exitCode, 0) << hashed.err;
  // The hash is the first line of the output. The newline that ended the input is no part of the
  // code, or the next check would fail.
  const auto hash = hashed.out.substr(0, hashed.out.find('\n'));
  EXPECT_TRUE(verifyPassword(hash, "se\"c&r<et")) << hash;
  EXPECT_FALSE(verifyPassword(hash, "se\"c&r<e"));
  // The search is for the first four characters, so a code printed in part would be found too.
  EXPECT_EQ(hashed.out.find("se\"c"), std::string::npos);
  EXPECT_EQ(wctp({"relay", "hash-code"}, "\n").exitCode, 2) << "an empty code is refused";

  const auto key = file("secret.key").string();
  const auto protectedForm = wctp({"--secret-key", key, "relay", "protect-code"}, "carrier\n");
  ASSERT_EQ(protectedForm.exitCode, 0) << protectedForm.err;
  const auto stored = protectedForm.out.substr(0, protectedForm.out.find('\n'));
  // rfind from position 0 can match at the very start alone, which makes it a test of the prefix.
  EXPECT_EQ(stored.rfind("wctp-secret:v1:", 0), 0u);
  // Unlike the hash, this form can be turned back, given the same key file.
  EXPECT_EQ(SodiumSecretProtector(key).Unprotect(stored).reveal(), "carrier");
}

TEST_F(RelayCliTest, RunTakesPagesReadsItsFileAgainAtHangupAndStopsAtTerm) {
  LoopbackGateway carrier;
  carrier.respondWith(
      wctpDocument("<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"ok\"/>"
                   "</wctp-Confirmation>"));
  const auto path = file("relay.json").string();
  write(path, config(carrier.url()));
  const auto relay = start({"--json", "relay", "--config", path, "run"});
  ASSERT_TRUE(relay->waitForOutput("\"event\":\"RelayStarted\"", 20s)) << relay->errorsSoFar();
  const auto startedLine = relay->outputSoFar();
  // The first line of output must be the start event. Its fields are JSON strings, so the port
  // goes through stoi.
  const auto json = nlohmann::json::parse(startedLine.substr(0, startedLine.find('\n')));
  const auto port = std::stoi(json["SenderPort"].get<std::string>());

  write(file("code"), "nc-code\n");
  const auto accepted =
      wctp({"--url", "127.0.0.1:" + std::to_string(port) + "/wctp", "--sender", "nurse-call",
            "--security-code-file", file("code").string(), "send", "4155551212", "Room 12"});
  EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
  ASSERT_TRUE(carrier.waitForRequests(1, 20s));
  ASSERT_TRUE(relay->waitForOutput("\"event\":\"PageSent\"", 20s));

  write(path, "{");  // a broken file leaves the relay as it was
  relay->signal(SIGHUP);
  // The file may be mended only after this line has appeared: written earlier, the good file could
  // be the one read at the first hangup, and the broken one would never be tried.
  ASSERT_TRUE(relay->waitForOutput("the relay goes on as it was", 20s)) << relay->errorsSoFar();
  write(path, config(carrier.url()));
  relay->signal(SIGHUP);
  ASSERT_TRUE(relay->waitForOutput("\"event\":\"RelayReconfigured\"", 20s));

  relay->signal(SIGTERM);
  const auto ended = relay->wait(20s);
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_NE(ended.out.find("\"event\":\"RelayStopped\""), std::string::npos);
  // ended.out is searched as a whole, after a page sent with this code and two readings of the
  // file.
  EXPECT_EQ(ended.out.find("nc-code"), std::string::npos);
}

}  // namespace
}  // namespace wctp::testing
