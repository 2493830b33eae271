// Placeholder bodies, replaced file by file as the module is written.
#include "Base64/Base64.h"
#include "Base64/TransparentData.h"
#include "modWCTP/Documents.h"
#include "modWCTP/HttpDate.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/Replies.h"
#include "modWCTP/TextDecoding.h"

namespace wctp {

namespace {
// Gives functions declared in the module's headers bodies that only throw, so that code calling
// them can link before the real ones exist. Each body goes straight to missing(), so no argument
// is read and no result is made. A stub has to go when the real body joins the same program,
// because a function that is not inline may be defined only once there.
[[noreturn]] void missing() { throw Error(errc::InvalidCall, "not implemented yet"); }
}  // namespace

// No return is needed, as missing() is marked [[noreturn]]. The default for skipBlanks stays in
// Numbers.h, since it may not be given twice.
double leadingNumber(std::string_view, bool) { missing(); }
std::int32_t roundToInt32(double) { missing(); }
// confirmation() in Replies.cpp begins with this call, so both confirmation builders there throw
// while this body is linked.
Text EnvelopeProlog() { missing(); }
Text EnvelopeClosing() { missing(); }
Text BuildSubmitRequest(const Text&, const Text&, const Text&, std::int32_t, const TextArray&,
                        const Text&) { missing(); }
Text BuildSubmitClientMessage(const Text&, const Text&, std::int32_t, const TextArray&,
                              const Text&) { missing(); }
Text BuildClientQuery(const Text&, const Text&, const Text&) { missing(); }
Text BuildBinarySubmitRequest(const ByteArray&, const Text&, const Text&, std::int32_t, bool, bool,
                              const Text&) { missing(); }
Text BuildBinarySubmitClientMessage(const ByteArray&, const Text&, std::int32_t, bool, bool,
                                    const Text&) { missing(); }
Text BuildPollForMessages(const Text&, const Text&, const Text&) { missing(); }
Text GenerateMsgID(const Clock&) { missing(); }
Text TrimWhitespace(std::string_view) { missing(); }
// Throws before touching the text, which keeps its content.
void DecodeXmlEntities(Text&) { missing(); }
DateTime LocalToGmt(DateTime, const TimeZone&) { missing(); }
Text FormatHttpDate(DateTime) { missing(); }
Text BuildXmlReplyHeader(std::int32_t, const Clock&, const TimeZone&) { missing(); }
Text BuildNotSupportedReply(const Clock&, const TimeZone&) { missing(); }
Text BuildConfirmation() { missing(); }
Text BuildFailureConfirmation(std::string_view, std::string_view) { missing(); }
std::int32_t ParseContentLength(const Text&) { missing(); }
void Base64Encode(const ByteArray&, Text&) { missing(); }
Text Base64EncodeChar(std::int32_t) { missing(); }
void Base64Decode(const Text&, ByteArray&) { missing(); }
std::int16_t Base64DecodeChar(char) { missing(); }
void ExtractTransparentData(const Text&, ByteArray&) { missing(); }

}  // namespace wctp
