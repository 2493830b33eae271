// The request parser fed directly: the fuzzer's bytes are one request, fed whole, again in pieces
// whose sizes the first byte picks, and again in pieces with the body lent out as soon as one is
// announced, its bytes put straight onto its end, as a server gathers a large body. Each way the
// outcome must be the same, a complete request must be a prefix of its bytes, a refusal must carry
// a status the server can send, and the parser must hold no more than its limit allows.
//
// Input: one setup byte (bits 0-3: the piece size, 1 to 16 bytes; bit 4: a small request limit),
// then the request's bytes.
#include "Harness.h"
#include "modWCTP/RequestParser.h"
#include "modWCTP/TextSearch.h"

namespace wctp::fuzz {
namespace {

using Status = RequestParser::Status;

constexpr std::size_t SmallLimit = 512;
constexpr std::size_t LargeLimit = 1024 * 1024;

RequestParser fedInPieces(std::string_view request, std::size_t piece, std::size_t limit) {
  RequestParser parser({limit});
  for (std::size_t at = 0; at < request.size() && parser.status() == Status::NeedMore; at += piece)
    parser.feed(request.substr(at, piece));
  return parser;
}

// The body lent out once it is announced by length, the rest of the request gathered onto it.
RequestParser fedIntoALentBody(std::string_view request, std::size_t piece, std::size_t limit) {
  RequestParser parser({limit});
  std::size_t at = 0;
  for (; at < request.size() && parser.status() == Status::NeedMore &&
         parser.fixedBodyRemaining() == 0;
       at += piece)
    parser.feed(request.substr(at, piece));
  if (parser.status() != Status::NeedMore || parser.fixedBodyRemaining() == 0) return parser;
  Text body = parser.lendBody();
  check(parser.bodyLent(), "a body announced by length was not lent");
  for (; at < request.size(); at += piece) {
    body += request.substr(at, piece);
    parser.lentBodyHolds(body.size());
    check(parser.bufferedBytes() <= parser.header().size() + parser.announcedBody(),
          "a lent body counts more than its announced length");
  }
  parser.returnBody(std::move(body));
  check(!parser.bodyLent(), "a returned body is still lent");
  return parser;
}

void checkOutcome(const RequestParser& parser, std::string_view request, std::size_t limit) {
  // What it holds: the request's bytes at most (a body held once), plus the growth of one feed.
  check(parser.bufferedBytes() <= 2 * std::min(request.size(), limit) + 8192,
        "the parser holds more than the request");
  if (parser.status() == Status::Failed) {
    const auto status = parser.errorStatus();
    check(status == 400 || status == 413 || status == 501, "a refusal without a known status");
    return;
  }
  if (parser.status() != Status::Complete) return;
  const auto& header = parser.header();
  check(header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0,
        "a header block that does not end with its blank line");
  check(request.substr(0, header.size()) == header, "a header block that was not sent");
  check(header.find("\r\n\r\n") == header.size() - 4, "a header block past its first blank line");
  check(header.size() + parser.body().size() <= limit, "a request over the limit was taken");
}

/// Without a length or a coding the body is what came with the header: it depends on the pieces.
bool bodyDependsOnPieces(const RequestParser& parser) {
  const std::string_view header(parser.header());
  for (auto at = header.find("\r\n"); at + 4 < header.size();) {
    const auto next = header.find("\r\n", at + 2);
    const auto line = header.substr(at + 2, next - at - 2);
    const auto colon = line.find(':');
    const auto name = lowerCase(line.substr(0, colon));
    if (colon != std::string_view::npos &&
        (name == "content-length" || name == "transfer-encoding"))
      return false;
    at = next;
  }
  return true;
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp::fuzz;
  if (size == 0) return 0;
  const auto setup = data[0];
  const auto request = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t piece = 1 + (setup & 15);
  const std::size_t limit = (setup & 16) ? SmallLimit : LargeLimit;

  wctp::RequestParser whole({limit});
  whole.feed(request);
  for (const auto& other :
       {fedInPieces(request, piece, limit), fedIntoALentBody(request, piece, limit)}) {
    checkOutcome(other, request, limit);
    check(whole.status() == other.status(), "the outcome depends on how the bytes arrive");
    if (whole.status() != Status::Complete) continue;
    check(whole.header() == other.header(), "the header block depends on how the bytes arrive");
    check(whole.isWctpPost() == other.isWctpPost(), "a WCTP post depends on the pieces");
    check(bodyDependsOnPieces(whole) || whole.body() == other.body(),
          "the body depends on how the bytes arrive");
  }
  checkOutcome(whole, request, limit);
  return 0;
}
