// Each systemd unit's ExecStart run as systemd would run it: the environment its file gives and
// nothing else, the directories and credentials systemd makes for it, a home the service cannot
// write, the journal as its output and a notify socket, on loopback. It must start, say that it
// is ready, do its job, re-read its settings on ExecReload and stop cleanly.
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "modWCTP/Documents.h"
#include "platform/PasswordHash.h"
#include "support/ChildProcess.h"
#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

/// The user a service runs as under DynamicUser=yes (the first of systemd's dynamic range), when
/// the test runs as root; otherwise the test's own user, for whom / is not writable either.
constexpr uid_t ServiceUser = 61184;

std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

/// The [Service] section of a unit file, its specifiers expanded for an instance under root (a
/// scratch directory standing in for /).
class UnitFile {
 public:
  UnitFile(const fs::path& file, const std::string& instance, const fs::path& root)
      : template_(file.filename().string()), root_(root) {
    name_ = template_;
    if (const auto at = name_.find("@."); at != std::string::npos)
      name_.insert(at + 1, instance_ = instance);
    std::ifstream in(file);
    std::string section;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        section = line;
        continue;
      }
      const auto equals = line.find('=');
      if (section != "[Service]" || equals == std::string::npos) continue;
      entries_.emplace_back(line.substr(0, equals), underRoot(expand(line.substr(equals + 1))));
    }
  }

  const std::string& name() const { return name_; }
  /// Every value of key, in order.
  std::vector<std::string> values(const std::string& key) const {
    std::vector<std::string> found;
    for (const auto& [k, v] : entries_)
      if (k == key) found.push_back(v);
    return found;
  }
  std::string value(const std::string& key, const std::string& otherwise = "") const {
    const auto all = values(key);
    return all.empty() ? otherwise : all.back();
  }
  std::set<std::string> keys() const {
    std::set<std::string> all;
    for (const auto& entry : entries_) all.insert(entry.first);
    return all;
  }
  /// Where a path of the real system lies under the scratch root.
  fs::path under(const std::string& systemPath) const { return root_ / systemPath.substr(1); }

 private:
  /// The paths of the system's configuration named in a value, under the scratch root.
  std::string underRoot(const std::string& text) const {
    static const std::regex configuration("(^|[ =:])/etc/");
    return std::regex_replace(text, configuration, "$1" + under("/etc").string() + "/");
  }

  std::string expand(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%' || i + 1 == text.size()) {
        out += text[i];
        continue;
      }
      const char specifier = text[++i];
      const std::map<char, std::string> known = {
          {'i', instance_},
          {'I', instance_},
          {'n', name_},
          {'N', name_.substr(0, name_.rfind('.'))},
          {'p', template_.substr(0, template_.find_first_of("@."))},
          {'E', under("/etc").string()},
          {'S', under("/var/lib").string()},
          {'C', under("/var/cache").string()},
          {'L', under("/var/log").string()},
          {'t', under("/run").string()},
          {'%', "%"}};
      const auto it = known.find(specifier);
      if (it == known.end()) {
        ADD_FAILURE() << template_ << ": the test does not know the specifier %" << specifier;
        continue;
      }
      out += it->second;
    }
    return out;
  }

  std::string template_, name_, instance_;
  fs::path root_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

