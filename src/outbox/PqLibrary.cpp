/*
 * Opens libpq at run time and fills a table of function pointers, so that callers reach it without
 * the program being linked to it. The first call of get constructs the one LoadedPq, which opens
 * the library and then looks up every function by name. The first failure ends this with a
 * std::system_error, so a caller never sees a partly filled table.
 */
#include "outbox/PqLibrary.h"

#include <string>
#include <system_error>

#include "platform/DynamicLibrary.h"

#ifndef WCTP_LIBPQ_SONAME
// A build can define another name; it must be a string literal, because unusable joins it to its
// neighbours at compile time.
#define WCTP_LIBPQ_SONAME "libpq.so.5"
#endif

namespace wctp::outbox {

namespace {

std::system_error unusable(const std::string& why) {
  return std::system_error(std::make_error_code(std::errc::not_supported),
                           "libpq (" WCTP_LIBPQ_SONAME ") " + why);
}

// Function is deduced from the field, whose type comes from libpq-fe.h. The compiler cannot check
// that name belongs to that field, so a mismatched pair would call one function through another's
// signature.
template <class Function>
void bind(const DynamicLibrary& library, const char* name, Function& function) {
  // Without PQpipelineSync, for example, the message contains "libpq (libpq.so.5) lacks
  // PQpipelineSync" under the default name.
  if (!library.bind(name, function)) throw unusable(std::string("lacks ") + name);
}

/// The open library and its functions, kept for the rest of the process.
struct LoadedPq {
  LoadedPq() : library(WCTP_LIBPQ_SONAME) {
    if (!library.loaded()) throw unusable("cannot be loaded: " + library.error());
    auto& f = functions;
    bind(library, "PQconnectStartParams", f.connectStartParams);
    bind(library, "PQconnectPoll", f.connectPoll);
    bind(library, "PQstatus", f.status);
    bind(library, "PQsocket", f.socket);
    bind(library, "PQerrorMessage", f.errorMessage);
    bind(library, "PQfinish", f.finish);
    bind(library, "PQsetnonblocking", f.setNonblocking);
    bind(library, "PQenterPipelineMode", f.enterPipelineMode);
    bind(library, "PQexitPipelineMode", f.exitPipelineMode);
    bind(library, "PQpipelineSync", f.pipelineSync);
    bind(library, "PQsendQueryParams", f.sendQueryParams);
    bind(library, "PQsendPrepare", f.sendPrepare);
    bind(library, "PQsendQueryPrepared", f.sendQueryPrepared);
    bind(library, "PQflush", f.flush);
    bind(library, "PQconsumeInput", f.consumeInput);
    bind(library, "PQisBusy", f.isBusy);
    bind(library, "PQgetResult", f.getResult);
    bind(library, "PQresultStatus", f.resultStatus);
    bind(library, "PQresultErrorField", f.resultErrorField);
    bind(library, "PQresultErrorMessage", f.resultErrorMessage);
    bind(library, "PQclear", f.clear);
    bind(library, "PQntuples", f.ntuples);
    bind(library, "PQnfields", f.nfields);
    bind(library, "PQgetvalue", f.getvalue);
    bind(library, "PQgetlength", f.getlength);
    bind(library, "PQgetisnull", f.getisnull);
    bind(library, "PQnotifies", f.notifies);
    bind(library, "PQfreemem", f.freemem);
    bind(library, "PQconninfoParse", f.conninfoParse);
    bind(library, "PQconninfoFree", f.conninfoFree);
    bind(library, "PQconndefaults", f.conndefaults);
    bind(library, "PQtransactionStatus", f.transactionStatus);
    bind(library, "PQbackendPID", f.backendPid);
    bind(library, "PQconnectionNeedsPassword", f.connectionNeedsPassword);
    bind(library, "PQsetNoticeProcessor", f.setNoticeProcessor);
  }

  // Declared before functions, so it is destroyed after the pointers into it.
  DynamicLibrary library;
  PqLibrary functions;
};

}  // namespace

// Threads that arrive during the first call wait for its initialisation to end.
const PqLibrary& PqLibrary::get() {
  // A failed first attempt leaves the static uninitialised, so the next call tries again.
  static const LoadedPq loaded;
  return loaded.functions;
}

}  // namespace wctp::outbox
