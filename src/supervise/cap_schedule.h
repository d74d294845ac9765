#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillsum::supervise {

// A cap that may change with the time of day. Each entry holds from its
// minute of the day until the next entry's; the last one holds on past
// midnight until the first. An empty schedule, or an entry of 0, is no cap.
struct capSchedule {
  struct entry {
    int minute = 0;  // 0 to 1439, local time
    double perSecond = 0;
  };
  std::vector<entry> entries;  // ascending by minute

  // The cap at minute of the day (local time); 0 for none.
  double at(int minute) const;
  bool off() const;  // no cap at any time
};

// "N" (all day), "off", or a table such as "08:00,10M 19:00,off": entries
// "HH:MM,N" apart by blanks, times ascending. With suffixes, N may end in K,
// M or G (1024, 1024² and 1024³, as byte sizes go); without, it is a whole
// number. The error says what is wrong in the text's own terms.
result<capSchedule> parseCapSchedule(std::string_view text, bool suffixes);

}  // namespace quillsum::supervise
