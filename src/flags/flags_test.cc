/*
 * Pins down how option text becomes values, first for the single-value parsers and then for whole
 * argument lists given to flagSet. The parser tests walk tables of inputs with the expected value
 * or error. The flagSet tests declare options on local variables, call parse, and compare the
 * targets, the leftover arguments, the returned error and the text caught by a string-appending
 * sink. Table cases build a new sampleSet per row, because parse leaves its results in the targets
 * and in the set itself. Expected messages are compared to the byte, so a change of wording shows
 * up here.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flag_values.h"

namespace quillsum {
namespace {

using namespace std::chrono_literals;

// The range is lopsided: the magnitude 9223372036854775808 is accepted with a minus sign and out
// of range without one, so the table tests both ends and one step past each.
constexpr std::int64_t maxInt = INT64_MAX;
constexpr std::int64_t minInt = INT64_MIN;

// Base 0 lets the text choose its own base, while base 10 takes plain digits with an optional
// sign. A leading zero therefore means octal in one and nothing in the other: "017" is 1*8+7 = 15
// under base 0, but "007" is 7 under base 10.
TEST(parseInteger, table) {
  struct testCase {
    std::string_view input;
    int base;
    // Not compared when wantErr is set; rejected rows carry 0 as a filler.
    std::int64_t want;
    std::string_view wantErr;  // "" when accepted
  };
  // Under base 0 an underscore may stand singly between digits or right after a prefix, so "0x_1F"
  // passes and "1__0", "_1" and "1_" fail. "08" fails because the leading zero has already made it
  // octal. The rows mixing size and stray letters fix the order of checks: passing 2^64 is
  // reported at once, but a number between 2^63 and 2^64 is judged only after its last character,
  // so bad syntax wins there.
  const testCase cases[] = {
      {"0", 0, 0, ""},
      {"42", 0, 42, ""},
      {"+42", 0, 42, ""},
      {"-42", 0, -42, ""},
      {"0x1F", 0, 31, ""},
      {"0X1f", 0, 31, ""},
      {"0o17", 0, 15, ""},
      {"0O17", 0, 15, ""},
      {"017", 0, 15, ""},
      {"-017", 0, -15, ""},
      {"0b101", 0, 5, ""},
      {"1_000", 0, 1000, ""},
      {"0x_1F", 0, 31, ""},
      {"0_7", 0, 7, ""},
      {"-1_0", 0, -10, ""},
      {"9223372036854775807", 0, maxInt, ""},
      {"-9223372036854775808", 0, minInt, ""},
      {"0x7fffffffffffffff", 0, maxInt, ""},
      {"", 0, 0, "parse error"},
      {"+", 0, 0, "parse error"},
      {"+-1", 0, 0, "parse error"},
      {" 1", 0, 0, "parse error"},
      {"1 ", 0, 0, "parse error"},
      {"1e3", 0, 0, "parse error"},
      {"1.0", 0, 0, "parse error"},
      {"08", 0, 0, "parse error"},
      {"0x", 0, 0, "parse error"},
      {"0b", 0, 0, "parse error"},
      {"0b2", 0, 0, "parse error"},
      {"0x1g", 0, 0, "parse error"},
      {"1__0", 0, 0, "parse error"},
      {"_1", 0, 0, "parse error"},
      {"1_", 0, 0, "parse error"},
      {"0x_", 0, 0, "parse error"},
      {"9223372036854775808", 0, 0, "value out of range"},
      {"-9223372036854775809", 0, 0, "value out of range"},
      {"0x8000000000000000", 0, 0, "value out of range"},
      {"18446744073709551616", 0, 0, "value out of range"},
      // Overflow is noticed before the stray character is reached.
      {"99999999999999999999x", 0, 0, "value out of range"},
      {"007", 10, 7, ""},
      {"+5", 10, 5, ""},
      {"-5", 10, -5, ""},
      {"1_000", 10, 0, "parse error"},
      {"0x10", 10, 0, "parse error"},
      {"9223372036854775808", 10, 0, "value out of range"},
      // Below 2^64 the digits are malformed before they are too large.
      {"-9227230863354775808ns", 10, 0, "parse error"},
  };
  for (const testCase& tc : cases) {
    // The base belongs in the trace because some inputs occur under both: "1_000" is 1000 in base
    // 0 and an error in base 10.
    SCOPED_TRACE(std::string(tc.input) + " base " + std::to_string(tc.base));
    result<std::int64_t> got = parseInteger(tc.input, tc.base);
    // ASSERT leaves the test on a mismatch, so below this line an error is present exactly when
    // wantErr is not empty, and neither error() nor *got is used on the wrong alternative.
    ASSERT_EQ(got.has_value(), tc.wantErr.empty());
    if (!got) {
      EXPECT_EQ(got.error().text(), tc.wantErr);
      continue;
    }
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(parseBoolean, acceptsExactlyTheTwelveSpellings) {
  for (bool want : {true, false}) {
    const auto spellings =
        want ? std::vector<std::string_view>{"1",    "t",    "T",
                                             "TRUE", "true", "True"}
             : std::vector<std::string_view>{"0",     "f",     "F",
                                             "FALSE", "false", "False"};
    for (std::string_view s : spellings) {
      SCOPED_TRACE(s);
      result<bool> got = parseBoolean(s);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
    }
  }
  // Near misses: matching is by exact spelling, not by ignoring case, so "tRUE" fails although
  // "TRUE", "true" and "True" pass. Blanks are not trimmed and other numbers do not count as true.
  for (std::string_view s : {"", "yes", "tRUE", "on", " true", "2"}) {
    SCOPED_TRACE(s);
    result<bool> got = parseBoolean(s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "parse error");
  }
}

TEST(parseDuration, table) {
  struct testCase {
    std::string_view input;
    std::chrono::nanoseconds want;
    bool ok;
  };
  // A duration is a sum of number and unit pairs with one sign in front, so "1h0.5m" is 3600 s +
  // 30 s and "1h-1m" fails. Only a single "0" may go without a unit; "00" may not. Digits finer
  // than a nanosecond are dropped, as in "1.0000000001s". The hour rows straddle the limit: 2^63
  // ns is about 2562047.79 h, so 2562047h fits and 2562048h does not. The two non-ASCII rows are
  // the micro sign and the Greek mu, which look alike but are different characters.
  const testCase cases[] = {
      {"0", 0ns, true},
      {"-0", 0ns, true},
      {"+0", 0ns, true},
      {"0s", 0ns, true},
      {"90s", 90s, true},
      {"1.5h", 90min, true},
      {"1h30m", 90min, true},
      {"-1.5h", -90min, true},
      {"+10m", 10min, true},
      {"100ns", 100ns, true},
      {"2us", 2us, true},
      {"2\u00b5s", 2us, true},
      {"2\u03bcs", 2us, true},
      {"3ms", 3ms, true},
      {".5s", 500ms, true},
      {"1.s", 1s, true},
      {"1h0.5m", 1h + 30s, true},
      {"1.0000000001s", 1s, true},
      {"9223372036854775807ns", std::chrono::nanoseconds(maxInt), true},
      {"-9223372036854775808ns", std::chrono::nanoseconds(minInt), true},
      {"2562047h", 2562047h, true},
      {"", 0ns, false},
      {"-", 0ns, false},
      {"s", 0ns, false},
      {"1", 0ns, false},
      {"00", 0ns, false},
      {"1.5", 0ns, false},
      {".", 0ns, false},
      {".s", 0ns, false},
      {"1x", 0ns, false},
      {"1S", 0ns, false},
      {"1s ", 0ns, false},
      {" 1s", 0ns, false},
      {"1h-1m", 0ns, false},
      {"9223372036854775808ns", 0ns, false},
      {"2562048h", 0ns, false},
      {"99999999999999999999s", 0ns, false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.input);
    result<std::chrono::nanoseconds> got = parseDuration(tc.input);
    ASSERT_EQ(got.has_value(), tc.ok);
    if (!got) {
      // Overflow gets the same text as bad syntax here, unlike parseInteger, which reports a value
      // out of range separately.
      EXPECT_EQ(got.error().text(), "parse error");
      continue;
    }
    EXPECT_EQ(got->count(), tc.want.count());
  }
}

// One option of each kind, with their defaults.
struct sampleSet {
  std::string output;
  // The starting values of the four targets differ from the defaults declared below, so a
  // declaration that failed to store its default would be noticed.
  std::string s = "unset";
  std::int64_t n = -1;
  std::chrono::nanoseconds d{-1};
  bool b = true;
  // The sink reaches output through this, and the options hold pointers to the members above, so a
  // sampleSet must stay where it was built. A copy would go on writing into the original.
  flagSet fs{"sample", [this](std::string_view text) { output += text; }};

  sampleSet() {
    fs.stringVar(&s, "s", "", "a text");
    fs.intVar(&n, "n", 0, "a number");
    fs.durationVar(&d, "d", 0s, "a duration");
    fs.boolVar(&b, "b", false, "a switch");
  }
};

// parse is not called, so the values can only come from the declarations.
TEST(flagSet, declarationStoresDefaults) {
  sampleSet set;
  EXPECT_EQ(set.s, "");
  EXPECT_EQ(set.n, 0);
  EXPECT_EQ(set.d, 0s);
  EXPECT_FALSE(set.b);
}

TEST(flagSet, parsesLikeGoFlags) {
  struct testCase {
    std::string_view name;
    std::vector<std::string> args;
    std::string wantS;
    std::int64_t wantN;
    std::chrono::nanoseconds wantD;
    bool wantB;
    std::vector<std::string> wantRest;
  };
  // An option that needs a value takes the next argument whatever it looks like: in "-s -n -n 7"
  // the first "-n" becomes the text of s and the second sets n to 7. A boolean takes a value only
  // after "=", so in "-b false" the word is left over and ends the options. "--" is dropped from
  // the leftovers, whereas a first non-option stays in them.
  const testCase cases[] = {
      {"nothing", {}, "", 0, 0s, false, {}},
      {"next argument", {"-s", "x"}, "x", 0, 0s, false, {}},
      {"two dashes and equals", {"--s=x"}, "x", 0, 0s, false, {}},
      {"empty after equals", {"-s="}, "", 0, 0s, false, {}},
      {"value after equals keeps equals", {"-s=a=b"}, "a=b", 0, 0s, false, {}},
      {"next argument looks like an option",
       {"-s", "-n", "-n", "7"},
       "-n",
       7,
       0s,
       false,
       {}},
      {"next argument is two dashes", {"-s", "--"}, "--", 0, 0s, false, {}},
      {"last value wins", {"-s", "a", "--s", "b"}, "b", 0, 0s, false, {}},
      {"integer prefixes", {"-n", "0x10"}, "", 16, 0s, false, {}},
      {"negative integer as next", {"-n", "-3"}, "", -3, 0s, false, {}},
      {"duration", {"-d=1h30m"}, "", 0, 90min, false, {}},
      {"bare boolean", {"-b"}, "", 0, 0s, true, {}},
      {"boolean with value", {"-b=T", "-b=0"}, "", 0, 0s, false, {}},
      {"boolean never takes the next argument",
       {"-b", "false"},
       "",
       0,
       0s,
       true,
       {"false"}},
      {"double dash ends options",
       {"-n=1", "--", "-s", "x"},
       "",
       1,
       0s,
       false,
       {"-s", "x"}},
      {"first non-option ends options",
       {"a", "-s", "x"},
       "",
       0,
       0s,
       false,
       {"a", "-s", "x"}},
      {"lone dash is positional",
       {"-", "-s=x"},
       "",
       0,
       0s,
       false,
       {"-", "-s=x"}},
      {"empty argument is positional",
       {"", "-b"},
       "",
       0,
       0s,
       false,
       {"", "-b"}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    sampleSet set;
    ASSERT_TRUE(set.fs.parse(tc.args).has_value());
    EXPECT_EQ(set.s, tc.wantS);
    EXPECT_EQ(set.n, tc.wantN);
    EXPECT_EQ(set.d, tc.wantD);
    EXPECT_EQ(set.b, tc.wantB);
    EXPECT_EQ(set.fs.args(), tc.wantRest);
    // Success must be silent; the sink is for problems and usage.
    EXPECT_EQ(set.output, "");
  }
}

TEST(flagSet, problemsPrintTheirLineThenTheUsage) {
  struct testCase {
    std::vector<std::string> args;
    std::string_view want;
  };
  // Messages name an option with one dash however it was typed, but a syntax error quotes the
  // argument as it stands. In "-b -n" the boolean takes nothing, so it is -n that lacks its
  // argument. The last row passes a real tab, while the raw string expects a backslash and a t,
  // because values are quoted with escapes.
  const testCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-S", "a"}, "flag provided but not defined: -S"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "-n"}, "flag needs an argument: -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"--n=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)"},
      {{"-d", "1y"}, R"(invalid value "1y" for flag -d: parse error)"},
      {{"-b=yes"}, R"(invalid boolean value "yes" for -b: parse error)"},
      {{"-b="}, R"(invalid boolean value "" for -b: parse error)"},
      {{"-n", "\t1"}, R"(invalid value "\t1" for flag -n: parse error)"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.want);
    sampleSet set;
    result<void> got = set.fs.parse(tc.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), tc.want);
    // The kind is what lets a caller tell a request for help from a real mistake, since parse
    // fails in both cases.
    EXPECT_FALSE(got.error().is(errorKind::helpRequested));
    EXPECT_EQ(set.output, std::string(tc.want) + "\n" + set.fs.usage());
  }
}

// An argument from a script can carry a line break; the problem line stays
// one line, escaped as the log line that repeats it.
TEST(flagSet, problemLineIsOneLine) {
  sampleSet set;
  const std::vector<std::string> args = {"-x\n2026/12/18 10:00:02 汇总\x1b[1A"};
  result<void> got = set.fs.parse(args);
  ASSERT_FALSE(got.has_value());
  // The error keeps the raw bytes; escaping is applied only to the printed line.
  EXPECT_EQ(
      got.error().text(),
      "flag provided but not defined: -x\n2026/12/18 10:00:02 汇总\x1b[1A");
  // The line break and the escape byte come out as visible text, so the argument can neither begin
  // a line of its own nor move the cursor. The Chinese characters pass unchanged.
  EXPECT_EQ(set.output,
            "flag provided but not defined: -x\\n2026/12/18 10:00:02 "
            "汇总\\x1b[1A\n" +
                set.fs.usage());
}

// A hidden option's value is masked in every problem line that would show
// it; its name and everything else are shown as usual.
TEST(flagSet, hiddenValuesAreMasked) {
  struct testCase {
    std::vector<std::string> args;
    std::string_view want;
  };
  // In the row with "-s=" the option is validly set to an empty text and "-k3y" is read as an
  // unknown option. The word after an empty value is still taken for the misplaced secret, so the
  // name is masked and its dash kept.
  const testCase cases[] = {
      {{"-n", "k3y"}, R"(invalid value "***" for flag -n: parse error)"},
      {{"--n=k3y"}, R"(invalid value "***" for flag -n: parse error)"},
      {{"---n=k3y"}, "bad flag syntax: ---n=***"},
      {{"-s=", "-k3y"}, "flag provided but not defined: -***"},
      // The option typed twice: its value is the second name, and the word
      // after that is what was meant as the key (found by fuzzing).
      {{"-s", "-s", "-k3y"}, "flag provided but not defined: -***"},
      // The value typed again inside another argument.
      {{"-s=k3y", "-xk3y"}, "flag provided but not defined: -x***"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.want);
    sampleSet set;
    set.fs.hideValue("n");
    set.fs.hideValue("s");
    result<void> got = set.fs.parse(tc.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), tc.want);
    // Searches everything printed, so the usage after the problem line is covered too.
    EXPECT_EQ(set.output.find("k3y"), std::string::npos) << set.output;
  }
  sampleSet set;
  set.fs.hideValue("n");
  set.fs.hideValue("s");
  // The bare "k3y" is the first non-option, so the words from there on are leftovers and never
  // reach the targets. They are still scanned for hidden options when shown, while args() returns
  // them unmasked for the program's own use.
  const std::vector<std::string> args = {"-s=k3y", "k3y",  "-s",
                                         "k3y2",   "-n=8", "-b"};
  ASSERT_TRUE(set.fs.parse(args).has_value());
  EXPECT_EQ(set.fs.args(),
            (std::vector<std::string>{"k3y", "-s", "k3y2", "-n=8", "-b"}));
  EXPECT_EQ(set.fs.shownArgs(),
            (std::vector<std::string>{"***", "-s", "***", "-n=***", "-b"}));

  // After the options have ended, a name typed twice before the key.
  sampleSet twice;
  twice.fs.hideValue("s");
  ASSERT_TRUE(twice.fs.parse(std::vector<std::string>{"-", "-s", "-s", "k3y"})
                  .has_value());
  // The second "-s" is masked as the value of the first, and the word after it is masked as well,
  // because it may be the real value.
  EXPECT_EQ(twice.fs.shownArgs(),
            (std::vector<std::string>{"-", "-s", "***", "***"}));

  // Inside another argument after the options have ended (found by
  // fuzzing).
  sampleSet inside;
  inside.fs.hideValue("s");
  ASSERT_TRUE(
      inside.fs.parse(std::vector<std::string>{"x", "---s=k3y", "_---s=k3y"})
          .has_value());
  EXPECT_EQ(inside.fs.shownArgs(),
            (std::vector<std::string>{"x", "---s=***", "_---s=***"}));
}

// In the last row "-s x" is read normally, and "-x" after "-h" is never reached, or its problem
// line would appear in the output. A value given to help, as in "-help=1", makes no difference.
TEST(flagSet, helpPrintsOnlyTheUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                        {"--h"},
                                        {"-help"},
                                        {"--help"},
                                        {"-help=1"},
                                        {"-s", "x", "-h", "-x"}}) {
    SCOPED_TRACE(args.front());
    sampleSet set;
    result<void> got = set.fs.parse(args);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(errorKind::helpRequested));
    // Wrapping must keep the kind, so that a caller which adds context can still recognise help.
    EXPECT_TRUE(error::wrap("outer", got.error()).is(errorKind::helpRequested));
    EXPECT_EQ(set.output, set.fs.usage());
  }
}

TEST(flagSet, declaredHelpIsAnOrdinaryOption) {
  std::string out;
  bool help = false;
  flagSet fs("x", [&](std::string_view text) { out += text; });
  fs.boolVar(&help, "help", false, "own help");
  ASSERT_TRUE(fs.parse(std::vector<std::string>{"-help"}).has_value());
  EXPECT_TRUE(help);
  EXPECT_EQ(out, "");
}

// given records that an option occurred, not that its value changed: both arguments here repeat
// the defaults. An undeclared name gives false instead of failing.
TEST(flagSet, givenOnlyForOptionsOnTheCommandLine) {
  sampleSet set;
  ASSERT_TRUE(set.fs.parse(std::vector<std::string>{"-s=", "-b=false"}));
  EXPECT_TRUE(set.fs.given("s"));
  EXPECT_TRUE(set.fs.given("b"));
  EXPECT_FALSE(set.fs.given("n"));
  EXPECT_FALSE(set.fs.given("undeclared"));
}

// Both orders are tried because "url" is declared first in each: only the order on the command
// line may decide, not the order of declaration.
TEST(flagSet, aliasesShareOneTargetAndTheLaterWins) {
  std::string target;
  flagSet fs("x", [](std::string_view) {});
  fs.stringVar(&target, "url", "", "");
  fs.stringVar(&target, "rul", "", "");
  ASSERT_TRUE(fs.parse(std::vector<std::string>{"-url=a", "-rul=b"}));
  EXPECT_EQ(target, "b");
  ASSERT_TRUE(fs.parse(std::vector<std::string>{"-rul=b", "-url=a"}));
  EXPECT_EQ(target, "a");
}

// Every occurrence of a list option adds its value, in every spelling, and
// the usage names its kind.
TEST(flagSet, listOptionsCollectEveryValue) {
  // The old entry shows that listVar empties its target when the option is declared.
  std::vector<std::string> list{"stale"};
  std::string printed;
  flagSet fs("x", [&](std::string_view t) { printed += t; });
  fs.listVar(&list, "replica", "a replica");
  EXPECT_TRUE(list.empty());
  // An empty value still counts as an element, so three are collected. The "-replica=c" after "--"
  // is an ordinary leftover.
  ASSERT_TRUE(fs.parse(std::vector<std::string>{
      "-replica", "a:1", "--replica=b:2", "-replica=", "--", "-replica=c"}));
  EXPECT_EQ(list, (std::vector<std::string>{"a:1", "b:2", ""}));
  EXPECT_EQ(fs.args(), std::vector<std::string>{"-replica=c"});
  EXPECT_NE(fs.usage().find("  -replica value\n    \ta replica\n"),
            std::string::npos)
      << fs.usage();
  EXPECT_FALSE(fs.parse(std::vector<std::string>{"-replica"}));
  EXPECT_NE(printed.find("flag needs an argument: -replica"),
            std::string::npos);
}

TEST(flagSet, usageSortsByNameAndShowsNonZeroDefaults) {
  // The variables can start without values because each declaration stores its default before
  // anything reads them.
  std::string s1, s2;
  std::int64_t n1, n2;
  std::chrono::nanoseconds d1, d2;
  bool b1, b2;
  flagSet fs("demo", [](std::string_view) {});
  fs.stringVar(&s1, "zeta", "", "empty text default");
  fs.stringVar(&s2, "alpha", "a\"b", "quoted default");
  fs.intVar(&n1, "count", 0, "zero");
  fs.intVar(&n2, "big", -7, "negative");
  fs.durationVar(&d1, "wait", 0s, "zero");
  fs.durationVar(&d2, "timeout", 90s, "ninety");
  fs.boolVar(&b1, "v", false, "one letter");
  fs.boolVar(&b2, "on", true, "two\nlines");
  // Options are declared out of order to prove the sorting. Booleans show no kind, and a
  // one-letter boolean keeps its help on the same line after a tab. Zero defaults are left out,
  // text defaults are quoted with escapes, and 90s is written 1m30s. A line break in the help is
  // followed by the same indent, so "lines" lines up under "two".
  EXPECT_EQ(fs.usage(),
            "Usage of demo:\n"
            "  -alpha string\n"
            "    \tquoted default (default \"a\\\"b\")\n"
            "  -big int\n"
            "    \tnegative (default -7)\n"
            "  -count int\n"
            "    \tzero\n"
            "  -on\n"
            "    \ttwo\n"
            "    \tlines (default true)\n"
            "  -timeout duration\n"
            "    \tninety (default 1m30s)\n"
            "  -v\tone letter\n"
            "  -wait duration\n"
            "    \tzero\n"
            "  -zeta string\n"
            "    \tempty text default\n");
}

}  // namespace
}  // namespace quillsum
