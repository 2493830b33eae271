// The WCTP documents of the client: a page, a query.
#pragma once

#include "wctp/Client.h"

namespace wctp {

// Every value is plain text: the characters that would end or open markup go in as references.

/// The wctp-SubmitRequest (or, for a transient page, wctp-SubmitClientMessage) of page with the
/// sender of options; a ready-made document as it stands. Fails with wctp::Error when the page
/// cannot be written.
Text BuildPageDocument(const Page& page, const ClientOptions& options);
/// The wctp-ClientQuery about a transient page.
Text BuildQueryDocument(const Text& device, const Text& trackingNumber,
                        const ClientOptions& options);
/// The wctp-LookupSubscriber asking about device.
Text BuildLookupDocument(const Text& messageId, const Text& device, const ClientOptions& options);

}  // namespace wctp
