/*
 * Writes channel lines and reads them back. A channelObject grows one string that stays open until
 * line() or object() returns a copy with the closing brace. Reading goes the other way:
 * readChannelLine splits a line into members, checks the version and then the type, and keeps the
 * values as raw JSON. They are decoded only when an accessor asks, and a member that is absent or
 * of another kind gives an empty result, not an error.
 */
#include "common/channel.h"

#include <charconv>
#include <cmath>

#include "common/format.h"
#include "common/json_scan.h"
#include "common/json_text.h"

namespace quillsum {

channelObject::channelObject(std::string_view type) {
  out = fmt::format("{{\"v\":{},\"type\":", channelVersion);
  appendJSONText(out, type);
}

channelObject channelObject::nested() { return channelObject(); }

void channelObject::name(std::string_view n) {
  // A size of 1 means only the "{" of a nested object is there, so its first member gets no comma:
  // nested().integer("a", 1).object() gives {"a":1}.
  if (out.size() > 1) out.push_back(',');
  appendJSONText(out, n);
  out.push_back(':');
}

channelObject& channelObject::text(std::string_view n, std::string_view value) {
  name(n);
  appendJSONText(out, value);
  return *this;
}

channelObject& channelObject::integer(std::string_view n, std::int64_t value) {
  name(n);
  out += std::to_string(value);
  return *this;
}

channelObject& channelObject::number(std::string_view n, double value) {
  name(n);
  // JSON has no way to write NaN or infinity; either would make the whole line unreadable.
  out += std::isfinite(value) ? fmt::format("{}", value) : "0";
  return *this;
}

channelObject& channelObject::boolean(std::string_view n, bool value) {
  name(n);
  out += value ? "true" : "false";
  return *this;
}

channelObject& channelObject::raw(std::string_view n, std::string_view value) {
  name(n);
  out += value;
  return *this;
}

std::string channelObject::object() const { return out + "}"; }

std::string channelObject::line() const { return out + "}\n"; }

namespace {

result<std::vector<channelMember>> membersOf(std::string_view text) {
  const scanResult scanned = scanValue(text, 0, true);
  if (scanned.status != scanStatus::ok) return fail(scanned.message);
  // The scan stops at the end of the first value, so the rest is checked here: blanks may follow
  // it, but a second value as in "{} {}" is refused.
  if (text.find_first_not_of(jsonBlanks, scanned.end) != std::string::npos) {
    return fail("JSON 值之后还有内容");
  }
  const std::size_t start = text.find_first_not_of(jsonBlanks);
  const std::string_view raw = text.substr(start, scanned.end - start);
  if (kindOf(raw) != jsonKind::object) return fail("不是 JSON 对象");
  std::vector<channelMember> members;
  for (const jsonMember& m : objectMembers(raw)) {
    members.push_back({.name = m.name, .raw = std::string(m.raw)});
  }
  return members;
}

}  // namespace

std::optional<std::string_view> channelMessage::member(
    std::string_view name) const {
  // Searching from the back makes the last duplicate win: {"a":1,"a":2} gives 2. The view returned
  // points into members and must not outlive this message.
  for (auto m = members.rbegin(); m != members.rend(); ++m) {
    if (m->name == name) return m->raw;
  }
  return std::nullopt;
}

std::optional<channelMessage> channelMessage::objectMember(
    std::string_view name) const {
  const std::optional<std::string_view> raw = member(name);
  if (!raw || kindOf(*raw) != jsonKind::object) return std::nullopt;
  result<std::vector<channelMember>> inner = membersOf(*raw);
  if (!inner) return std::nullopt;
  return channelMessage{.type = "", .members = std::move(*inner)};
}

std::optional<std::string> channelMessage::textMember(
    std::string_view name) const {
  const std::optional<std::string_view> raw = member(name);
  if (!raw || kindOf(*raw) != jsonKind::text) return std::nullopt;
  return decodeText(*raw);
}

std::optional<std::int64_t> channelMessage::integerMember(
    std::string_view name) const {
  const std::optional<std::string_view> raw = member(name);
  if (!raw || kindOf(*raw) != jsonKind::number) return std::nullopt;
  return integerValue(*raw);
}

std::optional<double> channelMessage::numberMember(
    std::string_view name) const {
  const std::optional<std::string_view> raw = member(name);
  if (!raw || kindOf(*raw) != jsonKind::number) return std::nullopt;
  double v = 0;
  const auto [end, ec] =
      std::from_chars(raw->data(), raw->data() + raw->size(), v);
  // The number must be used up to its last byte and fit a double; 1e999 is valid JSON but out of
  // range, so it gives nothing.
  if (ec != std::errc() || end != raw->data() + raw->size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<bool> channelMessage::booleanMember(
    std::string_view name) const {
  const std::optional<std::string_view> raw = member(name);
  if (!raw || kindOf(*raw) != jsonKind::boolean) return std::nullopt;
  return *raw == "true";
}

result<channelMessage> readChannelLine(std::string_view line) {
  // Checked before any scanning, so an overlong line costs no parsing; one of exactly
  // maxChannelLine bytes still passes.
  if (line.size() > maxChannelLine) return fail("通道消息过长");
  result<std::vector<channelMember>> members = membersOf(line);
  if (!members) return fail(members.error());
  channelMessage msg{.type = "", .members = std::move(*members)};
  const std::optional<std::int64_t> v = msg.integerMember("v");
  if (!v) return fail("通道消息缺少版本 v");
  // The version is settled before the type is looked at, so a line of another version is reported
  // as that even when its type is missing.
  if (*v != channelVersion) {
    return fail(fmt::format("通道版本 {} 不受支持（本程序为 {}）", *v,
                            channelVersion));
  }
  std::optional<std::string> type = msg.textMember("type");
  if (!type) return fail("通道消息缺少 type");
  msg.type = std::move(*type);
  return msg;
}

}  // namespace quillsum
