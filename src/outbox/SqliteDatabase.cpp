#include "outbox/SqliteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "wctp/Outbox.h"

namespace wctp::outbox {

namespace {

/// The log a connection leaves behind when it closes, at most: the next one to open reads it
/// whole, a quarter megabyte in some hundred microseconds.
constexpr off_t MostLogBytesLeft = 256 << 10;

/// Marks the file as an outbox ("WCTP"), so another program's database is told apart.
constexpr int ApplicationId = 0x57435450;

const char* const SchemaV1[] = {
    "CREATE TABLE schema_version(version INTEGER NOT NULL)",
    // One row a page. content is the stored form of everything that goes into its document;
    // due is the time of its next attempt (queued) or query (tracked); delivery keeps a notice
    // that came before the outcome of its attempt; the lease columns are set while a worker
    // holds it. Times are milliseconds since 1970 (UTC).
    "CREATE TABLE pages("
    " id INTEGER PRIMARY KEY,"
    " message_id TEXT NOT NULL UNIQUE,"
    " device TEXT NOT NULL,"
    " content TEXT NOT NULL,"
    " gateway TEXT NOT NULL DEFAULT '',"
    " origin TEXT NOT NULL DEFAULT '',"
    " state TEXT NOT NULL,"
    " created INTEGER NOT NULL,"
    " updated INTEGER NOT NULL,"
    " due INTEGER NOT NULL,"
    " expires INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " code INTEGER NOT NULL DEFAULT 0,"
    " http_status INTEGER NOT NULL DEFAULT 0,"
    " text TEXT NOT NULL DEFAULT '',"
    " tracking_number TEXT NOT NULL DEFAULT '',"
    " tracked INTEGER NOT NULL DEFAULT 0,"
    " delivery TEXT,"
    " lease_owner TEXT,"
    " lease_token INTEGER,"
    " lease_expires INTEGER)",
    "CREATE INDEX pages_due ON pages(gateway, due) WHERE state = 'queued'",
    "CREATE INDEX pages_leased ON pages(gateway, lease_expires) WHERE lease_owner IS NOT NULL",
    "CREATE INDEX pages_tracked ON pages(gateway, due) WHERE tracked = 1",
    "CREATE INDEX pages_tracking ON pages(tracking_number) WHERE tracking_number <> ''",
    "CREATE INDEX pages_state ON pages(state, created)",
    "CREATE INDEX pages_created ON pages(created)",
    "CREATE TABLE attempts("
    " page_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE,"
    " at INTEGER NOT NULL, url TEXT NOT NULL, result TEXT NOT NULL, code INTEGER NOT NULL,"
    " http_status INTEGER NOT NULL, text TEXT NOT NULL, owner TEXT NOT NULL)",
    "CREATE INDEX attempts_page ON attempts(page_id)",
    "CREATE INDEX attempts_at ON attempts(at)",
    "CREATE TABLE notices("
    " page_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE,"
    " at INTEGER NOT NULL, state TEXT NOT NULL, code INTEGER NOT NULL, text TEXT NOT NULL,"
    " source TEXT NOT NULL)",
    "CREATE INDEX notices_page ON notices(page_id)",
};

OutboxError errorOf(int code, int systemError = 0) {
  // A write the file system refused for want of room is a full disk, whatever SQLite calls it.
  if (systemError == ENOSPC || systemError == EFBIG || systemError == EDQUOT)
    return OutboxError::Full;
  // SQLite does not always keep the errno of a short write; a write that fails is one the file
  // system had no room for.
  if (code == SQLITE_IOERR_WRITE) return OutboxError::Full;
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return OutboxError::Damaged;
    case SQLITE_FULL:
      return OutboxError::Full;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return OutboxError::Locked;
    default:
      return OutboxError::Io;
  }
}

/// SQLite syncs the directory after the first write to a log it opened with permission to make
/// it, so that a new log's name survives a crash. A log that exists already has a durable name:
/// this file system opens it without that permission, which spares every short run (one page
/// added) an fsync. A log removed meanwhile is opened as SQLite asks.
struct ExistingLogVfs {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;

  static int open(sqlite3_vfs* self, const char* name, sqlite3_file* file, int flags,
                  int* outFlags) {
    auto* base = static_cast<sqlite3_vfs*>(self->pAppData);
    if (name && (flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) &&
        ::access(name, F_OK) == 0) {
      if (base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, outFlags) == SQLITE_OK)
        return SQLITE_OK;
    }
    return base->xOpen(base, name, file, flags, outFlags);
  }

