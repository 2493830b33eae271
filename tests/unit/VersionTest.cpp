// The version the headers announce, the library's, and the libraries it runs on.
#include <gmock/gmock.h>

#include <string>

#include "wctp/Version.h"

namespace wctp {
namespace {

TEST(Version, TheHeadersNumbersSpellTheVersionTheLibraryReports) {
  const std::string spelled = std::to_string(WCTP_VERSION_MAJOR) + "." +
                              std::to_string(WCTP_VERSION_MINOR) + "." +
                              std::to_string(WCTP_VERSION_PATCH);
  EXPECT_EQ(spelled, WCTP_VERSION);
  EXPECT_STREQ(LibraryVersion(), WCTP_VERSION);
}

TEST(Version, TheRuntimeLibrariesAreNamedInOrder) {
  const auto versions = RuntimeVersions();
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].first, "libcurl");
  EXPECT_FALSE(versions[0].second.empty());
  EXPECT_EQ(versions[2].first, "libsodium");
}

}  // namespace
}  // namespace wctp
