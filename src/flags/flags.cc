/*
 * Keeps a set of typed options, each bound to a caller's variable, and parses command-line
 * arguments into those variables. Declaring an option stores its default at once and keeps the
 * pointer, so the variable must outlive the parsing. Hidden options must be declared, then marked
 * with hideValue, before parse runs: it first makes a masked copy of the arguments in shown and
 * gathers hidden values in secrets. parseOne then takes options off the front until the first
 * positional argument, and what is left goes to rest. Refusals pass through failf, which masks and
 * escapes the message and prints the usage.
 */
#include "flags/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/escape.h"
#include "common/format.h"
#include "common/mask.h"

namespace quillsum {

void writeStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // stderr is gone; there is nowhere left to report it
    }
    // write may accept just part of the bytes; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

flagSet::flagSet(std::string name, outputSink output)
    : setName(std::move(name)), out(std::move(output)) {}

void flagSet::declare(flag f) { flags.push_back(std::move(f)); }

void flagSet::stringVar(std::string* target, std::string name, std::string def,
                        std::string help) {
  *target = def;
  // The default was copied to the target first, because it is moved away here.
  declare({.name = std::move(name),
           .help = std::move(help),
           .defText = std::move(def),
           .target = target});
}

void flagSet::intVar(std::int64_t* target, std::string name, std::int64_t def,
                     std::string help) {
  *target = def;
  declare({.name = std::move(name),
           .help = std::move(help),
           .defText = std::to_string(def),
           .target = target});
}

void flagSet::durationVar(std::chrono::nanoseconds* target, std::string name,
                          std::chrono::nanoseconds def, std::string help) {
  *target = def;
  declare({.name = std::move(name),
           .help = std::move(help),
           .defText = durationText(def),
           .target = target});
}

void flagSet::boolVar(bool* target, std::string name, bool def,
                      std::string help) {
  *target = def;
  declare({.name = std::move(name),
           .help = std::move(help),
           .defText = std::string(boolText(def)),
           .target = target});
}

void flagSet::listVar(std::vector<std::string>* target, std::string name,
                      std::string help) {
  // A list has no default: it starts empty and each use of the option appends one value.
  target->clear();
  declare({.name = std::move(name),
           .help = std::move(help),
           .defText = "",
           .target = target});
}

const flagSet::flag* flagSet::find(std::string_view flagName) const {
  for (const flag& f : flags) {
    if (f.name == flagName) return &f;
  }
  return nullptr;
}

flagSet::flag* flagSet::find(std::string_view flagName) {
  return const_cast<flag*>(std::as_const(*this).find(flagName));
}

// False for an unknown name, and also for an option whose value was refused, since parseOne sets
// the mark after storing the value.
bool flagSet::given(std::string_view name) const {
  const flag* f = find(name);
  return f != nullptr && f->given;
}

void flagSet::hideValue(std::string_view name) {
  if (flag* f = find(name)) f->hidden = true;
}

std::vector<std::string> flagSet::masked(
    std::span<const std::string> arguments) {
  // The copy keeps the number and order of the arguments; parseOne and shownArgs find an
  // argument's masked form by its position.
  std::vector<std::string> list(arguments.begin(), arguments.end());
  secrets.clear();
  bool maskNext = false;
  for (std::string& a : list) {
    // Reads and clears the mark in one step, so it covers just the argument directly after the
    // option.
    const bool isValue = std::exchange(maskNext, false);
    // Any number of dashes: a malformed "---name=value" is echoed too.
    const std::size_t start = a.find_first_not_of('-');
    const std::string_view body = start == 0 || start == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(a).substr(start);
    const std::size_t eq = body.find('=');
    const flag* f = body.empty() ? nullptr : find(body.substr(0, eq));
    if (f != nullptr && f->hidden) {
      if (eq == std::string_view::npos || eq + 1 == body.size()) {
        // The value is the next argument. Where this one is itself the
        // value of the option before it, the option was typed twice and the
        // next argument is the secret all the same.
        maskNext = true;
        if (isValue) a = valueMask;
        continue;
      }
      // The value is copied before a is resized, because body is a view into a. With a hidden
      // option named key, "-key=abc" keeps "-key=" and abc goes to secrets.
      secrets.emplace_back(body.substr(eq + 1));
      if (!isValue) {
        a.resize(start + eq + 1);
        a.append(valueMask);
        continue;
      }
    }
    // The argument is replaced whole, whatever it looks like, and its old text joins the secrets.
    if (isValue) secrets.push_back(std::exchange(a, std::string(valueMask)));
  }
  // A value typed once more, say after the options had already ended.
  for (std::string& a : list) {
    // A second pass, once the secrets are complete, also reaches a value that was typed ahead of
    // its option.
    for (const std::string& secret : secrets) maskWithin(a, secret, valueMask);
  }
  return list;
}

