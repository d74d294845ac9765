#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/mask.h"
#include "flags/flag_values.h"

namespace quillsum {

// A set of named options that reads arguments the way Go's flag package
// does, so that "-name value", "--name=value" and friends all work as
// operators expect. Problems and the usage listing go to the output sink
// as raw lines, never through the time-stamped log. One thread at a time.
class flagSet {
 public:
  using outputSink = std::function<void(std::string_view)>;

  flagSet(std::string name, outputSink output);

  // Each declaration stores the default in *target at once; parse then
  // overwrites it for every occurrence, so the last one wins. Two options
  // may share a target. The targets must outlive parse.
  void stringVar(std::string* target, std::string name, std::string def,
                 std::string help);
  void intVar(std::int64_t* target, std::string name, std::int64_t def,
              std::string help);
  void durationVar(std::chrono::nanoseconds* target, std::string name,
                   std::chrono::nanoseconds def, std::string help);
  void boolVar(bool* target, std::string name, bool def, std::string help);
  // An option that may be given more than once: each value is added to
  // *target, which starts empty.
  void listVar(std::vector<std::string>* target, std::string name,
               std::string help);
  // The option's value is never shown: problem lines and shownArgs put
  // valueMask in its place, wherever the value stands in the arguments.
  void hideValue(std::string_view name);
  static constexpr std::string_view valueMask = secretMask;

  // Stops at "--" or at the first argument that is not an option (a lone
  // "-" included). -h and -help, unless declared, print the usage and
  // fail with a helpRequested error; any other problem prints its line and
  // the usage and fails with that line as the error's text.
  [[nodiscard]] result<void> parse(std::span<const std::string> arguments);

  // What is left after the options.
  const std::vector<std::string>& args() const { return rest; }
  // args() as messages show them, with hidden values masked.
  std::vector<std::string> shownArgs() const;
  // Whether parse set the option, even to its default or an empty value.
  bool given(std::string_view name) const;
  // "Usage of <name>:" and two lines per option, sorted by name.
  std::string usage() const;

 private:
  struct flag {
    std::string name;
    std::string help;
    std::string defText;
    std::variant<std::string*, std::int64_t*, std::chrono::nanoseconds*, bool*,
                 std::vector<std::string>*>
        target;
    bool given = false;
    bool hidden = false;
  };

  flag* find(std::string_view flagName);
  const flag* find(std::string_view flagName) const;
  // The arguments with the values of hidden options masked: "-name=value"
  // keeps its name, and the argument after "-name" or "-name=" is masked
  // whole, since that is where an operator's value ends up. The values so
  // found go to secrets, and are masked wherever else they were typed.
  std::vector<std::string> masked(std::span<const std::string> arguments);
  void declare(flag f);
  error failf(std::string message);
  // One argument; true when it was an option and parsing goes on.
  result<bool> parseOne(std::span<const std::string>& arguments);

  std::string setName;
  outputSink out;
  std::vector<flag> flags;  // in declaration order
  std::vector<std::string> rest;
  std::vector<std::string> shown;  // what parse was given, as masked() shows it
  std::vector<std::string> secrets;  // hidden values as parse was given them
};

// Writes the bytes to standard error as they are.
void writeStderr(std::string_view bytes);

}  // namespace quillsum
