/*
 * Turns pace objects into settings for a pacer, once from the hello and then from each control
 * object the channel delivers.
 */
#include "main/pace_control.h"

namespace quillsum {

std::optional<paceSettings> readPace(const channelMessage& m) {
  // Starts from the defaults, not the current settings, so an absent member resets its value.
  paceSettings s;
  if (m.member("hold")) {
    std::optional<bool> hold = m.booleanMember("hold");
    if (!hold) return std::nullopt;
    s.hold = *hold;
  }
  for (auto [name, target] :
       {std::pair{"rows_per_second", &paceSettings::rowsPerSecond},
        std::pair{"bytes_per_second", &paceSettings::bytesPerSecond}}) {
    if (!m.member(name)) continue;
    std::optional<double> v = m.numberMember(name);
    // Written as a negated >= so that NaN is refused too.
    if (!v || !(*v >= 0)) return std::nullopt;
    s.*target = *v;
  }
  return s;
}

bool followPace(supervisorChannel& ch, pacer& p) {
  const std::optional<channelMessage> start = ch.hello().objectMember("pace");
  if (!start) return false;
  // Bad settings in the hello leave p untouched, but later objects are still followed.
  if (std::optional<paceSettings> s = readPace(*start)) p.set(*s);
  ch.onControl("pace", [&p](const channelMessage& m) {
    if (std::optional<paceSettings> s = readPace(m)) p.set(*s);
  });
  return true;
}

}  // namespace quillsum