std::vector<std::string> flagSet::shownArgs() const {
  // The positional arguments are the tail of the command line, so their masked forms are the last
  // rest.size() entries: with 5 arguments and 2 left over, those at index 3 and 4.
  std::vector<std::string> list(
      shown.end() - static_cast<std::ptrdiff_t>(rest.size()), shown.end());
  // The value itself, typed once more where the options had ended.
  for (const flag& f : flags) {
    // Reads the variable as it stands now, so a hidden default, which masked never saw on the
    // command line, is covered too.
    std::string* const* text = std::get_if<std::string*>(&f.target);
    if (!f.hidden || text == nullptr || (*text)->empty()) continue;
    for (std::string& a : list) maskWithin(a, **text, valueMask);
  }
  return list;
}

namespace {

// The word shown after the name in the usage listing ("" for a boolean)
// and the text of the kind's zero value, whose default is not shown.
struct kindText {
  std::string_view word, zero;
};

// The overload is picked by pointer type and the pointer is not followed. A new target type needs
// its own overload here, or usage will not compile.
kindText kindOf(const std::string*) { return {"string", ""}; }
kindText kindOf(const std::int64_t*) { return {"int", "0"}; }
kindText kindOf(const std::chrono::nanoseconds*) { return {"duration", "0s"}; }
kindText kindOf(const bool*) { return {"", "false"}; }
kindText kindOf(const std::vector<std::string>*) { return {"value", ""}; }

}  // namespace

std::string flagSet::usage() const {
  // Sorts pointers, which leaves the options themselves in the order of declaration.
  std::vector<const flag*> sorted;
  for (const flag& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const flag* a, const flag* b) { return a->name < b->name; });
  std::string text = fmt::format("Usage of {}:\n", setName);
  for (const flag* f : sorted) {
    const kindText kind = std::visit(
        [](const auto* target) { return kindOf(target); }, f->target);
    // Two blanks, a dash and a one-letter name make 4 characters, the length tested below. A kind
    // word makes the line longer and sends the help to the next line.
    std::string line = "  -" + f->name;
    if (!kind.word.empty()) line.append(" ").append(kind.word);
    // A one-letter boolean keeps its help on the same line.
    line.append(line.size() <= 4 ? "\t" : "\n    \t");
    for (const char c : f->help) {
      if (c == '\n') {
        line.append("\n    \t");
      } else {
        line.push_back(c);
      }
    }
    if (f->defText != kind.zero) {
      const bool isText = std::holds_alternative<std::string*>(f->target);
      line.append(" (default ")
          .append(isText ? quote(f->defText) : f->defText)
          .append(")");
    }
    text.append(line).push_back('\n');
  }
  return text;
}

error flagSet::failf(std::string message) {
  // A line may quote an argument's name or value, in which a hidden value
  // can hide too.
  for (const std::string& secret : secrets)
    maskWithin(message, secret, valueMask);
  // The same escapes as the log line that repeats it: an argument cannot
  // break this line either.
  std::string line;
  escapeControls(message, [&](std::string_view piece) { line.append(piece); });
  out(line + "\n");
  out(usage());
  // The returned message is masked but not escaped; escaping is left to whoever prints it.
  return error::make(std::move(message));
}

