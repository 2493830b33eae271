/*
 * Turns connection bytes into a LoopbackRequest and a LoopbackResponse into bytes, and runs the
 * io_context behind the loopback servers. LoopbackRequestReader gathers bytes over as many feed
 * calls as it takes, parses the header block once and then waits for the announced body.
 * LoopbackServerThread binds in its constructor, handles connections only after run(), and joins
 * its thread in stop().
 */
#include "support/LoopbackHttp.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cctype>
#include <charconv>

namespace wctp::testing {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Other codes still need some text, so 418 goes out as "HTTP/1.1 418 Status".
      return "Status";
  }
}

}  // namespace

std::string LoopbackRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return value;
  return {};
}

bool LoopbackRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return sameName(entry.first, name); });
}

std::string LoopbackResponse::wire() const {
  // Nothing is added to raw bytes, neither a length nor a Connection line.
  if (raw) return *raw;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

LoopbackRequestReader::Status LoopbackRequestReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  if (!bodyStart_) {
    // Searches the whole buffer, not just the new bytes, because the empty line may be split
    // between two reads.
    const auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos)
      return buffer_.size() > MaxHeaderBytes ? Status::TooLarge : Status::Incomplete;
    // Complete means only that the headers are parsed. It also sets bodyStart_, so later calls
    // skip this step.
    if (const auto status = parseHeaderBlock(end); status != Status::Complete) return status;
  }
  // With the body starting at 104 and a length of 20, the request is complete once 124 bytes are
  // in; anything beyond them is left out of the body.
  if (buffer_.size() - *bodyStart_ < contentLength_) return Status::Incomplete;
  request_.body = buffer_.substr(*bodyStart_, contentLength_);
  return Status::Complete;
}

LoopbackRequestReader::Status LoopbackRequestReader::parseHeaderBlock(std::size_t end) {
  // The end of the headers can arrive in the same read that passes the limit, so the size is
  // checked here too.
  if (end > MaxHeaderBytes) return Status::TooLarge;
  std::string_view block(buffer_.data(), end);
  // Without header lines the block holds no line break, and the request line is the whole block.
  const auto lineEnd = std::min(block.find("\r\n"), block.size());
  const std::string_view requestLine = block.substr(0, lineEnd);
  const auto firstSpace = requestLine.find(' ');
  const auto lastSpace = requestLine.rfind(' ');
  // In "GET / HTTP/1.1" the spaces are at 3 and 5, so the target starts at 4 and is 5 - 3 - 1 = 1
  // character long. A line with fewer than two spaces is refused.
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return Status::Malformed;
  request_.method = requestLine.substr(0, firstSpace);
  request_.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  request_.version = requestLine.substr(lastSpace + 1);

  std::string_view rest = block.substr(std::min(lineEnd + 2, block.size()));
  while (!rest.empty()) {
    const auto next = std::min(rest.find("\r\n"), rest.size());
    const std::string_view line = rest.substr(0, next);
    // The last line has no line break inside the block, so the step is capped at what remains.
    rest.remove_prefix(std::min(next + 2, rest.size()));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Status::Malformed;
    request_.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
  }

  if (request_.hasHeader("Content-Length")) {
    const std::string length = request_.header("Content-Length");
    const auto [last, error] =
        std::from_chars(length.data(), length.data() + length.size(), contentLength_);
    // The number must fill the whole value: "12a", "-1" and a value too large for size_t are all
    // malformed.
    if (error != std::errc() || last != length.data() + length.size() || length.empty())
      return Status::Malformed;
    // Decided from the announced length, without waiting for the body.
    if (contentLength_ > MaxBodyBytes) return Status::TooLarge;
  }
  // Skips the four bytes of the empty line. Without Content-Length the length stays 0 and the
  // request is complete at once.
  bodyStart_ = end + 4;
  return Status::Complete;
}

std::uint16_t closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  // probe closes on return, and from then on another program may take the port.
  return probe.local_endpoint().port();
}

LoopbackServerThread::LoopbackServerThread(std::uint16_t port)
    : acceptor_(io_, {asio::ip::address_v4::loopback(), port}) {
  // Asks the socket, because with port 0 the system picks the number.
  port_ = acceptor_.local_endpoint().port();
}

LoopbackServerThread::~LoopbackServerThread() {
  stop();
}

void LoopbackServerThread::run() {
  thread_ = std::thread([this] { io_.run(); });
}

void LoopbackServerThread::stop() {
  // run() returns after the handler in progress, and the join waits for that, so the acceptor is
  // closed when no other thread uses it. Must not be called from a handler, since a thread cannot
  // join itself.
  io_.stop();
  if (thread_.joinable()) thread_.join();
  asio::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace wctp::testing
