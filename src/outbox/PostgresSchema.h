// The outbox's tables in a PostgreSQL database, made and migrated by versioned steps, each step
// once, under an advisory lock that keeps two workers starting together from both taking it.
#pragma once

#include <chrono>

#include "outbox/PostgresTask.h"
#include "wctp/Outbox.h"

namespace wctp::outbox::pg {

/// The schema version this program writes.
constexpr int SchemaVersion = 1;
/// The channel on which enqueues (and pages due again) are told.
#define WCTP_OUTBOX_CHANNEL "wctp_outbox"

struct SessionSettings {
  std::chrono::milliseconds lockTimeout{5000};
  std::chrono::milliseconds idleInTransaction{60000};
  bool listens = true;  ///< LISTEN on the channel
};

/// Sets up a new connection's session, listens on the channel and brings the schema to
/// SchemaVersion; schema gets the version found and the one now. Throws StoreFailure with
/// NewerSchema for a schema of a newer program, Foreign for tables of the outbox's names
/// without its record of versions.
Task<> openOutbox(Transaction& tx, SessionSettings settings, OutboxSchema& schema);

}  // namespace wctp::outbox::pg
