// The verification programs' frame: ".ini" lines, command-line forms,
// number conversion, file search order, roots and run folders, report files
// and the latest set.
#include "verification_fixture.hpp"

#include <common/frame.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <sstream>
#include <stdexcept>

using namespace qarn::verify;
using namespace verification_test;
using KV = std::pair<std::string, std::string>;
using FrameFiles = WorkDirTest;

namespace {

// Copies the parsed key and value into a pair, so that a whole result, including "no setting on
// this line" as nullopt, compares with == against a table entry.
std::optional<KV> line(std::string_view text) {
  auto kv = parse_config_line(text);
  if (!kv) return std::nullopt;
  return KV{kv->key, kv->value};
}

// Outcome of a conversion as text: the value, or the exception kind and text.
template <class F>
std::string outcome(F&& convert) {
  // No expected text in the tables starts with "range:", so a conversion that lets
  // std::out_of_range escape shows up as a mismatch. An exception outside these two families
  // passes through and fails the calling test.
  try {
    std::ostringstream os;
    // The stream's default format shapes the expected texts: a bool prints as 1 or 0, and a double
    // with six significant digits, so 1.5e3 reads back as "1500".
    os << convert();
    return os.str();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid:") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("range:") + e.what();
  }
}

// Sets or unsets one environment variable for the length of a scope, then puts the earlier state
// back, so a test does not leak its setting into the next. An empty optional means "not set",
// which differs from set to an empty string. Copying is deleted because a second destructor would
// restore the variable again.
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer that the destructor uses again, so it has to outlive the
  // object; the callers pass string literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before set() runs, because the text getenv points to may change or
    // vanish with the next setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // A variable that was absent at the start is removed again, not left behind empty. The C
  // library's time zone is not reread here; a test that changes TZ has to call tzset itself.
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    // The last argument 1 makes setenv replace an existing value; with 0 the old one would stay
    // and the test would run on the machine's own setting.
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Frame, HelpWordsAndText) {
  // The word stands after a positional argument, so the search has to cover the whole command line
  // and not just its first word.
  for (const char* word : {"--help", "-h", "/?", "-?"}) {
    Args args{"prog", "input.qntime", word};
    EXPECT_TRUE(wants_help(args.argc(), args.argv())) << word;
  }
  // The match is exact: other case, missing dashes, an attached value or a trailing blank all turn
  // a word into an ordinary argument.
  for (const char* other : {"-H", "--HELP", "help", "--help=1", "-h "}) {
    Args args{"prog", other};
    EXPECT_FALSE(wants_help(args.argc(), args.argv())) << other;
  }
  Args only_name{"-h"};  // the program name itself is never a help word
  EXPECT_FALSE(wants_help(only_name.argc(), only_name.argv()));

  EXPECT_EQ(trim(" \t\r\n\v\fa b\r\n"), "a b");
  EXPECT_EQ(trim(" \t "), "");
  // The last two bytes form one UTF-8 letter. Lowering byte by byte through a locale could alter
  // them and break the character.
  EXPECT_EQ(lower_ascii("AbZ_\xC3\x89"), "abz_\xC3\x89");  // only A..Z change
}

TEST(Frame, IniLines) {
  // The text is cut at the first '#', split at the first '=', and both sides are trimmed; the key
  // is lowered and the value keeps its case. An empty side yields nothing: "offset=  # nothing" is
  // cut to "offset=  ", its value trims to "", and the line is dropped. So an .ini line cannot set
  // a key to an empty value, while the command line can.
  const struct {
    std::string_view text;
    std::optional<KV> want;
  } cases[] = {
      {"Capture_S = 2 # seconds", KV{"capture_s", "2"}},
      {"a=b=c", KV{"a", "b=c"}},
      {"KEY\t=\tMixed Case Value", KV{"key", "Mixed Case Value"}},
      {"key=val#ue", KV{"key", "val"}},
      {"key=value\r", KV{"key", "value"}},
      {" = 5", std::nullopt},
      {"offset=", std::nullopt},
      {"offset=  # nothing", std::nullopt},
      {"no separator", std::nullopt},
      {"# key=value", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.text), c.want) << c.text;
}

