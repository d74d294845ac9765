/*
 * Checks three of the type tests, each against names it must accept and names it must refuse. The
 * refused ones include near misses: upper case, an added width or sign, and the empty string.
 */
#include "database/column_types.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillsum::database {
namespace {

TEST(integerType, table) {
  for (std::string_view t :
       {"int", "bigint", "tinyint", "smallint", "mediumint"}) {
    EXPECT_TRUE(integerType(t)) << t;
  }
  // SQL takes integer as a synonym of int, but only the spelling int matches here.
  for (std::string_view t :
       {"INT", "decimal", "varchar", "bit", "", "integer", "bigint unsigned"}) {
    EXPECT_FALSE(integerType(t)) << t;
  }
}

TEST(characterType, table) {
  for (std::string_view t :
       {"char", "varchar", "tinytext", "text", "mediumtext", "longtext"}) {
    EXPECT_TRUE(characterType(t)) << t;
  }
  // enum and json values read as text too, yet neither counts as a character type.
  for (std::string_view t : {"VARCHAR", "binary", "varbinary", "blob", "enum",
                             "json", "int", "", "varchar(32)"}) {
    EXPECT_FALSE(characterType(t)) << t;
  }
}

TEST(binaryType, table) {
  for (std::string_view t :
       {"binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob"}) {
    EXPECT_TRUE(binaryType(t)) << t;
  }
  for (std::string_view t :
       {"BLOB", "char", "varchar", "text", "bit", "", "varbinary(64)"}) {
    EXPECT_FALSE(binaryType(t)) << t;
  }
}

}  // namespace
}  // namespace quillsum::database