// Returns true after storing one option, false where the options end, and an error otherwise. It
// moves arguments past what it consumed, so the span stays a tail of the one given to parse.
result<bool> flagSet::parseOne(std::span<const std::string>& arguments) {
  if (arguments.empty()) return false;
  const std::string& s = arguments.front();
  // A lone "-" is a positional argument.
  if (s.size() < 2 || s[0] != '-') return false;
  // Problem lines show the argument as masked(): a hidden option's value,
  // or the argument after an empty one, never appears.
  const std::string& shownArg = shown[shown.size() - arguments.size()];
  // An argument can be masked as a hidden value and still be read as an option: after "-key=" with
  // key hidden, a following "-foo" is masked, yet parsed here by itself. Its name must then stay
  // out of the messages.
  const bool maskedWhole = shownArg == valueMask && s != valueMask;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      // "--" is consumed, so it does not show up among the positional arguments.
      arguments = arguments.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(failf(fmt::format("bad flag syntax: {}", shownArg)));
  }
  arguments = arguments.subspan(1);
  bool hasValue = false;
  std::string value;
  if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
    // The first "=" splits, so "-a=b=c" has the value "b=c". The value is taken before name is cut
    // short.
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  flag* f = find(name);
  const std::string_view shownName = maskedWhole ? valueMask : name;
  if (f == nullptr) {
    // Reached only when no option of that name is declared, so a program can define its own h or
    // help.
    if (name == "help" || name == "h") {
      out(usage());
      return std::unexpected(
          error::make("flag: help requested", errorKind::helpRequested));
    }
    return std::unexpected(
        failf(fmt::format("flag provided but not defined: -{}", shownName)));
  }
  const auto shownValue = [&](const std::string& v) {
    return quote(maskedWhole || f->hidden ? valueMask : v);
  };
  if (bool** target = std::get_if<bool*>(&f->target)) {
    // A boolean never takes the next argument: "-dry_run false" leaves
    // "false" as a positional argument.
    if (!hasValue) value = "true";
    result<bool> b = parseBoolean(value);
    if (!b) {
      return std::unexpected(
          failf(fmt::format("invalid boolean value {} for -{}: {}",
                            shownValue(value), shownName, b.error().text())));
    }
    **target = *b;
  } else {
    // The next argument is taken even if it starts with a dash. "-name=" already has a value, the
    // empty one, and takes nothing more.
    if (!hasValue && !arguments.empty()) {
      value = arguments.front();
      hasValue = true;
      arguments = arguments.subspan(1);
    }
    if (!hasValue) {
      return std::unexpected(
          failf(fmt::format("flag needs an argument: -{}", shownName)));
    }
    std::string reason;
    if (std::string** text = std::get_if<std::string*>(&f->target)) {
      **text = value;
    } else if (auto** list =
                   std::get_if<std::vector<std::string>*>(&f->target)) {
      (*list)->push_back(value);
    } else if (std::int64_t** number = std::get_if<std::int64_t*>(&f->target)) {
      // Base 0 lets the user write 0x10 or 1_000. On a refusal the variable keeps its earlier
      // value.
      result<std::int64_t> n = parseInteger(value, 0);
      if (n) **number = *n;
      if (!n) reason = n.error().text();
    } else {
      auto* span = std::get<std::chrono::nanoseconds*>(f->target);
      result<std::chrono::nanoseconds> d = parseDuration(value);
      if (d) *span = *d;
      if (!d) reason = d.error().text();
    }
    if (!reason.empty()) {
      return std::unexpected(
          failf(fmt::format("invalid value {} for flag -{}: {}",
                            shownValue(value), shownName, reason)));
    }
  }
  f->given = true;
  return true;
}

result<void> flagSet::parse(std::span<const std::string> arguments) {
  // Must come before the loop, since parseOne looks up each argument's masked form in shown.
  shown = masked(arguments);
  for (;;) {
    result<bool> seen = parseOne(arguments);
    // Options stored before the faulty one keep their new values, and rest is left as it was.
    if (!seen) return std::unexpected(seen.error());
    if (!*seen) break;
  }
  rest.assign(arguments.begin(), arguments.end());
  return {};
}

}  // namespace quillsum
