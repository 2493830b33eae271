// Trimming, reference decoding and the lenient number reading that decimal references use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "modWCTP/Numbers.h"
#include "modWCTP/TextDecoding.h"
#include "support/TestNames.h"
#include "wctp/XmlText.h"

namespace wctp {
namespace {

// A blank is a space, tab, carriage return or line feed. Blanks between other characters stay, and
// a text of nothing but blanks comes out empty.
TEST(TrimWhitespace, StripsTheFourBlanksAtBothEndsOnly) {
  // The NUL case gives its length of 3, because building the string from a plain literal would
  // stop at the first NUL and compare two empty strings. NUL and the byte A0 count as text, so a
  // space outside A0 goes while A0 itself stays.
  const std::pair<std::string, std::string> cases[] = {
      {"\r\n  Hello world\t\r\n", "Hello world"},
      {"", ""},
      {" \t\r\n \r\n", ""},
      {"a \r\n b", "a \r\n b"},
      {"\f\vx\f", "\f\vx\f"},  // form feed and vertical tab are not blanks here
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {" \xA0x\xA0 ", "\xA0x\xA0"},
  };
  for (const auto& [input, trimmed] : cases) EXPECT_EQ(TrimWhitespace(input), trimmed) << input;
}

// ---- DecodeXmlEntities ------------------------------------------------------------------

struct DecodeCase {
  std::string input;
  std::string text;                                  // the text afterwards, failed or not
  // Empty means that decoding must succeed, so rows for successful input give just the first two
  // fields.
  std::optional<std::int32_t> fails = std::nullopt;  // the error number
};

// The instantiations below run as suites with a prefix, such as Named/Decoding. That keeps them
// apart from the plain TEST(Decoding, ...) further down, which does not use this fixture.
class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, TextAndFailure) {
  const auto& c = GetParam();
  // DecodeXmlEntities changes its argument in place, so it works on a copy and the row stays
  // intact for the messages.
  Text t = c.input;
  try {
    DecodeXmlEntities(t);
    EXPECT_FALSE(c.fails) << "no failure for " << c.input;
  } catch (const Error& error) {
    // An unexpected error is caught here too: an optional holding a number is not equal to an
    // empty one.
    EXPECT_EQ(std::optional(error.number()), c.fails) << c.input;
  }
  // This stands after the try block so that it also checks what a failed call left in the text.
  EXPECT_EQ(t, c.text) << c.input;
}

// Names match in either case, and unknown ones stay as written. Decoded output is not read again:
// "&amp;lt;" ends as "&lt;", not "<". In "&a&amp;" the first "&" does not swallow the reference
// after it, so only the second one is decoded.
INSTANTIATE_TEST_SUITE_P(
    Named, Decoding,
    ::testing::Values(DecodeCase{"&amp;&AMP;&Amp;", "&&&"}, DecodeCase{"&LT;&gt;", "<>"},
                      DecodeCase{"&apos;&QUOT;", "'\""}, DecodeCase{"&amp;lt;", "&lt;"},
                      DecodeCase{"&copy; &nbsp; &lt;", "&copy; &nbsp; <"}, DecodeCase{"&;", "&;"},
                      DecodeCase{"&a&amp;", "&a&"}, DecodeCase{"&&&&amp;", "&&&&"},
                      DecodeCase{"no references < > \" at all\xFF",
                                 "no references < > \" at all\xFF"}),
    [](const auto& info) { return wctp::testing::caseName(info.param.input, info.index); });

// The number is read leniently, rounded, and stored as one byte, so 255 gives FF and not a UTF-8
// pair. 65.5 and 66.5 both become 66, "B". With no digits to read the value is 0, which puts a NUL
// into the text instead of failing. -0.4 rounds to 0 and is therefore accepted.
INSTANTIATE_TEST_SUITE_P(
    Decimal, Decoding,
    ::testing::Values(DecodeCase{"&#65;&#66;", "AB"}, DecodeCase{"&#065;", "A"},
                      DecodeCase{"&#;", std::string(1, '\0')},
                      DecodeCase{"&#abc;", std::string(1, '\0')},
                      DecodeCase{"&#0;&#128;&#255;", std::string("\0\x80\xFF", 3)},
                      DecodeCase{"&#+65;", "A"}, DecodeCase{"&#65abc;", "A"},
                      DecodeCase{"&#65.5;", "B"},  // halves go to the even neighbour
                      DecodeCase{"&#66.5;", "B"}, DecodeCase{"&#254.5;", "\xFE"},
                      DecodeCase{"&#6.5e1;", "A"},  // the exponent is read too
                      DecodeCase{"&#-0.4;", std::string(1, '\0')}),
    [](const auto& info) { return wctp::testing::caseName(info.param.input, info.index); });

// Characters after the digits are ignored, as in "&#x41z;", but at least one digit must follow the
// "x": "&#x;" fails where the decimal "&#;" gives NUL. No sign is accepted. A value above FF is an
// InvalidCall however long it is, while a decimal beyond 32 bits is an Overflow.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, Decoding,
    ::testing::Values(DecodeCase{"&#x41;", "A"}, DecodeCase{"&#X41;", "A"},
                      DecodeCase{"&#xff;&#XFf;&#x0;", std::string("\xFF\xFF\0", 3)},
                      DecodeCase{"&#x00041;", "A"}, DecodeCase{"&#x41z;", "A"},
                      DecodeCase{"&#x100;", "&#x100;", errc::InvalidCall},
                      DecodeCase{"&#xFFFFFFFFFFFFFFFFFFFF;", "&#xFFFFFFFFFFFFFFFFFFFF;",
                                 errc::InvalidCall},
                      DecodeCase{"&#x;", "&#x;", errc::InvalidCall},
                      DecodeCase{"&#xg1;", "&#xg1;", errc::InvalidCall},
                      DecodeCase{"&#x-41;", "&#x-41;", errc::InvalidCall}),
    [](const auto& info) { return wctp::testing::caseName(info.param.input, info.index); });

