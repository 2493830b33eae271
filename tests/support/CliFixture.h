// Runs the wctp program in a home directory of its own, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "modWCTP/Documents.h"
#include "support/ChildProcess.h"
#include "support/ControlFixture.h"

namespace wctp::testing {

class CliFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("wctp-cli-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  /// The environment of every run: configuration and state under the test's home, and no
  /// settings of the machine or of the caller's environment.
  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", home_.string()},
            {"HOME", home_.string()},
            {"WCTP_SETTINGS", ""},
            {"WCTP_SYSTEM_SETTINGS", (home_ / "system-settings.json").string()}};
  }
  std::filesystem::path settings() const { return home_ / "wctp" / "settings.json"; }
  std::filesystem::path file(const std::string& name) const { return home_ / name; }

  ProcessResult wctp(const std::vector<std::string>& args, const std::string& input = "") {
    return runProcess(WCTP_CLI_PATH, args, env(), input, std::chrono::seconds(60));
  }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      const std::string& input = "") {
    return std::make_unique<ChildProcess>(WCTP_CLI_PATH, args, env(), input);
  }
  static void write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  /// JSON lines with their "time" member (which must be there, UTC to the millisecond) removed.
  static std::vector<std::string> withoutTimes(const std::string& text) {
    static const std::regex time(R"(,"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
    std::vector<std::string> result;
    for (auto line : lines(text)) {
      EXPECT_TRUE(std::regex_search(line, time)) << line;
      result.push_back(std::regex_replace(line, time, ""));
    }
    return result;
  }

  std::filesystem::path home_;
};

/// The port a `wctp serve` child says it serves on, once it says so (within 10 s); 0 when it
/// does not.
inline std::uint16_t servedPort(ChildProcess& child) {
  if (!child.waitForOutput("serving WCTP on port ", std::chrono::seconds(10))) return 0;
  std::smatch match;
  const auto err = child.errorsSoFar();
  if (!std::regex_search(err, match, std::regex("serving WCTP on port ([0-9]+)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(match[1]));
}

/// A poll answer carrying message sequence with the text "message N" (or text), asking for the
/// next poll at once.
inline std::string polledMessage(int sequence, const std::string& text = "") {
  const auto n = std::to_string(sequence);
  return wctpDocument(
      "<wctp-PollResponse minNextPollInterval=\"0\"><wctp-Message sequenceNo=\"" + n +
      "\"><wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator senderID=\"dev\"/>"
      "<wctp-Recipient recipientID=\"me\"/></wctp-SubmitHeader><wctp-Payload>"
      "<wctp-Alphanumeric>" +
      (text.empty() ? "message " + n : text) +
      "</wctp-Alphanumeric></wctp-Payload></wctp-SubmitRequest></wctp-Message></"
      "wctp-PollResponse>");
}

/// A poll answer without a message, asking for the next poll at once.
inline const std::string NoMessages = wctpDocument(
    "<wctp-PollResponse minNextPollInterval=\"0\"><wctp-NoMessages/></wctp-PollResponse>");

}  // namespace wctp::testing
