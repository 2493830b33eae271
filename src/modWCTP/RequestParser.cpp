#include "modWCTP/RequestParser.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

constexpr std::string_view CrLf = "\r\n";
constexpr std::string_view BlankLine = "\r\n\r\n";
/// A chunk-size line (with its extensions) or a trailer line longer than this is malformed.
constexpr std::size_t LongestChunkLine = 4096;

std::string_view trimBlanks(std::string_view t) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

/// The value of digits in base (10 or 16); nullopt when empty, not all digits, or beyond max.
std::optional<std::size_t> readNumber(std::string_view digits, unsigned base, std::size_t max,
                                      bool& tooLarge) {
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (max - digit) / base) {
      tooLarge = true;  // keep reading: a later non-digit still makes it malformed
      value = max;
      continue;
    }
    value = value * base + digit;
  }
  return value;
}

/// Whether text has a line feed without a carriage return before it; before is the character
/// that came just ahead of text (0 for none).
bool hasLoneLineFeed(std::string_view text, char before) {
  for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if ((at == 0 ? before : text[at - 1]) != '\r') return true;
  }
  return false;
}

/// The request line is POST to /wctp, the path alone or followed by a query.
bool postsToWctpPath(std::string_view requestLine) {
  const auto methodEnd = requestLine.find(' ');
  if (methodEnd == std::string_view::npos || lowerCase(requestLine.substr(0, methodEnd)) != "post")
    return false;
  auto target = requestLine.substr(methodEnd + 1);
  target = target.substr(0, target.find(' '));
  const auto path = lowerCase(target.substr(0, target.find('?')));
  return path == "/wctp";
}

}  // namespace

RequestParser::Status RequestParser::feed(std::string_view bytes) {
  const auto unread = [&] {
    unread_ = status_ == Status::Complete ? bytes.size() : 0;
    return status_;
  };
  if (status_ != Status::NeedMore) return unread();
  while (status_ == Status::NeedMore && !bytes.empty()) {
    switch (stage_) {
      case Stage::Header:
        parseHeader(bytes);
        break;
      case Stage::FixedBody:
        parseFixedBody(bytes);
        break;
      case Stage::Done:
        return unread();
      default:
        parseChunked(bytes);
        break;
    }
  }
  return unread();
}

void RequestParser::parseHeader(std::string_view& bytes) {
  // Only the new bytes and the three before them can complete the blank line: searching from the
  // start on every feed would be quadratic in a header sent a byte at a time. The new bytes are
  // searched where they are, so that a body that comes with the header is not copied twice.
  const auto searchFrom = pending_.size() - std::min<std::size_t>(pending_.size(), 3);
  const auto seam = pending_.substr(searchFrom) + Text(bytes.substr(0, 3));
  auto end = seam.find(BlankLine);
  if (end != Text::npos) {
    end += searchFrom;
  } else if (const auto inBytes = bytes.find(BlankLine); inBytes != std::string_view::npos) {
    end = pending_.size() + inBytes;
  }
  if (end == Text::npos) {
    const auto room = limits_.maxRequestBytes - std::min(limits_.maxRequestBytes, pending_.size());
    const auto taken = bytes.substr(0, std::min(bytes.size(), room + 1));
    // A header with lone line feeds never ends in a blank line of CR LF pairs: refused at once
    // rather than left to wait for its deadline.
    if (hasLoneLineFeed(taken, pending_.empty() ? '\0' : pending_.back())) return fail(400);
    pending_.append(taken);
    bytes.remove_prefix(taken.size());
    if (pending_.size() > limits_.maxRequestBytes) fail(413);
    return;
  }
  const auto headerSize = end + BlankLine.size();
  if (headerSize > limits_.maxRequestBytes) return fail(413);
  const auto rest = headerSize - pending_.size();
  pending_.append(bytes.substr(0, rest));
  bytes.remove_prefix(rest);
  header_ = std::move(pending_);
  pending_ = Text();
  received_ = headerSize;
  readHeaderFields();
  if (status_ != Status::NeedMore) return;
  if (stage_ == Stage::Done) {
    // Without a length the body is what came with the header block.
    appendBody(
        bytes.substr(0, limits_.maxRequestBytes - std::min(limits_.maxRequestBytes, received_)));
    bytes = {};
    complete();
  } else if (stage_ == Stage::FixedBody && remaining_ == 0) {
    complete();
  }
}

