// The WCTP documents of the client: a page, a query.
#pragma once

#include "modWCTP/Documents.h"
#include "wctp/Client.h"

namespace wctp {

// Every value is plain text: the characters that would end or open markup go in as references.

// Each is written in envelope's version; one that the version has no place for fails with
// wctp::Error.

/// The wctp-SubmitRequest (or, for a transient page, wctp-SubmitClientMessage) of page with the
/// sender of options; a ready-made document as it stands. Fails with wctp::Error when the page
/// cannot be written.
Text BuildPageDocument(const Page& page, const ClientOptions& options,
                       const Envelope& envelope = {});
/// The wctp-SendMsgMulti of page.
Text BuildMultiPageDocument(const MultiPage& page, const ClientOptions& options,
                            const Envelope& envelope);
/// The devices of page as its document names them.
std::vector<Text> DocumentRecipients(const MultiPage& page, const ClientOptions& options);
/// The wctp-ClientQuery about a transient page.
Text BuildQueryDocument(const Text& device, const Text& trackingNumber,
                        const ClientOptions& options, const Envelope& envelope = {});
/// The wctp-LookupSubscriber asking about device.
Text BuildLookupDocument(const Text& messageId, const Text& device, const ClientOptions& options,
                         const Envelope& envelope = {});
/// The wctp-VersionQuery of the sender of options.
Text BuildVersionQueryDocument(const ClientOptions& options, const Envelope& envelope);

}  // namespace wctp
