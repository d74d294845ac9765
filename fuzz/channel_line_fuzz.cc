// The channel's lines: what either program reads from the other, and what
// it builds from texts that come from outside (owner ids, versions).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using quillsum::fuzz::require;
  const std::string_view in = quillsum::fuzz::bytesOf(data, size);
  // Whatever arrives is read or refused, never more.
  if (auto msg = quillsum::readChannelLine(in)) {
    for (const auto& m : msg->members) {
      (void)msg->textMember(m.name);
      (void)msg->integerMember(m.name);
      (void)msg->numberMember(m.name);
      (void)msg->objectMember(m.name);
    }
  }
  // Whatever a text holds, the line built from it is one line, reads back,
  // and gives the text back when it was valid UTF-8.
  const std::size_t cut = in.find('\0');
  const std::string_view type = in.substr(0, cut);
  const std::string_view text =
      cut == std::string_view::npos ? "" : in.substr(cut + 1);
  const std::string line =
      quillsum::channelObject(type).text("t", text).integer("n", -1).line();
  require(line.find('\n') == line.size() - 1, "one line");
  auto back = quillsum::readChannelLine(
      std::string_view(line).substr(0, line.size() - 1));
  require(back.has_value(), "a built line reads back");
  if (quillsum::fuzz::validUTF8(type)) require(back->type == type, "type");
  if (quillsum::fuzz::validUTF8(text)) {
    require(back->textMember("t") == text, "text");
  }
  require(back->integerMember("n") == -1, "integer");
  return 0;
}
