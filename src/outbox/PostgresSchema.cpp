/*
 * Prepares one PostgreSQL session and brings the outbox's tables to SchemaVersion, using the
 * transaction that tx stands for. openOutbox sets the session's timeouts, listens when asked and
 * takes an advisory lock; with the lock held it looks at which tables exist, reads the recorded
 * version and runs the entries of Migrations above it. A step's version is recorded together with
 * its statements, so tables and record commit or roll back as one. The order matters: what is read
 * before the lock could be changed by another worker.
 */
#include "outbox/PostgresSchema.h"

#include <string>

namespace wctp::outbox::pg {

namespace {

/// The key of the advisory lock the migrations take ("WCTP" and "OUTB").
constexpr std::int64_t MigrationLock = 0x5743545000000000LL | 0x4F555442;

// A step: the version it brings the schema to, and its statements in the order they run, since an
// index or a foreign key needs its table made before it.
struct Migration {
  int version;
  std::vector<const char*> statements;
};

// Each step once, in order; a step is never changed once released (a new one is added).
const Migration Migrations[] = {
    {1,
     {
         // One row a page. content is the stored form of everything that goes into its
         // document; due is the time of its next attempt (queued) or query (tracked); delivery
         // keeps a notice that came before the outcome of its attempt; the lease columns are
         // set while a worker holds it. Texts are bytes (bytea): a page's and a gateway's texts
         // are taken as they come, in any encoding.
         "CREATE TABLE outbox_pages("
         " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
         " message_id bytea NOT NULL UNIQUE,"
         " device bytea NOT NULL,"
         " content bytea NOT NULL,"
         " gateway bytea NOT NULL DEFAULT '',"
         " origin bytea NOT NULL DEFAULT '',"
         " state text NOT NULL,"
         " created timestamptz NOT NULL,"
         " updated timestamptz NOT NULL,"
         " due timestamptz NOT NULL,"
         " expires timestamptz NOT NULL,"
         " attempts integer NOT NULL DEFAULT 0,"
         " code integer NOT NULL DEFAULT 0,"
         " http_status integer NOT NULL DEFAULT 0,"
         " text bytea NOT NULL DEFAULT '',"
         " tracking_number bytea NOT NULL DEFAULT '',"
         " tracked boolean NOT NULL DEFAULT false,"
         " delivery text,"
         " lease_owner bytea,"
         " lease_token bigint,"
         " lease_expires timestamptz)",
         "CREATE INDEX outbox_pages_due ON outbox_pages(gateway, due, id)"
         " WHERE state = 'queued' AND lease_owner IS NULL",
         "CREATE INDEX outbox_pages_leased ON outbox_pages(gateway, lease_expires)"
         " WHERE lease_owner IS NOT NULL",
         "CREATE INDEX outbox_pages_tracked ON outbox_pages(gateway, due)"
         " WHERE tracked AND lease_owner IS NULL",
         "CREATE INDEX outbox_pages_tracking ON outbox_pages(tracking_number)"
         " WHERE tracking_number <> ''",
         "CREATE INDEX outbox_pages_state ON outbox_pages(state, created)",
         "CREATE INDEX outbox_pages_created ON outbox_pages(created)",
         "CREATE TABLE outbox_attempts("
         " seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
         " page_id bigint NOT NULL REFERENCES outbox_pages(id) ON DELETE CASCADE,"
         " at timestamptz NOT NULL, url bytea NOT NULL, result bytea NOT NULL,"
         " code integer NOT NULL, http_status integer NOT NULL, text bytea NOT NULL,"
         " owner bytea NOT NULL)",
         "CREATE INDEX outbox_attempts_page ON outbox_attempts(page_id)",
         "CREATE INDEX outbox_attempts_at ON outbox_attempts(at)",
         "CREATE TABLE outbox_notices("
         " seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
         " page_id bigint NOT NULL REFERENCES outbox_pages(id) ON DELETE CASCADE,"
         " at timestamptz NOT NULL, state text NOT NULL, code integer NOT NULL,"
         " text bytea NOT NULL, source bytea NOT NULL)",
         "CREATE INDEX outbox_notices_page ON outbox_notices(page_id)",
     }},
};

// The count with its unit, in the form PostgreSQL's time settings take: 5000 becomes 5000ms.
std::string milliseconds(std::chrono::milliseconds value) {
  return std::to_string(value.count()) + "ms";
}

}  // namespace

Task<> openOutbox(Transaction& tx, SessionSettings settings, OutboxSchema& schema) {
  std::vector<Statement> setUp;
  // The false makes the setting last for the session rather than this transaction, so later
  // batches run under it too. It is set before the advisory lock is asked for, whose wait it then
  // bounds.
  setUp.push_back({"SELECT set_config('lock_timeout', $1, false)",
                   Params().word(milliseconds(settings.lockTimeout))});
  setUp.push_back({"SELECT set_config('idle_in_transaction_session_timeout', $1, false)",
                   Params().word(milliseconds(settings.idleInTransaction))});
  if (settings.listens) setUp.push_back({"LISTEN " WCTP_OUTBOX_CHANNEL, {}});
  // Held until the transaction ends. A second worker waits here until the first has committed its
  // steps, and the look at the tables, a later statement, then finds them made.
  setUp.push_back({"SELECT pg_advisory_xact_lock($1)", Params().int8(MigrationLock)});
  setUp.push_back(
      {"SELECT to_regclass('outbox_schema') IS NOT NULL,"
       " to_regclass('outbox_pages') IS NOT NULL",
       {}});
  const auto tables = co_await tx.run(std::move(setUp));
  const auto& found = tables.back().row(0);
  const bool versioned = found.boolean(0);
  const bool pages = found.boolean(1);
  // Both refusals come before anything is created: this one precedes CREATE TABLE, and a version
  // above SchemaVersion can only be read where outbox_schema already stood. That matters because a
  // batch whose job throws is still committed.
  if (!versioned && pages)
    throw StoreFailure(OutboxError::Foreign,
                       "the database has a table outbox_pages but no record of its schema");
  schema.found = 0;
  if (versioned) {
    // An empty outbox_schema gives max NULL, which coalesce turns into 0, the same as no table at
    // all.
    const auto version = co_await tx.one("SELECT coalesce(max(version), 0) FROM outbox_schema");
    schema.found = static_cast<int>(version.row(0).integer(0));
  } else {
    co_await tx.one(
        "CREATE TABLE outbox_schema(version integer PRIMARY KEY,"
        " applied timestamptz NOT NULL DEFAULT now())");
  }
  if (schema.found > SchemaVersion)
    throw StoreFailure(OutboxError::NewerSchema, "schema version " + std::to_string(schema.found) +
                                                     ", this program knows up to " +
                                                     std::to_string(SchemaVersion));
  for (const auto& migration : Migrations) {
    // With found 0, step 1 runs as 13 statements in one round trip: its 12 and the INSERT of
    // version 1. With found 1 it is skipped.
    if (migration.version <= schema.found) continue;
    std::vector<Statement> step;
    for (const char* sql : migration.statements) step.push_back({sql, {}});
    step.push_back(
        {"INSERT INTO outbox_schema(version) VALUES ($1)", Params().int4(migration.version)});
    co_await tx.run(std::move(step));
  }
  schema.version = SchemaVersion;
}

}  // namespace wctp::outbox::pg
