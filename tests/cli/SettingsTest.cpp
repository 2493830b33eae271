// The stored settings as the program reads and writes them: typed values and the overlay of
// command-line values.
#include <gmock/gmock.h>

#include "Settings.h"
#include "fakes/Fakes.h"
#include "support/TestNames.h"

namespace wctp::cli {
namespace {

// Checks how text becomes a typed setting and how command-line values lie over stored ones,
// without starting the program. A table feeds key and text through settingKey and parseSetting,
// where an empty expectation means that UsageError must be thrown. The overlay test puts a memory
// bag under an OverlayBag to tell reads from writes.
struct SettingCase {
  const char* key;
  std::string value;
  std::optional<PropertyValue> stored;  ///< nothing when the value is refused
};

// Rows come in pairs around the limits: 32767 is accepted and 32768 refused for MaxServers, and
// 2147483648 is one more than a 32-bit integer holds. "url" shows that case does not matter in a
// key.
const SettingCase Cases[] = {
    {"URL", "gw/wctp", Text("gw/wctp")},
    {"url", "", Text("")},
    {"MinPollInterval", "-5", std::nullopt},  // below the control's range
    {"MinPollInterval", "1", std::int32_t{1}},
    {"MinPollInterval", "2147483648", std::nullopt},
    {"MinPollInterval", "12x", std::nullopt},
    {"MinPollInterval", "", std::nullopt},
    {"MaxServers", "32767", std::int32_t{32767}},
    {"MaxServers", "32768", std::nullopt},
    {"SubmitTimeout", "-32768", std::nullopt},  // a time limit is never negative
    {"SubmitTimeout", "0", std::int32_t{0}},
    {"DebugFlag", "yes", true},
    {"DebugFlag", "-1", true},
    {"DebugFlag", "0", false},
    {"DebugFlag", "maybe", std::nullopt},
};

class SettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SettingTest, ValuesAreReadAsTheKeysType) {
  const auto& c = GetParam();
  // Looked up outside EXPECT_THROW, so an unknown key in the table fails the test instead of
  // passing as a refused value.
  const auto& key = settingKey(c.key);
  if (!c.stored) {
    EXPECT_THROW(parseSetting(key, c.value), UsageError);
    return;
  }
  EXPECT_EQ(parseSetting(key, c.value), *c.stored);
}

INSTANTIATE_TEST_SUITE_P(Values, SettingTest, ::testing::ValuesIn(Cases), [](const auto& info) {
  return wctp::testing::caseName(std::string(info.param.key) + "_" + info.param.value, info.index);
});

TEST(SettingKeysTest, AnUnknownKeyNamesTheKnownOnes) {
  try {
    settingKey("Colour");
    FAIL() << "an unknown key was accepted";
  } catch (const UsageError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("PollerPassword"));
  }
}

// Reads try the given value, then the stored one, then the caller's default; writes pass to the
// stored bag, and the given URL never leaks into it.
TEST(OverlayBagTest, CommandLineValuesWinAndWritesGoToTheStoredBag) {
  fakes::MemoryPropertyBag stored;
  stored.values["URL"] = Text("stored/wctp");
  stored.values["SenderID"] = Text("stored");
  OverlayBag overlay(stored);
  overlay.set("URL", Text("given/wctp"));

  EXPECT_EQ(overlay.ReadProperty("URL", Text()), PropertyValue(Text("given/wctp")));
  EXPECT_EQ(overlay.ReadProperty("SenderID", Text()), PropertyValue(Text("stored")));
  EXPECT_EQ(overlay.ReadProperty("PollerID", Text("none")), PropertyValue(Text("none")));

  overlay.WriteProperty("PollerID", Text("written"), Text());
  EXPECT_EQ(stored.values["PollerID"], PropertyValue(Text("written")));
  EXPECT_EQ(stored.values["URL"], PropertyValue(Text("stored/wctp")));
}

}  // namespace
}  // namespace wctp::cli