  /// The name of the file system, registered at the first use.
  static const char* name() {
    static const char* const registered = [] {
      static ExistingLogVfs shim;
      shim.base = sqlite3_vfs_find(nullptr);
      if (!shim.base) return static_cast<const char*>(nullptr);
      shim.vfs = *shim.base;
      shim.vfs.zName = "wctp-outbox";
      shim.vfs.pAppData = shim.base;
      shim.vfs.pNext = nullptr;
      shim.vfs.xOpen = &ExistingLogVfs::open;
      return sqlite3_vfs_register(&shim.vfs, 0) == SQLITE_OK ? shim.vfs.zName : nullptr;
    }();
    return registered;
  }
};

/// Makes the file with mode 0600 when it is missing: SQLite would make it readable by all, and
/// its journal files take the mode of the database.
void createPrivately(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

Statement::~Statement() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bindNull(int index) {
  sqlite3_bind_null(statement_, index);
  return *this;
}

bool Statement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  sqlite3* const db = sqlite3_db_handle(statement_);
  throw StoreFailure(errorOf(result, sqlite3_system_errno(db)), sqlite3_errmsg(db));
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::chrono::system_clock::time_point Statement::time(int column) const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(integer(column))));
}

std::string Statement::text(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  const auto size = sqlite3_column_bytes(statement_, column);
  return bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Database::Database(const std::string& path, std::chrono::milliseconds busyTimeout) : path_(path) {
  createPrivately(path);
  const int opened = sqlite3_open_v2(
      path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, ExistingLogVfs::name());
  if (opened != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreFailure(errorOf(opened), message);
  }
  sqlite3_extended_result_codes(db_, 1);
  // The last connection to close leaves the log for the next one (see ~Database): a short run
  // (one page added) pays for its own commit, not for a checkpoint as well.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count()));
  try {
    // The first read tells a damaged or foreign file before anything is written to it.
    checkSchema();
    // WAL: readers never wait for the writer. FULL: a commit is on disk before it returns.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA foreign_keys=ON");
    // A cache of a megabyte: the memory of a worker stays the same whatever the queue's length.
    exec("PRAGMA cache_size=-1024");
  } catch (...) {
    for (const auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
    throw;
  }
}

Database::~Database() {
  // Each connection that opens reads the whole log: once it has grown, it is folded into the
  // database and emptied (which fails harmlessly while another connection reads it).
  struct stat log {};
  if (::stat((path_ + "-wal").c_str(), &log) == 0 && log.st_size > MostLogBytesLeft)
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  for (const auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

void Database::exec(const char* sql) {
  char* message = nullptr;
  const int result = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (result == SQLITE_OK) return;
  const std::string text = message ? message : sqlite3_errstr(result);
  sqlite3_free(message);
  throw StoreFailure(errorOf(result, sqlite3_system_errno(db_)), text);
}

Statement Database::prepare(const char* sql) {
  auto& statement = statements_[sql];
  if (!statement) {
    const int result =
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (result != SQLITE_OK) {
      statements_.erase(sql);
      fail(result);
    }
  }
  return Statement(statement);
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

bool Database::inTransaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Database::lastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

void Database::fail(int code) const {
  throw StoreFailure(errorOf(code, sqlite3_system_errno(db_)), sqlite3_errmsg(db_));
}

int Database::storedVersion() {
  auto version = prepare("SELECT MAX(version) FROM schema_version");
  return version.step() ? static_cast<int>(version.integer(0)) : 0;
}

void Database::checkSchema() {
  exec("BEGIN IMMEDIATE");
  try {
    std::int64_t application = 0, tables = 0;
    {
      auto id = prepare("PRAGMA application_id");
      if (id.step()) application = id.integer(0);
    }
    {
      auto count = prepare("SELECT COUNT(*) FROM sqlite_schema");
      if (count.step()) tables = count.integer(0);
    }
    if (tables == 0 && application == 0) {
      createSchema();
    } else if (application != ApplicationId) {
      throw StoreFailure(OutboxError::Foreign, "application id " + std::to_string(application));
    } else if (const int version = foundVersion_ = storedVersion(); version > SchemaVersion) {
      throw StoreFailure(OutboxError::NewerSchema, "schema version " + std::to_string(version) +
                                                       ", this program knows up to " +
                                                       std::to_string(SchemaVersion));
    }
    // Migrations from older versions go here, one step a version, when there are any.
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Database::createSchema() {
  for (const char* statement : SchemaV1) exec(statement);
  exec(("PRAGMA application_id=" + std::to_string(ApplicationId)).c_str());
  prepare("INSERT INTO schema_version(version) VALUES (?)").bind(1, SchemaVersion).run();
}

}  // namespace wctp::outbox
