// The manual pages, the README and the bash completion know every command, option and setting
// that the program takes: the lists come from the parser's own tables, so a command added there
// is checked here too.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "CommandLine.h"
#include "Settings.h"
#include "support/ChildProcess.h"

namespace wctp::testing {
namespace {

using cli::CommandReference;

std::string readSource(const std::string& relative) {
  std::ifstream in(std::filesystem::path(WCTP_SOURCE_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A manual page as plain lines: the escapes of roff taken out (\- is -, fonts go).
std::vector<std::string> plainLines(const std::string& page) {
  static const std::regex fonts(R"(\\f[BIRP])");
  std::vector<std::string> lines;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, fonts, "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(\\\(dq)"), "\"");
    lines.push_back(line);
  }
  return lines;
}

/// The parts of wctp(1): each section (.SH), each subsection (.SS) and, in COMMANDS, each
/// command's entry (.TP), named by the command; the entries indented within one (.RS to .RE,
/// its subcommands) are part of it.
class ManualPage {
 public:
  explicit ManualPage(const std::string& page) {
    std::string section, entry, subsection;
    bool tagNext = false;
    int indented = 0;
    for (const auto& line : plainLines(page)) {
      if (line.rfind(".RS", 0) == 0) ++indented;
      if (line.rfind(".RE", 0) == 0 && indented > 0) --indented;
      if (indented > 0 && !entry.empty()) {
        entries_[entry] += line + "\n";
        sections_[section] += line + "\n";
        continue;
      }
      if (line.rfind(".SH", 0) == 0) {
        section = unquoted(line.substr(3));
        entry.clear();
        subsection.clear();
      } else if (line.rfind(".SS", 0) == 0) {
        subsection = lowerCase(unquoted(line.substr(3)));
        entry.clear();
      } else if (line == ".TP" && section == "COMMANDS") {
        tagNext = true;
        subsection.clear();
        continue;
      } else if (tagNext) {
        entry = firstWord(line);
        entries_[entry];
      }
      tagNext = false;
      sections_[section] += line + "\n";
      if (!entry.empty()) entries_[entry] += line + "\n";
      if (!subsection.empty()) subsections_[subsection] += line + "\n";
    }
  }

  const std::string& section(const std::string& name) { return sections_[name]; }
  bool hasEntry(const std::string& command) const { return entries_.contains(command); }
  /// The entry of command, with the subsections it refers to by name ("the flag options").
  std::string entryWithItsSubsections(const std::string& command) const {
    const auto found = entries_.find(command);
    if (found == entries_.end()) return "";
    auto text = found->second;
    for (const auto& [title, body] : subsections_)
      if (lowerCase(found->second).find(title) != std::string::npos) text += body;
    return text;
  }

 private:
  static std::string unquoted(std::string text) {
    text.erase(0, text.find_first_not_of(" \""));
    text.erase(text.find_last_not_of(" \"") + 1);
    return text;
  }
  static std::string lowerCase(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  // ".BI "send " "DEVICE TEXT"" and ".B poll" name send and poll.
  static std::string firstWord(const std::string& tag) {
    std::istringstream in(tag);
    std::string macro, word;
    in >> macro >> word;
    if (macro[0] != '.') word = macro;
    return unquoted(word);
  }

  std::map<std::string, std::string> sections_, entries_, subsections_;
};

/// A word of the manual page's text: the option as a whole word, not a prefix of a longer one.
bool mentions(const std::string& text, const std::string& option) {
  const std::regex word("(^|[^-a-z])" + option + "($|[^-a-z])");
  return std::regex_search(text, word);
}

std::string topCommand(const std::string& path) {
  return path.substr(0, path.find(' '));
}

TEST(DocumentationTest, TheManualPageDocumentsEveryCommandAndOptionOfHelp) {
  ManualPage manual(readSource("man/wctp.1"));
  for (const auto& command : cli::commandReference()) {
    SCOPED_TRACE(command.path.empty() ? "wctp" : "wctp " + command.path);
    if (command.path.empty()) {
      for (const auto& option : command.options)
        EXPECT_TRUE(mentions(manual.section("GLOBAL OPTIONS"), option.name))
            << option.name << " is missing from GLOBAL OPTIONS in wctp(1)";
      for (const auto& sub : command.subcommands)
        EXPECT_TRUE(manual.hasEntry(sub)) << sub << " has no entry under COMMANDS in wctp(1)";
      continue;
    }
    const auto entry = manual.entryWithItsSubsections(topCommand(command.path));
    for (const auto& sub : command.subcommands)
      EXPECT_THAT(entry, ::testing::HasSubstr(sub))
          << "wctp(1) lacks " << command.path << " " << sub;
    for (const auto& option : command.options) {
      if (option.name == "--help") continue;
      EXPECT_TRUE(mentions(entry, option.name))
          << option.name << " is missing from the entry of " << command.path << " in wctp(1)";
    }
  }
}

TEST(DocumentationTest, TheSettingsPageAndTheReadmeListEverySetting) {
  const auto page = plainLines(readSource("man/wctp-settings.5"));
  std::string pageText;
  for (const auto& line : page) pageText += line + "\n";
  const auto readme = readSource("README.md");
  for (const auto& key : cli::settingKeys()) {
    EXPECT_TRUE(mentions(pageText, key.name)) << key.name << " is missing from wctp-settings(5)";
    EXPECT_NE(readme.find("| `" + std::string(key.name) + "` |"), std::string::npos)
        << key.name << " is missing from the README's settings table";
  }
}

/// The bash completion asked for the words at the end of a command line, in one shell.
class Completion {
 public:
  /// Adds a question: the completions of the last word of words (after "wctp").
  void ask(const std::vector<std::string>& words) { questions_.push_back(words); }

