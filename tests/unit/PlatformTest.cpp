// The real platform's local parts: the JSON property bag, secret protection, the Asio timer, the
// system clock and time zone, the socket array made at its first use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/Fakes.h"
#include "modWCTP/HttpDate.h"
#include "platform/AsioTimer.h"
#include "platform/DeferredSocketArray.h"
#include "support/DeepJson.h"
#include "support/RunLoop.h"
#include "support/ScratchDirectory.h"
#include "wctp/platform/Files.h"
#include "wctp/platform/JsonPropertyBag.h"
#include "wctp/platform/SodiumSecretProtector.h"
#include "wctp/platform/SystemClock.h"

namespace wctp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- helpers ---

using testing::ScratchDirectory;

// Reads in binary mode, so the text compares byte for byte with what was written. A file that
// cannot be opened reads as an empty string, not as an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The parent directory must exist already, as ofstream creates
// none. The stream is a temporary, so the file is closed and complete before the next statement
// runs.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The mask drops the file type from the mode: a regular file's 0100600 becomes 0600. The struct
// starts zeroed and stat's result is not looked at, so a path that cannot be examined gives 0,
// which equals no mode expected here.
unsigned permissionsOf(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Names beginning with a dot are listed too, so a hidden temporary left behind shows up in the
// comparisons. Only "." and ".." are skipped by the iterator.
std::vector<std::string> entriesOf(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());  // the directory's own order is arbitrary
  return names;
}

/// Sets an environment variable (or removes it, for nullopt) until the end of the scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before apply runs, because setenv and unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  // An old_ without a value removes the variable again, so one that was unset does not come back
  // as an empty one.
  ~ScopedEnvironment() { apply(old_); }

 private:
  // tzset runs after every change because the C library need not look at TZ again by itself in
  // calls such as localtime_r. For variables other than TZ it changes nothing.
  void apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
    ::tzset();
  }
  // Only the pointer is kept, so the name must outlive this object. The tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

