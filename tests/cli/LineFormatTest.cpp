// Event lines as text and as JSON, for any bytes a gateway may send.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "EventPrinter.h"
#include "wctp/XmlText.h"

namespace wctp::cli {
namespace {

struct FormatCase {
  const char* name;
  Text msg;     ///< the text of a NewMsg
  Text json;    ///< its Msg as the JSON line must hold it (UTF-8)
  Text quoted;  ///< its Msg as the text line must show it
};

const FormatCase Cases[] = {
    {"Ascii", "hello", "hello", "\"hello\""},
    {"Utf8KeptAsItIs", "caf\xC3\xA9", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
    {"FourByteUtf8", "\xF0\x9F\x93\x9F", "\xF0\x9F\x93\x9F", "\"\xF0\x9F\x93\x9F\""},
    {"OverlongNul", "a\xC0\x80", "a\xC3\x80\xC2\x80", "\"a\xC0\x80\""},
    {"LoneContinuation", "\x80", "\xC2\x80", "\"\x80\""},
    {"Latin1", "caf\xE9", "caf\xC3\xA9", "\"caf\xE9\""},
    {"Surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80", "\"\xED\xA0\x80\""},
    {"BeyondU10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80",
     "\"\xF4\x90\x80\x80\""},
    {"OverlongThreeBytes", "\xE0\x80\xAF", "\xC3\xA0\xC2\x80\xC2\xAF", "\"\xE0\x80\xAF\""},
    {"TruncatedSequence", "ok\xE2\x82", "ok\xC3\xA2\xC2\x82", "\"ok\xE2\x82\""},
    {"ControlCharacters", Text("a\r\n\t\0\x7F\"\\", 8), Text("a\r\n\t\0\x7F\"\\", 8),
     "\"a\\r\\n\\t\\x00\\x7f\\\"\\\\\""},
    {"RunsBetweenEscapes",
     "\"ab\\cd\x01"
     "efg\x7F",
     "\"ab\\cd\x01"
     "efg\x7F",
     "\"\\\"ab\\\\cd\\x01efg\\x7f\""},
    {"Empty", "", "", "\"\""},
};

class LineFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LineFormatTest, PrintsAnyBytesWithoutThrowing) {
  const auto& c = GetParam();
  const Event e = event::NewMsg{"dev", "host", c.msg};

  std::string json;
  ASSERT_NO_THROW(json = LineFormat(true).format(e));
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["event"], "NewMsg");
  EXPECT_EQ(parsed["Msg"].get<std::string>(), c.json);

  std::string line;
  ASSERT_NO_THROW(line = LineFormat(false).format(e));
  EXPECT_EQ(line, "NewMsg DeviceID=\"dev\" Addressee=\"host\" Msg=" + c.quoted);

