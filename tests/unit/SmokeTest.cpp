/*
 * Runs one search whose answer, 2, counts positions from one.
 */
#include <gtest/gtest.h>

#include "modWCTP/TextSearch.h"

TEST(Smoke, FindIsOneBased) { EXPECT_EQ(wctp::find("abc", "b", 1), 2); }
