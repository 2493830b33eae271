// Find and cut with the 1-based reading rules of received documents.
#include <gtest/gtest.h>

#include <optional>

#include "modWCTP/TextSearch.h"

namespace wctp {
namespace {

// The start position is itself searched, and the result counts from the beginning of the text, not
// from the start: "b" from 3 in "abcabc" is 5. An empty search text is found at the start
// position, and case matters.
TEST(TextSearch, FindIsOneBasedAndZeroWhenAbsent) {
  const struct {
    std::string_view t, s;
    std::int32_t from, expected;
  } cases[] = {
      {"abcabc", "b", 1, 2}, {"abcabc", "b", 3, 5}, {"abcabc", "b", 6, 0}, {"abc", "x", 1, 0},
      {"abc", "c", 4, 0},    {"abc", "", 2, 2},     {"", "a", 1, 0},       {"ABC", "b", 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.t, c.s, c.from), c.expected) << c.t << "/" << c.s;
  // Position 0 is an error and is not treated as 1.
  EXPECT_THROW(find("abc", "a", 0), Error);
}

// A length that runs past the end is shortened, and a start beyond the end gives an empty result.
// Only a negative length or a start below 1 fails.
TEST(TextSearch, CutTakesWhatThereIs) {
  EXPECT_EQ(cut("abcdef", 2, 3), "bcd");
  EXPECT_EQ(cut("abcdef", 5, 10), "ef");
  EXPECT_EQ(cut("abc", 4, 1), "");
  EXPECT_EQ(cut("abc", 1, 0), "");
  EXPECT_EQ(cutRest("abcdef", 3), "cdef");
  EXPECT_EQ(cutRest("abc", 9), "");
  for (const auto& [start, n] : {std::pair{1, -1}, std::pair{0, 1}}) {
    try {
      cut("abc", start, n);
      ADD_FAILURE() << start << "," << n;
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), errc::InvalidCall);
    }
  }
}

TEST(TextSearch, AttributesAndElements) {
  const std::string_view doc = R"(<a x="1" y=""><b z="two">text</b></a>)";
  EXPECT_EQ(attributeValue(doc, "x=", 1), "1");
  // An empty attribute and an absent one both read as "", so the result alone can't tell them
  // apart.
  EXPECT_EQ(attributeValue(doc, "y=", 1), "");
  EXPECT_EQ(attributeValue(doc, "absent=", 1), "");
  EXPECT_EQ(elementAttribute(doc, "<b", "z="), "two");
  EXPECT_EQ(elementAttribute(doc, "<c", "z="), "");  // no such element: not read elsewhere
  // find returns 15, the "<" of the inner element, and adding 1 points just behind it, like the
  // fixed 2 in the ElementContent test.
  EXPECT_EQ(elementContent(doc, find(doc, "<b", 1) + 1, "</b"), "text");
  // A value whose closing quote is missing fails, although a missing attribute does not.
  EXPECT_THROW(attributeValue(R"(<a x="open>)", "x=", 1), Error);
  EXPECT_THROW(elementContent(doc, 1, "</missing"), Error);
  // Only ASCII letters change; the byte C4 stays as it is.
  EXPECT_EQ(lowerCase("POST /WCTP\xC4"), "post /wctp\xC4");
}

TEST(TextSearch, ElementContent) {
  const struct {
    std::string_view t;
    std::string_view endMarker;
    std::optional<std::string_view> content;  // nothing: fails with error 5
  } cases[] = {
      {R"(<b z="1">text</b>)", "</b", "text"},
      {R"(<b z="1"/>)", "</b", ""},            // an empty-element tag
      {"<b/><c>later</c></b>", "</b", ""},     // its end marker is not looked for
      {"<b>a/>b</b>", "</b", "a/>b"},          // "/>" in the content is content
      {"<b>text", "</b", std::nullopt},        // no end tag
      {"<b z=\"1\"", "</b", std::nullopt},     // the start tag has no ">"
      {"<b z=\"1\"</b", "</b", std::nullopt},  // ... not even before the end tag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    // This asks whether a content is expected at all. An expected empty content still counts as
    // one and is compared.
    if (c.content) {
      EXPECT_EQ(elementContent(c.t, 2, c.endMarker), *c.content);
      continue;
    }
    try {
      elementContent(c.t, 2, c.endMarker);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), errc::InvalidCall);
    }
  }
}

// A name matches only when it ends there: the first tag is passed over because "Received" follows,
// while a line break after the name is accepted. That tag is 23 characters long, so the match is
// at 24, and a search from 25 moves on to 45.
TEST(TextSearch, StartTagsAreNamesFollowedByTheirEnd) {
  const std::string_view doc = "<wctp-MessageReceived/><wctp-Message\r\nx=\"1\"><wctp-Message>";
  EXPECT_EQ(findStartTag(doc, "wctp-Message"), 24);
  EXPECT_EQ(findStartTag(doc, "wctp-Message", 25), 45);
  EXPECT_EQ(findStartTag(doc, "wctp-Messag"), 0);
  EXPECT_EQ(findStartTag("<wctp-Message", "wctp-Message"), 0);  // the text ends in the name
  // A bare tag has no attributes, but may be closed in itself. The first tag here takes up 10
  // characters, hence 11.
  EXPECT_EQ(findBareTag("<a x=\"1\"/><a/>", "a"), 11);
  EXPECT_EQ(findBareTag("<a x=\"1\"/><a>", "a"), 11);
  EXPECT_EQ(findBareTag("<a x=\"1\"/>", "a"), 0);
  EXPECT_EQ(bareElementContent("<a x=\"1\">no</a><a> yes </a>", "a"), " yes ");
  // The first bare tag decides: "<a/>" gives empty content and the later element is not read.
  EXPECT_EQ(bareElementContent("<a/><a>no</a>", "a"), "");
  // Without a bare tag this throws, whereas findBareTag returns 0.
  EXPECT_THROW(bareElementContent("<a x=\"1\">no</a>", "a"), Error);
}

}  // namespace
}  // namespace wctp
