// The relay's configuration file: what it holds, and each error naming the file and the key.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/PasswordHash.h"
#include "support/ScratchDirectory.h"
#include "wctp/Relay.h"
#include "wctp/platform/SodiumSecretProtector.h"

namespace wctp::testing {
namespace {

// Builds configurations as text around one valid base, so that a case changes a single part and an
// error can be traced to it. The key file, the password hash and the sealed carrier code are made
// anew for each test; parse() opens secrets with the same protector that sealed them. scratch_
// must stay declared before secrets_, which puts its key file there.
class RelayConfigTest : public ::testing::Test {
 protected:
  RelayConfigTest() : secrets_(scratch_ / "secret.key") {
    hash_ = hashPassword("code", {1, 8192});
    protected_ = secrets_.Protect("carrier code");
  }

  /// A whole configuration with its parts replaced as the test says.
  std::string config(const std::string& carrierExtra = "", const std::string& top = "",
                     const std::string& routes = R"([{"prefix": "415", "carriers": ["alpha"]}])") {
    // The parts are pasted in as raw JSON, so they must bring their own commas: top ends with one,
    // as in "timeToLive": 600, and carrierExtra begins with one. The routes argument replaces the
    // whole array.
    return R"({"outbox": "/var/lib/wctp/relay.db", )" + top +
           R"("senders": [{"id": "nurse-call", "codeHash": ")" + hash_ +
           R"(", "url": "http://127.0.0.1:9000/wctp", "allow": ["10.0.0.0/8"]}],
      "carriers": [{"name": "alpha", "url": "https://alpha.example/wctp", "securityCode": ")" +
           protected_ + R"(")" + carrierExtra + R"(}],
      "routes": )" +
           routes + "}";
  }
  RelayOptions parse(const std::string& text) {
    // The name is only a label that error messages begin with; no file of that name is read.
    return parseRelayConfig(text, "relay.json", secrets_);
  }
  /// The message of the error the text gives; empty when it gives none.
  std::string errorOf(const std::string& text) {
    // Only a RelayConfigError is turned into text. Any other exception passes through and fails
    // the test, so a wrong error type does not go unnoticed.
    try {
      parse(text);
    } catch (const RelayConfigError& error) {
      return error.what();
    }
    return {};
  }

  ScratchDirectory scratch_;
  SodiumSecretProtector secrets_;
  std::string hash_, protected_;
};

TEST_F(RelayConfigTest, AFileHoldsTheSendersCarriersRoutesAndPorts) {
  const auto options = parse(config(
      R"(, "failoverUrls": ["https://alpha-2.example/wctp"], "maxInFlight": 3,
         "pagesPerSecond": 2.5, "failoverAfter": 60, "requestTimeout": 9,
         "retry": {"initialDelay": 0.5, "maxDelay": 10},
         "poll": {"pollerId": "house", "password": ")" +
          protected_ + R"(", "interval": 30}, "tls": {"caFile": "/etc/ca.pem", "verify": false})",
      R"("status": {"port": 8902}, "notices": {"address": "0.0.0.0", "port": 8901,
         "allow": ["192.0.2.0/24"]}, "timeToLive": 600, )"));
  EXPECT_EQ(options.outbox, "/var/lib/wctp/relay.db");
  EXPECT_EQ(options.timeToLive, std::chrono::seconds(600));
  // The text has no listen section, so this address and port are the defaults.
  EXPECT_EQ(options.listen.address, "127.0.0.1");
  EXPECT_EQ(options.listen.port, 8900);
  // Asserted, not just expected, because the lines below dereference both optionals.
  ASSERT_TRUE(options.status && options.notices);
  EXPECT_EQ(options.status->address, "127.0.0.1") << "loopback unless told otherwise";
  EXPECT_EQ(options.notices->allow, std::vector<std::string>{"192.0.2.0/24"});
  ASSERT_EQ(options.senders.size(), 1u);
  EXPECT_EQ(options.senders[0].codeHash, hash_);
  ASSERT_EQ(options.carriers.size(), 1u);
  const auto& alpha = options.carriers[0];
  EXPECT_EQ(alpha.client.securityCode, "carrier code") << "opened with the key";
  EXPECT_EQ(alpha.client.failoverUrls.size(), 1u);
  EXPECT_EQ(alpha.client.maxInFlight, 3u);
  EXPECT_EQ(alpha.client.requestTimeout, std::chrono::seconds(9));
  // Durations in the file are in seconds and may have a fraction: 0.5 becomes 500 ms.
  EXPECT_EQ(alpha.client.retry.initialDelay, std::chrono::milliseconds(500));
  EXPECT_FALSE(alpha.client.tls.verify);
  EXPECT_EQ(alpha.pagesPerSecond, 2.5);
  EXPECT_EQ(alpha.failoverAfter, std::chrono::seconds(60));
  ASSERT_TRUE(alpha.polling.has_value());
  // The same sealed text serves as security code and poll password, so both must open to the same
  // clear text.
  EXPECT_EQ(alpha.polling->password, "carrier code");
  ASSERT_EQ(options.routes.size(), 1u);
  EXPECT_EQ(options.routes[0].match, RelayRoute::Match::Prefix);
}

