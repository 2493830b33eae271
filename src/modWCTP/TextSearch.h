// Find and cut with the 1-based semantics every received document is read with.
#pragma once

#include <cstdint>
#include <string_view>

#include "wctp/Types.h"

namespace wctp {

/// Position (from 1) of the first s in t at or after from; 0 when there is none or from lies
/// beyond the end. Fails with error 5 when from is below 1.
std::int32_t find(std::string_view t, std::string_view s, std::int32_t from = 1);

/// The n characters of t from position start on, fewer when t ends first, empty when start lies
/// beyond the end. Fails with error 5 when n is negative or start is below 1.
Text cut(std::string_view t, std::int32_t start, std::int32_t n);
/// cut as a view into t.
std::string_view cutView(std::string_view t, std::int32_t start, std::int32_t n);

/// Everything of t from position start on.
Text cutRest(std::string_view t, std::int32_t start);

/// True when t holds s.
inline bool contains(std::string_view t, std::string_view s) {
  return t.find(s) != std::string_view::npos;
}

/// The value of an attribute written as name (with its "=") and a double-quoted value, searched
/// from position from. An absent attribute gives the empty text; a value without its closing
/// quote fails with error 5.
Text attributeValue(std::string_view t, std::string_view nameWithEquals, std::int32_t from);

/// The start tag that begins at s (just past its "<"): up to the first ">" outside a double-quoted
/// value, or to the end of t when no such ">" follows. Empty when s lies beyond the end.
std::string_view startTagView(std::string_view t, std::int32_t s);

/// The element name that a start tag's text begins with: up to its first blank or "/".
std::string_view tagName(std::string_view tag);

/// The value of attribute nameWithEquals in tag (a start tag's text), where the name stands
/// after a blank; empty when the tag does not hold it. Fails with error 5 when its value has no
/// closing quote in the tag.
Text attributeIn(std::string_view tag, std::string_view nameWithEquals);

/// The text of the first start tag of element name (without its "<") at or after from, as
/// startTagView gives it; empty when there is none.
std::string_view firstStartTag(std::string_view t, std::string_view name, std::int32_t from = 1);

/// The value of attribute nameWithEquals of the start tag that begins at s (just past its "<");
/// empty when that tag does not hold it.
Text tagAttribute(std::string_view t, std::int32_t s, std::string_view nameWithEquals);

/// The value of attribute nameWithEquals of the first element start (with its "<"); empty when
/// either is absent.
Text elementAttribute(std::string_view t, std::string_view start, std::string_view nameWithEquals);

/// The content of the element whose start tag begins at s (just past its "<"): from past the next
/// ">" up to endMarker; empty when that ">" closes the tag as "/>". Fails with error 5 when the
/// ">" or the end marker is missing.
Text elementContent(std::string_view t, std::int32_t s, std::string_view endMarker);
/// elementContent as a view into t.
std::string_view elementContentView(std::string_view t, std::int32_t s, std::string_view endMarker);

/// Where the content of the element whose start tag begins at s starts, as an index into t, with
/// its end marker checked to follow: elementContentView without the search for the content's end,
/// which a long content is spared until moveUpToMarker moves it. npos when the ">" closes the tag
/// as "/>". Fails as elementContentView does.
std::size_t elementContentStart(std::string_view t, std::int32_t s, std::string_view endMarker);

/// Moves the characters of t from index from on to index to (at or before from), up to the first
/// marker at or after from; where that marker stood, npos when there is none (everything from
/// from on is moved then). The text is taken a block at a time, searched and then moved while it
/// is still in the processor's cache, so that a long one is read from memory once.
std::size_t moveUpToMarker(Text& t, std::size_t from, std::size_t to, std::string_view marker);

/// Position of the first start tag of element name (given without its "<") at or after from:
/// "<" and the name, then a blank, "/" or ">". 0 when there is none.
std::int32_t findStartTag(std::string_view t, std::string_view name, std::int32_t from = 1);

/// Position of the first start tag of element name (given without its "<") at or after from that
/// carries no attributes: "<name>" or the empty-element "<name/>". 0 when there is none.
std::int32_t findBareTag(std::string_view t, std::string_view name, std::int32_t from = 1);

/// The content of the first element name without attributes at or after from: up to "</name>",
/// or empty for "<name/>". Fails with error 5 when there is none or its end tag is missing.
Text bareElementContent(std::string_view t, std::string_view name, std::int32_t from = 1);
/// bareElementContent as a view into t.
std::string_view bareElementContentView(std::string_view t, std::string_view name,
                                        std::int32_t from = 1);

/// t with the letters A to Z turned into a to z.
Text lowerCase(std::string_view t);

}  // namespace wctp
