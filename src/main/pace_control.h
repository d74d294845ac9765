#pragma once

#include <optional>

#include "common/channel.h"
#include "common/pacer.h"
#include "main/supervisor_channel.h"

namespace quillsum {

// The supervisor paces the run through the channel (common/channel.h): the
// hello's member "pace" holds the settings to start with, and each later
// object {"v":1,"type":"pace",...} replaces them whole. Both carry
//   hold              true while no new row may start (pause file, replica
//                     lag: the supervisor decides, and says why itself)
//   rows_per_second   the row cap; 0 or absent: none
//   bytes_per_second  the cap on body bytes, all transfers together; 0 or
//                     absent: none
// Anything else in them is ignored.

// The settings an object of those members gives; nothing when a member has
// the wrong type or a negative value, so that a bad line changes nothing.
std::optional<paceSettings> readPace(const channelMessage& m);

// When the hello paces the run: sets p from it, has every later "pace"
// object set p, and returns true. Call before ch.startReading(); p must
// outlive ch.
bool followPace(supervisorChannel& ch, pacer& p);

}  // namespace quillsum
