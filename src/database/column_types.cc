#include "database/column_types.h"

#include <cstddef>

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

bool plainCharsetName(std::string_view name) {
  // The longest name a server allows for any identifier.
  constexpr std::size_t maxName = 64;
  if (name.empty() || name.size() > maxName) return false;
  for (char ch : name) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                 (ch >= '0' && ch <= '9') || ch == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace quillsum::database
