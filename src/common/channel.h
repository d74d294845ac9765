#pragma once

// The channel between quillsum-supervise and quillsum: both programs' half
// of its wire format. The contract, for both sides and every branch that
// adds to it:
//
// - Opening it. Only the supervisor sets QUILLSUM_SUPERVISOR_FD=<n> when it
//   starts the tool: it makes socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC),
//   keeps one end and gives the tool the other as descriptor n (close-on-exec
//   cleared in the child only). The tool reads the variable first thing and
//   removes it from its environment, so that nothing it starts inherits it.
//   Without the variable, or with one that does not name an open socket, the
//   tool runs exactly as it does unsupervised. With it too: everything the
//   tool prints, its exit status, its statements and its requests are the
//   same; the channel is extra.
// - Lines. Both directions carry one JSON object per line (UTF-8, ending in
//   "\n", no other newline in it). Every object has "v" (an integer, the
//   channel's version, channelVersion) and "type" (a text). A reader ignores
//   members it does not know and objects of a type it does not know, so that
//   members and types can be added without a new version. An object with
//   another "v" is refused. The version changes only when a member's meaning
//   changes or a member a reader needs goes.
// - Hello. The supervisor's first line, written as soon as the tool has
//   started: {"v":1,"type":"hello","supervisor_version":"..."} plus the
//   settings the tool must know before it connects to anything (one member
//   per setting, added by whoever needs it). The tool waits for it at most
//   helloWait, before it connects to anything. A time-out, a line that is not
//   a hello, or another version: the tool closes its end and runs exactly as
//   unsupervised, with no events and nothing new on its standard error (the
//   supervisor sees the channel close and says so itself).
// - Later control lines, supervisor to tool (e.g. "pace"): read on the tool's
//   channel thread, which hands each object to the handler registered for its
//   type; unknown types are dropped.
// - Events, tool to supervisor: "start", "page", "row", "summary", "stop"
//   (main/events.h lists their members). A write never blocks, slows or fails
//   the run: it is a non-blocking send, and what does not fit in the socket
//   and a buffer of 1 MiB behind it is dropped and counted ("dropped" in
//   the stop event, when it gets through).
// - Who adds what: a hello member in supervise/hello.cc, read in the tool
//   from supervisorChannel::hello() (main/supervisor_channel.h); a control
//   type sent with watchedChild::send (supervise/watch.h) and handled by a
//   handler registered with supervisorChannel::onControl in main/main.cc
//   before startReading; an event or member in main/events.h, read in
//   supervise/supervisor.cc.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillsum {

inline constexpr const char* channelVariable = "QUILLSUM_SUPERVISOR_FD";
inline constexpr std::int64_t channelVersion = 1;
// How long the tool waits for the hello before it runs unsupervised. The
// supervisor writes it right after the fork, so only a stopped or swamped
// supervisor takes this long.
inline constexpr std::chrono::milliseconds helloWait{5000};
// The longest line either side accepts; a longer one is refused whole.
inline constexpr std::size_t maxChannelLine = 1 << 20;

// Builds one channel line: {"v":1,"type":TYPE, members in the order added}
// and its newline. Texts are escaped as JSON needs (invalid UTF-8 as
// U+FFFD), so that whatever a text holds the line stays one valid line.
class channelObject {
 public:
  explicit channelObject(std::string_view type);
  // An object with no "v" and no "type", to nest as another's member.
  static channelObject nested();
  channelObject& text(std::string_view name, std::string_view value);
  channelObject& integer(std::string_view name, std::int64_t value);
  // Finite values only; others are written as 0.
  channelObject& number(std::string_view name, double value);
  channelObject& boolean(std::string_view name, bool value);
  // value must be valid JSON already (an object built by another
  // channelObject's members(), say).
  channelObject& raw(std::string_view name, std::string_view value);
  // The whole line, newline included.
  std::string line() const;
  // Just the object, with no newline: to nest it as another's member.
  std::string object() const;

 private:
  channelObject() : out("{") {}
  void name(std::string_view n);
  std::string out;
};

struct channelMember {
  std::string name;  // decoded
  std::string raw;   // the value as written
};

// One line read from the channel, with its members' raw JSON values. A
// plain value: copies stand alone.
struct channelMessage {
  std::string type;
  std::vector<channelMember> members;

  // The raw value of the member named exactly so (the last one, if
  // repeated).
  std::optional<std::string_view> member(std::string_view name) const;
  // A member that is itself an object (a hello's setting, say), read as a
  // message of its own type "" (its "v" is not asked for).
  std::optional<channelMessage> objectMember(std::string_view name) const;
  // The member as a text or an integer, when it is one.
  std::optional<std::string> textMember(std::string_view name) const;
  std::optional<std::int64_t> integerMember(std::string_view name) const;
  std::optional<double> numberMember(std::string_view name) const;
  std::optional<bool> booleanMember(std::string_view name) const;
};

// Reads one line (without its newline): an error when it is not one JSON
// object, has no integer "v" equal to channelVersion, or no text "type".
result<channelMessage> readChannelLine(std::string_view line);

}  // namespace quillsum