  /// Asks them all; the answers in the order asked. withBashCompletion runs them under the
  /// bash-completion package's helpers, as an interactive shell has them.
  std::vector<std::set<std::string>> answers(bool withBashCompletion) const {
    std::string script;
    if (withBashCompletion) script += "source /usr/share/bash-completion/bash_completion\n";
    script += "source '" + std::string(WCTP_SOURCE_DIR) + "/contrib/bash-completion/wctp'\n";
    script += R"(ask() {
  COMP_WORDS=(wctp "$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
  _wctp wctp "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  printf '%s\n' "${COMPREPLY[@]}"; echo "@@"
}
)";
    for (const auto& words : questions_) {
      script += "ask";
      for (const auto& word : words) script += " '" + word + "'";
      script += "\n";
    }
    const auto result = runProcess("/bin/bash", {"--norc", "-c", script});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::set<std::string>> all(1);
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) {
      if (line == "@@") {
        all.emplace_back();
      } else if (!line.empty()) {
        all.back().insert(line);
      }
    }
    all.pop_back();
    EXPECT_EQ(all.size(), questions_.size()) << result.out << result.err;
    return all;
  }

 private:
  std::vector<std::vector<std::string>> questions_;
};

std::vector<std::string> wordsOf(const std::string& path) {
  std::vector<std::string> words;
  std::istringstream in(path);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(DocumentationTest, TheCompletionOffersEveryCommandOptionAndSettingAndSkipsOptionValues) {
  const auto reference = cli::commandReference();
  std::vector<std::string> commands;
  for (const auto& command : reference)
    if (command.path.empty()) commands = command.subcommands;

  // What each question must be answered with; expectNoOption: a value is due, not an option.
  struct Expectation {
    std::string question;
    std::vector<std::string> offered;
    bool expectNoOption = false;
  };
  std::vector<Expectation> expectations;
  Completion completion;
  const auto ask = [&](std::vector<std::string> words, std::vector<std::string> offered,
                       bool noOption = false) {
    std::string question = "wctp";
    for (const auto& word : words) question += " " + word;
    expectations.push_back({question + "|", std::move(offered), noOption});
    completion.ask(words);
  };
  for (const auto& command : reference) {
    auto words = wordsOf(command.path);
    std::vector<std::string> options;
    for (const auto& option : command.options) options.push_back(option.name);
    auto withDash = words;
    withDash.push_back("-");
    ask(withDash, options);
    if (!command.subcommands.empty()) {
      auto next = words;
      next.push_back("");
      ask(next, command.subcommands);
    }
    for (const auto& option : command.options) {
      if (!option.takesValue) continue;
      auto value = words;
      value.push_back(option.name);
      if (command.path.empty()) {
        // The word after a global option's value is the command.
        value.push_back("VALUE");
        value.push_back("");
        ask(value, commands);
      } else {
        value.push_back("");
        ask(value, {}, true);
      }
    }
  }
  std::vector<std::string> keys;
  for (const auto& key : cli::settingKeys()) keys.emplace_back(key.name);
  ask({"config", "get", ""}, keys);
  ask({"config", "set", ""}, keys);

  std::vector<bool> shells = {false};
  if (std::filesystem::exists("/usr/share/bash-completion/bash_completion")) shells.push_back(true);
  for (const bool withBashCompletion : shells) {
    SCOPED_TRACE(withBashCompletion ? "with bash-completion" : "bash alone");
    const auto answers = completion.answers(withBashCompletion);
    for (std::size_t i = 0; i < answers.size() && i < expectations.size(); ++i) {
      const auto& expected = expectations[i];
      for (const auto& word : expected.offered)
        EXPECT_TRUE(answers[i].contains(word)) << expected.question << " does not offer " << word;
      if (!expected.expectNoOption) continue;
      for (const auto& word : answers[i])
        EXPECT_NE(word.rfind("--", 0), 0u)
            << expected.question << " offers " << word << " where a value is due";
    }
  }
}

}  // namespace
}  // namespace wctp::testing
