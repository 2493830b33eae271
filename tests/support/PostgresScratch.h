// The tests' PostgreSQL: the throwaway cluster the test run starts (scripts/postgres-cluster, a
// CTest fixture), and a schema of its own for each test, dropped after it.
//
//   PostgresScratch db;                 // a fresh schema in the test run's cluster
//   options.path = db.conninfo();       // what the outbox connects with
//   db.exec("UPDATE outbox_pages ...");
#pragma once

#include <string>
#include <vector>

namespace wctp::testing {

/// The connection string of the cluster in dir (its conninfo file); throws std::runtime_error,
/// naming the command that starts one, when there is none.
std::string clusterConninfo(const std::string& dir);
/// The cluster the test run started: $WCTP_TEST_POSTGRES, else the build tree's.
std::string testClusterDirectory();

class PostgresScratch {
 public:
  /// A new schema in the cluster of dir (default: the test run's).
  explicit PostgresScratch(const std::string& dir = testClusterDirectory());
  ~PostgresScratch();
  PostgresScratch(const PostgresScratch&) = delete;
  PostgresScratch& operator=(const PostgresScratch&) = delete;

  /// The cluster's connection string, with the schema first on the search path.
  const std::string& conninfo() const { return conninfo_; }
  /// The cluster's connection string as it is (the public schema).
  const std::string& cluster() const { return cluster_; }
  const std::string& schemaName() const { return schema_; }
  /// Runs sql in the schema; throws std::runtime_error with the server's message on failure.
  void exec(const std::string& sql) const;
  /// The first column of the rows sql returns, as text.
  std::vector<std::string> column(const std::string& sql) const;

 private:
  std::string cluster_, schema_, conninfo_;
};

}  // namespace wctp::testing
