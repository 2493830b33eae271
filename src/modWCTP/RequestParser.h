// Framing of one HTTP request as it arrives, free of any I/O: fed bytes, it answers whether the
// request needs more, is complete (header block and body) or is refused with an HTTP status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "wctp/Types.h"

namespace wctp {

class RequestParser {
 public:
  enum class Status {
    NeedMore,  ///< the request is incomplete
    Complete,  ///< header() and body() hold the request
    Failed,    ///< the request is refused with errorStatus()
  };

  struct Limits {
    /// The most bytes a request may take, header block and body (as sent) together.
    std::size_t maxRequestBytes = 16u * 1024u * 1024u;
  };

  explicit RequestParser(Limits limits) : limits_(limits) {}
  RequestParser() : RequestParser(Limits{}) {}

  /// Takes the next bytes of the request. Bytes after a complete request (or a refusal) are
  /// not read: one request per connection.
  Status feed(std::string_view bytes);
  Status status() const { return status_; }
  /// How many bytes at the end of the last feed followed the complete request, unread (the next
  /// request of a connection that carries more than one).
  std::size_t unreadBytes() const { return unread_; }

  /// The HTTP status of a refusal: 400 malformed, 413 too large, 501 unknown transfer coding.
  int errorStatus() const { return errorStatus_; }
  /// The header block, request line to blank line included; empty until it is complete.
  const Text& header() const { return header_; }
  /// The body as the header block announces it (chunked bodies decoded).
  const Text& body() const { return body_; }
  /// Hands the body over, leaving it empty: the one copy of a large post moves on.
  Text takeBody() { return std::exchange(body_, Text()); }
  /// The request line is a POST to the WCTP path.
  bool isWctpPost() const { return wctpPost_; }
  /// The client waits for "100 Continue" before it sends the body.
  bool expectsContinue() const { return expectsContinue_ && status_ == Status::NeedMore; }
  /// The header block is complete.
  bool headerComplete() const { return stage_ > Stage::Header; }
  /// Body bytes received so far, as sent (chunk framing included).
  std::size_t bodyBytesReceived() const { return bodyBytes_; }
  /// Bytes the parser holds: its partial input, the header block and the body received (lent
  /// out or not).
  std::size_t bufferedBytes() const {
    return pending_.size() + header_.size() + body_.size() + (bodyLent_ ? bodyBytes_ : 0);
  }

  /// Bytes still to come of a body announced by Content-Length; 0 for any other body.
  std::size_t fixedBodyRemaining() const { return stage_ == Stage::FixedBody ? remaining_ : 0; }
  /// The announced length of the body.
  std::size_t announcedBody() const { return announced_; }
  /// Hands the fixed body received so far out, with room for all of it, so that the rest can be
  /// read straight onto its end; returnBody takes it back. Empty unless fixedBodyRemaining().
  Text lendBody();
  /// The body is lent out.
  bool bodyLent() const { return bodyLent_; }
  /// The lent body now holds bytes in all: they count as received.
  void lentBodyHolds(std::size_t bytes);
  /// Takes the lent body back with what arrived onto its end; bytes past the announced body
  /// are not read.
  Status returnBody(Text body);

 private:
  enum class Stage { Header, FixedBody, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done };

  void parseHeader(std::string_view& bytes);
  void readHeaderFields();
  void parseFixedBody(std::string_view& bytes);
  void parseChunked(std::string_view& bytes);
  /// Takes a whole line (CR LF ended) from pending_ and bytes; false while it is incomplete.
  bool takeLine(std::string_view& bytes, Text& line);
  void appendBody(std::string_view bytes);
  void fail(int status);
  void complete();

  Limits limits_;
  Status status_ = Status::NeedMore;
  Stage stage_ = Stage::Header;
  int errorStatus_ = 0;
  Text pending_;  ///< part of the header block, or of a chunk line, not yet complete
  Text header_;
  Text body_;
  std::size_t received_ = 0;   ///< bytes fed so far
  std::size_t bodyBytes_ = 0;  ///< body bytes fed so far, as sent
  std::size_t remaining_ = 0;  ///< bytes of the fixed body or the current chunk still to come
  std::size_t announced_ = 0;  ///< the Content-Length, or 0
  std::size_t unread_ = 0;
  bool wctpPost_ = false;
  bool expectsContinue_ = false;
  bool bodyLent_ = false;
};

}  // namespace wctp