/// Every byte value once, NUL included.
std::string everyByte() {
  std::string bytes;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// --- property bag ---

TEST(JsonPropertyBagTest, MissingFileGivesDefaultsAndCreatesNothing) {
  const ScratchDirectory dir;
  // Two levels are missing here, the file and its directory, and opening must leave both
  // uncreated.
  const auto path = dir / "absent" / "settings.json";
  auto bag = JsonPropertyBag::open(path);
  EXPECT_EQ(bag.ReadProperty("URL", Text("localhost/wctp")), PropertyValue(Text("localhost/wctp")));
  EXPECT_EQ(bag.ReadProperty("MinPollInterval", 60), PropertyValue(60));
  EXPECT_EQ(bag.ReadProperty("DebugFlag", false), PropertyValue(false));
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(bag.path(), path);
}

TEST(JsonPropertyBagTest, SavedValuesOfEveryKindReadBackTheSame) {
  struct Case {
    const char* name;
    PropertyValue value;
    // Differs from value in each case. Writing a value equal to its default stores nothing, so
    // such a case would pass on the default alone.
    PropertyValue defaultValue;
  };
  // The texts after Latin1 are near misses of UTF-8: ED A0 80 would be the surrogate U+D800, C0 80
  // is a two-byte NUL, F4 90 80 80 would be U+110000, one past the last code point, and E2 82
  // lacks its third byte. WithNul passes its length because a plain literal would end at the NUL.
  // The last case must stay text and not be taken for one stored NUL byte.
  const std::vector<Case> cases = {
      {"True", true, false},
      {"False", false, true},
      {"Lowest", std::numeric_limits<std::int32_t>::min(), 0},
      {"Highest", std::numeric_limits<std::int32_t>::max(), 0},
      {"Ascii", Text("gateway.example.com/wctp"), Text()},
      {"Utf8", Text("J\xC3\xBCrgen \xE2\x9C\x93 \xF0\x9D\x84\x9E"), Text()},
      {"WithNul", Text("a\0b", 3), Text()},
      {"Latin1", Text("caf\xE9"), Text()},
      {"EveryByte", everyByte(), Text()},
      {"Surrogate", Text("\xED\xA0\x80"), Text()},
      {"Overlong", Text("\xC0\x80"), Text()},
      {"PastUnicode", Text("\xF4\x90\x80\x80"), Text()},
      {"Truncated", Text("ok\xE2\x82"), Text()},
      {"LooksLikeTheBytesForm", Text("{\"base64\":\"AA==\"}"), Text()},
  };
  const ScratchDirectory dir;
  const auto path = dir / "settings.json";
  {
    auto bag = JsonPropertyBag::open(path);
    for (const auto& c : cases) bag.WriteProperty(c.name, c.value, c.defaultValue);
    bag.save();
  }
  // A second bag reads the file afresh, so no value can come from the memory of the one that wrote
  // it.
  auto reopened = JsonPropertyBag::open(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reopened.ReadProperty(c.name, c.defaultValue), c.value);
  }

  // The documented storage: UTF-8 text as a JSON string, other bytes as {"base64": ...}.
  const auto stored = nlohmann::json::parse(readFile(path));
  EXPECT_EQ(stored["Utf8"], "J\xC3\xBCrgen \xE2\x9C\x93 \xF0\x9D\x84\x9E");
  // The bytes 63 61 66 E9 give "Y2Fm" for the first three and "6Q==" for the lone E9. The byte E9
  // opens a three-byte UTF-8 sequence that never follows, which is why the text cannot be a JSON
  // string.
  EXPECT_EQ(stored["Latin1"], nlohmann::json({{"base64", "Y2Fm6Q=="}}));
  EXPECT_EQ(stored["Lowest"], std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(stored["True"], true);
}

TEST(JsonPropertyBagTest, WritingTheDefaultRemovesTheKey) {
  const ScratchDirectory dir;
  const auto path = dir / "settings.json";
  auto bag = JsonPropertyBag::open(path);
  bag.WriteProperty("SenderID", Text("me"), Text());
  bag.WriteProperty("MaxServers", 9, 5);
  // The value now equals the default given with it, so the key stored two lines earlier goes.
  // MaxServers stays, since 9 differs from its default 5.
  bag.WriteProperty("SenderID", Text(), Text());
  bag.save();
  EXPECT_EQ(nlohmann::json::parse(readFile(path)), nlohmann::json({{"MaxServers", 9}}));
  // A default other than the empty text tells a missing key from one stored as empty.
  EXPECT_EQ(bag.ReadProperty("SenderID", Text("default")), PropertyValue(Text("default")));
}

TEST(JsonPropertyBagTest, ValuesOfOtherKindsReadAsTheirJsonTextAndSurviveSaving) {
  const ScratchDirectory dir;
  const auto path = dir / "settings.json";
  writeFile(path, R"({"fraction": 1.5, "big": 5000000000, "negative": -5000000000,
      "list": [1, 2], "none": null, "object": {"a": 1}, "badBytes": {"base64": "!!"},
      "lowest": -2147483648, "highest": 2147483647})");
  // Whole numbers come back as numbers only within 32 bits: 2147483647 does, 5000000000 is read as
  // its digits. Lists and objects come back in compact form, so "[1, 2]" loses its space. The
  // object with "!!" is no valid Base64 and therefore stays an object's text.
  const std::vector<std::pair<const char*, PropertyValue>> expected = {
      {"fraction", Text("1.5")},
      {"big", Text("5000000000")},
      {"negative", Text("-5000000000")},
      {"list", Text("[1,2]")},
      {"none", Text("null")},
      {"object", Text("{\"a\":1}")},
      {"badBytes", Text("{\"base64\":\"!!\"}")},
      {"lowest", std::numeric_limits<std::int32_t>::min()},
      {"highest", std::numeric_limits<std::int32_t>::max()},
  };
  auto bag = JsonPropertyBag::open(path);
  // Writing an unrelated key makes the save produce a new file, which must carry over the values
  // this bag cannot represent itself.
  bag.WriteProperty("URL", Text("elsewhere/wctp"), Text());
  bag.save();
  auto reopened = JsonPropertyBag::open(path);
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    // The default 0 equals none of the expected values, so a key lost in saving fails here.
    EXPECT_EQ(reopened.ReadProperty(name, 0), value);
  }
  EXPECT_EQ(reopened.ReadProperty("URL", Text()), PropertyValue(Text("elsewhere/wctp")));
}

TEST(JsonPropertyBagTest, DamagedFileIsAnErrorNamingItAndIsLeftAsItIs) {
  // An empty file counts as damaged, while a missing one gives defaults. "[1, 2]", "\"text\"" and
  // "42" are valid JSON but not an object, and the last two contents hold bytes that are not
  // UTF-8.
  const std::vector<std::string> contents = {
      "",
      "{",
      "not json",
      "[1, 2]",
      "\"text\"",
      "42",
      "{\"a\": 1} trailing",
      "\xFF\xFE{}",
      "{\"bad\": \"\xC3\"}",
  };
  const ScratchDirectory dir;
  const auto path = dir / "settings.json";
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    writeFile(path, content);
    try {
      JsonPropertyBag::open(path);
      // Reached only when open did not throw. ADD_FAILURE does not end the test, so the remaining
      // contents are still tried.
      ADD_FAILURE() << "a damaged file opened";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    // The content must survive the refusal, so that whoever owns the settings can still repair
    // them by hand.
    EXPECT_EQ(readFile(path), content);
  }
}

