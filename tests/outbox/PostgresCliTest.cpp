// wctp outbox on a PostgreSQL database: migrate, pages added by several processes seen by every
// one of them, and a connection string with a password refused without being shown.
#include <gtest/gtest.h>

#include "support/CliFixture.h"
#include "support/PostgresScratch.h"

namespace wctp::testing {
namespace {

class PostgresCliTest : public CliFixture {
 protected:
  ProcessResult box(std::vector<std::string> args, bool json = false) {
    args.insert(args.begin(), {"outbox", "--outbox", database_.conninfo()});
    if (json) args.insert(args.begin(), "--json");
    return wctp(args);
  }
  PostgresScratch database_;
};

TEST_F(PostgresCliTest, MigrateSaysFromWhichVersionAndEveryNodeSeesThePagesOfTheOthers) {
  const auto first = box({"migrate"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "Migrated Version=1 From=0\n");
  EXPECT_EQ(box({"migrate"}).out, "Schema Version=1 From=1\n");

  for (const auto* text : {"from node a", "from node b"}) {
    const auto added = box({"add", "4155551212", text});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out.rfind("Queued ID=", 0), 0u) << added.out;
  }
  EXPECT_EQ(lines(box({"list"}).out).size(), 2u);
  const auto stats = box({"stats"}, true);
  EXPECT_NE(stats.out.find("\"queued\":2,"), std::string::npos) << stats.out;
  const auto shown = box({"show", "2"});
  EXPECT_NE(shown.out.find("from node b"), std::string::npos) << shown.out;
}

TEST_F(PostgresCliTest, AConnectionStringWithAPasswordIsRefusedWithWhereToPutIt) {
  const auto refused =
      wctp({"outbox", "--outbox", "postgresql://pager:s3cret@127.0.0.1/pages", "list"});
  EXPECT_EQ(refused.exitCode, 3);
  EXPECT_NE(refused.err.find(".pgpass"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("s3cret"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace wctp::testing