  ASSERT_NO_THROW(json = LineFormat(true).formatValue("MsgID", c.msg));
  EXPECT_EQ(nlohmann::json::parse(json)["MsgID"].get<std::string>(), c.json);
}

INSTANTIATE_TEST_SUITE_P(Texts, LineFormatTest, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineFormatFieldsTest, NumbersAndBytesKeepTheirForm) {
  // A fixed clock for the "time" of JSON lines.
  const LineFormat json(true, [] { return std::chrono::system_clock::time_point{}; });
  const std::string time = R"("time":"1970-01-01T00:00:00.000Z")";
  const Event outcome = event::TransientSubmitResponse{"ok", "t1", WCTPAccepted};
  EXPECT_EQ(LineFormat(false).format(outcome),
            "TransientSubmitResponse Msg=\"ok\" TrackingNumber=\"t1\" Status=" +
                std::to_string(WCTPAccepted) + " (accepted)");
  EXPECT_EQ(json.format(outcome),
            "{\"event\":\"TransientSubmitResponse\",\"Msg\":\"ok\",\"TrackingNumber\":\"t1\","
            "\"Status\":" +
                std::to_string(WCTPAccepted) + "," + time + "}");
  const Event binary = event::NewMsgBinary{"dev", "host", ByteArray{0, 0xFF, 'A'}};
  EXPECT_EQ(LineFormat(false).format(binary),
            "NewMsgBinary DeviceID=\"dev\" Addressee=\"host\" bData=AP9B");
  const Event failure = event::Error{"WCTPSubmit", -7, "x"};
  EXPECT_EQ(
      json.format(failure),
      "{\"event\":\"Error\",\"Task\":\"WCTPSubmit\",\"ErrNum\":-7,\"ErrDesc\":\"x\"," + time + "}");
}

// The texts taken from documents are shown decoded when asked; the control's own words and the
// traffic are not, and nothing is decoded by default.
TEST(LineFormatFieldsTest, DecodingShowsDocumentTextsAsPeopleReadThem) {
  LineFormat decoding(false);
  decoding.decodingTexts(true);
  const Event message = event::ReplyMsg{"m&amp;1", "dev", "host", "Fish &amp; chips &#27;"};
  EXPECT_EQ(decoding.format(message),
            "ReplyMsg OriginalMsgId=\"m&1\" DeviceID=\"dev\" Addressee=\"host\" "
            "Msg=\"Fish & chips \\x1b\"");
  EXPECT_EQ(LineFormat(false).format(message),
            "ReplyMsg OriginalMsgId=\"m&amp;1\" DeviceID=\"dev\" Addressee=\"host\" "
            "Msg=\"Fish &amp; chips &#27;\"");
  const Event failure = event::Error{"WCTPSubmit", 0, "Raw XML: &amp;"};
  EXPECT_EQ(decoding.format(failure),
            "Error Task=\"WCTPSubmit\" ErrNum=0 ErrDesc=\"Raw XML: &amp;\"");
  EXPECT_EQ(decoding.shown("a &lt; b"), "a < b");
}

// Decoding is done in the pass that escapes, without a copy of the text: every line is the line
// of the decoded text, in both forms, with markup around the search's strides, markup next to
// escapes, and texts whose decoding is UTF-8 where they are not, or the other way round.
TEST(LineFormatFieldsTest, DecodedLinesAreTheLinesOfTheDecodedText) {
  const auto at = std::chrono::system_clock::time_point{};
  std::vector<Text> texts = {
      "Fish &amp; chips",
      "&amp;lt; is shown once decoded",
      "&quot;&apos;&#92;&#10;&#x7F;&#27;",  // decoded into characters that are escaped
      "<![CDATA[a \"quoted\" &amp; <b>\r\n]]> &amp;",
      "<![CDATA[never closed &amp;",
      "a < b &nbsp; c & d &#0; &#xD800;",
      "\xC3<![CDATA[\xA9]]>",     // not UTF-8, but its decoding is
      "caf\xE9 &amp; caf&#xE9;",  // not UTF-8, and neither is its decoding
      "caf\xC3\xA9 &#x263A;",
      "<<<&&&;;;]]>",
      "",
  };
  for (const char* markup : {"&amp;", "&#233;", "<![CDATA[\\]]>", "<", "&", "\"&lt;\""}) {
    for (const std::size_t position : {0u, 1u, 14u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u}) {
      Text text(90, 'a');
      text.insert(position, markup);
      texts.push_back(text);
    }
  }
  for (const bool asJson : {false, true}) {
    LineFormat decoding(asJson, [at] { return at; });
    decoding.decodingTexts(true);
    const LineFormat raw(asJson, [at] { return at; });
    for (const auto& text : texts) {
      SCOPED_TRACE(::testing::PrintToString(text) + (asJson ? " as JSON" : " as text"));
      const Event message = event::NewMsg{"dev", "host", text};
      const Event decoded = event::NewMsg{"dev", "host", DecodeXmlText(text)};
      EXPECT_EQ(decoding.format(message), raw.format(decoded));
      std::ostringstream printed;
      decoding.print(printed, message);
      EXPECT_EQ(printed.str(), raw.format(decoded) + "\n");
    }
  }
}

// A text of CDATA sections never closed is printed in one pass, as it stands.
TEST(LineFormatFieldsTest, SectionsNeverClosedArePrintedInOnePass) {
  Text text;
  for (int i = 0; i < 100000; ++i) text += "<![CDATA[]";
  LineFormat decoding(false);
  decoding.decodingTexts(true);
  EXPECT_EQ(decoding.format(event::TransientQueryResponse{text}),
            "TransientQueryResponse Msg=\"" + text + "\"");
}

// Long texts are searched for escapes several characters at a time: every character that needs
// one, and its neighbours that do not, at every position of such a text.
TEST(LineFormatFieldsTest, EachCharacterOfALongTextIsEscapedWhereItStands) {
  struct Shown {
    char character;
    const char* asShown;
  };
  const Shown cases[] = {{'"', "\\\""},    {'\\', "\\\\"},    {'\x01', "\\x01"}, {'\x1F', "\\x1f"},
                         {'\0', "\\x00"},  {'\x7F', "\\x7f"}, {' ', " "},        {'!', "!"},
                         {'#', "#"},       {'[', "["},        {']', "]"},        {'~', "~"},
                         {'\x80', "\x80"}, {'\xFF', "\xFF"}};
  for (const auto& c : cases) {
    // Two long strides of the search, two short ones and a tail shorter than either.
    for (std::size_t at = 0; at < 170; ++at) {
      SCOPED_TRACE("character " + std::to_string(static_cast<unsigned char>(c.character)) + " at " +
                   std::to_string(at));
      Text text(170, 'a');
      text[at] = c.character;
      const Event e = event::TransientQueryResponse{text};
      EXPECT_EQ(LineFormat(false).format(e), "TransientQueryResponse Msg=\"" + text.substr(0, at) +
                                                 c.asShown + text.substr(at + 1) + "\"");
    }
  }
}

// The JSON line is what a JSON library writes for the same object, for every byte value and
// for escapes next to the positions where the search changes its stride.
TEST(LineFormatFieldsTest, JsonLinesAreWhatAJsonLibraryWrites) {
  const auto at = std::chrono::system_clock::time_point{};
  const LineFormat json(true, [at] { return at; });
  const auto expected = [](const Text& msg) {
    nlohmann::ordered_json line;
    line["event"] = "NewMsg";
    line["DeviceID"] = "dev";
    line["Addressee"] = "host";
    line["Msg"] = jsonText(msg);
    line["time"] = "1970-01-01T00:00:00.000Z";
    return line.dump();
  };
  std::vector<Text> texts;
  for (int c = 0; c < 256; ++c) {
    texts.push_back(Text(1, static_cast<char>(c)));
    texts.push_back("caf\xC3\xA9 " + Text(1, static_cast<char>(c)));  // in UTF-8 or Latin-1
  }
  for (const std::size_t position :
       {0u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u}) {
    for (const char c : {'"', '\\', '\x1F', '\n', '\x7F', '\xE9'}) {
      Text text(150, 'a');
      text[position] = c;
      texts.push_back(text);
    }
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(json.format(event::NewMsg{"dev", "host", text}), expected(text));
  }
}

// A line printed in pieces is the line formatted whole: long texts with escapes throughout, and
// bytes whose Base64 spans several pieces.
TEST(LineFormatFieldsTest, PrintedLinesAreTheFormattedOnes) {
  const auto at = std::chrono::system_clock::time_point{};
  Text text;
  for (std::size_t i = 0; i < 300000; ++i)
    text += static_cast<char>(i % 7 == 0 ? '"' : 'a' + i % 26);
  text += "caf\xE9";  // not UTF-8, so the JSON line shows Latin-1
  ByteArray bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const Event events[] = {event::TransientQueryResponse{text},
                          event::ReplyMsgBinary{"m1", "dev", "host", bytes},
                          event::SubmitResponse{"ok", WCTPAccepted}};
  for (const bool asJson : {false, true}) {
    const LineFormat format(asJson, [at] { return at; });
    for (const auto& e : events) {
      SCOPED_TRACE(std::string(nameOf(e)) + (asJson ? " as JSON" : " as text"));
      std::ostringstream printed;
      format.print(printed, e, AnswerCodes{200, 201});
      EXPECT_EQ(printed.str(), format.format(e, AnswerCodes{200, 201}) + "\n");
    }
  }
}

}  // namespace
}  // namespace wctp::cli