// Nested past what any reader of it may recurse into, at any depth, the file is damaged.
TEST(JsonPropertyBagTest, AValueNestedDeepMakesTheFileDamagedAndLeavesItAsItIs) {
  const ScratchDirectory dir;
  const auto path = dir / "settings.json";
  for (const auto depth : testing::HostileDepths) {
    SCOPED_TRACE(depth);
    // The arrays sit inside an otherwise correct settings object, so the depth alone is what makes
    // the file damaged.
    const auto content = testing::nestedArrays(R"({"URL": )", depth, "}");
    writeFile(path, content);
    try {
      JsonPropertyBag::open(path);
      ADD_FAILURE() << "a damaged file opened";
    } catch (const Error& e) {
      EXPECT_NE(
          std::string(e.what()).find("the settings file \"" + path.string() + "\" is damaged"),
          std::string::npos)
          << e.what();
    }
    // EXPECT_EQ would print both texts on a failure, and these grow with the depth.
    EXPECT_TRUE(readFile(path) == content);
  }
  // Within the limit (the object around it counts) it is a value of another kind.
  writeFile(path, testing::nestedArrays(R"({"URL": )", 63, "}"));
  // 63 arrays and the object around them make 64 levels, which still open. The value then reads as
  // its JSON text, like a list in a settings file.
  EXPECT_EQ(JsonPropertyBag::open(path).ReadProperty("URL", Text()),
            PropertyValue(testing::nestedArrays("", 63, "")));
}