TEST(Frame, KeyValueArguments) {
  const struct {
    // The mode decides how a key is cleaned. like_file trims and lowers it as for an .ini line;
    // dashes_to_underscores also turns '-' into '_', in the key alone, so "x-y=a-b" gives x_y and
    // a-b; lowered_untrimmed keeps blanks, so " K =v" gives " k ". One leading "--" is dropped,
    // not more: "----a=1" leaves "--a".
    ArgKeys keys;
    std::vector<std::string> args;
    // Settings in the order they are handed over. Repeats are kept, as with frequencies_hz, so it
    // is the callback that decides which one wins. "=x" has no key and is skipped, while "k="
    // arrives with an empty value.
    std::vector<KV> want;
  } cases[] = {
      {ArgKeys::like_file,
       {"--Capture_S= 2 ", "--help", "a=b=c", "=x", "k=", "----a=1"},
       {{"capture_s", "2"}, {"a", "b=c"}, {"k", ""}, {"--a", "1"}}},
      {ArgKeys::dashes_to_underscores,
       {"--frequencies-hz=10", "frequencies_hz=20", "--Max-Tags = 3", "x-y=a-b"},
       {{"frequencies_hz", "10"}, {"frequencies_hz", "20"}, {"max_tags", "3"}, {"x_y", "a-b"}}},
      {ArgKeys::lowered_untrimmed,
       {"--Port= /dev/x ", "Rate=5", "--help", " K =v"},
       {{"port", " /dev/x "}, {"rate", "5"}, {" k ", "v"}}},
  };
  for (const auto& c : cases) {
    // The first word takes the place of the program name, which is not read as a setting.
    std::vector<std::string> all{"prog"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    Args args(all);
    std::vector<KV> got;
    apply_key_value_args(args.argc(), args.argv(), c.keys,
                         [&got](const std::string& k, const std::string& v) { got.emplace_back(k, v); });
    EXPECT_EQ(got, c.want) << static_cast<int>(c.keys);
  }
  // A word without '=' is no setting: refused by name, whatever follows it,
  // and before any later setting is applied.
  for (ArgKeys keys : {ArgKeys::like_file, ArgKeys::dashes_to_underscores, ArgKeys::lowered_untrimmed}) {
    // "--" and the empty string are refused like any other word without '='. The message repeats
    // the word as typed, dashes included, so "--capture_s" is not shortened to its key.
    for (const std::string word : {"help", "capture_s", "--capture_s", "--", "-x", ""}) {
      Args args{"prog", "a=1", word, "b=2"};
      std::vector<KV> got;
      try {
        apply_key_value_args(args.argc(), args.argv(), keys,
                             [&got](const std::string& k, const std::string& v) { got.emplace_back(k, v); });
        // Reaching this line means that nothing was thrown; without it a silently accepted word
        // would pass the test.
        ADD_FAILURE() << word << " was taken";
      } catch (const SettingRefused& e) {
        EXPECT_EQ(e.exit_code, kExitInvalidConfig);
        EXPECT_EQ(std::string(e.what()),
                  "command line: " + word + ": not a setting (expected key=value; --help lists the keys)");
      }
      // Settings reach the callback as they are read, so a=1 has already been applied when the
      // word is refused, and b=2 has not. A refusal does not undo what came before it; a caller
      // has to give up the run instead of going on with half the settings.
      EXPECT_EQ(got, (std::vector<KV>{{"a", "1"}})) << word;
    }
  }
}

TEST(Frame, FlagsAndPositionalValues) {
  // A flag's value follows '=' or is the next word, and the first occurrence wins: "--range=100
  // --range=200" gives 100. A flag at the very end has no value, while "--range=" has an empty
  // one. Any "--word" without '=' takes the next word with it, so "--verbose file.qntime" leaves
  // no positional argument, and even a bare "--" swallows "x". A single "-" counts as positional.
  const struct {
    std::vector<std::string> args;
    std::string flag;
    std::optional<std::string> value;
    std::vector<std::string> positional;
  } cases[] = {
      {{"--range=100", "--range=200"}, "range", "100", {}},
      {{"--range", "100"}, "range", "100", {}},
      {{"x", "--range"}, "range", std::nullopt, {"x"}},
      {{"--rangex=1"}, "range", std::nullopt, {}},
      {{"--range="}, "range", "", {}},
      {{"--max-tags", "5", "in.qntime"}, "max-tags", "5", {"in.qntime"}},
      {{"--range", "2000", "file.qntime"}, "range", "2000", {"file.qntime"}},
      {{"--verbose", "file.qntime"}, "range", std::nullopt, {}},
      {{"file.qntime", "2", "3"}, "range", std::nullopt, {"file.qntime", "2", "3"}},
      {{"-", "--", "x", "y"}, "range", std::nullopt, {"-", "y"}},
      {{"range_ps=100", "--bin=4", "f"}, "bin", "4", {"range_ps=100", "f"}},
      {{}, "range", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> all{"prog"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    Args args(all);
    // Both readers run on the same words because they have to agree on which word is a flag's
    // value. If they differed, "5" in "--max-tags 5 in.qntime" could be read as the input file
    // too.
    EXPECT_EQ(get_flag(args.argc(), args.argv(), c.flag), c.value) << ::testing::PrintToString(c.args);
    EXPECT_EQ(positional_args(args.argc(), args.argv()), c.positional) << ::testing::PrintToString(c.args);
  }
}

// A value is read whole or refused, with what the key takes; a negative
// count never wraps; "nan" is no number and "inf" beyond every bound.
TEST(Frame, NumberConversions) {
  // The conversions run while the table is being built, each inside outcome(), so a refusal
  // becomes text and does not stop the rows after it.
  const struct {
    // The exponent rows rule out a detour through double. 9.223372036854775808e18 is 2^63, one
    // above the largest int64_t, and a double cannot tell the two apart. "2.50e2" moves the point
    // two places and leaves 250, while "1.5" leaves a fraction and is refused. With base 0 or 16 a
    // 0x prefix makes 'e' a digit: 0x1e3 is 256 + 224 + 3 = 483. Base 0 also reads "010" as octal
    // 8.
    std::string got, want;
  } cases[] = {
      {outcome([] { return to_int32(" \t-7 "); }), "-7"},
      {outcome([] { return to_int32("12ps"); }), "invalid:not a number (expected a whole number from -2147483648 to 2147483647)"},
      {outcome([] { return to_int32("abc"); }), "invalid:not a number (expected a whole number from -2147483648 to 2147483647)"},
      {outcome([] { return to_int32(""); }), "invalid:no value (expected a whole number from -2147483648 to 2147483647)"},
      {outcome([] { return to_int32("2147483647"); }), "2147483647"},
      {outcome([] { return to_int32("2147483648"); }), "invalid:out of range (expected a whole number from -2147483648 to 2147483647)"},
      {outcome([] { return to_int64("0x10"); }), "invalid:not a number (expected a whole number from -9223372036854775808 to 9223372036854775807)"},
      // Whole numbers in point or exponent form: the same number, exactly.
      {outcome([] { return to_int64("+5e3"); }), "5000"},
      {outcome([] { return to_int64("-9.223372036854775808E18"); }), "-9223372036854775808"},
      {outcome([] { return to_int64("9.223372036854775808e18"); }), "invalid:out of range (expected a whole number from -9223372036854775808 to 9223372036854775807)"},
      {outcome([] { return read_int("1e12", 1, 1000000000000); }), "1000000000000"},
      {outcome([] { return read_int("1.000000000001e12", 1, 1000000000000); }), "invalid:out of range (expected a whole number from 1 to 1000000000000)"},
      {outcome([] { return read_int("1e999999", 1, 1000); }), "invalid:out of range (expected a whole number from 1 to 1000)"},
      {outcome([] { return read_int("2.50e2", 1, 1000); }), "250"},
      {outcome([] { return read_int("16.0", 1, 1000); }), "16"},
      {outcome([] { return read_int("0.0e5", 0, 1000); }), "0"},
      {outcome([] { return read_int("1.5", 1, 1000); }), "invalid:not a whole number (expected a whole number from 1 to 1000)"},
      {outcome([] { return read_int("1e-3", 0, 1000); }), "invalid:not a whole number (expected a whole number from 0 to 1000)"},
      {outcome([] { return read_int("1e", 0, 1000); }), "invalid:not a number (expected a whole number from 0 to 1000)"},
      {outcome([] { return read_int("e3", 0, 1000); }), "invalid:not a number (expected a whole number from 0 to 1000)"},
      {outcome([] { return read_int(".e3", 0, 1000); }), "invalid:not a number (expected a whole number from 0 to 1000)"},
      {outcome([] { return read_int("1e3ms", 0, 1000); }), "invalid:not a number (expected a whole number from 0 to 1000)"},
      {outcome([] { return read_unsigned("1.6e1", 8, 24, 0); }), "16"},
      {outcome([] { return read_unsigned("1e20", 0, UINT64_MAX); }), "invalid:out of range (expected a whole number from 0 to 18446744073709551615)"},
      {outcome([] { return read_unsigned("1.8446744073709551615e19", 0, UINT64_MAX); }), "18446744073709551615"},
      {outcome([] { return read_unsigned("-1e3", 0, 9); }), "invalid:out of range (expected a whole number from 0 to 9)"},
      {outcome([] { return read_unsigned("0x1e3", 0, 1000, 0); }), "483"},
      {outcome([] { return read_unsigned("0x1.8p3", 0, 1000, 16); }), "invalid:not a number (expected a whole number from 0 to 1000)"},
      {outcome([] { return parse_u32("4e3"); }), "4000"},
      {outcome([] { return to_int64("9223372036854775808"); }), "invalid:out of range (expected a whole number from -9223372036854775808 to 9223372036854775807)"},
      {outcome([] { return read_int("160ps", -1000, 1000); }), "invalid:not a number (expected a whole number from -1000 to 1000)"},
      {outcome([] { return read_int("1001", -1000, 1000); }), "invalid:out of range (expected a whole number from -1000 to 1000)"},
      {outcome([] { return read_int("-1000", -1000, 1000); }), "-1000"},
      {outcome([] { return to_uint64("18446744073709551615"); }), "18446744073709551615"},
      {outcome([] { return to_uint64("18446744073709551616"); }), "invalid:out of range (expected a whole number from 0 to 18446744073709551615)"},
      {outcome([] { return to_uint64("-1"); }), "invalid:out of range (expected a whole number from 0 to 18446744073709551615)"},
      {outcome([] { return to_uint64("-x"); }), "invalid:not a number (expected a whole number from 0 to 18446744073709551615)"},
      {outcome([] { return to_uint64("+7"); }), "7"},
      {outcome([] { return read_unsigned("0", 1, 9); }), "invalid:out of range (expected a whole number from 1 to 9)"},
      {outcome([] { return read_unsigned("010", 0, 9, 0); }), "8"},
      {outcome([] { return read_unsigned("0x1F", 0, 31, 0); }), "31"},
      {outcome([] { return read_unsigned("0x20", 0, 31, 0); }), "invalid:out of range (expected a whole number from 0 to 31)"},
      {outcome([] { return to_double("1.5e3"); }), "1500"},
      {outcome([] { return to_double("1.5e3Hz"); }), "invalid:not a number (expected a number from -1.797693135e+308 to 1.797693135e+308)"},
      {outcome([] { return read_double("0.5ms", 0, 3600, false); }), "invalid:not a number (expected a number above 0 and at most 3600)"},
      {outcome([] { return read_double("2s", 0, 3600, false); }), "invalid:not a number (expected a number above 0 and at most 3600)"},
      {outcome([] { return read_double("0", 0, 3600, false); }), "invalid:out of range (expected a number above 0 and at most 3600)"},
      {outcome([] { return read_double("-1", 0, 3600, false); }), "invalid:out of range (expected a number above 0 and at most 3600)"},
      {outcome([] { return read_double("1e9", 0, 3600, false); }), "invalid:out of range (expected a number above 0 and at most 3600)"},
      {outcome([] { return read_double("3600", 0, 3600, false); }), "3600"},
      {outcome([] { return read_double("0", 0, 100); }), "0"},
      {outcome([] { return read_double("nan", 0, 100); }), "invalid:not a number (expected a number from 0 to 100)"},
      {outcome([] { return read_double("inf", 0, 100); }), "invalid:out of range (expected a number from 0 to 100)"},
      {outcome([] { return read_double("1e999", 0, 100); }), "invalid:out of range (expected a number from 0 to 100)"},
      {outcome([] { return read_double("0x10", 0, 100); }), "invalid:not a number (expected a number from 0 to 100)"},
      {outcome([] { return parse_u32("0x10"); }), "16"},
      {outcome([] { return parse_u32("0X1f"); }), "31"},
      {outcome([] { return parse_u32("10"); }), "10"},
      {outcome([] { return parse_u32("-1"); }), "invalid:out of range (expected a whole number from 0 to 4294967295)"},
      {outcome([] { return parse_u32("4294967296"); }), "invalid:out of range (expected a whole number from 0 to 4294967295)"},
      {outcome([] { return parse_u32("0x10", 0x0F); }), "invalid:out of range (expected a whole number from 0 to 15)"},
      {outcome([] { return parse_u32("zz"); }), "invalid:not a number (expected a whole number from 0 to 4294967295)"},
      {outcome([] { return read_switch(" Yes"); }), "1"},
      {outcome([] { return read_switch("OFF"); }), "0"},
      {outcome([] { return read_switch("maybe"); }), "invalid:unknown choice (expected one of 1, true, yes, on, 0, false, no, off)"},
      {outcome([] { return read_switch(""); }), "invalid:no value (expected one of 1, true, yes, on, 0, false, no, off)"},
  };
  // The failure text gives the row's index, counted from 0 at the top of the table, since the
  // lambda that produced the text cannot be printed.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;

  // The limit itself is allowed: 100 against 100 returns no message, 101 does. The result is text
  // for the caller to report, not an exception.
  EXPECT_EQ(above_limit<int64_t>("range_ps", 100, 100), std::nullopt);
  EXPECT_EQ(above_limit<int64_t>("range_ps", 101, 100), "range_ps must be at most 100");
  EXPECT_EQ(above_limit<uint64_t>("chunk_bytes", 1u << 30, 1u << 20), "chunk_bytes must be at most 1048576");
}

// The settings trail: a refused value names source, key, value and what
// the key takes, and carries its exit code (1 for no number, 64 for any
// other refusal); other refusals keep their text; unknown keys are warned
// about and not recorded; a refusal message gets the settings it names.
TEST(Frame, SettingTrail) {
  std::ostringstream warnings;
  SettingTrail trail(&warnings);
  // Stands in for a program's own settings function: true means the key is known, false that it is
  // not, and an exception that the value is refused. The converted value is thrown away, and the
  // comma expression then yields true.
  const auto apply = [](const std::string& key, const std::string& value) {
    if (key == "capture_s") return (void)read_double(value, 0, 3600, false), true;
    if (key == "max_tags") return (void)to_uint64(value), true;
    if (key == "mode") return (void)read_choice<int>(value, {{"internal", 0}, {"external", 1}}), true;
    if (key == "transport") throw std::invalid_argument("usb_async streaming is no longer supported");
    return key == "channel_a" || key == "channel_b" || key == "offset";
  };
  // Puts the exit code in front of the message so that one comparison checks both. Other exception
  // types are let through on purpose; the transport case below depends on that and uses outcome()
  // instead.
  const auto refused = [&](const std::string& key, const std::string& value, std::string_view source) {
    try {
      trail.apply(key, value, source, apply);
    } catch (const SettingRefused& e) {
      return std::to_string(e.exit_code) + ":" + e.what();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refused("capture_s", "two", "/x/a.ini:3"),
            "1:/x/a.ini:3: capture_s=two: not a number (expected a number above 0 and at most 3600)");
  EXPECT_EQ(refused("capture_s", "0.5ms", kCommandLine),
            "1:command line: capture_s=0.5ms: not a number (expected a number above 0 and at most 3600)");
  // Zero is a well-formed number outside the allowed interval, so the code is 64, while "two" and
  // "0.5ms" above are not numbers and give 1.
  EXPECT_EQ(refused("capture_s", "0", kCommandLine),
            "64:command line: capture_s=0: out of range (expected a number above 0 and at most 3600)");
  EXPECT_EQ(refused("max_tags", "-1", kCommandLine),
            "64:command line: max_tags=-1: out of range (expected a whole number from 0 to 18446744073709551615)");
  EXPECT_EQ(refused("mode", "extrenal", kCommandLine),
            "64:command line: mode=extrenal: unknown choice (expected one of internal, external)");
  // This exception comes from the settings function, not from a conversion, so the trail must not
  // put "command line: transport=async" in front of it. The trailing 0 gives outcome() something
  // to print if nothing is thrown.
  EXPECT_EQ(outcome([&] { return trail.apply("transport", "async", kCommandLine, apply), 0; }),
            "invalid:usb_async streaming is no longer supported");
  trail.apply("captur_s", "1", "/x/a.ini:4", apply);
  trail.apply("channel_a", "7", "/x/a.ini:5", apply);
  trail.apply("channel_b", "1", kCommandLine, apply);
  // The value holds the letter O, not a zero. The settings function accepts offset without reading
  // it, so the text is recorded here and fails when it is converted further down.
  trail.apply("offset", "1O", kCommandLine, apply);
  // The refusals above wrote nothing to this stream; they speak through their exceptions, and the
  // misspelt key leaves the one warning.
  EXPECT_EQ(warnings.str(), "warning: /x/a.ini:4: unknown key captur_s ignored\n");
  EXPECT_EQ(trail.find("captur_s"), nullptr);
  // The plural "channels" stands for both channel keys, so each is listed with its value and
  // source, though neither is spelled out in the message.
  EXPECT_EQ(trail.origins_named_in("channels must be distinct and in 0..3"),
            "  channel_a=7 (/x/a.ini:5)\n  channel_b=1 (command line)\n");
  // channel_mask is named too but was not applied, so there is no origin to show for it.
  EXPECT_EQ(trail.origins_named_in("channel_b must be in channel_mask"), "  channel_b=1 (command line)\n");
  EXPECT_EQ(trail.origins_named_in("channel_bx and offsets"), "");  // whole words only
  // convert() runs a late conversion under a recorded key. It looks up the value and source stored
  // for offset, so a failure long after the command line was read still says where the text came
  // from.
  EXPECT_THROW(trail.convert("offset", [] { return to_int64("1O"); }), SettingRefused);
  std::ostringstream err;
  EXPECT_EQ(run_guarded(err, [&] { return trail.convert("offset", [] { return to_int64("1O"); }), 0; }), 1);
  EXPECT_EQ(err.str(),
            "command line: offset=1O: not a number (expected a whole number from -9223372036854775808 to "
            "9223372036854775807)\n");
}

// Free space: a capture that cannot fit is refused, naming the folder; a
// folder that does not exist yet is judged by the nearest one that does.
TEST(Frame, FreeSpaceIsCheckedBeforeACapture) {
  // With no duration only the fixed part remains, 16 << 20 = 16777216 bytes. The next two lines
  // add 2 * 1e6 = 2000000 tags, counted at 10 bytes each for raw64 and 3.75 for packed_delta.
  EXPECT_EQ(stream_bytes_bound(0, 1e6, qarn::timing::Format::raw64, 16), uint64_t{16} << 20);
  EXPECT_EQ(stream_bytes_bound(2, 1e6, qarn::timing::Format::raw64, 16), 20'000'000u + (uint64_t{16} << 20));
  EXPECT_EQ(stream_bytes_bound(2, 1e6, qarn::timing::Format::packed_delta, 16), 7'500'000u + (uint64_t{16} << 20));
  // Two levels are missing, so the search has to climb more than one step before it reaches the
  // temporary folder, which exists.
  const fs::path missing = fs::temp_directory_path() / "qarn-no-such-folder" / "run";
  ASSERT_TRUE(free_bytes(missing).has_value());
  EXPECT_NO_THROW(require_free_space(missing, 1, "a capture"));
  try {
    // About 9.2e18 bytes, more than a real disk has free, so the refusal does not depend on the
    // machine.
    require_free_space(missing, UINT64_MAX / 2, "the capture (capture_s=3600)");
    ADD_FAILURE() << "an impossible capture was accepted";
  } catch (const qarn::timing::Error& e) {
    EXPECT_EQ(e.status, -2);
    // rfind with position 0 tests for a prefix. The rest of the message holds figures that vary
    // with the disk. The folder named is the one asked for, not the existing parent that was
    // measured.
    EXPECT_EQ(std::string(e.what()).rfind("not enough free disk space in " + missing.string() +
                                              ": the capture (capture_s=3600) may write up to ",
                                          0),
              0u)
        << e.what();
  }
}

// Report numbers: printf's fixed notation at any magnitude (a 64-byte
// buffer once cut 1e100 short), and the stream's default notation.
TEST(Frame, ReportNumbers) {
  EXPECT_EQ(fixed(2.5, 3), "2.500");
  // The value rounds to zero but keeps its sign, as printf does.
  EXPECT_EQ(fixed(-0.04, 1), "-0.0");
  const std::string big = fixed(1e100, 1);
  // 101 digits before the point, the point and one decimal make 103. Just the first two digits are
  // compared, because the double nearest to 1e100 is not exactly that number and its later digits
  // are not zeros.
  EXPECT_EQ(big.size(), 103u);
  EXPECT_EQ(big.substr(0, 2), "10");
  EXPECT_EQ(big.substr(big.size() - 2), ".0");
  // Six significant digits are the default, and a decimal exponent of 6 or more switches to
  // exponent form.
  EXPECT_EQ(general(1e6), "1e+06");
  EXPECT_EQ(general(3.5e6), "3.5e+06");
  EXPECT_EQ(general(0.35), "0.35");
  // The outer quotes belong to the result, and the line break becomes a backslash and an n, so the
  // text stays on one line of JSON.
  EXPECT_EQ(json_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST_F(FrameFiles, ConfigCandidatesInOrder) {
  // This folder need not exist: the candidates are composed as paths, and finding out which one
  // opens is left to the reader.
  const fs::path src = "/src/tree";
  const fs::path third = src / "verification" / "p.ini";
  const struct {
    // A program path with a slash gives the folder to look in first, made absolute against the
    // working folder if it is relative: "rel/bin/prog" leads to rel/bin/p.ini below it. A bare
    // name, an empty string or a null pointer falls back to the working folder, so the first two
    // entries are then equal and both stay in the list.
    const char* argv0;
    fs::path first;
  } cases[] = {
      {"prog", work() / "p.ini"},  // started through the search path: the same file as the second
      {"/opt/x/bin/prog", "/opt/x/bin/p.ini"},
      {"rel/bin/prog", work() / "rel" / "bin" / "p.ini"},
      {"", work() / "p.ini"},
      {nullptr, work() / "p.ini"},
  };
  for (const auto& c : cases) {
    const auto got = config_candidates(c.argv0, "p.ini", src);
    // The null case needs its own label, since streaming a null char pointer is undefined.
    EXPECT_EQ(got, (std::vector<fs::path>{c.first, work() / "p.ini", third})) << (c.argv0 ? c.argv0 : "null");
  }
}

TEST_F(FrameFiles, FirstIniThatOpensIsReadWhole) {
  const fs::path b = dir_ / "b.ini", c = dir_ / "c.ini";
  // The Windows line ends check that '\r' does not stick to a value, and the unknown key that the
  // reader passes on whatever it finds and leaves the judgement to the callback.
  write_text(b, "Range_PS = 10\r\nrange_ps=20 # later wins\r\nunknown=1\r\n");
  write_text(c, "range_ps=99\n");
  std::vector<KV> applied;
  // The missing file is skipped without an error. Files are not merged: once b.ini opens, c.ini is
  // not consulted, and its 99 does not show up in the list.
  const auto read = read_config_file({dir_ / "missing.ini", b, c}, [&](const std::string& k, const std::string& v) {
    applied.emplace_back(k, v);
  });
  EXPECT_EQ(read, b);
  EXPECT_EQ(applied, (std::vector<KV>{{"range_ps", "10"}, {"range_ps", "20"}, {"unknown", "1"}}));

  // Emptied so that the last check sees only what the next call applies, which must be nothing
  // when no file opens.
  applied.clear();
  EXPECT_EQ(read_config_file({dir_ / "none.ini"}, [&](const std::string& k, const std::string& v) {
              applied.emplace_back(k, v);
            }),
            std::nullopt);
  EXPECT_TRUE(applied.empty());
}

TEST(Frame, ProjectAndOutputRoots) {
  EXPECT_EQ(project_root("/a/b/c"), "/a");
  // The root is two levels above the given folder. The path is normalised first, so a trailing
  // slash or a "." does not count as a level; otherwise this would give "/a/b".
  EXPECT_EQ(project_root("/a/b/c/"), "/a");
  EXPECT_EQ(project_root("/a/b/./c"), "/a");
  EXPECT_EQ(default_output_root("/a/b/c", "overflow_frequency"), "/a/logs/verification/overflow_frequency");
  EXPECT_EQ(output_root(fs::path("/x/out"), "/a/b/c", "internal_stream_xcorr"), "/x/out");
  // A relative folder given by the user is resolved against the working folder, not against the
  // project root, as a shell user would expect.
  EXPECT_EQ(output_root(fs::path("out"), "/a/b/c", "internal_stream_xcorr"), fs::current_path() / "out");
  EXPECT_EQ(output_root(std::nullopt, "/a/b/c", "internal_stream_xcorr"),
            "/a/logs/verification/internal_stream_xcorr");
}

TEST(Frame, RunStampIsLocalTime) {
  {
    // TZ must be set before tzset is called, which makes the C library read it. The last tzset in
    // this test comes after both scopes have restored TZ, so later tests see the machine's own
    // zone again.
    ScopedEnv tz("TZ", "UTC0");
    ::tzset();
    EXPECT_EQ(run_stamp(1773479702), "20260314_091502");
  }
  {
    // POSIX writes the offset as what must be added to local time to get UTC, so -2 lies east:
    // 09:15:02 UTC becomes 11:15:02.
    ScopedEnv tz("TZ", "XXX-2");  // two hours east of UTC
    ::tzset();
    EXPECT_EQ(run_stamp(1773479702), "20260314_111502");
  }
  ::tzset();
}

TEST_F(FrameFiles, RunFoldersAreNeverShared) {
  const fs::path root = dir_ / "logs" / "verification" / "x";
  // None of the root's parents exist yet, so the call has to create the whole chain.
  EXPECT_EQ(create_run_folder(root, "20260314_091502"), root / "20260314_091502");
  EXPECT_EQ(create_run_folder(root, "20260314_091502"), root / "20260314_091502_2");
  // A plain file uses up the name just as a folder does: _3 is passed over and the next run gets
  // _4.
  write_text(root / "20260314_091502_3", "a file, not a folder");
  EXPECT_EQ(create_run_folder(root, "20260314_091502"), root / "20260314_091502_4");
  EXPECT_EQ(entries(root), (std::vector<std::string>{"20260314_091502", "20260314_091502_2", "20260314_091502_3",
                                                     "20260314_091502_4"}));

  // A file stands where a parent folder is needed. That error has to come out; if it were taken
  // for a used name, trying further suffixes could not help.
  write_text(dir_ / "blocked", "");
  EXPECT_THROW(create_run_folder(dir_ / "blocked" / "root", "s"), fs::filesystem_error);
}

TEST_F(FrameFiles, TextFilesReportEveryFailure) {
  const fs::path nested = dir_ / "a" / "b" / "summary.txt";
  write_text_file(nested, "first, longer text\n");
  // The second text is shorter on purpose: without truncation the tail of the first would still
  // follow it.
  write_text_file(nested, "second\n");
  EXPECT_EQ(read_text(nested), "second\n");

  try {
    write_text_file(dir_ / "no" / "parent.txt", "x", /*create_parent=*/false);
    ADD_FAILURE() << "no folder made";
  } catch (const qarn::timing::Error& e) {
    EXPECT_STREQ(e.what(), "could not open text output");
    EXPECT_EQ(e.status, -2);
  }

  // Each write to this Linux device fails as if the disk were full. Where it is absent the rest is
  // skipped, and the checks above have already run.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const fs::path full = dir_ / "full.txt";
  fs::create_symlink("/dev/full", full);
  try {
    // Text this short can sit in the stream's buffer, so the failure may appear only on flush or
    // close. A check made right after the write would miss it.
    write_text_file(full, "bytes that never arrive");
    ADD_FAILURE() << "a write to /dev/full succeeded";
  } catch (const qarn::timing::Error& e) {
    EXPECT_EQ(std::string(e.what()), "could not write text output: " + full.string());
    EXPECT_EQ(e.status, -2);
  }
}

TEST_F(FrameFiles, LatestSetIsReplacedWholeOrNotAtAll) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  publish_latest(root, {{"latest.csv", "old csv"}, {"latest.json", "old json"}});
  // Published twice because the second call has to replace files that already exist.
  publish_latest(root, {{"latest.csv", "new csv"}, {"latest.json", "new json"}});
  EXPECT_EQ(read_text(root / "latest.csv"), "new csv");
  EXPECT_EQ(read_text(root / "latest.json"), "new json");

  // The second file cannot be staged: nothing is replaced, nothing is left.
  const fs::path blocked = root / (".latest.json." + std::to_string(::getpid()) + ".tmp");
  // A folder at the temporary name stops the file from being opened there. The name has to match
  // what publish_latest builds from the target name and the process id, or the publication would
  // succeed.
  fs::create_directories(blocked);
  try {
    // The csv comes first and can be staged, so it is ready when the json fails. Were each file
    // renamed as soon as it was written, the set would mix a new csv with an old json.
    publish_latest(root, {{"latest.csv", "newer csv"}, {"latest.json", "newer json"}});
    ADD_FAILURE() << "publish succeeded";
  } catch (const qarn::timing::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not publish " + (root / "latest.json").string() + ": ", 0), 0u)
        << e.what();
    EXPECT_EQ(e.status, -2);
  }
  // The test clears its own obstacle, so the listing below shows leftovers of the publication and
  // nothing else.
  fs::remove(blocked);
  EXPECT_EQ(read_text(root / "latest.csv"), "new csv");
  EXPECT_EQ(read_text(root / "latest.json"), "new json");
  EXPECT_EQ(entries(root), (std::vector<std::string>{"latest.csv", "latest.json"}));

  // A target that cannot be replaced fails the publication too.
  fs::remove(root / "latest.json");
  // A file cannot be renamed over a folder, and the entry inside keeps the folder from being
  // removed as an empty one. Staging works here and the final step fails, unlike in the case
  // above.
  fs::create_directories(root / "latest.json" / "inside");
  EXPECT_THROW(publish_latest(root, {{"latest.json", "x"}}), qarn::timing::Error);
  EXPECT_EQ(entries(root), (std::vector<std::string>{"latest.csv", "latest.json"}));
}

TEST_F(FrameFiles, LatestCopiesOfTheOtherChecks) {
  write_text(dir_ / "report.csv", "a,b\n1,2\n");
  // The folder "root" does not exist yet; the copy creates it.
  copy_file_contents(dir_ / "report.csv", dir_ / "root" / "latest.csv");
  EXPECT_EQ(read_text(dir_ / "root" / "latest.csv"), "a,b\n1,2\n");
  try {
    copy_file_contents(dir_ / "missing.csv", dir_ / "root" / "latest.csv");
    ADD_FAILURE();
  } catch (const qarn::timing::Error& e) {
    EXPECT_STREQ(e.what(), "could not open source for latest output");
  }

  write_text(dir_ / "root" / "latest.json", "old");
  write_text(dir_ / "report.json", "{}");
  // An existing target is overwritten. A failure of this copy names the target, as the next check
  // shows, whereas copy_file_contents reports a missing source without a path.
  copy_file_checked(dir_ / "report.json", dir_ / "root" / "latest.json");
  EXPECT_EQ(read_text(dir_ / "root" / "latest.json"), "{}");
  try {
    copy_file_checked(dir_ / "missing.json", dir_ / "root" / "latest.json");
    ADD_FAILURE();
  } catch (const qarn::timing::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not publish " + (dir_ / "root" / "latest.json").string() + ": ", 0),
              0u);
  }

  write_text(dir_ / "file", "");
  try {
    // The parent is a plain file, so the folder cannot be made. The system's error is turned into
    // the library's own type, with the wanted path in the text.
    create_output_root(dir_ / "file" / "root");
    ADD_FAILURE();
  } catch (const qarn::timing::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not create output root " + (dir_ / "file" / "root").string() + ": ", 0),
              0u);
  }

  // The script has 11 bytes in its first line and 28 in its second, counting each carriage return
  // and line feed. "%~dp0" is the script's own folder, so the plot beside it opens whatever the
  // working folder is. The empty pair of quotes is the window title; without it "start" would take
  // the quoted path for one.
  EXPECT_EQ(kOpenLatestPlotBat.size(), 39u);
  EXPECT_EQ(kOpenLatestPlotBat, "@echo off\r\nstart \"\" \"%~dp0latest.svg\"\r\n");
}

// Which instrument a run opens: a serial becomes the port of exactly that
// module; a configured setting beats the environment; a port and a serial
// naming two instruments at the same level are refused; the messages name
// what was asked for and where it was set.
TEST(Frame, InstrumentRequest) {
  const struct {
    // No value means that the port was not configured, so the environment and then the default are
    // asked. An empty string is a configured answer and stops that search.
    std::optional<std::string> port;
    std::string serial;
    std::optional<std::string> port_env, serial_env;
    std::string default_port;
    std::string want_port, want_asked;  // want_port "refused": the refusal's text in want_asked
  } cases[] = {
      {std::nullopt, "", std::nullopt, std::nullopt, "", "", ""},
      {std::nullopt, "", std::nullopt, std::nullopt, "ftdi://", "ftdi://", ""},
      {"", "", "/dev/ttyACM0", std::nullopt, "ftdi://", "", ""},  // configured empty: the first found
      {"/dev/ttyUSB1", "", "/dev/ttyACM0", std::nullopt, "", "/dev/ttyUSB1", "control_port=/dev/ttyUSB1 (x.ini:2)"},
      {std::nullopt, "", "/dev/ttyACM0", std::nullopt, "", "/dev/ttyACM0", "QARN_TIMING_PORT=/dev/ttyACM0 (environment)"},
      {std::nullopt, "QT2", std::nullopt, "QT9", "", "ftdi://QT2", "usb_serial=QT2 (command line)"},
      {std::nullopt, "", std::nullopt, "QT9", "ftdi://", "ftdi://QT9", "QARN_TIMING_USB_SERIAL=QT9 (environment)"},
      {"ftdi://", "QT2", std::nullopt, std::nullopt, "", "ftdi://QT2", "usb_serial=QT2 (command line)"},
      {"FTDI://qt2", "QT2", std::nullopt, std::nullopt, "", "FTDI://qt2", "control_port=FTDI://qt2 (x.ini:2)"},
      {"/dev/ttyUSB1", "", std::nullopt, "QT9", "", "/dev/ttyUSB1", "control_port=/dev/ttyUSB1 (x.ini:2)"},
      {std::nullopt, "QT2", "/dev/ttyACM0", std::nullopt, "", "ftdi://QT2", "usb_serial=QT2 (command line)"},
      {"ftdi://QT1", "QT2", std::nullopt, std::nullopt, "", "refused",
       "control_port=ftdi://QT1 (x.ini:2) and usb_serial=QT2 (command line) name two different instruments: give "
       "one of them"},
      {std::nullopt, "", "/dev/ttyACM0", "QT9", "", "refused",
       "QARN_TIMING_PORT=/dev/ttyACM0 (environment) and QARN_TIMING_USB_SERIAL=QT9 (environment) name two "
       "different instruments: give one of them"},
  };
  // Gives the port and the serial different sources, so a message that mixes up the two is
  // noticed.
  const auto source_of = [](const std::string& key) {
    return key == "control_port" ? std::string("x.ini:2") : std::string(kCommandLine);
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for each row, so a value from the machine's own
    // environment or from the row before cannot decide the result.
    ScopedEnv port("QARN_TIMING_PORT", c.port_env);
    ScopedEnv serial("QARN_TIMING_USB_SERIAL", c.serial_env);
    const std::string name = c.port.value_or("-") + " " + c.serial;
    try {
      const InstrumentRequest got = resolve_instrument(c.port, c.serial, "control_port", source_of, c.default_port);
      // A row that expects a refusal fails here if nothing is thrown, because no resolved port
      // reads "refused".
      EXPECT_EQ(got.port, c.want_port) << name;
      EXPECT_EQ(got.asked, c.want_asked) << name;
    } catch (const SettingRefused& e) {
      // Guards the other direction: a refusal in a row that expects a port fails here.
      EXPECT_EQ(c.want_port, "refused") << name;
      EXPECT_EQ(e.what(), c.want_asked) << name;
      EXPECT_EQ(e.exit_code, kExitInvalidConfig);
    }
  }
}

TEST(Frame, MainGuardTurnsErrorsIntoExitCodeOne) {
  std::ostringstream err;
  // A code returned normally passes through unchanged and writes nothing.
  EXPECT_EQ(run_guarded(err, [] { return kExitInvalidConfig; }), 64);
  // The status -2 carried by the error is not used as the exit code; the process reports 1.
  EXPECT_EQ(run_guarded(err, []() -> int { throw qarn::timing::Error("could not open CSV output", -2); }), 1);
  EXPECT_EQ(run_guarded(err, [] { return to_int32("x"); }), 1);
  // The stream collects the output of the three calls: two messages, each ended by a line break,
  // and no trace of the first call.
  EXPECT_EQ(err.str(),
            "could not open CSV output\nnot a number (expected a whole number from -2147483648 to 2147483647)\n");
}
