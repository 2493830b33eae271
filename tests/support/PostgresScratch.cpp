/*
 * Gives each test object a PostgreSQL schema of its own and runs SQL in it. Each statement goes
 * through run, which opens a connection and closes it again, so a SET or an open transaction does
 * not last into the next call. The constructor creates the schema over the plain cluster string,
 * then derives conninfo_, whose search_path sends later statements there; the destructor drops the
 * schema over the cluster string.
 */
#include "support/PostgresScratch.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace wctp::testing {

namespace {

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
  void operator()(PGresult* result) const { PQclear(result); }
};

std::unique_ptr<PGconn, Finish> connect(const std::string& conninfo) {
  std::unique_ptr<PGconn, Finish> connection(PQconnectdb(conninfo.c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK)
    throw std::runtime_error("cannot connect to " + conninfo + ": " +
                             PQerrorMessage(connection.get()));
  // Drops server notices, such as the one DROP SCHEMA IF EXISTS raises for a missing schema; libpq
  // would print them to stderr.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  return connection;
}

std::unique_ptr<PGresult, Clear> run(const std::string& conninfo, const std::string& sql) {
  const auto connection = connect(conninfo);
  std::unique_ptr<PGresult, Clear> result(PQexec(connection.get(), sql.c_str()));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
  // A PGresult does not depend on its connection, so it stays readable after the connection closes
  // here.
  return result;
}

}  // namespace

std::string clusterConninfo(const std::string& dir) {
  std::ifstream file(dir + "/conninfo");
  std::string conninfo;
  if (!std::getline(file, conninfo) || conninfo.empty())
    throw std::runtime_error("no PostgreSQL cluster in " + dir +
                             ": ctest starts one, or scripts/postgres-cluster start " + dir);
  return conninfo;
}

std::string testClusterDirectory() {
  if (const char* dir = std::getenv("WCTP_TEST_POSTGRES"); dir && *dir) return dir;
  return WCTP_TEST_POSTGRES_DIR;
}

PostgresScratch::PostgresScratch(const std::string& dir) : cluster_(clusterConninfo(dir)) {
  static std::atomic<int> count{0};
  // The process id separates test programs sharing the cluster, the counter the objects of one
  // process: test_4711_1, then test_4711_2.
  schema_ = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
  run(cluster_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
  conninfo_ = cluster_ + " options='-c search_path=" + schema_ + "'";
}

PostgresScratch::~PostgresScratch() {
  try {
    run(cluster_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  } catch (const std::exception&) {
    // A cluster already gone takes the schema with it.
  }
}

void PostgresScratch::exec(const std::string& sql) const {
  run(conninfo_, sql);
}

std::vector<std::string> PostgresScratch::column(const std::string& sql) const {
  const auto result = run(conninfo_, sql);
  std::vector<std::string> values;
  // An SQL NULL comes back from PQgetvalue as an empty text.
  for (int n = 0; n < PQntuples(result.get()); ++n)
    values.push_back(PQgetvalue(result.get(), n, 0));
  return values;
}

}  // namespace wctp::testing