// An "&" with no ";" after it is an error here, even in ordinary prose. The range is checked after
// rounding: 255.5 becomes 256 and fails as InvalidCall. 99999999999 does not fit 32 bits, so the
// rounding itself reports Overflow.
INSTANTIATE_TEST_SUITE_P(
    Failures, Decoding,
    ::testing::Values(
        DecodeCase{"fish & chips", "fish & chips", errc::InvalidCall},
        DecodeCase{"&", "&", errc::InvalidCall}, DecodeCase{"&#256;", "&#256;", errc::InvalidCall},
        DecodeCase{"&#-1;", "&#-1;", errc::InvalidCall},
        DecodeCase{"&#255.5;", "&#255.5;", errc::InvalidCall},
        DecodeCase{"&#99999999999;", "&#99999999999;", errc::Overflow},
        DecodeCase{"&#1e400;", "&#1e400;", errc::Overflow},
        // What was decoded before the failing reference stays decoded; the rest is untouched.
        DecodeCase{"A&amp;B & C", "A&B & C", errc::InvalidCall},
        DecodeCase{"&#65;&#256;&lt;", "A&#256;&lt;", errc::InvalidCall},
        DecodeCase{"&lt;&copy;&#99999999999;&gt;", "<&copy;&#99999999999;&gt;", errc::Overflow},
        DecodeCase{"&lt;x&#x41", "<x&#x41", errc::InvalidCall}),
    [](const auto& info) { return wctp::testing::caseName(info.param.input, info.index); });

// Only the last "&" belongs to a reference. The 99,999 before it stay and the decoded one makes
// 100,000 again. Scanning from each "&" to the distant ";" would take about five billion steps,
// which would show as a very slow test, since no time is checked.
TEST(Decoding, ManyAmpersandsBeforeOneSemicolon) {
  Text t = std::string(100000, '&') + "amp;";
  DecodeXmlEntities(t);
  EXPECT_EQ(t, std::string(100000, '&'));
}

// ---- Numbers ----------------------------------------------------------------------------

// ---- DecodeXmlText: the texts of received documents as people read them --------------------