TEST_F(RelayConfigTest, EveryErrorNamesTheFileAndTheKey) {
  // The field what only labels a failing case. The field says is a part of the expected message,
  // not the whole of it.
  struct Case {
    const char* what;
    std::string text;
    std::string says;
  };
  // Some cases add a key the base already has: the empty url follows the valid one, and the later
  // value is the one that counts. The nesting case has 40 arrays against a limit of 16. A misspelt
  // key is an error of its own, so a setting cannot be silently ignored.
  const Case cases[] = {
      {"not JSON", "{", "relay.json: not JSON"},
      {"not an object", "[]", "relay.json: the file: must be an object"},
      {"nested too deep", std::string(40, '[') + std::string(40, ']'),
       "relay.json: not JSON within its limits: it nests arrays and objects more than 16 deep"},
      {"no outbox", R"({"carriers": [], "routes": []})", "relay.json: outbox: missing"},
      {"a misspelt key", config("", R"("timeToLve": 5, )"), "relay.json: timeToLve: unknown key"},
      {"a number out of range", config("", R"("timeToLive": 0, )"),
       "relay.json: timeToLive: must be from 1 to"},
      {"a port out of range", config("", R"("listen": {"port": 70000}, )"),
       "relay.json: listen.port: must be from 0 to 65535"},
      {"a bad address", config("", R"("status": {"address": "localhost"}, )"),
       "relay.json: status.address: is no IPv4 or IPv6 address"},
      {"a bad range", config("", R"("notices": {"allow": ["10.0.0.0/33"]}, )"),
       "relay.json: notices.allow: entry 0"},
      {"a carrier without a URL", config(R"(, "url": "")"),
       "relay.json: carriers[0].url: must not be empty"},
      {"a URL with a blank", config(R"(, "failoverUrls": ["http://a b/wctp"])"),
       "relay.json: carriers[0].failoverUrls: holds a blank"},
      {"a secret in the clear", config(R"(, "tls": {"keyPassphrase": "plain"})"),
       "relay.json: carriers[0].tls.keyPassphrase: a secret stored in the clear"},
      {"a secret of another key",
       config(R"(, "poll": {"pollerId": "p", "password": "wctp-secret:v1:AAAA"})"),
       "relay.json: carriers[0].poll.password: cannot be opened"},
      {"a wrong type", config(R"(, "maxInFlight": "8")"),
       "relay.json: carriers[0].maxInFlight: must be a whole number"},
      {"a route to no carrier", config("", "", R"([{"prefix": "4", "carriers": ["bravo"]}])"),
       "relay.json: routes[0].carriers: names \"bravo\", which is no carrier"},
      {"a route of two kinds",
       config("", "", R"([{"prefix": "4", "exact": "4", "carriers": ["alpha"]}])"),
       "relay.json: routes[0]: needs exactly one of exact, prefix and pattern"},
      {"a route without carriers", config("", "", R"([{"prefix": "4", "carriers": []}])"),
       "relay.json: routes[0].carriers: names no carrier"},
  };
  for (const auto& one : cases) {
    const auto error = errorOf(one.text);
    // A search instead of a comparison lets a case stop short of details, such as the upper bound
    // after "must be from 1 to". If no error was raised, the text is empty and the search fails
    // too.
    EXPECT_NE(error.find(one.says), std::string::npos) << one.what << ": " << error;
  }

  // An outbox on PostgreSQL is checked as the outbox will check it: no password in the string.
  const auto onPostgres = [&](const std::string& conninfo) {
    auto text = config();
    // The outbox path in the base text is 22 characters long; changing it in config() means
    // changing this count as well.
    text.replace(text.find("/var/lib/wctp/relay.db"), 22, conninfo);
    return errorOf(text);
  };
  EXPECT_EQ(onPostgres("host=db dbname=pages"), "");
  const auto withPassword = onPostgres("postgresql://relay:s3cret@db/pages");
  EXPECT_NE(withPassword.find("relay.json: outbox: the outbox's PostgreSQL connection string "
                              "carries a password"),
            std::string::npos)
      << withPassword;
  // The message may name the problem but must not repeat the password, since error messages tend
  // to end up in logs.
  EXPECT_EQ(withPassword.find("s3cret"), std::string::npos);

  // A code kept in the clear, two senders under one id, two carriers under one name.
  auto clear = config();
  // Puts the plain word where the hash was; the error has to name the sender by its index.
  clear.replace(clear.find(hash_), hash_.size(), "code");
  EXPECT_NE(errorOf(clear).find("senders[0].codeHash: is no password hash"), std::string::npos);
  auto twice = config();
  // Inserts the new sender just after the opening bracket, so it becomes entry 0 and the original
  // moves to entry 1. The duplicate is reported at the later of the two, hence senders[1] below.
  twice.insert(twice.find("[{\"id\"") + 1,
               R"({"id": "nurse-call", "codeHash": ")" + hash_ + R"("}, )");
  EXPECT_NE(errorOf(twice).find("senders[1].id: another sender has this id"), std::string::npos)
      << errorOf(twice);
}

TEST_F(RelayConfigTest, AFileThatCannotBeReadOrIsTooLargeIsNamed) {
  try {
    readRelayConfig(scratch_ / "missing.json", secrets_);
    // FAIL() records the failure and returns from the test, so reaching this line is not mistaken
    // for the expected exception.
    FAIL() << "a missing file was read";
  } catch (const RelayConfigError& error) {
    EXPECT_NE(std::string(error.what()).find("missing.json: cannot be read"), std::string::npos);
  }
  {
    // The inner block closes the stream before the file is read; otherwise part of the content
    // could still sit in its buffer.
    std::ofstream big(scratch_ / "big.json");
    // 2,097,152 blanks are no valid JSON either, so the check below looks for the wording about
    // size to tell the limit apart from a parse error.
    big << std::string(2 * 1024 * 1024, ' ');
  }
  try {
    readRelayConfig(scratch_ / "big.json", secrets_);
    FAIL() << "a file of 2 MiB was read";
  } catch (const RelayConfigError& error) {
    EXPECT_NE(std::string(error.what()).find("larger than"), std::string::npos);
  }
}

}  // namespace
}  // namespace wctp::testing
