#pragma once

#include <cstdint>
#include <string_view>

#include "common/firmware.h"

namespace quillsum::database::mysql {

// One parameter value. Texts are bound with their explicit length, so quotes,
// backslashes and NUL bytes reach the server as data, never as SQL.
struct param {
  enum class kind { null, integer, text };
  kind type = kind::null;
  std::int64_t number = 0;
  std::string_view text;

  static param integer(std::int64_t n) {
    return {.type = kind::integer, .number = n, .text = {}};
  }
  static param str(std::string_view s) {
    return {.type = kind::text, .number = 0, .text = s};
  }
  // NULL when the value is absent, its text otherwise.
  static param nullable(const nullText& v) {
    return v.present ? str(v.text) : param{};
  }
};

}  // namespace quillsum::database::mysql