TEST(JsonPropertyBagTest, PathThatCannotBeReadIsAnErrorNamingIt) {
  const ScratchDirectory dir;
  fs::create_directory(dir / "directory.json");
  writeFile(dir / "file", "x");
  // One path is itself a directory, the other has a regular file where its directory should be.
  // Neither may pass for a missing file, or the defaults would silently stand in for settings that
  // could not be read.
  for (const auto& path : {dir / "directory.json", dir / "file" / "settings.json"}) {
    SCOPED_TRACE(path);
    try {
      JsonPropertyBag::open(path);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

TEST(JsonPropertyBagTest, SaveCreatesTheDirectoryReplacesAtomicallyAndKeepsItPrivate) {
  const ScratchDirectory dir;
  const auto folder = dir / "config" / "wctp";
  const auto path = folder / "settings.json";
  // Neither folder exists yet. Opening accepts that, and the save below has to create both levels.
  auto bag = JsonPropertyBag::open(path);
  bag.WriteProperty("URL", Text("first/wctp"), Text());
  bag.save();
  // The lock file stays beside the settings after a save, so it belongs to the expected listing.
  // Any further entry would be a temporary left over.
  const std::vector<std::string> saved = {"settings.json", "settings.json.lock"};
  EXPECT_EQ(entriesOf(folder), saved);
  EXPECT_EQ(permissionsOf(path), 0600u);
  EXPECT_EQ(permissionsOf(folder), 0700u);

  // Loosens the mode on purpose. The second save must end at 0600 again and not carry 0644 over
  // from the file it replaces.
  fs::permissions(path, fs::perms(0644));
  bag.WriteProperty("URL", Text("second/wctp"), Text());
  bag.save();
  EXPECT_EQ(entriesOf(folder), saved) << "no temporary left";
  EXPECT_EQ(permissionsOf(path), 0600u);
  EXPECT_EQ(JsonPropertyBag::open(path).ReadProperty("URL", Text()),
            PropertyValue(Text("second/wctp")));
}

TEST(JsonPropertyBagTest, FailedSaveNamesTheFileAndLeavesNoTemporary) {
  const ScratchDirectory dir;
  const auto path = dir / "sub" / "settings.json";
  auto bag = JsonPropertyBag::open(path);
  bag.WriteProperty("URL", Text("x"), Text());
  // The order matters: the bag is opened while "sub" is missing, which gives defaults. With this
  // file already in place, open itself would throw and the save would never be reached.
  writeFile(dir / "sub", "a file where the directory should be");
  try {
    bag.save();
    ADD_FAILURE() << "saved below a file";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
  // The listing is of the directory above the target, where a temporary could have been put when
  // the folder below it could not be made.
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"sub"});
}

TEST(JsonPropertyBagTest, ConcurrentUpdatesFromManyProcessesAreAllKept) {
  const ScratchDirectory dir;
  const auto path = dir / "settings.json";
  constexpr int Writers = 20;
  std::vector<pid_t> children;
  // All children are started before the first is waited for, so their updates can overlap.
  // Reading, changing and saving must be one locked step: otherwise two writers could read the
  // same state, and the later save would drop the other's key.
  for (int i = 0; i < Writers; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit inside this branch. Returning would run the rest of the
    // test, its destructors and the exit handlers a second time, on the directory the parent still
    // uses.
    if (child == 0) {
      int status = 0;
      try {
        JsonPropertyBag::update(path, [&](JsonPropertyBag& bag) {
          // The value is i + 1 because the first writer would otherwise write 0, its own default,
          // and so store no key.
          bag.WriteProperty("Key" + std::to_string(i), std::int32_t{i + 1}, 0);
        });
      } catch (...) {
        // Every exception is turned into an exit status, as one that escaped would unwind into the
        // child's copy of the test runner.
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, hence WIFEXITED first. A child killed
    // by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto bag = JsonPropertyBag::open(path);
  for (int i = 0; i < Writers; ++i)
    EXPECT_EQ(bag.ReadProperty("Key" + std::to_string(i), 0), PropertyValue(std::int32_t{i + 1}))
        << "Key" << i;
}

TEST(JsonPropertyBagTest, AWriteRemovesTheTemporariesOfInterruptedWritesAndNothingElse) {
  const ScratchDirectory dir;
  const auto path = dir / "settings.json";
  // A temporary is a dot, the file's name, a dot and six characters. The first two names fit.
  // ".other.json.a1B2c3" belongs to another file, "longer1" has seven characters, and
  // "settings.json.bak" has no leading dot, so those three must stay.
  for (const char* name : {".settings.json.a1B2c3", ".settings.json.zzzzzz", ".other.json.a1B2c3",
                           ".settings.json.longer1", "settings.json.bak"})
    writeFile(dir / name, "left over");
  auto bag = JsonPropertyBag::open(path);
  bag.WriteProperty("URL", Text("x/wctp"), Text());
  bag.save();
  EXPECT_EQ(entriesOf(dir.path()),
            (std::vector<std::string>{".other.json.a1B2c3", ".settings.json.longer1",
                                      "settings.json", "settings.json.bak", "settings.json.lock"}));
}

TEST(FileLockTest, ASecondHolderWaitsUntilTheFirstLetsGo) {
  const ScratchDirectory dir;
  const auto lockFile = dir / "new" / "state.lock";
  {
    // The lock is held for as long as this object lives, so it is released at the closing brace.
    // Its directory did not exist and is made with mode 0700.
    const auto first = files::FileLock::tryAcquire(lockFile, "state file");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(permissionsOf(lockFile.parent_path()), 0700u);
    // flock belongs to the open file: a second open, even in this process, is refused.
    EXPECT_FALSE(files::FileLock::tryAcquire(lockFile, "state file").has_value());
  }
  // Succeeds only because the first holder's destructor has run.
  EXPECT_TRUE(files::FileLock::tryAcquire(lockFile, "state file").has_value());
}

TEST(FileLockTest, ALockBelowAFileNamesIt) {
  const ScratchDirectory dir;
  writeFile(dir / "plain", "not a directory");
  try {
    // A path that can never be locked must end in an error, not in waiting as for a lock that
    // somebody holds.
    files::FileLock::acquire(dir / "plain" / "x.lock", "state file");
    ADD_FAILURE() << "locked below a file";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "plain" / "x.lock").string()), std::string::npos)
        << e.what();
  }
}

TEST(JsonPropertyBagTest, NameThatIsNotUtf8IsRefused) {
  const ScratchDirectory dir;
  auto bag = JsonPropertyBag::open(dir / "settings.json");
  // E9 on its own is not UTF-8. A value like this can be stored as Base64, but a key in a JSON
  // object is a string and has no such second form.
  EXPECT_THROW(bag.WriteProperty("caf\xE9", Text("x"), Text()), Error);
  // The refused name must not remain in the bag, where the next save would try to write it.
  EXPECT_NO_THROW(bag.save());
}

// --- secret protection ---

TEST(SodiumSecretProtectorTest, ProtectedTextOpensAgainAlsoInAnotherInstance) {
  const ScratchDirectory dir;
  const auto keyFile = dir / "secret.key";
  const SodiumSecretProtector protector(keyFile);
  // Both instances are made before the key file exists. The first Protect creates it, and this one
  // must pick it up when it first needs a key.
  const SodiumSecretProtector sameKey(keyFile);
  for (const Text& plain : {Text(), Text("hunter2"), everyByte(), Text(10000, 'p')}) {
    SCOPED_TRACE(plain.size());
    const Text stored = protector.Protect(plain);
    EXPECT_TRUE(stored.starts_with(SodiumSecretProtector::Prefix)) << stored;
    // An empty text is found at position 0 of any string, so the search can tell something only
    // for the others.
    if (!plain.empty()) {
      EXPECT_EQ(stored.find(plain), Text::npos);
    }
    EXPECT_NE(protector.Protect(plain), stored) << "each protection takes a fresh nonce";
    EXPECT_EQ(protector.Unprotect(stored).reveal(), plain);
    EXPECT_EQ(sameKey.Unprotect(stored).reveal(), plain);
  }
}

TEST(SodiumSecretProtectorTest, KeyFileIsCreatedByTheFirstProtectAndIsPrivate) {
  const ScratchDirectory dir;
  const auto keyFile = dir / "config" / "wctp" / "secret.key";
  const SodiumSecretProtector protector(keyFile);
  // Text without the prefix is returned as it stands, so no key is looked for and none is created.
  EXPECT_EQ(protector.Unprotect("plain").reveal(), "plain");
  EXPECT_FALSE(fs::exists(keyFile)) << "reading plain text needs no key";
  protector.Protect("x");
  ASSERT_TRUE(fs::exists(keyFile));
  EXPECT_EQ(permissionsOf(keyFile), 0600u);
  // The file holds the bare 32 bytes of the key, with no header and no line end.
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  EXPECT_EQ(entriesOf(keyFile.parent_path()), std::vector<std::string>{"secret.key"});
}

TEST(SodiumSecretProtectorTest, TextWithoutThePrefixIsPlainText) {
  const ScratchDirectory dir;
  const SodiumSecretProtector protector(dir / "secret.key");
  // These come close to the prefix and miss it by version, letter case or a leading space. It must
  // therefore match exactly and at the very start.
  for (const Text& stored : {Text(), Text("hunter2"), Text("wctp-secret:v0:abcd"),
                             Text("WCTP-SECRET:V1:abcd"), Text(" wctp-secret:v1:"), everyByte()})
    EXPECT_EQ(protector.Unprotect(stored).reveal(), stored);
}

TEST(SodiumSecretProtectorTest, ProtectedValueThatCannotBeOpenedIsAnError) {
  const ScratchDirectory dir;
  const SodiumSecretProtector protector(dir / "secret.key");
  const SodiumSecretProtector otherKey(dir / "other.key");
  const SodiumSecretProtector noKeyYet(dir / "missing.key");
  const Text stored = protector.Protect("hunter2");
  const std::string prefix(SodiumSecretProtector::Prefix);
  Text flipped = stored;
  // Swaps one character for another valid Base64 character: 'A' becomes 'B' and anything else
  // becomes 'A', so the text always changes. Base64 ends in at most two padding characters, so the
  // third from the end carries data.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    // A reference, so the protectors must outlive the table of cases.
    const SodiumSecretProtector& by;
    Text stored;
  };
  // Cutting eight characters removes two whole Base64 groups, so the shortened text still has a
  // length a decoder accepts. "AAAA" decodes to just three bytes.
  const std::vector<Case> cases = {
      {"another key", otherKey, stored},
      {"no key file", noKeyYet, stored},
      {"a changed byte", protector, flipped},
      {"cut short", protector, stored.substr(0, stored.size() - 8)},
      {"no Base64", protector, prefix + "not base64!"},
      {"nothing after the prefix", protector, prefix},
      {"too short to hold a nonce", protector, prefix + "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.by.Unprotect(c.stored), Error);
  }
  // other.key did not exist during the loop, so the first case failed for want of a key. This call
  // creates one, and the next line then tries a key that is present but different.
  otherKey.Protect("now it has a key of its own");
  EXPECT_THROW(otherKey.Unprotect(stored), Error);
  EXPECT_FALSE(fs::exists(dir / "missing.key")) << "opening never makes a key";
}

TEST(SodiumSecretProtectorTest, DamagedKeyFileIsAnErrorAndIsNotReplaced) {
  const ScratchDirectory dir;
  const auto keyFile = dir / "secret.key";
  writeFile(keyFile, "short");
  const SodiumSecretProtector protector(keyFile);
  try {
    protector.Protect("x");
    ADD_FAILURE() << "protected with a damaged key";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(keyFile.string()), std::string::npos) << e.what();
  }
  // The file must stay untouched: a new key written over it would make everything protected with
  // the old one impossible to open.
  EXPECT_EQ(readFile(keyFile), "short");
}

TEST(SodiumSecretProtectorTest, AKeyFileOthersMayReadIsRefusedWithTheFix) {
  const ScratchDirectory dir;
  const auto keyFile = dir / "secret.key";
  const Text stored = SodiumSecretProtector(keyFile).Protect("hunter2");
  // Covers reading by group and others, by group alone and by others alone, and writing by group.
  for (const unsigned mode : {0644u, 0640u, 0604u, 0620u}) {
    // The trace shows the mode in decimal: 420 is 0644, 416 is 0640, 388 is 0604 and 400 is 0620.
    SCOPED_TRACE(mode);
    fs::permissions(keyFile, fs::perms(mode));
    // A new instance each round, so a key held by an earlier one cannot answer in place of the
    // file.
    const SodiumSecretProtector protector(keyFile);
    try {
      protector.Unprotect(stored);
      ADD_FAILURE() << "opened with a key others may read";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("chmod 600 \"" + keyFile.string() + "\""), std::string::npos) << what;
    }
  }
  fs::permissions(keyFile, fs::perms(0600));
  // With the mode back at 0600 the old value opens, which shows that the refusals left the key
  // itself alone.
  EXPECT_EQ(SodiumSecretProtector(keyFile).Unprotect(stored).reveal(), "hunter2");
}

