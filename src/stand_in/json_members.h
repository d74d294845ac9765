#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quillsum::standin {

// The string member name of obj; "" when it is missing or not a string.
inline std::string memberText(const rapidjson::Value& obj, const char* name) {
  const auto it = obj.FindMember(name);
  if (it == obj.MemberEnd() || !it->value.IsString()) return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// The integer member name of obj; unset when it is missing or not a
// 64-bit integer.
inline std::optional<std::int64_t> memberInteger(const rapidjson::Value& obj,
                                                 const char* name) {
  const auto it = obj.FindMember(name);
  if (it == obj.MemberEnd() || !it->value.IsInt64()) return std::nullopt;
  return it->value.GetInt64();
}

}  // namespace quillsum::standin
