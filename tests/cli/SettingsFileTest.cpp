// The settings files as the program checks them: a value of the wrong type or range is refused
// with its key and file, a key no setting has is warned of with the nearest one, and config set
// and unset keep the file usable from anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"

namespace wctp {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackGateway;
using ::testing::Not;

// Runs the program against settings files written by the test and checks what it reports and
// whether it still sends. The table test writes a user file and a system file, sends one page and
// compares the exit status, the message and the gateway's request count, so a warning can be told
// from a refusal. The config test works the other way round: it lets the program change the file,
// then reads the stored JSON back.
const std::string Accepted = testing::wctpDocument(
    "<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\"/>"
    "</wctp-Confirmation>");

// Status 0 with a message means a warning and the page still goes; status 3 means the file is
// refused and nothing is sent.
struct FileCase {
  const char* name;
  std::string user;  ///< the user's file; GATEWAY stands for the gateway's URL
  std::string system;
  int exitStatus;
  std::string message;  ///< after "settings file PATH: "; empty: no line about the files
  bool inSystemFile = false;
};

class SettingsFileTest : public testing::CliFixture,
                         public ::testing::WithParamInterface<FileCase> {};

TEST_P(SettingsFileTest, ValuesOfTheWrongTypeAreRefusedAndUnknownKeysWarned) {
  const auto& given = GetParam();
  LoopbackGateway gateway;
  gateway.respondWith(Accepted);
  std::filesystem::create_directories(settings().parent_path());
  auto user = given.user;
  // The gateway's URL is known only at run time, so it is filled in here; 7 is the length of
  // "GATEWAY". NumberForAText has no placeholder, because its URL is the faulty value.
  if (const auto at = user.find("GATEWAY"); at != std::string::npos)
    user.replace(at, 7, gateway.url());
  write(settings(), user);
  write(file("system-settings.json"), given.system);

  const auto run = wctp({"send", "pager", "hello"});

  EXPECT_EQ(run.exitCode, given.exitStatus) << run.err;
  // The message must name the file that holds the fault, so a mistake in the system file may not
  // be blamed on the user's.
  const auto path = given.inSystemFile ? file("system-settings.json") : settings();
  if (given.message.empty()) {
    EXPECT_THAT(run.err, Not(HasSubstr("settings file")));
  } else {
    EXPECT_THAT(run.err, HasSubstr("settings file " + path.string() + ": " + given.message));
  }
  // A refused file has to stop the program before it contacts the gateway.
  EXPECT_EQ(gateway.requestCount(), given.exitStatus == 0 ? 1u : 0u);
}

// Misspelt keys, including those in the wrong case, only warn, while a bad value under a known key
// stops the run. FormsTheControlReads marks the lenient edge: "30" passes as a number, "true" and
// 0 as switches, without a word about the file.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFileTest,
    ::testing::Values(
        FileCase{"UnknownKeyWithTheNearest", R"({"URL":"GATEWAY","SubmitTimout":5})", "{}", 0,
                 R"(unknown setting "SubmitTimout" is ignored; did you mean SubmitTimeout?)"},
        FileCase{"KeyInTheWrongCase", R"({"URL":"GATEWAY","senderid":"me"})", "{}", 0,
                 R"(unknown setting "senderid" is ignored; did you mean SenderID?)"},
        FileCase{"WordForANumber", R"({"URL":"GATEWAY","SubmitTimeout":"abc"})", "{}", 3,
                 "SubmitTimeout: 'abc' is not a number"},
        FileCase{"NumberForAText", R"({"URL":5})", "{}", 3,
                 "URL holds 5, not a text: write it in quotes"},
        FileCase{"NumberOutOfRange", R"({"URL":"GATEWAY","MaxServers":40000})", "{}", 3,
                 "MaxServers: takes a whole number from 0 to 32767, not 40000"},
        FileCase{"WordForASwitch", R"({"URL":"GATEWAY","TlsVerify":"maybe"})", "{}", 3,
                 R"(TlsVerify holds "maybe", not true or false)"},
        FileCase{"NullForAText", R"({"URL":"GATEWAY","SenderID":null})", "{}", 3,
                 "SenderID holds null, not a text"},
        FileCase{"ListForANumber", R"({"URL":"GATEWAY","ServerPort":[1]})", "{}", 3,
                 "ServerPort holds [1], not a whole number from 0 to 65535"},
        FileCase{"UnknownVersion", R"({"URL":"GATEWAY","WctpVersion":"2.0"})", "{}", 3,
                 "WctpVersion takes 1.0, 1.1, 1.2, 1.3 or auto, not '2.0'"},
        FileCase{"FormsTheControlReads",
                 R"({"URL":"GATEWAY","SubmitTimeout":"30","TlsVerify":"true","DebugFlag":0})", "{}",
                 0, ""},
        FileCase{"TheSystemFileToo", R"({"URL":"GATEWAY"})", R"({"MaxServers":"many"})", 3,
                 "MaxServers: 'many' is not a number", true}),
    [](const auto& info) { return std::string(info.param.name); });

using ConfigTest = testing::CliFixture;

// Whether a path is made absolute depends on the key, not on how the value looks: CaFile is
// resolved, while SenderID keeps its slash untouched.
TEST_F(ConfigTest, FileSettingsAreStoredAsAbsolutePathsAndUnsetRemovesASetting) {
  ASSERT_EQ(wctp({"config", "set", "CaFile", "ca.pem"}).exitCode, 0);
  ASSERT_EQ(wctp({"config", "set", "ServerTlsKey", "/etc/wctp/key.pem"}).exitCode, 0);
  ASSERT_EQ(wctp({"config", "set", "SenderID", "relative-looking/name"}).exitCode, 0);
  const auto stored = nlohmann::json::parse(read(settings()));
  // Expects the program to resolve against the same working directory as this test process.
  EXPECT_EQ(stored.at("CaFile"), (std::filesystem::current_path() / "ca.pem").string());
  EXPECT_EQ(stored.at("ServerTlsKey"), "/etc/wctp/key.pem");
  EXPECT_EQ(stored.at("SenderID"), "relative-looking/name");

  // On the command line the key matches in any case, unlike in the file, and the reply uses the
  // proper spelling.
  const auto unset = wctp({"config", "unset", "cafile"});
  EXPECT_EQ(unset.exitCode, 0) << unset.err;
  EXPECT_THAT(unset.err, HasSubstr("removed CaFile from " + settings().string()));
  EXPECT_EQ(wctp({"config", "get", "CaFile"}).out, "\n");
  // Removing a setting that is already gone is reported, not silently accepted.
  EXPECT_THAT(wctp({"config", "unset", "CaFile"}).err, HasSubstr("nothing to remove"));
  EXPECT_EQ(nlohmann::json::parse(read(settings())).count("CaFile"), 0u);
  EXPECT_EQ(wctp({"config", "unset", "Nonsense"}).exitCode, 2);
}

}  // namespace
}  // namespace wctp
