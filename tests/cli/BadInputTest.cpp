// What the program does with input it cannot use: each ends with the exit status of its class
// and a message that names the input, and nothing reaches the gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"

namespace wctp {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackGateway;

// One row of the table below. The rows are filled by position, so a new field belongs at the end,
// with a default, or every row must change.
struct BadInput {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> args;  ///< after --url; "HOME" stands for the test's directory
  std::string input;              ///< standard input
  int exitStatus;
  const char* message;  ///< on standard error, or for send-many on its result line
  bool https = false;   ///< the gateway's URL with https://, where the TLS files count
};

// The fixture is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class BadInputTest : public testing::CliFixture, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, EndsWithItsStatusAndNamesTheInput) {
  const auto& given = GetParam();
  // Written for every row, though a single one reads it: 10,485,760 bytes and a line end, far over
  // the 1024 bytes its message allows.
  write(file("code-10mb"), std::string(10 * 1024 * 1024, 'c') + "\n");
  LoopbackGateway gateway;
  // An answer is set, but no row should get to see it; the request count at the end checks that.
  gateway.respondWith(std::string("<never/>"));
  std::vector<std::string> args = {"--url", (given.https ? "https://" : "") + gateway.url()};
  // Only a leading "HOME" is replaced, by cutting four characters: "HOME/none" becomes a path in
  // the test's directory, and "HOME" alone the directory itself.
  for (const auto& arg : given.args)
    args.push_back(arg.starts_with("HOME") ? home_.string() + arg.substr(4) : arg);

  const auto run = wctp(args, given.input);

  // Both outputs are printed when the status differs, to show what the program said instead.
  EXPECT_EQ(run.exitCode, given.exitStatus) << run.err << run.out;
  EXPECT_THAT(run.err + run.out, HasSubstr(given.message));
  // A right status and message are not enough: the input must be refused before any request goes
  // out.
  EXPECT_EQ(gateway.requestCount(), 0u);
}

// /dev/zero never ends, so its rows pass only if reading stops by itself, at the size limit or at
// the first NUL byte. The bad Base64 row expects 1, not 3: there a single page's line is wrong,
// and its message is matched with the backslashes, as the raw string keeps them. The last two rows
// set https, since the certificate files count only there. The function at the end names each test
// after its row; without it they would be numbered.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInputTest,
    ::testing::Values(
        BadInput{"BinaryFromADirectory", {"send-binary", "d", "HOME"}, "", 3, "is a directory"},
        BadInput{"BinaryFromDevZero",
                 {"send-binary", "d", "/dev/zero"},
                 "",
                 3,
                 "/dev/zero holds more than 16 MiB"},
        BadInput{"DocumentFromDevZero",
                 {"submit-xml", "/dev/zero"},
                 "",
                 3,
                 "/dev/zero holds more than 16 MiB"},
        BadInput{"LinesFromDevZero",
                 {"send-many", "/dev/zero"},
                 "",
                 3,
                 "line 1 of /dev/zero holds a NUL byte"},
        BadInput{"NoLines", {"send-many", "-"}, "\n  \n", 3, "standard input holds no pages"},
        BadInput{"InvalidBase64InALine",
                 {"send-many", "-"},
                 R"({"device":"d","data":"*not base64*"})"
                 "\n",
                 1,
                 R"(\"data\" is not Base64)"},
        BadInput{"EmptyTextFromStandardInput",
                 {"send", "d", "-"},
                 "",
                 3,
                 "standard input holds no text"},
        BadInput{"ProxyThatIsNoAddress",
                 {"--proxy", "::::", "send", "d", "x"},
                 "",
                 3,
                 "Proxy '::::' is not a proxy's address"},
        BadInput{"TenMegabyteSecurityCode",
                 {"--security-code-file", "HOME/code-10mb", "send", "d", "x"},
                 "",
                 3,
                 "code-10mb is longer than 1024 bytes"},
        BadInput{"MissingSecurityCodeFile",
                 {"--security-code-file", "HOME/none", "send", "d", "x"},
                 "",
                 3,
                 "none: it does not exist"},
        BadInput{"MissingTokenFile",
                 {"--token-file", "HOME/none", "send", "d", "x"},
                 "",
                 3,
                 "none: it does not exist"},
        BadInput{"MissingPassphraseFile",
                 {"--key-passphrase-file", "HOME/none", "send", "d", "x"},
                 "",
                 3,
                 "none: it does not exist"},
        BadInput{"MissingCaFile",
                 {"--cacert", "HOME/none", "send", "d", "x"},
                 "",
                 3,
                 "none does not exist",
                 true},
        BadInput{"MissingClientCertificate",
                 {"--cert", "HOME/none", "send", "d", "x"},
                 "",
                 3,
                 "none does not exist",
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wctp