void RequestParser::readHeaderFields() {
  const std::string_view block(header_);
  // A lone LF ends a line for some peers and not for others: a proxy in front could read other
  // fields than this server. Refuse it. (A lone CR ends nothing anywhere: it is kept.)
  if (hasLoneLineFeed(block, '\0')) return fail(400);
  const auto lineEnd = block.find(CrLf);
  wctpPost_ = postsToWctpPath(block.substr(0, lineEnd));

  std::optional<std::size_t> length;
  bool chunked = false;
  bool otherCoding = false;
  bool malformed = false;
  bool tooLarge = false;
  for (auto at = lineEnd + CrLf.size(); at < block.size();) {
    const auto next = block.find(CrLf, at);
    const auto line = block.substr(at, next - at);
    at = next + CrLf.size();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // "Name :" is read as the field by some peers and as another name by others: refused.
    if (colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t')) return fail(400);
    const auto name = lowerCase(line.substr(0, colon));
    const auto value = trimBlanks(line.substr(colon + 1));
    if (name == "content-length") {
      const auto read = readNumber(value, 10, std::numeric_limits<std::size_t>::max(), tooLarge);
      if (!read || (length && *length != *read)) malformed = true;
      if (read) length = read;
    } else if (name == "transfer-encoding") {
      if (lowerCase(value) == "chunked" && !chunked)
        chunked = true;
      else
        otherCoding = true;
    } else if (name == "expect") {
      expectsContinue_ = lowerCase(value) == "100-continue";
    }
  }
  // A length beside a coding is how requests are smuggled past a proxy: refuse it.
  if (malformed || (length && (chunked || otherCoding))) return fail(400);
  if (otherCoding) return fail(501);
  if (tooLarge || (length && *length > limits_.maxRequestBytes - received_)) return fail(413);
  if (chunked) {
    stage_ = Stage::ChunkSize;
  } else if (length) {
    stage_ = Stage::FixedBody;
    announced_ = remaining_ = *length;
  } else {
    stage_ = Stage::Done;
  }
}

void RequestParser::parseFixedBody(std::string_view& bytes) {
  const auto piece = bytes.substr(0, remaining_);
  bytes.remove_prefix(piece.size());
  bodyBytes_ += piece.size();
  remaining_ -= piece.size();
  appendBody(piece);
  if (remaining_ == 0) complete();
}

void RequestParser::parseChunked(std::string_view& bytes) {
  const auto before = bytes.size();
  Text line;
  switch (stage_) {
    case Stage::ChunkSize: {
      if (!takeLine(bytes, line)) break;
      bool tooLarge = false;
      const auto size = readNumber(trimBlanks(std::string_view(line).substr(0, line.find(';'))), 16,
                                   limits_.maxRequestBytes, tooLarge);
      if (!size) {
        fail(400);
      } else if (tooLarge) {
        fail(413);
      } else {
        remaining_ = *size;
        stage_ = remaining_ == 0 ? Stage::Trailer : Stage::ChunkData;
      }
      break;
    }
    case Stage::ChunkData: {
      const auto piece = bytes.substr(0, remaining_);
      bytes.remove_prefix(piece.size());
      remaining_ -= piece.size();
      appendBody(piece);
      if (remaining_ == 0) stage_ = Stage::ChunkDataEnd;
      break;
    }
    case Stage::ChunkDataEnd:
      if (!takeLine(bytes, line)) break;
      if (!line.empty()) fail(400);
      stage_ = Stage::ChunkSize;
      break;
    case Stage::Trailer:
      if (!takeLine(bytes, line)) break;
      if (line.empty()) complete();  // trailer fields are read past, not kept
      break;
    default:
      break;
  }
  bodyBytes_ += before - bytes.size();
  // Checked whatever the step did: a request that ends past the limit is over it all the same.
  if (status_ != Status::Failed && header_.size() + bodyBytes_ > limits_.maxRequestBytes) fail(413);
}

bool RequestParser::takeLine(std::string_view& bytes, Text& line) {
  const auto searchFrom = pending_.empty() ? 0 : pending_.size() - 1;
  const auto room = LongestChunkLine + CrLf.size() - std::min(pending_.size(), LongestChunkLine);
  const auto taken = bytes.substr(0, std::min(bytes.size(), room));
  pending_.append(taken);
  const auto end = std::string_view(pending_).find(CrLf, searchFrom);
  if (end == std::string_view::npos) {
    bytes.remove_prefix(taken.size());
    if (pending_.size() > LongestChunkLine) fail(400);
    return false;
  }
  bytes.remove_prefix(taken.size() - (pending_.size() - end - CrLf.size()));
  line = pending_.substr(0, end);
  pending_.clear();
  return true;
}

void RequestParser::appendBody(std::string_view bytes) {
  // An announced body is reserved whole at its first byte: it is then held once and never
  // copied. The pages are taken only as the bytes arrive.
  if (announced_ != 0 && body_.capacity() < announced_) body_.reserve(announced_);
  body_.append(bytes);
}

Text RequestParser::lendBody() {
  if (fixedBodyRemaining() == 0 || bodyLent_) return Text();
  if (body_.capacity() < announced_) body_.reserve(announced_);
  bodyLent_ = true;
  return std::exchange(body_, Text());
}

void RequestParser::lentBodyHolds(std::size_t bytes) {
  // For a fixed body the bytes as sent are the body's bytes.
  if (bodyLent_) bodyBytes_ = std::min(bytes, announced_);
}

RequestParser::Status RequestParser::returnBody(Text body) {
  if (!bodyLent_) return status_;
  bodyLent_ = false;
  const auto held = body.size() - std::min(body.size(), announced_ - remaining_);
  const auto taken = std::min(held, remaining_);
  body.resize(announced_ - remaining_ + taken);
  body_ = std::move(body);
  bodyBytes_ = body_.size();
  remaining_ -= taken;
  if (remaining_ == 0) complete();
  return status_;
}

void RequestParser::fail(int status) {
  status_ = Status::Failed;
  errorStatus_ = status;
  stage_ = Stage::Done;
  pending_.clear();
  pending_.shrink_to_fit();
}

void RequestParser::complete() {
  status_ = Status::Complete;
  stage_ = Stage::Done;
  pending_.clear();
  pending_.shrink_to_fit();
}

}  // namespace wctp
