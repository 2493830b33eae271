// The state file of `wctp poll` on its own: what it keeps, how much, and what it does with a
// damaged file or a second holder.
#include "PollState.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "support/CliFixture.h"
#include "support/DeepJson.h"

namespace wctp::testing {
namespace {

using cli::PollState;
using ::testing::HasSubstr;

// Exercises the state file by saving through one PollState and reading through another, or by
// planting bytes on disk before opening. An open state holds its file until it is destroyed, so a
// test that reopens the file first closes the scope of the earlier object. Damage is not an error
// to the caller: the state opens empty and setAside names where the old bytes went.
const std::string DigestA(32, 'a');
const std::string DigestB(32, 'b');

class PollStateTest : public CliFixture {
 protected:
  std::filesystem::path stateFile() const { return home_ / "state" / "poll-x.json"; }
};

TEST_F(PollStateTest, WhatIsSavedOpensAgainInTheNextRun) {
  // The byte 0xFF never occurs in UTF-8, so a JSON string cannot carry this number as it stands,
  // yet it must come back unchanged.
  const Text notUtf8 = "7\xff";
  {
    auto state = PollState::open(stateFile());
    EXPECT_EQ(state.acknowledgement(), "");
    state.remember("1", DigestA);
    state.remember(notUtf8, DigestB);
    state.acknowledgement(notUtf8);
    state.save();
  }
  const auto again = PollState::open(stateFile());
  EXPECT_EQ(again.acknowledgement(), notUtf8);
  EXPECT_TRUE(again.raised("1", DigestA));
  // Both values were remembered, but not together: a message counts as raised only when its number
  // and digest match as a pair.
  EXPECT_FALSE(again.raised("1", DigestB)) << "the same number with another document is new";
  EXPECT_TRUE(again.raised(notUtf8, DigestB));
  EXPECT_TRUE(again.setAside().empty());
}

TEST_F(PollStateTest, OnlyTheLastThousandMessagesAreRemembered) {
  {
    auto state = PollState::open(stateFile());
    // The bound is inclusive, so one message more than the limit is remembered. With a limit of
    // 1000, numbers 0 to 1000 go in, 0 drops out as the oldest, and 1 and 1000 mark the ends of
    // what remains.
    for (int n = 0; n <= static_cast<int>(PollState::RememberedMessages); ++n)
      state.remember(std::to_string(n), DigestA);
    state.save();
  }
  const auto again = PollState::open(stateFile());
  EXPECT_FALSE(again.raised("0", DigestA));
  EXPECT_TRUE(again.raised("1", DigestA));
  EXPECT_TRUE(again.raised(std::to_string(PollState::RememberedMessages), DigestA));
}

TEST_F(PollStateTest, ADamagedFileIsSetAsideAndTheStateStartsEmpty) {
  // In turn: broken syntax, a wrong top-level type, another version, a number as acknowledgement,
  // a version given as text, and a malformed digest. The last has a readable acknowledgement,
  // which must be dropped too: nothing is salvaged from a damaged file.
  for (const std::string damaged :
       {"{ not json", "[]", R"({"version":2,"acknowledge":"1","recent":[]})",
        R"({"version":1,"acknowledge":1,"recent":[]})", R"({"version":"1"})",
        R"({"version":1,"acknowledge":"1","recent":[["1","short"]]})"}) {
    SCOPED_TRACE(damaged);
    std::filesystem::remove_all(stateFile().parent_path());
    std::filesystem::create_directories(stateFile().parent_path());
    write(stateFile(), damaged);
    const auto state = PollState::open(stateFile());
    EXPECT_EQ(state.acknowledgement(), "");
    EXPECT_FALSE(state.raised("1", DigestA));
    ASSERT_FALSE(state.setAside().empty());
    EXPECT_EQ(read(state.setAside()), damaged);
    // The file is moved away, not copied, so its name is free for a new state.
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
  }
}

// Nesting and length that no reader of the file may follow are damage too, at any depth or size.
TEST_F(PollStateTest, AFileNestedDeepOrTooLargeIsSetAsideWithItsBytes) {
  std::vector<std::string> damaged;
  for (const auto depth : HostileDepths)
    damaged.push_back(nestedArrays(R"({"version":1,"acknowledge":"","recent":)", depth, "}"));
  // Well-formed apart from its length of 17 MiB, so size alone must get it set aside.
  damaged.push_back(R"({"version":1,"acknowledge":")" + std::string(17 * 1024 * 1024, '7') +
                    R"(","recent":[]})");
  for (const auto& content : damaged) {
    SCOPED_TRACE(content.size());
    std::filesystem::remove_all(stateFile().parent_path());
    std::filesystem::create_directories(stateFile().parent_path());
    write(stateFile(), content);
    const auto state = PollState::open(stateFile());
    EXPECT_EQ(state.acknowledgement(), "");
    ASSERT_FALSE(state.setAside().empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(read(state.setAside()) == content);
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
  }
}

TEST_F(PollStateTest, OneRunHoldsTheFileAtATime) {
  // Must stay alive through the second open, since its lifetime is what holds the file.
  const auto first = PollState::open(stateFile());
  try {
    PollState::open(stateFile());
    ADD_FAILURE() << "opened twice";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr(stateFile().string()));
  }
}

TEST_F(PollStateTest, TheFileIsPerPollerAndGateway) {
  const auto dir = home_ / "state";
  const auto file = PollState::fileFor(dir, "me", "gw/wctp");
  EXPECT_EQ(file.parent_path(), dir);
  EXPECT_NE(file, PollState::fileFor(dir, "me", "other/wctp"));
  EXPECT_NE(file, PollState::fileFor(dir, "you", "gw/wctp"));
  // Both pairs join to "abc", so a name made by plain concatenation would let two pollers share
  // one state.
  EXPECT_NE(PollState::fileFor(dir, "ab", "c"), PollState::fileFor(dir, "a", "bc"));
  EXPECT_EQ(file, PollState::fileFor(dir, "me", "gw/wctp"));
}

TEST_F(PollStateTest, AWriteRemovesWhatAnInterruptedOneLeftBehind) {
  auto state = PollState::open(stateFile());
  // Planted after the open, next to the state file and named after it, so the save has a leftover
  // to clear.
  const auto stray = stateFile().parent_path() / ".poll-x.json.Ab12Cd";
  write(stray, "half a state");
  state.save();
  EXPECT_FALSE(std::filesystem::exists(stray));
  // The mask drops the special bits, leaving exactly 0600: nobody but the owner may read or write
  // the state.
  EXPECT_EQ(std::filesystem::status(stateFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace wctp::testing
