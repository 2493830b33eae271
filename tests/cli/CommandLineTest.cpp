// The command line read into values, without running anything.
#include <gmock/gmock.h>

#include <sstream>

#include "CommandLine.h"

namespace wctp::cli {
namespace {

using ::testing::HasSubstr;

// One row of the table behind CommandLineTest. A row whose last member is {} holds an empty
// std::function, and that alone marks the line as one to be refused, so a row that forgets its
// check turns into a test for refusal.
struct ParseCase {
  // Becomes the last part of the googletest test name, so it must be unique in the table and made
  // of letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  /// Checks the invocation; empty when the line must be refused with status 2.
  std::function<void(const Invocation&)> check;
};

// Gives the options of the command a line chose, and throws if the line chose a different one. The
// exception ends the check at once, so no expectation runs on the wrong type. The reference points
// into the invocation, which has to outlive it.
template <class Options>
const Options& chosen(const Invocation& invocation) {
  const auto* options = std::get_if<Options>(&invocation.command);
  if (!options) throw std::logic_error("another command was chosen");
  return *options;
}

// The refused numbers sit just past their limits: 32768 is one more than a signed 16-bit value
// holds, 65536 one more than an unsigned one. 4294967297 is 2^32 + 1, which would shrink to a
// harmless-looking 1 if it were cut to 32 bits instead of refused. 4294967295 still fits, with all
// 32 bits set, and bits() gives it back as the signed value -1.
const ParseCase Cases[] = {
    {"SendWithFlags",
     {"send", "pager", "hi", "--notify-read", "--priority", "high"},
     [](const Invocation& i) {
       const auto& send = chosen<SendOptions>(i);
       EXPECT_EQ(send.device, "pager");
       EXPECT_EQ(send.text, "hi");
       // Comparing the whole value also shows that no flag other than the two asked for was set.
       EXPECT_EQ(send.flags.bits(), WCTPNotifyWhenRead | WCTPPriorityHigh);
     }},
    {"RawFlagsOfAll32Bits",
     {"send", "pager", "hi", "--flags", "4294967295"},
     [](const Invocation& i) { EXPECT_EQ(chosen<SendOptions>(i).flags.bits(), -1); }},
    {"RawFlagsBeyond32Bits", {"send", "pager", "hi", "--flags", "4294967297"}, {}},
    {"NegativeRawFlags", {"send", "pager", "hi", "--flags", "-1"}, {}},
    {"UnknownPriority", {"send", "pager", "hi", "--priority", "urgent"}, {}},
    {"GlobalOptionsAfterTheCommand",
     {"send", "pager", "hi", "--json", "--timeout", "5", "--url", "gw/wctp"},
     [](const Invocation& i) {
       // These options follow the command and its arguments on the line, yet land in the global
       // part and not in the options of send.
       EXPECT_TRUE(i.global.json);
       EXPECT_EQ(i.global.timeout, 5);
       EXPECT_EQ(i.global.url, "gw/wctp");
     }},
    {"TimeoutBeyond16Bits", {"--timeout", "32768", "send", "pager", "hi"}, {}},
    {"NumbersWithLeadingZerosAreDecimal",
     {"--timeout", "010", "send", "pager", "hi", "--flags", "0010"},
     [](const Invocation& i) {
       // Read as octal, 010 would give 8, and the 08 of the port row below would not be a number
       // at all.
       EXPECT_EQ(i.global.timeout, 10);
       EXPECT_EQ(chosen<SendOptions>(i).flags.raw, 10);
     }},
    {"APortOf08",
     {"serve", "--port", "08"},
     [](const Invocation& i) { EXPECT_EQ(chosen<ServeOptions>(i).port, 8); }},
    {"SendBinary",
     {"send-binary", "pager", "data.bin", "--standard", "--transient"},
     [](const Invocation& i) {
       const auto& binary = chosen<SendBinaryOptions>(i);
       EXPECT_EQ(binary.file, "data.bin");
       EXPECT_TRUE(binary.standard);
       EXPECT_TRUE(binary.transient);
       // Nothing on the line asks for this one, so it catches an option that sets its neighbour's
       // member.
       EXPECT_FALSE(binary.flexsuite);
     }},
    {"BinaryFlagsBeyond32Bits", {"send-binary", "pager", "f", "--flags", "99999999999"}, {}},
    {"Poll",
     {"poll", "--interval", "30", "--count", "2"},
     [](const Invocation& i) {
       EXPECT_EQ(chosen<PollOptions>(i).interval, 30);
       EXPECT_EQ(chosen<PollOptions>(i).count, 2);
     }},
    {"PollIntervalZero", {"poll", "--interval", "0"}, {}},
    {"ServePortBeyond16Bits", {"serve", "--port", "65536"}, {}},
    {"ServeSpins200MicrosecondsUnlessTold",
     {"serve"},
     [](const Invocation& i) { EXPECT_EQ(chosen<ServeOptions>(i).spinMicroseconds, 200); }},
    {"ServeSpinZero",
     {"serve", "--spin", "0"},
     [](const Invocation& i) { EXPECT_EQ(chosen<ServeOptions>(i).spinMicroseconds, 0); }},
    {"ServeSpinBeyondASecond", {"serve", "--spin", "1000001"}, {}},
    {"ConfigSet",
     {"config", "set", "URL", "gw/wctp"},
     [](const Invocation& i) {
       EXPECT_EQ(chosen<ConfigSetOptions>(i).key, "URL");
       // The value is a list, so a single word after the key arrives as a vector of one element.
       EXPECT_EQ(chosen<ConfigSetOptions>(i).value, std::vector<std::string>{"gw/wctp"});
     }},
    {"CarrierGatewayOptions",
     {"--cacert",
      "cas/",
      "--cert",
      "me.pem",
      "--key",
      "me.key",
      "--key-passphrase-file",
      "pf",
      "--security-code-file",
      "cf",
      "--insecure",
      "send-binary",
      "pager",
      "f",
      "--misc-info",
      "m",
      "--auth-code",
      "a",
      "--transaction-id",
      "t",
      "--responses-to",
      "r",
      "--deliver-after",
      "2027-01-01T00:00:00",
      "--deliver-before",
      "2027-01-02T00:00:00"},
     [](const Invocation& i) {
       // Each option on this line carries its own text, so two options wired to each other's
       // members would fail here.
       EXPECT_EQ(i.global.caFile, "cas/");
       EXPECT_EQ(i.global.certFile, "me.pem");
       EXPECT_EQ(i.global.keyFile, "me.key");
       EXPECT_EQ(i.global.keyPassphraseFile, "pf");
       EXPECT_EQ(i.global.securityCodeFile, "cf");
       EXPECT_TRUE(i.global.insecure);
       const auto& message = chosen<SendBinaryOptions>(i).message;
       EXPECT_EQ(message.miscInfo, "m");
       EXPECT_EQ(message.authCode, "a");
       EXPECT_EQ(message.transactionId, "t");
       EXPECT_EQ(message.responsesTo, "r");
       EXPECT_EQ(message.deliverAfter, "2027-01-01T00:00:00");
       EXPECT_EQ(message.deliverBefore, "2027-01-02T00:00:00");
     }},
    {"Lookup",
     {"lookup", "pager", "--msgid", "L-1", "--auth-code", "a"},
     [](const Invocation& i) {
       const auto& lookup = chosen<LookupOptions>(i);
       EXPECT_EQ(lookup.device, "pager");
       EXPECT_EQ(lookup.msgid, "L-1");
       // Lookup keeps its auth code in a message member as send-binary does, but the next row
       // shows that it refuses a delivery time.
       EXPECT_EQ(lookup.message.authCode, "a");
     }},
    {"LookupHasNoDeliveryTimes", {"lookup", "pager", "--deliver-after", "2027-01-01T00:00:00"}, {}},
    {"ConfigWithoutSubcommand", {"config"}, {}},
    {"NoCommand", {}, {}},
    {"UnknownCommand", {"page", "me"}, {}},
    {"CommandNamesAsValues",
     {"--url", "poll", "send", "serve", "config"},
     [](const Invocation& i) {
       // A word's place decides its meaning: --url takes "poll" as its value, "send" is then the
       // command, and "serve" and "config" fill its two arguments.
       EXPECT_EQ(i.global.url, "poll");
       EXPECT_EQ(chosen<SendOptions>(i).device, "serve");
       EXPECT_EQ(chosen<SendOptions>(i).text, "config");
     }},
};

class CommandLineTest : public ::testing::TestWithParam<ParseCase> {};

// The parser returns either an Invocation to run or an int, the status to exit with. A row with a
// check expects the first, a row without one expects status 2 and a message on err.
TEST_P(CommandLineTest, ReadsTheLineIntoValuesOrRefusesIt) {
  const auto& c = GetParam();
  std::ostringstream out, err;
  const auto parsed = parseCommandLine(c.args, out, err);
  if (!c.check) {
    // This has to be an ASSERT, because std::get<int> on the next line would throw if the variant
    // held an Invocation.
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << "the line was accepted";
    EXPECT_EQ(std::get<int>(parsed), 2);
    EXPECT_FALSE(err.str().empty());
    // Going on would call the empty check, which throws std::bad_function_call.
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << err.str();
  c.check(std::get<Invocation>(parsed));
}

// Names each test after its row, as in
// Lines/CommandLineTest.ReadsTheLineIntoValuesOrRefusesIt/Poll; without the lambda the rows would
// be numbered, and the numbers would shift when a row is inserted.
INSTANTIATE_TEST_SUITE_P(Lines, CommandLineTest, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Help also comes back as an int, like a refusal, but with 0 instead of 2 and with its text on
// out.
TEST(CommandLineHelpTest, HelpIsPrintedWithStatusZero) {
  std::ostringstream out, err;
  const auto parsed = parseCommandLine({"--help"}, out, err);
  ASSERT_TRUE(std::holds_alternative<int>(parsed));
  EXPECT_EQ(std::get<int>(parsed), 0);
  EXPECT_THAT(out.str(), HasSubstr("wctp"));
}

TEST(CommandLineHelpTest, ListsEveryCommandAndACommandsHelpItsOptions) {
  std::ostringstream out, err;
  parseCommandLine({"--help"}, out, err);
  for (const char* line : {"send-binary", "send the pages of a file of JSON lines", "submit-xml",
                           "poll the gateway and print what arrives", "serve", "demo",
                           "show and change the stored settings", "the same as --version"})
    EXPECT_THAT(out.str(), HasSubstr(line));
  // A fresh stream for each help text keeps a match from coming from the text printed before it.
  std::ostringstream sendHelp;
  EXPECT_EQ(std::get<int>(parseCommandLine({"send", "--help"}, sendHelp, err)), 0);
  for (const char* line : {"DEVICE", "--notify-read", "--deliver-after", "--choice"})
    EXPECT_THAT(sendHelp.str(), HasSubstr(line));
  std::ostringstream setHelp;
  EXPECT_EQ(std::get<int>(parseCommandLine({"config", "set", "--help"}, setHelp, err)), 0);
  EXPECT_THAT(setHelp.str(), HasSubstr("KEY"));
}

// Lines of send the plain reading takes, each read as the full parser reads it, and lines it
// leaves to the parser.
struct PlainCase {
  std::vector<std::string> args;
  bool plain;  ///< read without the parser
};

// A false row says only that the plain reading declines the line, not that the parser refuses it.
// The timeouts 0 and 32767 are taken while -1 and 32768 are left. The row with 010 is a taken one,
// although it stands among those left to the parser.
const PlainCase PlainCases[] = {
    {{"send", "pager", "hi"}, true},
    {{"--url", "127.0.0.1:1/wctp", "--timeout", "30", "send", "device", "a page"}, true},
    {{"send", "--msgid", "M-1", "pager", "--json", "hi", "--url", "gw", "--transient"}, true},
    {{"--settings",
      "s.json",
      "--secret-key",
      "k",
      "--debug",
      "--sender",
      "me",
      "--proxy",
      "p",
      "--security-code-file",
      "c",
      "--cacert",
      "ca",
      "--cert",
      "ce",
      "--key",
      "ke",
      "--key-passphrase-file",
      "kp",
      "--insecure",
      "--raw-xml",
      "send",
      "pager",
      "hi"},
     true},
    {{"send", "pager", "hi", "--no-response", "--notify-queued", "--notify-delivered",
      "--notify-read", "--preformatted", "--no-truncation", "--priority", "high"},
     true},
    {{"send", "pager", "hi", "--misc-info", "m", "--auth-code", "a", "--transaction-id", "t",
      "--responses-to", "r", "--deliver-after", "2027-01-01T00:00:00", "--deliver-before",
      "2027-01-02T00:00:00"},
     true},
    {{"send", "pager", "-"}, true},
    {{"send", "pager", "[a,b]"}, true},
    {{"--timeout", "0", "send", "pager", "hi"}, true},
    {{"--timeout", "32767", "send", "pager", "hi"}, true},
    // Left to the parser: help, repeats, what only it reads, values it reads its own way.
    {{"send", "pager", "hi", "--help"}, false},
    {{"send", "pager", "hi", "--json", "--json"}, false},
    {{"--url", "a", "send", "pager", "hi", "--url", "b"}, false},
    {{"send", "pager", "hi", "--choice", "yes"}, false},
    {{"send", "pager", "hi", "--flags", "3"}, false},
    {{"send", "pager", "hi", "--priority", "urgent"}, false},
    {{"--timeout", "010", "send", "pager", "hi"}, true},
    {{"--timeout", "32768", "send", "pager", "hi"}, false},
    {{"--timeout", "-1", "send", "pager", "hi"}, false},
    {{"--url", "--json", "send", "pager", "hi"}, false},
    {{"--url", "", "send", "pager", "hi"}, false},
    {{"--url", "poll", "send", "serve", "config"}, false},
    {{"--url=gw", "send", "pager", "hi"}, false},
    {{"-V", "send", "pager", "hi"}, false},
    {{"--msgid", "M", "send", "pager", "hi"}, false},
    {{"send", "pager"}, false},
    {{"send", "pager", "hi", "more"}, false},
    {{"send", "pager", "-5"}, false},
    {{"send", "pager", "--", "hi"}, false},
    {{"send", "pager", ""}, false},
    {{"send", "pager", "hi", "--timeout"}, false},
    {{"pager", "send", "hi"}, false},
    {{"send-binary", "pager", "f"}, false},
    // "++" ends a command for the parser, and is a plain word before it.
    {{"send", "++", "hi"}, false},
    {{"send", "pager", "++"}, false},
    {{"send", "pager", "hi", "--msgid", "++"}, false},
    {{"--url", "++", "send", "pager", "hi"}, true},
};

TEST(PlainSendTest, ReadsWhatTheParserReadsOrLeavesItToTheParser) {
  for (const auto& [args, plain] : PlainCases) {
    // All rows run inside one test, so the quoted line is what tells which row failed; the quotes
    // keep an empty argument visible.
    std::string line;
    for (const auto& arg : args) line += " '" + arg + "'";
    const auto read = readPlainSend(args);
    EXPECT_EQ(read.has_value(), plain) << line;
    // A line left to the parser has no plain reading to compare, and dereferencing the empty
    // optional would be undefined.
    if (!read) continue;
    std::ostringstream out, err;
    const auto parsed = parseCommandLineInFull(args, out, err);
    // Unlike the EXPECTs around it, a failure here ends the test, and the rows after this one are
    // not tried.
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << line << ": " << err.str();
    const auto& full = std::get<Invocation>(parsed);
    EXPECT_TRUE(read->global == full.global) << line;
    EXPECT_TRUE(chosen<SendOptions>(*read) == chosen<SendOptions>(full)) << line;
  }
}

// The value is put into the struct directly, with no command line involved, so bits() has to check
// the range itself. 4294967297 has 1 in its low 32 bits and must throw, not come back as 1.
TEST(FlagOptionsTest, RawFlagsBeyond32BitsAreAUsageErrorWhereverTheyComeFrom) {
  FlagOptions flags;
  flags.raw = 4294967297;
  EXPECT_THROW(flags.bits(), UsageError);
}

}  // namespace
}  // namespace wctp::cli
