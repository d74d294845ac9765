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

// The name goes into the update's text: nothing but a plain name may pass.
TEST(plainCharsetName, table) {
  for (std::string_view n :
       {"utf8mb4", "latin1", "utf8mb3", "UTF8", "gb18030", "ucs2", "binary"}) {
    EXPECT_TRUE(plainCharsetName(n)) << n;
  }
  using namespace std::string_view_literals;
  for (std::string_view n :
       {""sv, "latin1)"sv, "utf8 "sv, "`x`"sv, "latin1; DROP TABLE t"sv,
        "a-b"sv, "ü"sv, "utf8\0x"sv}) {
    EXPECT_FALSE(plainCharsetName(n)) << n;
  }
  EXPECT_TRUE(plainCharsetName(std::string(64, 'a')));
  EXPECT_FALSE(plainCharsetName(std::string(65, 'a')));
}

}  // namespace
}  // namespace quillsum::database
