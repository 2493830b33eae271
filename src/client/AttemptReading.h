// What one attempt of an operation of wctp::Client comes to: the exchange's result read as a
// page's, a query's or a lookup's, with no I/O (the fuzz targets read arbitrary answers with it).
#pragma once

#include <system_error>
#include <vector>

#include "modWCTP/Answers.h"
#include "platform/HttpExchange.h"
#include "wctp/Client.h"

namespace wctp::detail {

/// The client's error for a failed exchange of kind failure.
std::error_code clientErrorOf(TransferFailure failure);

/// Fills result from attempt, an answer to a document of kind posted (or a failed exchange), and
/// gives its error: none when the gateway accepted, Refused with its outcome, the transport's
/// error, or for an answer without an outcome NoOutcome (2xx), HttpUnavailable (408, 429, 5xx) or
/// HttpStatus, with the answer summed up in the text.
std::error_code readAttempt(const HttpResult& attempt, Posted posted, SendResult& result);
std::error_code readAttempt(const HttpResult& attempt, Posted posted, QueryResult& result);
std::error_code readAttempt(const HttpResult& attempt, Posted posted, LookupResult& result);
/// For a message to many: the recipients' results name the devices as given (devices), matched
/// by their names in the document (written).
std::error_code readAttempt(const HttpResult& attempt, Posted posted, MultiResult& result,
                            const std::vector<Text>& devices, const std::vector<Text>& written);
/// For a version query: no error when the answer lists versions the client knows; Refused for
/// any other answer, with its code and text.
std::error_code readAttempt(const HttpResult& attempt, Posted posted, VersionsResult& result);

}  // namespace wctp::detail
