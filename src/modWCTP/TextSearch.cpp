/*
 * Finds markers, start tags, attribute values and element contents in document text by plain
 * character search, without building a tree. Positions that find and the tag finders return count
 * from 1, so that 0 can mean not found, while elementContentStart and moveUpToMarker return
 * indexes from 0. In attributeValue and elementContentView a missing closing quote or end marker
 * needs no test of its own: the 0 from find makes the length negative, and cutView fails on it.
 * Returned views point into the caller's text, which must outlive them.
 */
#include "modWCTP/TextSearch.h"

#include <algorithm>
#include <cstring>

namespace wctp {

namespace {

[[noreturn]] void invalidCall() {
  throw Error(errc::InvalidCall, "Invalid procedure call or argument");
}

}  // namespace

std::int32_t find(std::string_view t, std::string_view s, std::int32_t from) {
  if (from < 1) invalidCall();
  const auto start = static_cast<std::size_t>(from - 1);
  // At start == t.size() the search still runs, so an empty s is found just past the end:
  // find("abc", "", 4) gives 4.
  if (start > t.size()) return 0;
  const auto at = t.find(s, start);
  return at == std::string_view::npos ? 0 : static_cast<std::int32_t>(at + 1);
}

Text cut(std::string_view t, std::int32_t start, std::int32_t n) {
  return Text(cutView(t, start, n));
}

std::string_view cutView(std::string_view t, std::int32_t start, std::int32_t n) {
  if (start < 1 || n < 0) invalidCall();
  const auto first = static_cast<std::size_t>(start - 1);
  if (first >= t.size()) return {};
  return t.substr(first, static_cast<std::size_t>(n));
}

Text cutRest(std::string_view t, std::int32_t start) {
  if (start < 1) invalidCall();
  const auto first = static_cast<std::size_t>(start - 1);
  return first >= t.size() ? Text() : Text(t.substr(first));
}

Text attributeValue(std::string_view t, std::string_view nameWithEquals, std::int32_t from) {
  const auto at = find(t, nameWithEquals, from);
  if (at == 0) return Text();
  // One character past the "=" is taken for the opening quote and skipped unseen.
  const auto v = at + static_cast<std::int32_t>(nameWithEquals.size()) + 1;
  // In a="xy" with the name a=, at is 1, v is 4 and q is 6, so two characters are cut. Without a
  // closing quote q is 0 and the negative length makes cut fail.
  const auto q = find(t, "\"", v);
  return cut(t, v, q - v);
}

std::string_view startTagView(std::string_view t, std::int32_t s) {
  if (s < 1 || static_cast<std::size_t>(s) > t.size()) return {};
  const auto tag = t.substr(static_cast<std::size_t>(s) - 1);
  bool quoted = false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    // Each double quote flips the state, so the ">" inside b="x>y" does not end the tag.
    if (tag[i] == '"') quoted = !quoted;
    if (tag[i] == '>' && !quoted) return tag.substr(0, i);
  }
  return tag;
}

std::string_view tagName(std::string_view tag) {
  return tag.substr(0, std::min(tag.size(), tag.find_first_of(" \t\r\n/")));
}

Text attributeIn(std::string_view tag, std::string_view nameWithEquals) {
  for (auto at = tag.find(nameWithEquals); at != std::string_view::npos;
       at = tag.find(nameWithEquals, at + 1)) {
    // The blank keeps ID= from matching inside messageID=; the loop then goes on to later
    // occurrences. At index 0 nothing stands before the name to check.
    if (at == 0 || std::string_view(" \t\r\n").find(tag[at - 1]) == std::string_view::npos)
      continue;
    return attributeValue(tag, nameWithEquals, static_cast<std::int32_t>(at + 1));
  }
  return Text();
}

std::string_view firstStartTag(std::string_view t, std::string_view name, std::int32_t from) {
  const auto at = findStartTag(t, name, from);
  return at == 0 ? std::string_view() : startTagView(t, at + 1);
}

Text tagAttribute(std::string_view t, std::int32_t s, std::string_view nameWithEquals) {
  const auto tagEnd = find(t, ">", s);
  const auto at = find(t, nameWithEquals, s);
  // An occurrence past the tag's ">" belongs to later text and counts as absent. With no ">" at
  // all, tagEnd is 0 and sets no limit.
  if (at == 0 || (tagEnd > 0 && at > tagEnd)) return Text();
  return attributeValue(t, nameWithEquals, s);
}

Text elementAttribute(std::string_view t, std::string_view start, std::string_view nameWithEquals) {
  const auto at = find(t, start, 1);
  if (at == 0) return Text();
  return attributeValue(t, nameWithEquals, at + 1);
}

Text elementContent(std::string_view t, std::int32_t s, std::string_view endMarker) {
  return Text(elementContentView(t, s, endMarker));
}

