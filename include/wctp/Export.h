// Marks the library's public API. The shared library is built with hidden visibility, so only
// what carries WCTP_API is exported from it; the static library exports nothing of its own.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define WCTP_API __attribute__((visibility("default")))
/// Keeps a member of an exported class (its implementation) out of the exports.
#define WCTP_LOCAL __attribute__((visibility("hidden")))
#else
#define WCTP_API
#define WCTP_LOCAL
#endif