TEST(SecretTextTest, WipingClearsTheWholeBuffer) {
  std::string secret(100, 's');
  secret.resize(10);  // the bytes past the end still hold the longer value
  // Compared again after the wipe: had the buffer been given back, the loop would examine
  // different memory and say nothing about the old bytes.
  const auto capacity = secret.capacity();
  wipeText(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.capacity(), capacity);
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(secret.data()[i], '\0') << i;

  // Common string implementations keep a text this short inside the string object, so moving it
  // copies the characters and can leave them in the source. SecretText has to clear the source
  // itself.
  std::string taken = "short";
  const SecretText held(std::move(taken));
  EXPECT_EQ(held.reveal(), "short");
  for (std::size_t i = 0; i < taken.capacity(); ++i) ASSERT_EQ(taken.data()[i], '\0') << i;
  const SecretText moved{SecretText(held)};
  EXPECT_EQ(moved, held);
}

TEST(SodiumSecretProtectorTest, DefaultKeyFileFollowsXdgConfigHomeThenHome) {
  {
    const ScopedEnvironment xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(SodiumSecretProtector::defaultKeyFile(), fs::path("/xdg/wctp/secret.key"));
  }
  // An empty XDG_CONFIG_HOME counts as an unset one. Taken literally it would lose the HOME part
  // of the path.
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const ScopedEnvironment xdg("XDG_CONFIG_HOME", unset);
    const ScopedEnvironment home("HOME", "/home/pager");
    EXPECT_EQ(SodiumSecretProtector::defaultKeyFile(),
              fs::path("/home/pager/.config/wctp/secret.key"));
  }
}

