// The reader of JSON from outside: nesting and length within limits, refused past them at once,
// at any depth, and the parser's own message for a text that is no JSON.
#include "wctp/platform/BoundedJson.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/DeepJson.h"
#include "support/ScratchDirectory.h"

namespace wctp {
namespace {

using ::testing::HasSubstr;
using testing::HostileDepths;
using testing::nestedArrays;

std::string nestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text.append(depth, '}');
  return text;
}

struct Case {
  std::string text;
  std::string refusal;  ///< part of the refusal's message; empty when the text is read
};

TEST(BoundedJsonTest, ReadsWithinTheLimitsAndRefusesPastThem) {
  const JsonLimits limits{.maxDepth = 4, .maxBytes = 32};
  const Case cases[] = {
      {nestedArrays("", 4, ""), ""},
      {nestedArrays("", 5, ""), "more than 4 deep"},
      {nestedObjects(4), ""},
      {nestedObjects(5), "more than 4 deep"},
      {R"({"a":[{"b":[]}]})", ""},
      {R"({"a":[{"b":[[]]}]})", "more than 4 deep"},
      {R"([[[[1]]],[[[2]]],"[[[[[[[[["])", ""},  // deep only once at a time; brackets in text
      {std::string(32, ' ') + "1", "larger than 32 bytes"},
      {"\"" + std::string(30, 'x') + "\"", ""},
      {"{\"a\": 1", "parse error"},
      {"[1] trailing", "parse error"},
      {"", "parse error"},
  };
  for (const auto& [text, refusal] : cases) {
    SCOPED_TRACE(text);
    try {
      readBoundedJson(text, limits);
      EXPECT_EQ(refusal, "") << "read";
    } catch (const JsonRefused& e) {
      EXPECT_THAT(e.what(), HasSubstr(refusal.empty() ? "(not refused)" : refusal));
    }
  }
}

TEST(BoundedJsonTest, ANestingOfAnyDepthIsRefusedWhereItPassesTheLimit) {
  const JsonLimits unlimitedLength{.maxDepth = 64, .maxBytes = 64 * 1024 * 1024};
  for (const auto depth : HostileDepths) {
    SCOPED_TRACE(depth);
    EXPECT_THROW(readBoundedJson(nestedArrays(R"({"URL": )", depth, "}"), unlimitedLength),
                 JsonRefused);
  }
}

TEST(BoundedJsonTest, AFileLargerThanTheLimitIsRefusedAndAMissingOneIsNone) {
  const testing::ScratchDirectory dir;
  const auto path = dir / "deepest.json";
  std::ofstream(path, std::ios::binary) << nestedArrays("", HostileDepths[4], "");
  EXPECT_FALSE(readBoundedJsonFile(dir / "missing.json", "test file").has_value());
  try {
    readBoundedJsonFile(path, "test file");
    ADD_FAILURE() << "read";
  } catch (const JsonRefused& e) {
    EXPECT_THAT(e.what(), HasSubstr("larger than 1048576 bytes"));
  }
  try {
    readBoundedJsonFile(path, "test file", {.maxDepth = 64, .maxBytes = 32 * 1024 * 1024});
    ADD_FAILURE() << "read";
  } catch (const JsonRefused& e) {
    EXPECT_THAT(e.what(), HasSubstr("more than 64 deep"));
  }
}

}  // namespace
}  // namespace wctp
