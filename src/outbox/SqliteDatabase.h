// One connection to an SQLite outbox file: opened with the outbox's schema checked (and made or
// migrated), statements prepared once and kept, failures as OutboxError values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "outbox/StoreFailure.h"

struct sqlite3;
struct sqlite3_stmt;

namespace wctp::outbox {

/// A prepared statement of the connection, reset and unbound when this goes.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bindNull(int index);
  /// The next row: true while there is one.
  bool step();
  /// Runs a statement that returns no rows.
  void run() {
    while (step()) {
    }
  }
  std::int64_t integer(int column) const;
  std::string text(int column) const;
  /// A time stored as milliseconds since 1970 (UTC).
  std::chrono::system_clock::time_point time(int column) const;
  bool isNull(int column) const;

 private:
  sqlite3_stmt* statement_;
};

class Database {
 public:
  /// The outbox schema version this program writes.
  static constexpr int SchemaVersion = 1;

  /// Opens path, making it (mode 0600) and its schema when it does not exist; throws
  /// StoreFailure for a damaged or foreign file, a newer schema, or one that cannot be opened.
  Database(const std::string& path, std::chrono::milliseconds busyTimeout);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const char* sql);
  /// The statement of sql, prepared at its first use.
  Statement prepare(const char* sql);
  std::int64_t changes() const;
  std::int64_t lastInsertId() const;
  /// False once SQLite has rolled the open transaction back by itself (a full disk can).
  bool inTransaction() const;
  /// Throws the StoreFailure of SQLite's result code.
  [[noreturn]] void fail(int code) const;
  const std::string& path() const { return path_; }
  /// The schema version the file had when it was opened (0: it was made then).
  int foundVersion() const { return foundVersion_; }

 private:
  void checkSchema();
  void createSchema();
  int storedVersion();

  std::string path_;
  int foundVersion_ = 0;
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace wctp::outbox
