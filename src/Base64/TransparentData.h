// Reading the first wctp-TransparentData element of a received document.
#pragma once

#include <string_view>

#include "Base64/ReferenceRuns.h"
#include "wctp/Types.h"

namespace wctp {

/// The encoding of transparent data whose start tag names none: standard in WCTP 1.0, Base64 in
/// the versions after it.
enum class UnnamedEncoding { Standard, Base64 };

/// Fills out with the decoded bytes of the first wctp-TransparentData element of x, in Base64 when
/// its start tag says "base64" (or names no encoding and unnamed is Base64), otherwise in the
/// standard encoding. Fails with error 5 when the element is incomplete, error 9 when its content
/// is empty, or the decoders' errors.
void ExtractTransparentData(std::string_view x, ByteArray& out,
                            UnnamedEncoding unnamed = UnnamedEncoding::Standard);
/// ExtractTransparentData with the given decoder of reference runs, so that each can be checked.
void ExtractTransparentData(std::string_view x, ByteArray& out, runs::Decoder decoder,
                            UnnamedEncoding unnamed = UnnamedEncoding::Standard);

}  // namespace wctp
