// What a host may want of the documents before it sends: message identifiers as the control makes
// them, XML references for plain text, and the checks a submission makes of its message controls.
#pragma once

#include <string_view>

#include "wctp/Export.h"
#include "wctp/Types.h"
#include "wctp/WctpControl.h"
#include "wctp/platform/Clock.h"

namespace wctp {

/// The documents that carry message controls, which differ in what they can hold: a submission,
/// a transient client message, a lookup.
enum class ExtrasKind { Request, Client, Lookup };

/// A new message identifier from clock, unique within this process (what the control writes back
/// into an empty MsgID).
WCTP_API Text GenerateMsgID(const Clock& clock);

/// value with each of the characters in specials written as a reference (&amp; &lt; &gt; &quot;,
/// any other as its number, such as &#9;).
WCTP_API Text EscapeXml(std::string_view value, std::string_view specials);

/// True when value is a date and time in the form of the WCTP 1.0 DTD: YYYY-MM-DDTHH:MM:SS, with
/// each field in its range.
WCTP_API bool IsWctpTimestamp(std::string_view value);

/// Fails with wctp::Error (5), as the sending method would, when options and miscInfo hold what a
/// document of kind cannot carry: a field it has no place for, a character XML does not allow, a
/// delivery time not in the DTD's form.
WCTP_API void CheckMessageOptions(const WctpMessageOptions& options, ExtrasKind kind,
                                  const Text& miscInfo = {});

/// True when value is one that WctpVersion takes: 1.0, 1.1, 1.2, 1.3 or auto.
WCTP_API bool IsWctpVersionSetting(std::string_view value);

/// True when version (as WctpVersion names it, 1.0 to 1.3) has one document to many recipients,
/// wctp-SendMsgMulti (from 1.2 on).
WCTP_API bool HasMessageToMany(std::string_view version);

}  // namespace wctp
