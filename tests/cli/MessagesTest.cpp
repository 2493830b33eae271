// Messages that name the cause and the fix: each mistake ends with the exit status of its class
// and a line that says what is wrong and what to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"
#include "support/LoopbackTls.h"

namespace wctp {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackGateway;

// Runs the program once per table row against a fresh TLS loopback gateway, then checks the exit
// status and fragments of standard error. The gateway's port and the test's directory are known
// only at run time, so rows hold placeholders, and one lambda fills them in for the arguments and
// the expected fragments alike. The gateway outlives the run, which also keeps its port taken for
// the row that tries to listen on it.
struct MessageCase {
  const char* name;
  /// GATEWAY stands for the address of a TLS gateway ("127.0.0.1:PORT/wctp"), PORT for its port
  /// and HOME for the test's directory.
  std::vector<std::string> args;
  int exitStatus;
  std::vector<std::string> says;  ///< on standard error
};

class MessagesTest : public testing::CliFixture,
                     public ::testing::WithParamInterface<MessageCase> {};

// Resumes the search after the inserted text, so a replacement that contains the searched word
// cannot loop. The searched word must not be empty: it would match at every position and the loop
// would never end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST_P(MessagesTest, NameTheCauseAndTheFix) {
  const auto& given = GetParam();
  LoopbackGateway gateway(testing::makeLoopbackCertificate());
  const auto expand = [&](const std::string& text) {
    // The scheme is cut off so that a row can write its own, even a malformed one: http//GATEWAY
    // keeps its missing colon.
    const auto address = replaced(gateway.url(), "https://", "");
    // HOME is filled in last, so a directory whose path happens to contain PORT or GATEWAY stays
    // as it is.
    return replaced(
        replaced(replaced(text, "GATEWAY", address), "PORT", std::to_string(gateway.port())),
        "HOME", home_.string());
  };
  std::vector<std::string> args;
  for (const auto& arg : given.args) args.push_back(expand(arg));

  const auto run = wctp(args);

  EXPECT_EQ(run.exitCode, given.exitStatus) << run.err;
  for (const auto& line : given.says) EXPECT_THAT(run.err, HasSubstr(expand(line)));
}

// Command-line mistakes end with 2, settings that cannot be used with 3, and plain HTTP sent to
// the TLS port with 7. Port 0 lets the system choose, so those rows cannot fail over a busy port
// instead. Row names become test names: they must be unique, of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MessagesTest,
    ::testing::Values(
        MessageCase{"UrlWithoutItsColon",
                    {"--url", "http//GATEWAY", "send", "d", "x"},
                    3,
                    {"lacks the \"://\" after http: try http://GATEWAY"}},
        MessageCase{
            "PlainHttpToATlsPort",
            {"--url", "http://GATEWAY", "send", "d", "x"},
            7,
            {"as a TLS port does to plain HTTP: if it speaks TLS there, try https://GATEWAY"}},
        MessageCase{"OptionBeforeItsCommand",
                    {"--transient", "send", "d", "x"},
                    2,
                    {"--transient is an option of send", "as wctp send --transient ..."}},
        MessageCase{"ConfigUnsetWithoutAKey",
                    {"config", "unset"},
                    2,
                    {"config unset: KEY is required", "wctp config unset --help"}},
        MessageCase{"ConfigWithoutASubcommand",
                    {"config"},
                    2,
                    {"config: a subcommand is required (show, get, set, unset)"}},
        MessageCase{
            "ServeWithAMissingCertificate",
            {"serve", "--port", "0", "--tls-cert", "HOME/none.pem", "--tls-key", "HOME/none.key"},
            3,
            {"--tls-cert, ServerTlsCert): cannot read HOME/none.pem: No such file"}},
        MessageCase{"ServeOnAPortInUse",
                    {"serve", "--port", "PORT", "--bind", "127.0.0.1"},
                    3,
                    {"cannot listen on 127.0.0.1 port PORT: the address is in use"}},
        MessageCase{"ServeOnAnAddressOfAnotherMachine",
                    {"serve", "--port", "0", "--bind", "192.0.2.1"},
                    3,
                    {"cannot listen on 192.0.2.1 port 0: the address is not available"}},
        MessageCase{"APageWhoseSettingsAreWrong",
                    {"--url", "https://GATEWAY", "--cacert", "HOME/none", "send", "d", "x"},
                    3,
                    {"CA file HOME/none does not exist", "nothing was sent: mend the setting"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wctp