std::string_view elementContentView(std::string_view t, std::int32_t s,
                                    std::string_view endMarker) {
  // g counts from 1, so the character before the ">" has index g - 2; requiring g > s keeps that
  // index inside the tag.
  const auto g = find(t, ">", s);
  if (g == 0) invalidCall();
  // An empty-element tag has no end tag to look for.
  if (g > s && t[static_cast<std::size_t>(g) - 2] == '/') return {};
  const auto c = g + 1;
  const auto e = find(t, endMarker, c);
  return cutView(t, c, e - c);
}

namespace {

// Whether s occurs in t at or after index from, looked for from t's end: the end tag of an
// element that closes near the end of a document is found without reading what comes before.
bool occursFrom(std::string_view t, std::string_view s, std::size_t from) {
  if (s.empty()) return from <= t.size();
  if (t.size() < s.size() || t.size() - s.size() < from) return false;
  // The positions where s may start: from up to (not including) from + candidates.
  std::size_t candidates = t.size() - s.size() - from + 1;
  // Each round tries the last remaining position that holds the first character of s, then drops
  // it and what follows. For "ab" in "abcabx" with from 1, the candidates are indexes 1 to 4, and
  // the first try, at 3, matches.
  while (candidates > 0) {
    const void* const first = ::memrchr(t.data() + from, s.front(), candidates);
    if (first == nullptr) return false;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(first) - t.data());
    if (t.substr(at, s.size()) == s) return true;
    candidates = at - from;
  }
  return false;
}

}  // namespace

std::size_t elementContentStart(std::string_view t, std::int32_t s, std::string_view endMarker) {
  const auto g = find(t, ">", s);
  if (g == 0) invalidCall();
  // An empty-element tag has no end tag to look for.
  if (g > s && t[static_cast<std::size_t>(g) - 2] == '/') return std::string_view::npos;
  const auto start = static_cast<std::size_t>(g);  // just past the ">"
  if (!occursFrom(t, endMarker, start)) invalidCall();
  return start;
}

// The gap between from and to stays the same in each round, so no write reaches past the
// characters already searched. t keeps its size, and the result is the marker's old index: with
// "ab12;cd", from 2, to 0 and marker ";", "12" lands at 0 and 4 is returned, so the moved text
// ends at 4 - 2 = 2. from must not lie beyond the end of t, or upTo - from would wrap.
std::size_t moveUpToMarker(Text& t, std::size_t from, std::size_t to, std::string_view marker) {
  // Small enough to stay in the cache between the search and the move.
  constexpr std::size_t Block = 64 * 1024;
  for (;;) {
    const auto blockEnd = std::min(from + Block, t.size());
    // A marker that starts in the block is seen whole: the search looks past the block's end, at
    // characters that no move has reached yet.
    const auto seen = std::string_view(t).substr(0, std::min(t.size(), blockEnd + marker.size()));
    const auto at = seen.find(marker, from);
    const auto upTo = at == std::string_view::npos || at >= blockEnd ? blockEnd : at;
    std::memmove(t.data() + to, t.data() + from, upTo - from);
    to += upTo - from;
    if (upTo == at) return at;
    if (blockEnd == t.size()) return std::string_view::npos;
    from = blockEnd;
  }
}

std::int32_t findStartTag(std::string_view t, std::string_view name, std::int32_t from) {
  for (auto at = find(t, "<", from); at > 0; at = find(t, "<", at + 1)) {
    const auto nameAt = static_cast<std::size_t>(at);
    if (t.substr(nameAt, name.size()) != name) continue;
    const auto after = nameAt + name.size();
    if (after >= t.size()) return 0;
    // The character after the name decides: without this test the name ab would also match a tag
    // named abc.
    if (std::string_view(" \t\r\n/>").find(t[after]) != std::string_view::npos) return at;
  }
  return 0;
}

std::int32_t findBareTag(std::string_view t, std::string_view name, std::int32_t from) {
  for (auto at = findStartTag(t, name, from); at > 0; at = findStartTag(t, name, at + 1)) {
    const auto rest = t.substr(static_cast<std::size_t>(at) + name.size());
    if (rest.starts_with(">") || rest.starts_with("/>")) return at;
  }
  return 0;
}

Text bareElementContent(std::string_view t, std::string_view name, std::int32_t from) {
  return Text(bareElementContentView(t, name, from));
}

std::string_view bareElementContentView(std::string_view t, std::string_view name,
                                        std::int32_t from) {
  const auto at = findBareTag(t, name, from);
  if (at == 0) invalidCall();
  Text endTag = "</";
  endTag.append(name);
  endTag += '>';
  // The view points into t, not into endTag, so it stays valid after endTag is gone.
  return elementContentView(t, at + 1, endTag);
}

Text lowerCase(std::string_view t) {
  Text lower(t);
  // Only the ASCII letters change, whatever the locale; other bytes are kept as they are.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

}  // namespace wctp