// --- timer ---

using testing::runUntil;
using testing::settle;

TEST(AsioTimerTest, StartsDisabledWithOneSecond) {
  asio::io_context io;
  AsioTimer timer(io);
  int ticks = 0;
  timer.onTimer([&] { ++ticks; });
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000);
  // Shortened from a second to a millisecond so that a timer running by mistake would show its
  // ticks while the loop settles. Setting the interval must not enable it.
  timer.Interval(1);
  settle(io);
  EXPECT_EQ(ticks, 0);
}

TEST(AsioTimerTest, TicksWhileEnabledAndStopsWhenDisabledInsideATick) {
  asio::io_context io;
  AsioTimer timer(io);
  int ticks = 0;
  timer.onTimer([&] {
    // Disabling happens while the tick is still being delivered, so the timer must not arm itself
    // again after the handler returns.
    if (++ticks == 3) timer.Enabled(false);
  });
  timer.Interval(2);
  timer.Enabled(true);
  ASSERT_TRUE(runUntil(io, [&] { return ticks == 3; }));
  settle(io);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.Enabled());

  timer.Enabled(true);
  ASSERT_TRUE(runUntil(io, [&] { return ticks > 3; })) << "enabling again resumes the ticks";
  timer.Enabled(false);
}

TEST(AsioTimerTest, NoTickAfterDestructionAlsoFromInsideItsOwnTick) {
  asio::io_context io;
  int ticks = 0;
  // Held by pointer so that it can be destroyed while the io_context lives on and may still
  // deliver a cancelled wait.
  auto timer = std::make_unique<AsioTimer>(io);
  timer->onTimer([&] { ++ticks; });
  timer->Interval(1);
  timer->Enabled(true);
  ASSERT_TRUE(runUntil(io, [&] { return ticks >= 1; }));
  timer.reset();
  // Taken after the destruction, so any tick the loop delivers later makes the counts differ.
  const int seen = ticks;
  settle(io);
  EXPECT_EQ(ticks, seen);

  auto selfDestroying = std::make_unique<AsioTimer>(io);
  selfDestroying->onTimer([&] {
    ++ticks;
    // Destroys the timer, and possibly the handler's own closure, while the handler runs. The
    // count is raised before it and no capture is used after it.
    selfDestroying.reset();
  });
  selfDestroying->Interval(1);
  selfDestroying->Enabled(true);
  ASSERT_TRUE(runUntil(io, [&] { return !selfDestroying; }));
  settle(io);
  EXPECT_EQ(ticks, seen + 1);
}