TEST(DecodeXmlText, EveryFormOfReferenceAndWhatStaysAsWritten) {
  // Unlike DecodeXmlEntities, this returns the text, writes code points as UTF-8 (E9 becomes C3
  // A9), takes names in lower case only and leaves malformed references alone instead of throwing.
  // "&#12a;" stays whole, with no leading digits taken. NUL, the surrogate D800 and 110000, one
  // past the last code point, stay as written too.
  const std::pair<std::string, std::string> cases[] = {
      {"Fish &amp; chips", "Fish & chips"},
      {"Line one &amp; &lt;two&gt;", "Line one & <two>"},
      {"&apos;&quot;", "'\""},
      {"&#38;&#x26;&#X26;", "&&&#X26;"},  // "&#X" is no XML reference
      {"caf&#233; caf&#xE9;", "caf\xC3\xA9 caf\xC3\xA9"},
      {"&#x263A; &#128223;", "\xE2\x98\xBA \xF0\x9F\x93\x9F"},
      {"&#0000038;", "&"},
      {"&#27;[2J", "\x1B[2J"},  // decoded; the printing escapes it
      {"<![CDATA[a &amp; <b>]]> &amp;", "a &amp; <b> &"},
      {"<![CDATA[never closed", "<![CDATA[never closed"},
      {"AT&T", "AT&T"},
      {"&AMP; &nbsp; &; &#; &#x; &#12a;", "&AMP; &nbsp; &; &#; &#x; &#12a;"},
      {"&#0; &#xD800; &#x110000; &#99999999999;", "&#0; &#xD800; &#x110000; &#99999999999;"},
      {"&amp" + std::string(40, 'x') + ";", "&amp" + std::string(40, 'x') + ";"},
      {"&&amp;amp;", "&&amp;"},  // one pass
      {"", ""},
  };
  for (const auto& [input, decoded] : cases) {
    EXPECT_EQ(DecodeXmlText(input), decoded) << input;
    // The check goes one way only: "AT&T" holds an "&", yet decoding leaves it unchanged.
    if (decoded != input) {
      EXPECT_TRUE(HoldsXmlMarkup(input)) << input;
    }
  }
  EXPECT_FALSE(HoldsXmlMarkup("plain <b> text"));
}

// The search for markup looks at sixteen characters at a time: an "&" or a CDATA opener is
// found at every position around a stride, and a "<" that opens nothing is passed over.
TEST(DecodeXmlText, MarkupIsFoundWhereverItStands) {
  // The plain form of the same question, two separate searches, serves as the yardstick for the
  // faster one.
  const auto twoSearches = [](std::string_view text) {
    return text.find('&') != std::string_view::npos ||
           text.find("<![CDATA[") != std::string_view::npos;
  };
  // Near misses stand beside real openers. "<![CDATA" lacks its last bracket, and in "<<![CDATA["
  // the first "<" must not make the search step over the opener behind it.
  const std::string fragments[] = {"&",        "&amp;",      "<![CDATA[x]]>", "<![CDATA[", "<",
                                   "<![CDATA", "<<![CDATA[", "<b>",           "]]>"};
  for (const auto& fragment : fragments) {
    // The positions cover two full strides and the shorter remainder. Placed at 12, the nine
    // characters of a CDATA opener run from 12 to 20 and so cross the border at 16.
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'a');
      text.insert(at, fragment);
      SCOPED_TRACE(text);
      EXPECT_EQ(HoldsXmlMarkup(text), twoSearches(text));
      // Where there is no markup the text is its own decoding.
      if (!twoSearches(text)) {
        EXPECT_EQ(DecodeXmlText(text), text);
      }
    }
  }
  // The reference starts at index 33, one past two full strides, so the text before and after it
  // must be carried over unharmed.
  EXPECT_EQ(DecodeXmlText(std::string(33, 'a') + "&lt;" + std::string(20, 'b')),
            std::string(33, 'a') + "<" + std::string(20, 'b'));
  EXPECT_FALSE(HoldsXmlMarkup(std::string(1000, '<')));
}

