/*
 * Sorts column type names into four families by comparing each name with a fixed list. The
 * comparisons are exact and case-sensitive, and no name is in two lists, so at most one function
 * is true for a name; for decimal or json all are false.
 */
#include "database/column_types.h"

namespace quillsum::database {

bool integerType(std::string_view dataType) {
  return dataType == "int" || dataType == "bigint" || dataType == "tinyint" ||
         dataType == "smallint" || dataType == "mediumint";
}

bool characterType(std::string_view dataType) {
  return dataType == "char" || dataType == "varchar" ||
         dataType == "tinytext" || dataType == "text" ||
         dataType == "mediumtext" || dataType == "longtext";
}

bool binaryType(std::string_view dataType) {
  return dataType == "binary" || dataType == "varbinary" ||
         dataType == "tinyblob" || dataType == "blob" ||
         dataType == "mediumblob" || dataType == "longblob";
}

bool approximateType(std::string_view dataType) {
  return dataType == "float" || dataType == "double";
}

}  // namespace quillsum::database