TEST(AsioTimerTest, DisablingATimerWhoseExpiryIsAlreadyQueuedSuppressesTheTick) {
  // Both timers expire in the same pass of the loop, so when the first one's tick runs, the
  // second's completion is already queued: disabling it must still keep its tick away.
  asio::io_context io;
  AsioTimer first(io), second(io);
  int ticks = 0;
  // Both timers share this handler, so the test does not depend on which of them ticks first.
  const auto disableBoth = [&] {
    ++ticks;
    first.Enabled(false);
    second.Enabled(false);
  };
  first.onTimer(disableBoth);
  second.onTimer(disableBoth);
  first.Interval(1);
  second.Interval(1);
  first.Enabled(true);
  second.Enabled(true);
  // Lets both 1 ms deadlines pass before the loop runs at all, so that one pass finds both
  // expired.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(runUntil(io, [&] { return ticks >= 1; }));
  settle(io);
  EXPECT_EQ(ticks, 1);
}

// --- clock and zone ---

/// Sets TZ for the scope of a test and restores the process's zone afterwards.
struct ScopedZone : ScopedEnvironment {
  explicit ScopedZone(const std::string& zone) : ScopedEnvironment("TZ", zone) {}
};

TEST(SystemTimeZoneTest, BiasIsTheZonesOffsetAtThatLocalTime) {
  struct Case {
    const char* zone;
    DateTime local;
    // Minutes to add to local time to get GMT, so zones west of Greenwich are positive: New York
    // in winter is five hours behind, 300, and Kolkata is five and a half ahead, -330.
    std::int32_t bias;
  };
  const std::vector<Case> cases = {
      {"UTC", makeDateTime(2021, 7, 15, 12, 0), 0},
      {"America/New_York", makeDateTime(2021, 1, 15, 12, 0), 300},
      {"America/New_York", makeDateTime(2021, 7, 15, 12, 0), 240},
      {"America/New_York", makeDateTime(2021, 3, 14, 1, 30), 300},  // just before the shift
      {"America/New_York", makeDateTime(2021, 3, 14, 3, 30), 240},  // just after it
      {"Asia/Kolkata", makeDateTime(2021, 6, 1, 12, 0), -330},
      {"Australia/Lord_Howe", makeDateTime(2021, 1, 15, 12, 0), -660},  // daylight: +11:00
      {"Australia/Lord_Howe", makeDateTime(2021, 7, 15, 12, 0), -630},  // standard: +10:30
      {"Europe/Berlin", makeDateTime(2001, 12, 31, 23, 30), -60},
  };
  // Made once, before any zone is set. The bias must follow the process's zone at the time of each
  // call.
  const SystemTimeZone zone;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.local.days));
    const ScopedZone tz(c.zone);
    EXPECT_EQ(zone.BiasMinutes(c.local), c.bias);
  }
}

TEST(SystemTimeZoneTest, DateTimesOutsideTheCalendarHaveNoBias) {
  const SystemTimeZone zone;
  // Besides the values that are no number of days, 1e12 days is about 2.7 thousand million years,
  // more than a 32-bit year can hold.
  for (const double days : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e12, -1e12})
    EXPECT_EQ(zone.BiasMinutes(DateTime{days}), std::nullopt) << days;
}

// In America/New_York on 2026-11-01 the hour from 01:00 is lived twice, first in daylight time
// (05:00 GMT), then in standard time (06:00 GMT). GMT comes from the instant, never from the
// ambiguous local fields.
TEST(SystemClockTest, GmtFollowsTheInstantThroughTheRepeatedHour) {
  const ScopedZone tz("America/New_York");
  using namespace std::chrono;
  const auto daylight = sys_days{2026y / November / 1} + 5h + 30min;  // 01:30 EDT
  // The first two instants both read 01:30 on the wall and the third 02:30.
  for (const auto& [instant, gmt] : {std::pair{daylight, "Sun, 01 Nov 2026 05:30:00 GMT"},
                                     std::pair{daylight + 1h, "Sun, 01 Nov 2026 06:30:00 GMT"},
                                     std::pair{daylight + 2h, "Sun, 01 Nov 2026 07:30:00 GMT"}}) {
    const auto reading = SystemClock::At(instant);
    SCOPED_TRACE(gmt);
    // Adding the bias to the local time gives GMT: 01:30 plus 240 minutes is 05:30, and the
    // repeated 01:30 plus 300 is 06:30. Local time and bias must come from the same reading, or
    // the repeated hour could be resolved the wrong way.
    EXPECT_EQ(FormatHttpDate(reading.local.plusMinutes(*reading.biasMinutes)), gmt);
  }
  const auto first = SystemClock::At(daylight), second = SystemClock::At(daylight + 1h);
  EXPECT_EQ(first.local.days, second.local.days);  // one wall-clock time, two instants
  EXPECT_EQ(first.biasMinutes, 240);
  EXPECT_EQ(second.biasMinutes, 300);
}

TEST(SystemClockTest, GmtNowIsTheSystemsInstant) {
  const SystemClock clock;
  const SystemTimeZone zone;
  for (const char* name : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    SCOPED_TRACE(name);
    const ScopedZone tz(name);
    const double unixSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Unix seconds divided by 86400 are days since 1970, and 25569 is that date's day number in
    // DateTime. The result must be the same in each zone. The two clock readings are taken one
    // after the other, so five seconds of difference are allowed.
    EXPECT_NEAR(GmtNow(clock, zone).days, unixSeconds / 86400.0 + 25569.0, 5.0 / 86400.0);
  }
}