/// A datagram socket in the place of systemd's notify socket, collecting what it is told.
class NotifySocket {
 public:
  explicit NotifySocket(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = path_.string();
    if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    text.copy(address.sun_path, text.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the notify socket");
    ::chmod(path_.c_str(), 0666);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const fs::path& path() const { return path_; }
  /// Waits until an assignment (a line such as "READY=1") has been received; false after limit.
  bool waitFor(const std::string& assignment, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!holds(assignment)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd wanted{fd_, POLLIN, 0};
      if (::poll(&wanted, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) <= 0)
        continue;
      char buffer[4096];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) received_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  /// The value of the last assignment to name, such as STATUS.
  std::string last(const std::string& name) const {
    std::string value;
    for (const auto& message : received_)
      for (const auto& line : lines(message))
        if (line.rfind(name + "=", 0) == 0) value = line.substr(name.size() + 1);
    return value;
  }

 private:
  static std::vector<std::string> lines(const std::string& message) {
    std::vector<std::string> all;
    std::istringstream in(message);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
  bool holds(const std::string& assignment) const {
    for (const auto& message : received_)
      for (const auto& line : lines(message))
        if (line == assignment) return true;
    return false;
  }

  fs::path path_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

/// Where the service's home points.
enum class Home { Root, Unwritable };

struct UnitCase {
  std::string unit;
  Home home;
};

void PrintTo(const UnitCase& unitCase, std::ostream* out) {
  *out << unitCase.unit
       << (unitCase.home == Home::Root ? " with HOME=/" : " with an unwritable HOME");
}

std::vector<std::string> installedUnits() {
  std::vector<std::string> units;
  std::istringstream list(WCTP_UNITS);
  for (std::string unit; std::getline(list, unit, ',');) units.push_back(unit);
  return units;
}

std::vector<UnitCase> unitCases() {
  std::vector<UnitCase> cases;
  for (const auto& unit : installedUnits())
    for (const auto home : {Home::Root, Home::Unwritable}) cases.push_back({unit, home});
  return cases;
}

std::string caseName(const ::testing::TestParamInfo<UnitCase>& info) {
  std::string name = info.param.unit.substr(0, info.param.unit.find('.'));
  for (auto& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + (info.param.home == Home::Root ? "_HomeIsRoot" : "_HomeIsUnwritable");
}

class UnitEnvironmentTest : public ::testing::TestWithParam<UnitCase> {
 protected:
  void SetUp() override {
    // Short: the notify socket's path must fit a socket address.
    root_ = fs::temp_directory_path() /
            ("wctp-unit-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0755));
    unit_.emplace(fs::path(WCTP_UNIT_DIR) / GetParam().unit, "test", root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  bool asRoot() const { return ::geteuid() == 0; }

  /// A file of the system's configuration, readable by the service.
  void configure(const std::string& systemPath, const std::string& content, int mode = 0644) {
    const auto path = unit_->under(systemPath);
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    fs::permissions(path, fs::perms(mode));
  }

  /// The directory systemd makes for a directory setting, owned by the service's user.
  void makeServiceDirectory(const std::string& key, const std::string& variable,
                            const std::string& base, const std::string& defaultMode,
                            std::map<std::string, std::string>& env) {
    const auto names = unit_->values(key);
    if (names.empty()) return;
    std::string list;
    for (const auto& name : splitWords(names.back())) {
      const auto directory = unit_->under(base) / name;
      fs::create_directories(directory);
      fs::permissions(directory,
                      fs::perms(std::stoi(unit_->value(key + "Mode", defaultMode), nullptr, 8)));
      if (asRoot() && key != "ConfigurationDirectory") chown(directory);
      list += (list.empty() ? "" : ":") + directory.string();
    }
    env[variable] = list;
  }

  void chown(const fs::path& path) const {
    ASSERT_EQ(::chown(path.c_str(), ServiceUser, ServiceUser), 0) << path;
  }

  /// LoadCredential=ID:PATH, copied where systemd puts credentials, readable by the service alone.
  void loadCredentials(std::map<std::string, std::string>& env) {
    const auto credentials = unit_->values("LoadCredential");
    if (credentials.empty()) return;
    const auto directory = unit_->under("/run/credentials") / unit_->name();
    fs::create_directories(directory);
    for (const auto& credential : credentials) {
      const auto colon = credential.find(':');
      ASSERT_NE(colon, std::string::npos) << credential;
      const auto target = directory / credential.substr(0, colon);
      fs::copy_file(credential.substr(colon + 1), target);
      fs::permissions(target, fs::perms(0400));
      if (asRoot()) chown(target);
    }
    fs::permissions(directory, fs::perms(0500));
    if (asRoot()) chown(directory);
    env["CREDENTIALS_DIRECTORY"] = directory.string();
  }

  /// The environment systemd gives the unit's processes.
  std::map<std::string, std::string> serviceEnvironment() {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"},
        {"USER", unit_->name()},
        {"LOGNAME", unit_->name()},
        {"SHELL", "/usr/sbin/nologin"}};
    if (GetParam().home == Home::Root) {
      env["HOME"] = "/";
    } else {
      const auto home = root_ / "home";
      fs::create_directories(home);
      fs::permissions(home, fs::perms(0555));
      env["HOME"] = home.string();
    }
    for (const auto& assignments : unit_->values("Environment"))
      for (const auto& assignment : splitWords(assignments)) {
        const auto equals = assignment.find('=');
        env[assignment.substr(0, equals)] =
            equals == std::string::npos ? "" : assignment.substr(equals + 1);
      }
    makeServiceDirectory("StateDirectory", "STATE_DIRECTORY", "/var/lib", "0755", env);
    makeServiceDirectory("ConfigurationDirectory", "CONFIGURATION_DIRECTORY", "/etc", "0755", env);
    makeServiceDirectory("RuntimeDirectory", "RUNTIME_DIRECTORY", "/run", "0755", env);
    makeServiceDirectory("CacheDirectory", "CACHE_DIRECTORY", "/var/cache", "0755", env);
    makeServiceDirectory("LogsDirectory", "LOGS_DIRECTORY", "/var/log", "0755", env);
    loadCredentials(env);
    if (unit_->value("Type") == "notify") {
      notify_.emplace(unit_->under("/run/systemd/notify"));
      env["NOTIFY_SOCKET"] = notify_->path().string();
    }
    // What the sanitizers of a sanitized build are told reaches the program too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env[name] = value;
    return env;
  }

  /// A command line of the unit (ExecStart=, ExecReload=): its words with the variables of env
  /// put in, and the program at the place of /usr/bin/wctp.
  std::vector<std::string> commandLine(const std::string& key,
                                       const std::map<std::string, std::string>& env) {
    auto words = splitWords(unit_->value(key));
    if (words.empty()) return words;
    words[0].erase(0, words[0].find_first_not_of("@-:+!"));
    static const std::regex variable(
        R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\}|\$([A-Za-z_][A-Za-z0-9_]*))");
    for (auto& word : words) {
      std::string expanded;
      auto last = word.cbegin();
      for (std::sregex_iterator it(word.begin(), word.end(), variable), end; it != end; ++it) {
        expanded.append(last, (*it)[0].first);
        const auto name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
        const auto found = env.find(name);
        EXPECT_NE(found, env.end())
            << unit_->name() << " " << key << " uses $" << name << ", which systemd does not set";
        if (found != env.end()) expanded += found->second;
        last = (*it)[0].second;
      }
      expanded.append(last, word.cend());
      word = expanded;
    }
    if (words[0] == "/usr/bin/wctp") words[0] = WCTP_CLI_PATH;
    return words;
  }

  /// Starts ExecStart as the service.
  std::unique_ptr<ChildProcess> start() {
    env_ = serviceEnvironment();
    const auto words = commandLine("ExecStart", env_);
    EXPECT_FALSE(words.empty()) << unit_->name() << " has no ExecStart";
    return std::make_unique<ChildProcess>(words[0],
                                          std::vector<std::string>(words.begin() + 1, words.end()),
                                          env_, "", serviceOptions());
  }

  /// Runs a command line as the service's user, with its environment.
  ProcessResult runAsTheService(const std::vector<std::string>& words) {
    return runProcess(words[0], std::vector<std::string>(words.begin() + 1, words.end()), env_, "",
                      30s, serviceOptions());
  }

  ChildOptions serviceOptions() const {
    ChildOptions options;
    options.cleanEnvironment = true;
    options.journalStream = true;
    if (asRoot()) options.user = ServiceUser;
    if (const auto mask = unit_->value("UMask"); !mask.empty())
      options.umask = static_cast<mode_t>(std::stoi(mask, nullptr, 8));
    return options;
  }

  /// Waits until the service says it is ready (Type=notify) or, for another type, whether it
  /// still runs after a while.
  bool waitUntilReady(const ChildProcess& service) {
    if (notify_) return notify_->waitFor("READY=1", 30s);
    std::this_thread::sleep_for(2s);
    std::ifstream stat("/proc/" + std::to_string(service.pid()) + "/stat");
    std::string pid, command, state;
    stat >> pid >> command >> state;
    return stat && state != "Z";
  }

  /// Runs ExecReload with $MAINPID, as systemctl reload does.
  void reload(pid_t pid) {
    auto env = env_;
    env["MAINPID"] = std::to_string(pid);
    const auto words = commandLine("ExecReload", env);
    if (words.empty()) return;
    const auto result =
        runProcess(words[0], std::vector<std::string>(words.begin() + 1, words.end()), {}, "", 20s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
  }

  /// The keys of the unit that change what its command sees and that this test cannot stand in
  /// for: a unit that uses one needs the test taught first.
  void expectOnlyKnownEnvironmentKeys() const {
    for (const auto& key : {"EnvironmentFile", "PassEnvironment", "UnsetEnvironment",
                            "SetCredential", "SetCredentialEncrypted", "LoadCredentialEncrypted",
                            "ImportCredential", "WorkingDirectory", "RootDirectory", "RootImage",
                            "User", "Group", "BindPaths", "BindReadOnlyPaths", "ExecStartPre"})
      EXPECT_FALSE(unit_->keys().contains(key))
          << unit_->name() << " uses " << key << ", which this test does not stand in for";
  }

  static int counter_;
  fs::path root_;
  std::optional<UnitFile> unit_;
  std::optional<NotifySocket> notify_;
  std::map<std::string, std::string> env_;
};

int UnitEnvironmentTest::counter_ = 0;

/// Every line that reached the journal starts with its priority.
void expectEveryLineHasAPriority(const std::string& journal) {
  std::istringstream in(journal);
  for (std::string line; std::getline(in, line);)
    EXPECT_TRUE(std::regex_search(line, std::regex("^<[0-7]>"))) << line;
}

TEST_P(UnitEnvironmentTest, ExecStartRunsWithWhatTheUnitGivesAndDoesItsJob) {
  expectOnlyKnownEnvironmentKeys();
  const bool polls = GetParam().unit.rfind("wctp-poll@", 0) == 0;
  const bool serves = GetParam().unit == "wctp-serve.service";
  LoopbackGateway gateway;
  const std::string password = "unit password";
  if (polls) {
    gateway.respondWith(polledMessage(1, "to the unit"));
    // The operator's files, as the unit's comments describe them.
    configure(
        "/etc/wctp/poll-test.json",
        "{\"URL\": \"" + gateway.url() + "\", \"PollerID\": \"unit\", \"MinPollInterval\": 1}");
    configure("/etc/wctp/poll-test.password", password + "\n", 0600);
  }
  if (serves)
    configure("/etc/wctp/serve.json", R"({"ServerPort": 0, "ServerBindAddress": "127.0.0.1"})");
  const bool sendsTheOutbox = GetParam().unit == "wctp-outbox.service";
  if (sendsTheOutbox) {
    gateway.respondWith(wctpDocument(
        "<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\">queued"
        "</wctp-Success></wctp-Confirmation>"));
    configure("/etc/wctp/outbox.json", "{\"URL\": \"" + gateway.url() + "\"}");
  }

  const bool relays = GetParam().unit == "wctp-relay.service";
  if (relays) {
    gateway.respondWith(wctpDocument(
        "<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\">queued"
        "</wctp-Success></wctp-Confirmation>"));
    // The operator's file, as wctp-relay(5) describes it, its outbox in the state directory.
    const auto outbox = unit_->under("/var/lib") / "wctp" / "relay.db";
    configure("/etc/wctp/relay.json",
              "{\"outbox\": \"" + outbox.string() +
                  "\", \"listen\": {\"port\": 0}, \"senders\": [{\"id\": \"house\", "
                  "\"codeHash\": \"" +
                  hashPassword("house code", {1, 8192}) +
                  "\"}], \"carriers\": [{\"name\": \"carrier\", \"url\": \"" + gateway.url() +
                  "\"}], \"routes\": [{\"prefix\": \"\", \"carriers\": [\"carrier\"]}]}");
  }

  const auto service = start();
  ASSERT_TRUE(waitUntilReady(*service)) << service->errorsSoFar();

  if (polls) {
    ASSERT_TRUE(gateway.waitForRequests(1, 20s)) << service->errorsSoFar();
    EXPECT_THAT(gateway.requests()[0].body, HasSubstr("securityCode=\"" + password + "\""))
        << "the password credential reached the poll";
    EXPECT_TRUE(service->waitForOutput(R"(<6>{"event":"NewMsg")", 20s)) << service->errorsSoFar();
    EXPECT_THAT(service->errorsSoFar(), HasSubstr("to the unit"));
    // The message was printed once and its state kept in the state directory.
    ASSERT_TRUE(gateway.waitForRequests(3, 20s)) << service->errorsSoFar();
    bool stateKept = false;
    for (const auto& entry : fs::directory_iterator(env_.at("STATE_DIRECTORY")))
      stateKept = stateKept || entry.path().filename().string().rfind("poll-", 0) == 0;
    EXPECT_TRUE(stateKept);
  }
  if (serves) {
    std::smatch port;
    const auto said = notify_->last("STATUS");
    ASSERT_TRUE(std::regex_search(said, port, std::regex("port ([0-9]+)"))) << said;
    const auto document = BuildSubmitRequest("to the unit", "m1", "host", 0, TextArray(), "gw");
    const auto posted =
        runProcess("/usr/bin/curl",
                   {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: text/xml",
                    "--data-binary", "@-", "http://127.0.0.1:" + port[1].str() + "/wctp"},
                   {}, document, 20s);
    EXPECT_EQ(posted.out, "200") << posted.err;
    EXPECT_TRUE(service->waitForOutput(R"(<6>{"event":"NewMsg")", 20s)) << service->errorsSoFar();
  }

  if (sendsTheOutbox) {
    // A program of the unit's account hands a page over, as the unit's comments describe.
    const auto outbox = fs::path(env_.at("STATE_DIRECTORY")) / "outbox.db";
    const auto added = runAsTheService(
        {WCTP_CLI_PATH, "outbox", "--outbox", outbox.string(), "add", "pager", "to the unit"});
    EXPECT_EQ(added.exitCode, 0) << added.err;
    ASSERT_TRUE(gateway.waitForRequests(1, 30s)) << service->errorsSoFar();
    EXPECT_THAT(gateway.requests()[0].body, HasSubstr("to the unit"));
  }

  if (relays) {
    // An in-house sender posts a page to the relay, which the carrier gets.
    std::smatch port;
    const auto said = notify_->last("STATUS");
    ASSERT_TRUE(std::regex_search(said, port, std::regex("port ([0-9]+)"))) << said;
    std::ofstream(root_ / "code") << "house code\n";
    const auto sent = runProcess(
        WCTP_CLI_PATH,
        {"--url", "127.0.0.1:" + port[1].str() + "/wctp", "--sender", "house",
         "--security-code-file", (root_ / "code").string(), "send", "pager", "to the unit"},
        {{"HOME", root_.string()}, {"XDG_CONFIG_HOME", root_.string()}}, "", 30s);
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    ASSERT_TRUE(gateway.waitForRequests(1, 30s)) << service->errorsSoFar();
    EXPECT_THAT(gateway.requests()[0].body, HasSubstr("to the unit"));
  }

  // systemctl reload.
  reload(service->pid());
  if (polls || serves || relays) {
    EXPECT_TRUE(service->waitForOutput(
        polls ? "reloaded the settings" : relays ? "read again" : "settings re-read", 20s))
        << service->errorsSoFar();
  }

  EXPECT_THAT(service->errorsSoFar(), ::testing::Not(HasSubstr("<3>")));
  service->signal(SIGTERM);
  const auto result = service->wait(30s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  if (notify_) {
    EXPECT_TRUE(notify_->waitFor("STOPPING=1", 1s));
  }
  expectEveryLineHasAPriority(result.err);
  if (GetParam().home == Home::Unwritable) {
    EXPECT_TRUE(fs::is_empty(root_ / "home"));
  }
  // What the service made lies in its state directory.
  if (asRoot() && env_.contains("STATE_DIRECTORY")) {
    const fs::path state = env_.at("STATE_DIRECTORY");
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      struct stat owner {};
      if (::lstat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ServiceUser) continue;
      const auto made = entry.path().string();
      const bool systemdMadeIt =
          entry.path() == state || made.rfind(unit_->under("/run/credentials").string(), 0) == 0;
      EXPECT_TRUE(systemdMadeIt || made.rfind(state.string() + "/", 0) == 0) << made;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, UnitEnvironmentTest, ::testing::ValuesIn(unitCases()), caseName);

}  // namespace
}  // namespace wctp::testing
