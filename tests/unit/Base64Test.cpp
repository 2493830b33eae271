// The Base64 codec, the standard encoding, and reading transparent data out of documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Base64/Base64.h"
#include "Base64/ReferenceRuns.h"
#include "Base64/TransparentData.h"
#include "modWCTP/Documents.h"
#include "modWCTP/TextDecoding.h"

namespace wctp {
namespace {

ByteArray bytesOf(std::string_view text) {
  return ByteArray(text.begin(), text.end());
}

Text encoded(const ByteArray& bytes) {
  Text out;
  Base64Encode(bytes, out);
  return out;
}

// A payload in which every byte value occurs, in no simple order.
ByteArray mixedBytes(std::size_t size) {
  ByteArray bytes(size);
  std::uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

// A received document holding one transparent-data element.
Text documentWith(std::string_view startTag, std::string_view content) {
  return Text("<?xml version=\"1.0\"?>\r\n<wctp-Operation><wctp-Payload>\r\n").append(startTag) +
         Text(content) + "</wctp-TransparentData>\r\n</wctp-Payload></wctp-Operation>\r\n";
}

// ---- Encoding -------------------------------------------------------------------------

TEST(Base64Encode, TestVectorsOfRfc4648) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, base64] : vectors) EXPECT_EQ(encoded(bytesOf(plain)), base64) << plain;
}

TEST(Base64Encode, BothSpecialCharacters) {
  EXPECT_EQ(encoded({251, 255}), "+/8=");
  EXPECT_EQ(encoded({0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Base64Encode, AppendsToWhatTheTextHolds) {
  Text out = "data:";
  Base64Encode(bytesOf("foo"), out);
  EXPECT_EQ(out, "data:Zm9v");
}

TEST(Base64Encode, AnySizeOnOneLine) {
  for (const auto& [size, length] : std::vector<std::pair<std::size_t, std::size_t>>{
           {57, 76}, {30000, 40000}, {32768, 43692}, {32769, 43692}, {100000, 133336}}) {
    const Text out = encoded(mixedBytes(size));
    EXPECT_EQ(out.size(), length) << size;
    EXPECT_EQ(out.find_first_of("\r\n"), Text::npos) << size;
  }
}

// The encoding written the plain way, one sextet at a time, most significant first.
Text sextetByBitEncoded(const ByteArray& bytes) {
  Text out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::int32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (const int shift : {18, 12, 6, 0}) out += Base64EncodeChar(v >> shift & 63);
  }
  if (bytes.size() - i == 1) {
    out += Base64EncodeChar(bytes[i] >> 2) + Base64EncodeChar((bytes[i] & 3) << 4) + "==";
  } else if (bytes.size() - i == 2) {
    const std::int32_t v = (bytes[i] << 8 | bytes[i + 1]) << 2;
    out +=
        Base64EncodeChar(v >> 12) + Base64EncodeChar(v >> 6 & 63) + Base64EncodeChar(v & 63) + "=";
  }
  return out;
}

// Lengths on both sides of every width the encoder works in.
TEST(Base64Encode, EveryLengthAsThePlainEncoding) {
  for (std::size_t size = 0; size <= 100; ++size) {
    const ByteArray bytes = mixedBytes(size);
    EXPECT_EQ(encoded(bytes), sextetByBitEncoded(bytes)) << size;
  }
}

TEST(Base64EncodeChar, AlphabetAndNothingElse) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "A"},  {25, "Z"}, {26, "a"}, {51, "z"}, {52, "0"}, {61, "9"},
      {62, "+"}, {63, "/"}, {64, ""},  {-1, ""},  {255, ""}, {1 << 20, ""},
  };
  for (const auto& [value, character] : cases)
    EXPECT_EQ(Base64EncodeChar(value), character) << value;
}