// One step of the decoding: what the markup a text starts with stands for, and its length.
TEST(DecodeXmlMarkup, TheMarkupATextStartsWith) {
  // The length counts the characters of the input used up, and 0 means that the text does not
  // start with complete markup. It is the length that tells an empty section (9 for the opener and
  // 3 for the closer, 12) from no markup, as both decode to nothing. The longer section is 9 + 11
  // + 3 = 23.
  const struct {
    std::string text;
    std::size_t length;
    std::string decoded;
  } cases[] = {
      {"&amp; chips", 5, "&"},
      {"&#xE9;t\xC3\xA9", 6, "\xC3\xA9"},
      {"&#128223;", 9, "\xF0\x9F\x93\x9F"},
      {"<![CDATA[a &amp; <b>]]> rest", 23, "a &amp; <b>"},
      {"<![CDATA[]]>", 12, ""},
      {"<![CDATA[never closed", 0, ""},
      {"<b>", 0, ""},
      {"&nbsp;", 0, ""},
      {"&amp", 0, ""},
      {"plain", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto markup = DecodeXmlMarkup(c.text);
    EXPECT_EQ(markup.length, c.length);
    EXPECT_EQ(markup.decoded(), c.decoded);
  }
}

// Looking for a ";" anew from each of the 1,048,576 ampersands would take some 550 billion steps.
TEST(DecodeXmlText, ManyAmpersandsWithoutASemicolonTakeOnePass) {
  const std::string text(1 << 20, '&');
  EXPECT_EQ(DecodeXmlText(text), text);
}

// Once a CDATA section is found never closed, no later one is looked for: each would search to
// the text's end again, stopping at every "]".
TEST(DecodeXmlText, ManySectionsNeverClosedTakeOnePass) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "<![CDATA[]";
  EXPECT_EQ(DecodeXmlText(text), text);
  EXPECT_TRUE(DecodeXmlMarkup(text).unclosedSection);
  EXPECT_FALSE(DecodeXmlMarkup("<![CDATA[a]]>").unclosedSection);
}

// The longest start of the text that forms a number counts, and without one the result is 0. An
// unfinished exponent is dropped, so "1e+" is 1. With skipBlanks, spaces and tabs vanish even
// inside the number, but line ends still stop it. Too large a value becomes infinity rather than
// an error; roundToInt32 is what turns that into Overflow.
TEST(LeadingNumber, ReadsTheNumberTheTextBeginsWith) {
  const double infinity = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    bool skipBlanks;
    double value;
  } cases[] = {
      {"", false, 0},
      {"abc", false, 0},
      {"42", false, 42},
      {"42abc", false, 42},
      {"+7", false, 7},
      {"-12.25", false, -12.25},
      {".5", false, 0.5},
      {"5.", false, 5},
      {".", false, 0},
      {"-", false, 0},
      {"--1", false, 0},
      {"1.2.3", false, 1.2},
      {"1e3", false, 1000},
      {"2E-1", false, 0.2},
      {"1e", false, 1},
      {"1e+", false, 1},
      {"0x10", false, 0},
      {" 42", false, 0},
      {" 42", true, 42},
      {"\t4 2\t", true, 42},
      {"- 1 . 5", true, -1.5},
      {"1 e 2", true, 100},
      {"\r\n42", true, 0},
      {"1e400", false, infinity},
      {"-1e400", false, -infinity},
      {"1e-400", false, 0},
      {"0.0000001e-7", false, 1e-14},
      {"1e999999999999999999", false, infinity},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leadingNumber(c.text, c.skipBlanks), c.value) << '"' << c.text << '"';
  }
  // These lengths go past what a double can hold: 400 nines exceed its largest value and 1e-401
  // lies below its smallest. Leading zeros, however many, must not count towards the size.
  EXPECT_EQ(leadingNumber(std::string(400, '9')), infinity);
  EXPECT_EQ(leadingNumber("0." + std::string(400, '0') + "1"), 0);
  EXPECT_EQ(leadingNumber(std::string(10000, '0') + "17"), 17);
}

// The limits apply to the rounded value: -2147483648.5 goes to the even -2147483648 and fits,
// while 2147483647.5 would become 2147483648 and does not.
TEST(RoundToInt32, HalvesToEvenAndOverflowBeyond32Bits) {
  const std::pair<double, std::int32_t> rounded[] = {
      {0.5, 0},
      {1.5, 2},
      {2.5, 2},
      {-0.5, 0},
      {-1.5, -2},
      {30.5, 30},
      {31.5, 32},
      {1.4999, 1},
      {-2.6, -3},
      {2147483647, 2147483647},
      {2147483646.5, 2147483646},
      {-2147483648.5, -2147483648},
  };
  for (const auto& [value, expected] : rounded) EXPECT_EQ(roundToInt32(value), expected) << value;

  for (const double value :
       {2147483647.5, 2147483648.0, -2147483649.0, 1e300, std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    try {
      roundToInt32(value);
      // Reached only if the call returned. NaN must end in the same error as a value that is too
      // large.
      ADD_FAILURE() << "no overflow for " << value;
    } catch (const Error& error) {
      EXPECT_EQ(error.number(), errc::Overflow) << value;
    }
  }
}

}  // namespace
}  // namespace wctp