TEST(SystemClockTest, NowIsLocalTimeToTheMillisecond) {
  const SystemClock clock;
  for (const auto& [zone, offsetMinutes] :
       std::vector<std::pair<std::string, int>>{{"UTC", 0}, {"Asia/Kolkata", 330}}) {
    SCOPED_TRACE(zone);
    const ScopedZone tz(zone);
    const double unixSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The zone's offset is added as a fraction of a day: 330 / 1440 is about 0.229 for Kolkata.
    const DateTime expected{unixSeconds / 86400.0 + 25569.0 + offsetMinutes / 1440.0};
    EXPECT_NEAR(clock.Now().days, expected.days, 5.0 / 86400.0);
  }

  // A clock of whole seconds would show no fraction in any of these readings.
  bool sawMilliseconds = false;
  // One reading could fall on a whole second by chance, so up to 50 are taken, 3 ms apart,
  // stopping at the first that shows a fraction.
  for (int reading = 0; reading < 50 && !sawMilliseconds; ++reading) {
    const double seconds = clock.Now().days * 86400.0;
    // Half a millisecond is far above the rounding of a double that counts days, which is below a
    // microsecond for present dates, so the arithmetic cannot pass for a fraction.
    sawMilliseconds = std::abs(seconds - std::round(seconds)) > 0.0005;
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_TRUE(sawMilliseconds);
}

// The socket array made at its first use: the listener's port waits for it, the events reach
// whatever handlers are set when they arrive, and a handler may destroy the array.
TEST(DeferredSocketArrayTest, MadeAtFirstUseWithThePortAndEventsGoingThrough) {
  // Points at the array the wrapper owns. It is null until the factory runs and must not be used
  // once the wrapper is gone.
  fakes::FakeSocketArray* fake = nullptr;
  auto deferred = std::make_unique<DeferredSocketArray>([&fake] {
    auto made = std::make_unique<fakes::FakeSocketArray>();
    fake = made.get();
    return made;
  });
  std::vector<std::int32_t> requests;
  SocketArray::Handlers counting;
  counting.ConnectionRequest = [&](std::int16_t, std::int32_t id) { requests.push_back(id); };
  deferred->onEvents(counting);
  deferred->LocalPort(0, 4321);
  EXPECT_FALSE(deferred->made()) << "setting the port alone makes nothing";

  // Asking for the state is the first use here, so this call runs the factory. The port set
  // earlier must then reach the new array.
  EXPECT_EQ(deferred->State(0), SocketArray::StateClosed);
  ASSERT_TRUE(deferred->made());
  EXPECT_EQ(deferred->LocalPort(0), 4321);
  deferred->Listen(0);
  EXPECT_TRUE(fake->listening());
  // The handlers were set before the array existed, so this event arrives only if the wrapper
  // connected them when it made the array.
  fake->connectionRequest(7);
  EXPECT_EQ(requests, std::vector<std::int32_t>{7});
  // The last data of a reply keeps its meaning through the wrapper: its end leaves with it.
  deferred->Create(1);
  deferred->Accept(1, 7);
  deferred->SendLast(1, "reply");
  EXPECT_TRUE(fake->element(1).sendingEnded);
  // A held TLS request's handshake: its end is passed on, and how it stands is asked through.
  std::vector<std::int32_t> settled;
  counting.RequestSettled = [&](std::int32_t id) { settled.push_back(id); };
  // The handlers are handed over again because RequestSettled was added after the first time.
  deferred->onEvents(counting);
  fake->requestSettled(9, SocketArray::Readiness::Gone);
  EXPECT_EQ(settled, std::vector<std::int32_t>{9});
  EXPECT_EQ(deferred->RequestReadiness(9), SocketArray::Readiness::Gone);

  bool closed = false;
  SocketArray::Handlers destroying;
  destroying.Close = [&](std::int16_t) {
    // Set before the reset, as the closure may be destroyed along with the wrapper.
    closed = true;
    deferred.reset();
  };
  deferred->onEvents(destroying);
  fake->connectionRequest(8);  // no handler now: nothing happens
  // The handler destroys the wrapper and this fake while peerClose is still running, so nothing on
  // the way back may touch either. The fake pointer is not used after this line.
  fake->peerClose(0);
  EXPECT_TRUE(closed);
  // Request 8 is absent because the new set of handlers replaced the counting one as a whole.
  EXPECT_EQ(requests, std::vector<std::int32_t>{7});
  EXPECT_EQ(deferred, nullptr);
}

}  // namespace
}  // namespace wctp