TEST(Base64DecodeChar, InvertsTheEncoderAndRefusesEveryOtherByte) {
  int alphabet = 0;
  for (int code = 0; code < 256; ++code) {
    const char c = static_cast<char>(code);
    const std::int16_t value = Base64DecodeChar(c);
    if (value < 0) {
      EXPECT_EQ(value, -1) << code;
      continue;
    }
    ++alphabet;
    EXPECT_EQ(Base64EncodeChar(value), Text(1, c)) << code;
  }
  EXPECT_EQ(alphabet, 64);
}

// ---- Decoding -------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string input;
  std::string bytes;  // what out holds afterwards
  bool fails = false;
};

class Base64Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decoding, BytesAndFailures) {
  const auto& c = GetParam();
  ByteArray out = bytesOf("old");
  if (c.fails) {
    try {
      Base64Decode(c.input, out);
      ADD_FAILURE() << "no failure";
    } catch (const Error& error) {
      EXPECT_EQ(error.number(), errc::SubscriptOutOfRange);
    }
  } else {
    Base64Decode(c.input, out);
  }
  EXPECT_EQ(out, bytesOf(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decoding,
    ::testing::Values(DecodeCase{"OneGroup", "Zm9v", "foo"}, DecodeCase{"Padded1", "Zg==", "f"},
                      DecodeCase{"Padded2", "Zm8=", "fo"}, DecodeCase{"Long", "Zm9vYmFy", "foobar"},
                      DecodeCase{"PaddingMissing", "Zm9vYg", "foob"},
                      DecodeCase{"ThreeCharactersTwoBytes", "Zm9vYmE", "fooba"},
                      DecodeCase{"SpecialCharacters", "+/8=", "\xFB\xFF"},
                      DecodeCase{"DroppedBitsUnchecked", "Zh", "f"},
                      DecodeCase{"LinesIndentsAndBlanks", "\r\n    Zm9v\r\n    YmFy \t", "foobar"},
                      DecodeCase{"StrayCharactersDropped", "Zm!9v*", "foo"},
                      DecodeCase{"TwoPaddedBlocksAreOneStream", "Zg==Zg==", "f\x06`"},
                      DecodeCase{"NonUtf8BytesDropped",
                                 "Zm\xC3\x28"
                                 "9v\xFF",
                                 "foo"},
                      DecodeCase{"Empty", "", "old", true},
                      DecodeCase{"OneCharacter", "Z", "old", true},
                      DecodeCase{"PaddingOnly", "====", "old", true},
                      DecodeCase{"OneLeftAfterAGroup", "Zm9vY", "foo", true},
                      DecodeCase{"OneLeftAfterTwoGroups", "Zm9v YmFy Z==", "foobar", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A dropped character at any offset of the text, inside a group or between groups, where the
// whole-group paths hand over to the character-by-character one and back.
TEST(Base64Decode, DroppedCharactersAtEveryOffset) {
  for (std::size_t size = 1; size <= 40; ++size) {
    const ByteArray bytes = mixedBytes(size);
    const Text text = encoded(bytes);
    for (std::size_t at = 0; at <= text.size(); ++at) {
      for (const char* dropped : {"\r\n", " ", "!", "=", "\xFF"}) {
        ByteArray out;
        Base64Decode(text.substr(0, at) + dropped + text.substr(at), out);
        EXPECT_EQ(out, bytes) << size << " at " << at << " " << dropped;
      }
    }
  }
}

TEST(Base64Decode, OneLeftAfterManyGroupsKeepsTheGroups) {
  const ByteArray bytes = mixedBytes(30);
  for (const std::size_t at : {std::size_t{0}, std::size_t{17}, std::size_t{40}}) {
    ByteArray out;
    try {
      const Text text = encoded(bytes);
      Base64Decode(text.substr(0, at) + "Q" + text.substr(at), out);
      ADD_FAILURE() << "no failure";
    } catch (const Error& error) {
      EXPECT_EQ(error.number(), errc::SubscriptOutOfRange);
    }
    // The extra character shifts every group after it, so only the count is certain before it.
    EXPECT_EQ(out.size(), 30u) << at;
    if (at == 40) {
      EXPECT_EQ(out, bytes);
    }
  }
}

// ---- Transparent data in documents ------------------------------------------------------

struct ExtractCase {
  const char* name;
  std::string document;
  std::string bytes;                                 // what out holds afterwards
  std::optional<std::int32_t> fails = std::nullopt;  // the error number
};

class Extraction : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extraction, BytesAndFailures) {
  const auto& c = GetParam();
  ByteArray out = bytesOf("old");
  try {
    ExtractTransparentData(c.document, out);
    EXPECT_FALSE(c.fails) << "no failure";
  } catch (const Error& error) {
    EXPECT_EQ(std::optional(error.number()), c.fails);
  }
  EXPECT_EQ(out, bytesOf(c.bytes));
}

const char* const Base64Tag = "<wctp-TransparentData type=\"OPAQUE\" encoding=\"base64\">";
const char* const StandardTag = "<wctp-TransparentData type=\"OPAQUE\" encoding=\"standard\">";

INSTANTIATE_TEST_SUITE_P(
    Table, Extraction,
    ::testing::Values(
        ExtractCase{"Base64", documentWith(Base64Tag, "SGk="), "Hi"},
        ExtractCase{
            "Base64WhateverTheType",
            documentWith("<wctp-TransparentData encoding=\"base64\" type=\"FLEXSuite\">", "SGk="),
            "Hi"},
        ExtractCase{"Base64OverIndentedLines",
                    documentWith(Base64Tag, "\r\n   Zm9v\r\n   YmFy\r\n   "), "foobar"},
        ExtractCase{"NoEncodingIsStandard", documentWith("<wctp-TransparentData>", "SGk="), "SGk="},
        ExtractCase{"CapitalBase64IsStandard",
                    documentWith("<wctp-TransparentData encoding=\"BASE64\">", "SGk="), "SGk="},
        ExtractCase{"StandardReferences", documentWith(StandardTag, "&#72;&#105;"), "Hi"},
        ExtractCase{"StandardPlainCharacters", documentWith(StandardTag, "Hi"), "Hi"},
        ExtractCase{"StandardHexReference", documentWith(StandardTag, "&#x41;&#X7e;"), "A~"},
        ExtractCase{"StandardInnerBreaksKept", documentWith(StandardTag, "\r\n A\r\nB \r\n"),
                    "A\r\nB"},
        ExtractCase{"StandardZeroAndHighBytes", documentWith(StandardTag, "&#0;&#128;&#255;"),
                    std::string("\0\x80\xFF", 3)},
        ExtractCase{"FirstElementCounts",
                    documentWith(StandardTag, "one") + documentWith(StandardTag, "two"), "one"},
        ExtractCase{"NoElement", "<wctp-Operation>SGk=</wctp-Operation>", "old", errc::InvalidCall},
        ExtractCase{"OnlyAClosingTag", "<wctp-Operation>&#72;</wctp-TransparentData>", "old",
                    errc::InvalidCall},
        ExtractCase{"StartTagUnfinished", "<wctp-TransparentData encoding=\"base64\"", "old",
                    errc::InvalidCall},
        ExtractCase{"NoClosingTag", "<wctp-TransparentData>&#72;", "old", errc::InvalidCall},
        ExtractCase{"TruncatedClosingTag", "<wctp-TransparentData>&#72;</wctp-Transparent", "old",
                    errc::InvalidCall},
        ExtractCase{"StandardEmpty", documentWith(StandardTag, ""), "old",
                    errc::SubscriptOutOfRange},
        ExtractCase{"StandardWhiteSpaceOnly", documentWith(StandardTag, " \r\n\t "), "old",
                    errc::SubscriptOutOfRange},
        ExtractCase{"StandardBadReference", documentWith(StandardTag, "fish & chips"), "old",
                    errc::InvalidCall},
        ExtractCase{"StandardReferenceTooLarge", documentWith(StandardTag, "&#72;&#256;"), "old",
                    errc::InvalidCall},
        ExtractCase{"Base64Empty", documentWith(Base64Tag, "  "), "old", errc::SubscriptOutOfRange},
        ExtractCase{"Base64FiveCharacters", documentWith(Base64Tag, "Zm9vY"), "foo",
                    errc::SubscriptOutOfRange}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard content decoded the plain way: every reference of the whole content at once, then one
// byte per character; the error number when that fails.
std::variant<ByteArray, std::int32_t> plainlyDecoded(std::string_view content) {
  Text decoded = TrimWhitespace(content);
  if (decoded.empty()) return errc::SubscriptOutOfRange;
  try {
    DecodeXmlEntities(decoded);
  } catch (const Error& error) {
    return error.number();
  }
  return ByteArray(decoded.begin(), decoded.end());
}

Text decimalReferences(const ByteArray& bytes) {
  Text references;
  for (const auto b : bytes) references += "&#" + std::to_string(b) + ";";
  return references;
}

// Content long enough to be read block by block, with one piece of another kind placed at many
// offsets against the blocks: the bytes, or the failure, are those of the plain decoding.
TEST(TransparentData, StandardContentAsThePlainDecodingWhereverItsPiecesFall) {
  const char* const pieces[] = {
      "A",
      "Hi;",
      "&amp;",
      "&LT;",
      "&#x41;",
      "&#0065;",
      "&#;",
      "&copy;",
      "&&#67;",
      "&x&#68;",
      "\r\n ",
      "#;",
      "&#1",
      "&#12a;",
      "&#-1;",
      "&#256;",
      "&#999;",
      "&#1e2;",
      "& chips",
      "&#2.5;",
      "&#65536;",
      "&#99999999999;",
      // References of the general decoder that reach over whole blocks.
      "&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&;",
      "&unknown-name-longer-than-a-block-of-sixty-four-characters-and-then-some&#65;",
  };
  const Text tail = decimalReferences(mixedBytes(40));
  for (const char* piece : pieces) {
    for (std::size_t lead = 0; lead <= 40; ++lead) {
      const Text content = decimalReferences(mixedBytes(lead)) + piece + tail;
      ByteArray out = bytesOf("old");
      std::variant<ByteArray, std::int32_t> result;
      try {
        ExtractTransparentData(documentWith(StandardTag, content), out);
        result = out;
      } catch (const Error& error) {
        result = error.number();
        EXPECT_EQ(out, bytesOf("old")) << piece << " after " << lead;
      }
      EXPECT_EQ(result, plainlyDecoded(content)) << piece << " after " << lead;
    }
  }
}

TEST(TransparentData, StandardContentEndingInAnUnfinishedReference) {
  const Text references = decimalReferences(mixedBytes(30));
  for (const char* end : {"&", "&#", "&#6", "&#65", "&#65;&", "&amp"}) {
    ByteArray out = bytesOf("old");
    try {
      ExtractTransparentData(documentWith(StandardTag, references + end), out);
      ADD_FAILURE() << end << ": no failure";
    } catch (const Error& error) {
      EXPECT_EQ(error.number(), errc::InvalidCall) << end;
    }
    EXPECT_EQ(out, bytesOf("old")) << end;
  }
}

// ---- Each decoder of reference runs ------------------------------------------------------

// References of one, two and three digits, in a mix, and of one kind only, so that the blocks of
// a run fall at every place of a reference.
std::vector<Text> runsOfReferences(std::size_t count) {
  ByteArray ones(count), twos(count), threes(count);
  for (std::size_t k = 0; k < count; ++k) {
    ones[k] = static_cast<std::uint8_t>(k % 10);
    twos[k] = static_cast<std::uint8_t>(10 + k % 90);
    threes[k] = static_cast<std::uint8_t>(100 + k % 156);
  }
  return {decimalReferences(mixedBytes(count)), decimalReferences(ones), decimalReferences(twos),
          decimalReferences(threes)};
}

// A piece of another kind at every offset of the first blocks of a run, for every decoder: the
// bytes, or the failure, are those of the plain decoding, and a failure leaves the result alone.
TEST(TransparentData, EveryRunDecoderAsThePlainDecodingWhereverAFlawFalls) {
  const Text longName(9000, 'n');  // longer than the buffer the bytes are gathered in
  const Text pieces[] = {
      "&#0;",
      "&#00;",
      "&#000;",
      "&#0000;",
      "&#255;",
      "&#256;",
      "&#260;",
      "&#300;",
      "&#999;",
      "&#1000;",
      "&#65&#66;",
      "&#;",
      "&#x41;",
      "&#X41;",
      "&#-1;",
      "&#+5;",
      "&;",
      "&#6;5",
      "&#25;5;",
      "&5;",
      "&55;",
      "&555;",
      "#5;",
      ";5;",
      ";",
      "#",
      "&",
      "&#",
      "&&#65;",
      "&##65;",
      "&#6#5;",
      "\x80",
      "\xFF",
      "<",
      " ",
      "\r\n",
      "\t",
      "&amp;",
      "&AMP;",
      "&lt;&gt;",
      "A",
      Text("\0", 1),
      "&" + longName + ";",
      longName,
  };
  for (const Text& run : runsOfReferences(60)) {
    const Text tail = run.substr(0, 200);
    for (const Text& piece : pieces) {
      for (std::size_t lead = 0; lead <= 140; ++lead) {
        // Cut the run at a reference's end, so that the piece stands between references.
        const std::size_t end = run.find(';', lead);
        const Text content = run.substr(0, end == Text::npos ? 0 : end + 1) + piece + tail;
        const auto expected = plainlyDecoded(content);
        for (const runs::Decoder decoder : runs::availableDecoders()) {
          ByteArray out = bytesOf("old");
          std::variant<ByteArray, std::int32_t> result;
          try {
            ExtractTransparentData(documentWith(StandardTag, content), out, decoder);
            result = out;
          } catch (const Error& error) {
            result = error.number();
            EXPECT_EQ(out, bytesOf("old")) << piece << " after " << lead;
          }
          ASSERT_EQ(result, expected) << piece << " after " << lead;
        }
      }
    }
  }
}

// The decoders take whole blocks of a run and stop before a flaw: what they took ends just
// past a ";" and decodes as the plain decoding does.
TEST(TransparentData, RunDecodersStopBeforeTheFirstFlaw) {
  for (const Text& run : runsOfReferences(400)) {
    for (const std::size_t flaw : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                   std::size_t{65}, std::size_t{700}, run.size()}) {
      Text text = run;
      if (flaw < text.size()) text[flaw] = 'x';
      for (const runs::Decoder decoder : runs::availableDecoders()) {
        std::vector<std::uint8_t> bytes(text.size() / 4 + 16);
        const runs::Decoded decoded = decoder(text.data(), text.size(), bytes.data());
        ASSERT_LE(decoded.characters, flaw) << flaw;
        // A block of the run is never left to the slow path before the flaw.
        EXPECT_GT(decoded.characters + 2 * runs::BlockSize, std::min(flaw, text.size()));
        if (decoded.characters != 0) {
          EXPECT_EQ(text[decoded.characters - 1], ';') << flaw;
        }
        bytes.resize(decoded.bytes);
        if (decoded.characters == 0) {
          EXPECT_TRUE(bytes.empty()) << flaw;
        } else {
          EXPECT_EQ(bytes, std::get<ByteArray>(plainlyDecoded(text.substr(0, decoded.characters))))
              << flaw;
        }
      }
    }
  }
}

// References of one, two and three digits in no simple order, leading zeros included, so that
// the ";" of 16 characters stand in every one of the 81 patterns a run allows: each decoder takes
// all of the run's whole blocks and decodes them as the plain decoding does.
TEST(TransparentData, RunDecodersTakeEveryPatternOfReferences) {
  Text run;
  std::uint32_t state = 16;
  for (std::size_t k = 0; k < 8000; ++k) {
    state = state * 1103515245u + 12345u;
    const std::size_t width = 1 + (state >> 24) % 3;
    const std::uint32_t value = (state >> 8 & 0xFFFF) % (width == 1 ? 10 : width == 2 ? 100 : 256);
    const Text digits = std::to_string(value);
    run += "&#" + Text(width - digits.size(), '0') + digits + ";";
  }
  for (const runs::Decoder decoder : runs::availableDecoders()) {
    std::vector<std::uint8_t> bytes(run.size() / 4 + 16);
    const runs::Decoded decoded = decoder(run.data(), run.size(), bytes.data());
    EXPECT_GT(decoded.characters + runs::BlockSize + 6, run.size());
    ASSERT_EQ(run[decoded.characters - 1], ';');
    bytes.resize(decoded.bytes);
    EXPECT_EQ(bytes, std::get<ByteArray>(plainlyDecoded(run.substr(0, decoded.characters))));
  }
}

// A long run read before its end tag is looked for still ends where the element does.
TEST(TransparentData, LongRunsEndWhereTheElementDoes) {
  const Text run = runsOfReferences(300).front();
  const auto bytes = std::get<ByteArray>(plainlyDecoded(run));
  const struct {
    const char* name;
    Text document;
  } cases[] = {
      {"blanks around", documentWith(StandardTag, " \r\n\t" + run + "\r\n   ")},
      {"more references after the end tag", documentWith(StandardTag, run) + run + run},
      {"a second element", documentWith(StandardTag, run) + documentWith(StandardTag, "&#1;")},
  };
  for (const auto& c : cases) {
    ByteArray out;
    ExtractTransparentData(c.document, out);
    EXPECT_EQ(out, bytes) << c.name;
  }
  for (const Text& document : {Text(StandardTag) + run, Text(StandardTag) + run + "</wctp-Tr"}) {
    ByteArray out = bytesOf("old");
    try {
      ExtractTransparentData(document, out);
      ADD_FAILURE() << "no failure";
    } catch (const Error& error) {
      EXPECT_EQ(error.number(), errc::InvalidCall);
    }
    EXPECT_EQ(out, bytesOf("old"));
  }
}

// ---- Round trips through the documents --------------------------------------------------

TEST(TransparentData, EveryByteValueInTheStandardEncoding) {
  ByteArray every(256);
  for (int value = 0; value < 256; ++value) every[value] = static_cast<std::uint8_t>(value);
  const Text doc = BuildBinarySubmitRequest(every, "id", "dev", 0, false, false, "s");
  Text references;
  for (int value = 0; value < 256; ++value) references += "&#" + std::to_string(value) + ";";
  EXPECT_NE(doc.find(">\r\n" + references + "            </wctp-TransparentData>\r\n"), Text::npos);

  ByteArray out;
  ExtractTransparentData(doc, out);
  EXPECT_EQ(out, every);
}

TEST(TransparentData, LargePayloadsRoundTripInBothEncodings) {
  for (const std::size_t size : {std::size_t{30000}, std::size_t{32768}, std::size_t{100000}}) {
    const ByteArray bytes = mixedBytes(size);
    for (const bool base64 : {true, false}) {
      ByteArray out;
      ExtractTransparentData(BuildBinarySubmitClientMessage(bytes, "dev", 0, true, base64, "s"),
                             out);
      EXPECT_EQ(out, bytes) << size << (base64 ? " base64" : " standard");
    }
  }
}

}  // namespace
}  // namespace wctp
