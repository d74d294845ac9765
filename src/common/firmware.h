#pragma once

#include <cstdint>
#include <string>

namespace quillsum {

// A column value that may be NULL. A NULL value's text is empty.
struct nullText {
  std::string text;
  bool present = false;

  friend bool operator==(const nullText&, const nullText&) = default;
};

// One candidate row of t_firmware, copied by value into the work queue.
struct firmware {
  std::int64_t ID = 0;
  nullText Zone;        // storage_zone
  nullText Bucket;      // bucket_name
  nullText Path;        // file_path
  nullText Name;        // file_name
  nullText Key;         // file_key
  nullText ModifyTime;  // modify_time, as the server prints it

  friend bool operator==(const firmware&, const firmware&) = default;
};

}  // namespace quillsum
