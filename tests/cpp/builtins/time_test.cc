/*
 * Tests the time builtins through call_builtin, and the zone internals in tz directly. The
 * calendar builtins read the local clock, date and weekday from a nanosecond count or a
 * [nanoseconds, zone] pair. Zones are found by exact name in a built-in table whose rule data is
 * embedded, parsed from TZif bytes and extended past the last transition by a POSIX-style rule.
 * Further groups cover date arithmetic with month-end clamping and range limits, duration and RFC
 * 3339 parsing with their exact error texts, the evaluation time held by a context, and builtins
 * that decode arguments and then report not implemented.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "builtin_test_support.h"
#include "common/tracing.h"
#include "opawasm/builtins/impls/time_zone.h"
#include "opawasm/builtins/impls/time_zone_files.h"
#include "opawasm/builtins/impls/time_zone_names.h"
#include "opawasm/builtins/impls/time_zone_rule.h"

namespace solvantrix::opawasm {
namespace {

using testing::call_builtin;
using testing::outcome;
namespace tz = builtins::impls::time::internal;

// When a calendar argument is valid JSON but has neither accepted shape, this text is the second
// and last entry of the error chain, after the adapter's message.
constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum TimestampWithOptionalTimezone";

// Instants used below, in nanoseconds since the epoch (UTC).
constexpr std::string_view k2038July = "2161598400000000000";    // 2038-07-01T12:00:00Z
constexpr std::string_view k2038January = "2147169600000000000";  // 2038-01-15T12:00:00Z
constexpr std::string_view k2100July = "4118126400000000000";    // 2100-07-01T12:00:00Z
constexpr std::string_view k2100January = "4103697600000000000";  // 2100-01-15T12:00:00Z

// The zone goes between quotes without escaping, so it suits plain names like those below.
std::string zoned(std::string_view ns, std::string_view zone) {
  return "[" + std::string(ns) + ",\"" + std::string(zone) + "\"]";
}

// ---- time.clock, time.date, time.weekday ----

TEST(TimeCalendar, ReadsTheLocalCalendarFields) {
  struct Case {
    std::string x;
    std::string clock;
    std::string date;
    std::string weekday;
  };
  // x is the argument text, and whitespace around a bare number is accepted. Seconds are floored
  // rather than cut toward zero: 999999999 ns is still 00:00:00, but -1 is 23:59:59 on 1969-12-31.
  // The int64 extremes reach 1677-09-21 and 2262-04-11 in UTC, and Kiritimati's +14 hours moves
  // the upper one into the next day. Asia/Calcutta gives the same result as Asia/Kolkata.
  const std::vector<Case> cases = {
      {"0", "[0,0,0]", "[1970,1,1]", "\"Thursday\""},
      {" 0 ", "[0,0,0]", "[1970,1,1]", "\"Thursday\""},
      {R"([0, "UTC"])", "[0,0,0]", "[1970,1,1]", "\"Thursday\""},
      {R"([0,"Etc/UTC"])", "[0,0,0]", "[1970,1,1]", "\"Thursday\""},
      {"-1", "[23,59,59]", "[1969,12,31]", "\"Wednesday\""},
      {"999999999", "[0,0,0]", "[1970,1,1]", "\"Thursday\""},
      {"-9223372036854775808", "[0,12,43]", "[1677,9,21]", "\"Tuesday\""},
      {"9223372036854775807", "[23,47,16]", "[2262,4,11]", "\"Friday\""},
      {R"([9223372036854775807,"Pacific/Kiritimati"])", "[13,47,16]", "[2262,4,12]", "\"Saturday\""},
      {R"([0,"America/New_York"])", "[19,0,0]", "[1969,12,31]", "\"Wednesday\""},
      // Before the first listed transition the zone's local mean time applies.
      {R"([-9223372036854775808,"America/New_York"])", "[19,16,41]", "[1677,9,20]", "\"Monday\""},
      {R"([0,"Asia/Kolkata"])", "[5,30,0]", "[1970,1,1]", "\"Thursday\""},
      {R"([0,"Asia/Calcutta"])", "[5,30,0]", "[1970,1,1]", "\"Thursday\""},
      // Etc zones use POSIX signs: Etc/GMT+5 is five hours behind UTC.
      {R"([0,"Etc/GMT+5"])", "[19,0,0]", "[1969,12,31]", "\"Wednesday\""},
      {R"([0,"Etc/GMT-14"])", "[14,0,0]", "[1970,1,1]", "\"Thursday\""},
      {R"([1625140800000000000,"America/New_York"])", "[8,0,0]", "[2021,7,1]", "\"Thursday\""},
      {R"([1625140800000000000,"Europe/Kyiv"])", "[15,0,0]", "[2021,7,1]", "\"Thursday\""},
  };
  // Each argument is checked against all three builtins, which must agree on the local time.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call_builtin("time.clock", {c.x})), c.clock) << c.x;
    EXPECT_EQ(outcome(call_builtin("time.date", {c.x})), c.date) << c.x;
    EXPECT_EQ(outcome(call_builtin("time.weekday", {c.x})), c.weekday) << c.x;
  }
}

// Past a zone's last listed transition its recurring rule still applies.
TEST(TimeCalendar, FollowsDaylightSavingRulesFarAhead) {
  // The instants are at 12:00 UTC, so each clock shows the offset then in force. New York reads
  // 8:00 in July (UTC-4) and 7:00 in January (UTC-5), and Sydney reads 23:00 in January (UTC+11).
  // The last four New York instants sit one second before and exactly at each 2100 switch. In
  // March 01:59:59 is followed by 03:00:00. In November it is followed by 01:00:00, so that local
  // hour occurs twice.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {zoned(k2038July, "America/New_York"), "[8,0,0]"},
      {zoned(k2038July, "US/Eastern"), "[8,0,0]"},
      {zoned(k2038January, "America/New_York"), "[7,0,0]"},
      {zoned(k2038July, "Europe/Berlin"), "[14,0,0]"},
      {zoned(k2038January, "Australia/Sydney"), "[23,0,0]"},
      {zoned(k2038July, "Australia/Sydney"), "[22,0,0]"},
      {zoned(k2100July, "America/New_York"), "[8,0,0]"},
      {zoned(k2100January, "America/New_York"), "[7,0,0]"},
      {zoned(k2100July, "Europe/Berlin"), "[14,0,0]"},
      {zoned(k2100January, "Europe/Berlin"), "[13,0,0]"},
      {zoned(k2100January, "Australia/Sydney"), "[23,0,0]"},
      {zoned(k2100July, "Australia/Sydney"), "[22,0,0]"},
      // A rule whose saving is negative (standard time in summer).
      {zoned(k2100July, "Europe/Dublin"), "[13,0,0]"},
      {zoned(k2100January, "Europe/Dublin"), "[12,0,0]"},
      // A rule that switches at hour -1 local.
      {zoned(k2100July, "America/Nuuk"), "[11,0,0]"},
      {zoned(k2100January, "America/Nuuk"), "[10,0,0]"},
      {zoned(k2100July, "Asia/Kolkata"), "[17,30,0]"},
      // New York in 2100: daylight saving from 2100-03-14T07:00Z to 2100-11-07T06:00Z.
      {zoned("4108690799000000000", "America/New_York"), "[1,59,59]"},
      {zoned("4108690800000000000", "America/New_York"), "[3,0,0]"},
      {zoned("4129250399000000000", "America/New_York"), "[1,59,59]"},
      {zoned("4129250400000000000", "America/New_York"), "[1,0,0]"},
  };
  for (const auto& [x, clock] : cases) EXPECT_EQ(outcome(call_builtin("time.clock", {x})), clock) << x;
}

TEST(TimeCalendar, RefusesUnknownZoneNames) {
  // Only exact table names resolve. Refused here are other case, extra spaces, abbreviations,
  // numeric offsets, a bare region, a misspelling, a trailing slash, a path and the empty name.
  // localtime, posixrules, Factory and names under posix/ or right/ are refused too.
  const std::vector<std::string> names = {
      "utc",       "Local",     "PST",  "CEST",    "+02:00",          " UTC",      "UTC ",
      "localtime", "posixrules", "Factory", "posix/America/New_York", "right/UTC", "Mars/Base",
      "",          "../../etc/passwd", "America/New_York/", "America", "America/New_Yor",
  };
  for (const std::string& name : names) {
    // to_text writes the name as a JSON string, so the name arrives unchanged, and the expected
    // message quotes it raw.
    const std::string arg = "[0," + ::solvantrix::json::to_text(name) + "]";
    const std::string expected = "error: Could not parse timezone: '" + name + "' is not a valid timezone";
    // All three calendar builtins must refuse the name with the identical message.
    for (std::string_view builtin : {"time.clock", "time.date", "time.weekday"}) {
      EXPECT_EQ(outcome(call_builtin(builtin, {arg})), expected) << builtin << " " << arg;
    }
  }
  // The name is quoted exactly as given, control characters included.
  EXPECT_EQ(outcome(call_builtin("time.clock", {R"([0,"UTC\n"])"})),
            "error: Could not parse timezone: 'UTC\n' is not a valid timezone");
}

TEST(TimeCalendar, RefusesArgumentsOfOtherShapes) {
  // The accepted shapes are an integer in signed 64-bit range, or a two-element array of such an
  // integer followed by a string. Each entry here breaks that: a fraction or exponent, -0, a
  // string, one or three elements, a non-string zone, the reversed order, an integer one past
  // either end, null, true, objects, or the empty array.
  const std::vector<std::string> args = {
      "1.0",         "1e9",          "1.5",       "-0",           R"("0")",       "[0]",   R"([0,"UTC",1])",
      "[0,5]",       "9223372036854775808",       "-9223372036854775809",         "null",  "true",
      "{}",          R"({"ns":0})",  R"(["UTC",0])", R"([1.5,"UTC"])", R"([9223372036854775808,"UTC"])", "[]",
  };
  for (const std::string& arg : args) {
    for (std::string_view builtin : {"time.clock", "time.date", "time.weekday"}) {
      Result<std::string> r = call_builtin(builtin, {arg});
      ASSERT_FALSE(r) << builtin << " " << arg;
      EXPECT_EQ(r.error().message(), "failed to convert first argument") << arg;
      // The chain holds exactly the adapter message and the variant mismatch.
      ASSERT_EQ(r.error().chain().size(), 2U) << arg;
      EXPECT_EQ(r.error().chain()[1], kNoVariant) << arg;
    }
  }
  // Text that is not JSON fails in the reader, before any variant is tried.
  Result<std::string> malformed = call_builtin("time.clock", {"[0,"});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "failed to convert first argument");
  // The chain ends in the reader's own error instead of the variant message.
  EXPECT_NE(malformed.error().chain().back(), kNoVariant);
  // Calendar builtins take one argument, and a second one is refused with the count message.
  EXPECT_EQ(outcome(call_builtin("time.clock", {"0", "0"})), "error: invalid arguments");
}

// Diagnostics show the decoded argument, not a placeholder.
TEST(TimeCalendar, SpanFieldShowsTheArgument) {
  // Records every field of every entered span as name=value and ignores span exits and events.
  // enabled returns true, so no level or target is filtered out.
  class FieldRecorder final : public tracing::Subscriber {
   public:
    bool enabled(tracing::Level, std::string_view) const override { return true; }
    void span_enter(tracing::Level, std::string_view, std::string_view,
                    const std::vector<tracing::Field>& fields) override {
      for (const tracing::Field& f : fields) seen.push_back(f.name + "=" + f.value);
    }
    void span_exit(std::string_view, std::string_view) override {}
    void event(tracing::Level, std::string_view, std::string_view, const std::vector<tracing::Field>&) override {}
    std::vector<std::string> seen;
  };
  FieldRecorder recorder;
  // The recorder is a local, so the global subscriber is set only around the two calls and cleared
  // before the recorder is destroyed.
  tracing::set_subscriber(&recorder);
  (void)call_builtin("time.clock", {"-1"});
  (void)call_builtin("time.date", {R"([0,"Mars/\"Base"])"});
  tracing::set_subscriber(nullptr);
  // Each call records one field named x. That includes the second call, which fails on its unknown
  // zone, so the span is entered with the decoded argument even when the builtin then fails. The
  // quote inside the zone appears escaped in the field value.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{R"(x=Timestamp(-1))",
                                                     R"(x=TimestampAndTimezone(0, "Mars/\"Base"))"}));
}

// ---- the zone table and its rules ----

TEST(TimeZones, EveryBuiltInNameHasReadableRules) {
  // For each table index, looking up that index's name must return the same index, so no name
  // appears twice in the table. The zone's rules must also load, and a clock read in July 2100
  // must succeed.
  for (std::size_t i = 0; i < tz::kTimeZoneNameCount; ++i) {
    const std::string name(tz::time_zone_name(i));
    ASSERT_EQ(tz::find_time_zone(name), i) << name;
    Result<const tz::ZoneRules*> rules = tz::zone_rules(i);
    ASSERT_TRUE(rules) << rules.error().message();
    EXPECT_TRUE(call_builtin("time.clock", {"[4118126400000000000," + ::solvantrix::json::to_text(name) + "]"}))
        << name;
  }
  // Aliases and less common spellings that must also be found.
  for (std::string_view name : {"America/Ciudad_Juarez", "Europe/Kiev", "Europe/Kyiv", "Etc/GMT+12", "Etc/GMT-14",
                                "GMT+0", "GMT-0", "GMT0", "Greenwich", "Zulu", "W-SU", "NZ-CHAT", "EST5EDT", "UCT"}) {
    EXPECT_TRUE(tz::find_time_zone(name)) << name;
  }
}

TEST(TimeZones, PosixRules) {
  // rule is a POSIX-style TZ string, and offset is in seconds east of UTC.
  struct Case {
    std::string_view rule;
    std::string_view utc;  // an instant, YYYY-MM-DDThh:mm:ssZ
    std::int32_t offset;
  };
  // "<+0545>-5:45" gives +20700 = 5*3600 + 45*60, because the string counts west as positive and
  // its offset is therefore negated. In EST5EDT the March switch is at 02:00 local standard time
  // on the second Sunday, which is 2100-03-14, so it falls at 07:00Z. The first case is one second
  // earlier and still -18000.
  const std::vector<Case> cases = {
      {"UTC0", "2100-07-01T00:00:00Z", 0},
      {"<+0545>-5:45", "2100-07-01T00:00:00Z", 20'700},
      {"EST5EDT,M3.2.0,M11.1.0", "2100-03-14T06:59:59Z", -18'000},
      {"EST5EDT,M3.2.0,M11.1.0", "2100-03-14T07:00:00Z", -14'400},
      // The fifth week means the last one: the last Sunday of March 2100 is the 28th.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2100-03-28T00:59:59Z", 3'600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2100-03-28T01:00:00Z", 7'200},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2100-04-03T15:59:59Z", 39'600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2100-04-03T16:00:00Z", 36'000},
      // Julian day 60 is March 1 in every year; zero-based day 59 is March 1 only outside leap years.
      {"XXX3YYY,J60/0,J300/0", "2096-03-01T02:59:59Z", -10'800},
      {"XXX3YYY,J60/0,J300/0", "2096-03-01T03:00:00Z", -7'200},
      {"XXX3YYY,59/0,300/0", "2096-02-29T02:59:59Z", -10'800},
      {"XXX3YYY,59/0,300/0", "2096-02-29T03:00:00Z", -7'200},
      // Hours beyond 24 move the switch into the following days.
      // (the fourth Thursday of March 2100 is the 25th; 50:00 is the 27th, 02:00 local).
      {"EET-2EEST,M3.4.4/50,M10.4.4/50", "2100-03-26T23:59:59Z", 7'200},
      {"EET-2EEST,M3.4.4/50,M10.4.4/50", "2100-03-27T00:00:00Z", 10'800},
  };
  for (const Case& c : cases) {
    // parse yields an empty optional for a refused string, as the list below checks.
    std::optional<tz::PosixZoneRule> rule = tz::PosixZoneRule::parse(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    // The instant comes from time.parse_rfc3339_ns, so these checks rely on it too. Integer
    // division by 10^9 turns its nanoseconds into the whole seconds that utc_offset takes.
    Result<std::string> at = call_builtin("time.parse_rfc3339_ns", {::solvantrix::json::to_text(std::string(c.utc))});
    ASSERT_TRUE(at) << c.utc;
    const std::int64_t seconds = std::stoll(*at) / 1'000'000'000;
    EXPECT_EQ(rule->utc_offset(seconds), c.offset) << c.rule << " at " << c.utc;
  }
  // Refused here are empty text, a missing offset, a daylight name without both transition rules,
  // a name shorter than three letters, empty angle brackets, month 13, week 6, Julian day 0,
  // trailing text, and an offset of 25 hours.
  for (std::string_view bad : {"", "EST", "EST5EDT", "EST5EDT,M3.2.0", "ES5", "<>5", "EST5EDT,M13.1.0,M1.1.0",
                               "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,J0,J10", "EST5EDT,M3.2.0,M11.1.0x", "EST25"}) {
    EXPECT_FALSE(tz::PosixZoneRule::parse(bad)) << bad;
  }
}

// Each name carries its own zone's rules: the built-in files line up with
// the name table.
TEST(TimeZones, BuiltInRulesMatchTheirNames) {
  // Covers Etc/GMT-14 to Etc/GMT+12, skipping 0. The expected offset at the epoch is -hours *
  // 3600, so Etc/GMT+5 gives -18000 and Etc/GMT-14 gives 50400.
  for (int hours = -14; hours <= 12; ++hours) {
    if (hours == 0) continue;
    // The Etc zones' POSIX-style sign: Etc/GMT+5 is five hours west.
    const std::string name = "Etc/GMT" + std::string(hours > 0 ? "+" : "-") + std::to_string(std::abs(hours));
    const std::optional<std::size_t> index = tz::find_time_zone(name);
    ASSERT_TRUE(index) << name;
    Result<const tz::ZoneRules*> rules = tz::zone_rules(*index);
    ASSERT_TRUE(rules) << name;
    EXPECT_EQ((*rules)->utc_offset(0), -hours * 3600) << name;
  }
  // Adelaide is 9:30 ahead of UTC in July and 10:30 ahead in January, so 12:00Z reads 21:30 and
  // 22:30. The half hour tells its rules apart from those of whole-hour zones.
  EXPECT_EQ(outcome(call_builtin("time.clock", {zoned(k2038July, "Australia/Adelaide")})), "[21,30,0]");
  EXPECT_EQ(outcome(call_builtin("time.clock", {zoned(k2038January, "Australia/Adelaide")})), "[22,30,0]");
}

// Run in a child: forbids opening any file, then loads every zone and
// exits with 0 only when all of them load and convert.
[[noreturn]] void load_every_zone_without_files() {
  // A limit of zero open files makes every later open fail. Each failing step exits with its own
  // code, 2 to 5, so the parent's expectation of code 0 passes only when every step succeeds.
  const rlimit no_descriptors = {.rlim_cur = 0, .rlim_max = 0};
  if (setrlimit(RLIMIT_NOFILE, &no_descriptors) != 0) std::_Exit(2);
  // The limit does hide the host's zone folder.
  if (std::ifstream("/usr/share/zoneinfo/UTC")) std::_Exit(3);
  for (std::size_t i = 0; i < tz::kTimeZoneNameCount; ++i) {
    // Loading is forced for every index, not just for the zone used below.
    if (!tz::zone_rules(i)) std::_Exit(4);
  }
  if (outcome(call_builtin("time.date", {R"([0,"America/New_York"])"})) != "[1969,12,31]") std::_Exit(5);
  // std::_Exit ends the child without atexit handlers or static destructors, so only the exit code
  // carries the result.
  std::_Exit(0);
}

// The zone rules come from inside the engine: with no file descriptor left
// to open anything, every zone still loads. The check runs in a freshly
// started child so that no zone is loaded before the limit.
TEST(TimeZonesDeathTest, ReadNoFileAtRunTime) {
  // The threadsafe style runs the child by re-executing the test binary. The child therefore
  // starts with no zones loaded, even when the parent has loaded some.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any output on stderr, so only the exit code is judged.
  EXPECT_EXIT(load_every_zone_without_files(), ::testing::ExitedWithCode(0), "");
}

// Every truncation of a real zone file is refused without reading past its end.
TEST(TimeZones, RefusesDamagedZoneFiles) {
  const std::optional<std::size_t> new_york = tz::find_time_zone("America/New_York");
  ASSERT_TRUE(new_york);
  // A copy is taken so that damaged variants can be made by editing a string.
  const std::string bytes(tz::embedded_zone_file(*new_york));
  ASSERT_TRUE(tz::ZoneRules::from_tzif(bytes));
  // Every prefix, from empty to one byte short, must be refused, while the whole file was accepted
  // just above.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(tz::ZoneRules::from_tzif(std::string_view(bytes).substr(0, length))) << length;
  }
  std::string wrong_magic = bytes;
  // Changing the first byte breaks the format's magic, which must give this exact message.
  wrong_magic[0] = 'X';
  std::expected<tz::ZoneRules, std::string> refused = tz::ZoneRules::from_tzif(wrong_magic);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not a TZif file");
  // A count of 2^32 - 1 transitions must not be trusted.
  std::string huge_count = bytes;
  // Bytes 32 to 35 become 0xFF, which the comment above treats as a transition count of 2^32 - 1.
  // The file holds far fewer transitions, so it must be refused.
  for (int i = 32; i < 36; ++i) huge_count[i] = '\xFF';
  EXPECT_FALSE(tz::ZoneRules::from_tzif(huge_count));
}

// ---- time.add_date ----

TEST(TimeAddDate, ShiftsByCalendarUnits) {
  struct Case {
    std::vector<std::string> args;  // ns, years, months, days
    std::string expected;
  };
  // args are nanoseconds, years, months and days. Years are added first and months next, with the
  // day clamped to the month's end after each step; days come last, and the time of day is kept.
  // For example, 2020-02-29T12:00 plus one year is 2021-02-28, and plus one year and one month is
  // 2021-03-28, 1616932800 seconds. The result must fit signed 64-bit nanoseconds: 106751 days
  // from the epoch gives 9223286400000000000 and fits, while 106752 days do not.
  const std::vector<Case> cases = {
      // 2024-01-31 -> 2024-02-29 (clamped), -> 2024-03-01
      {{"1706659200000000000", "0", "1", "0"}, "1709164800000000000"},
      {{"1706659200000000000", "0", "1", "1"}, "1709251200000000000"},
      // 2020-02-29T12:00 -> 2021-02-28T12:00; the year step clamps before the month step
      {{"1582977600000000000", "1", "0", "0"}, "1614513600000000000"},
      {{"1582977600000000000", "1", "1", "0"}, "1616932800000000000"},
      // 2024-03-31 -> 2024-02-29; 2023-03-31 -> 2022-02-28
      {{"1711843200000000000", "0", "-1", "0"}, "1709164800000000000"},
      {{"1680220800000000000", "0", "-13", "0"}, "1646006400000000000"},
      // 1970-01-01 -> 2070-01-01
      {{"0", "100", "0", "0"}, "3155760000000000000"},
      {{"0", "0", "1200", "0"}, "3155760000000000000"},
      {{"0", "0", "0", "-1"}, "-86400000000000"},
      // The time of day keeps its nanoseconds, before the epoch too.
      {{"-1", "0", "0", "1"}, "86399999999999"},
      {{"-1", "0", "1", "0"}, "2678399999999999"},
      {{"9223372036854775807", "0", "0", "0"}, "9223372036854775807"},
      {{"-9223372036854775808", "0", "0", "0"}, "-9223372036854775808"},
      {{"9223372036854775807", "-1", "12", "0"}, "9223372036854775807"},
      {{"2147483648", "0", "0", "0"}, "2147483648"},
      // Out of range, at the end or on the way.
      {{"9223372036854775807", "0", "0", "1"}, "error: Invalid date"},
      {{"-9223372036854775808", "0", "0", "-1"}, "error: Invalid date"},
      {{"0", "300", "0", "0"}, "error: Invalid date"},
      {{"0", "300000", "-3600000", "0"}, "error: Invalid date"},
      // The year after the year step may reach 262143 and -262144, no further.
      {{"0", "260173", "-3122076", "0"}, "0"},
      {{"0", "260174", "-3122088", "0"}, "error: Invalid date"},
      {{"0", "-264114", "3169368", "0"}, "0"},
      {{"0", "-264115", "3169380", "0"}, "error: Invalid date"},
      {{"0", "2147483647", "0", "0"}, "error: Invalid date"},
      {{"0", "-2147483648", "0", "0"}, "error: Invalid date"},
      {{"0", "0", "2147483647", "0"}, "error: Invalid date"},
      {{"0", "0", "-2147483648", "0"}, "error: Invalid date"},
      {{"0", "0", "0", "9223372036854775807"}, "error: Invalid date"},
      {{"0", "0", "0", "-9223372036854775808"}, "error: Invalid date"},
      {{"0", "0", "0", "106751"}, "9223286400000000000"},
      {{"0", "0", "0", "106752"}, "error: Invalid date"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call_builtin("time.add_date", c.args)), c.expected)
        << c.args[0] << " " << c.args[1] << " " << c.args[2] << " " << c.args[3];
  }
}

TEST(TimeAddDate, RefusesArgumentsOutsideTheirTypes) {
  // Years and months must fit 32-bit signed integers, and nanoseconds and days 64-bit signed ones;
  // any conversion failure names the argument position. Three arguments instead of four fail on
  // the count.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"0", "2147483648", "0", "0"}, "error: failed to convert second argument"},
      {{"9223372036854775808", "0", "0", "0"}, "error: failed to convert first argument"},
      {{"0", "0", "-2147483649", "0"}, "error: failed to convert third argument"},
      {{"0", "0", "0", "1.5"}, "error: failed to convert fourth argument"},
      {{"0", "0", "0", "\"1\""}, "error: failed to convert fourth argument"},
      {{"0", "0", "0"}, "error: invalid arguments"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(outcome(call_builtin("time.add_date", args)), expected);
}

// ---- time.parse_duration_ns ----

TEST(TimeDuration, ReadsDurations) {
  // Units are case-insensitive, and terms may be joined by whitespace or '+', with trailing
  // Unicode spaces allowed. A later bare number counts as seconds, as in "2h 3". A year is 365
  // days and a month 30, so 584y fits unsigned 64-bit nanoseconds. With '*' the results fit
  // multiplying both nanosecond counts and dividing by 10^9. For example, 1s*1500ms gives 10^9 *
  // 1.5*10^9 / 10^9 = 1500000000, and 1ns*1ns gives 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1h", "3600000000000"},
      {"1h30m", "5400000000000"},
      {"1h 30m", "5400000000000"},
      {"1h+30m", "5400000000000"},
      {"1h + 30m", "5400000000000"},
      {"1H30M", "5400000000000"},
      {"1Hour 1MiN", "3660000000000"},
      {"2h 3", "7203000000000"},
      {"1h\t\r\n+\n2", "3602000000000"},
      {"1m*2", "120000000000"},
      {"1m * 2", "120000000000"},
      {"2h*3*4", "86400000000000"},
      {"1s*1500ms", "1500000000"},
      {"1y", "31536000000000000"},
      {"1year", "31536000000000000"},
      {"1mon", "2592000000000000"},
      {"1month", "2592000000000000"},
      {"1w", "604800000000000"},
      {"1week", "604800000000000"},
      {"1d", "86400000000000"},
      {"1day", "86400000000000"},
      {"1hr", "3600000000000"},
      {"1min", "60000000000"},
      {"1minute", "60000000000"},
      {"1sec", "1000000000"},
      {"1second", "1000000000"},
      {"1ms", "1000000"},
      {"1msec", "1000000"},
      {"1millisecond", "1000000"},
      {"1\u00b5s", "1000"},
      {"1\u00b5sec", "1000"},
      {"1\u00b5second", "1000"},
      {"1us", "1000"},
      {"1usec", "1000"},
      {"1usecond", "1000"},
      {"1microsecond", "1000"},
      {"1ns", "1"},
      {"1nsec", "1"},
      {"1nanosecond", "1"},
      {"0s", "0"},
      {"000ms", "0"},
      {"1h ", "3600000000000"},
      {"1h\u00a0\u3000", "3600000000000"},
      {"1h 2m \u2003", "3720000000000"},
      {"1ns*1ns", "0"},
      {"18446744073709551615ns", "18446744073709551615"},
      {"584y", "18417024000000000000"},
      {"1ns 18446744073709551614", "error: overflow error"},
      {"1ns 18446744073709551614ns", "18446744073709551615"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(call_builtin("time.parse_duration_ns", {::solvantrix::json::to_text(text)})), expected)
        << text;
  }
}

TEST(TimeDuration, RefusesWithTheReasonOfTheFailure) {
  const std::string digit_error = "dls express error: `Parsing Error: Error { input: ";
  const std::string hint =
      "dls express error: `Parsing Error: Error { input: \"expect one of [y,mon,w,d,h,m,s,ms,\u00b5s,us,ns] or their "
      "longer forms\", code: Alpha }`";
  const auto unsupported = [](std::string_view text, std::string_view rest) {
    return "dls express error: `unsupported duration string: [" + std::string(text) + "], caused by: [" +
           std::string(rest) + "],`";
  };
  // digit_error is the start of the parser's message, which quotes the remaining input. Its code
  // is Digit when the text does not start with a digit, as with a leading space, a sign or empty
  // text. It is Alpha when a number lacks a recognised unit, as with "30", "1.5h" or the Greek mu.
  // An unknown unit directly after the first number gives hint. A fault in a later term gives
  // unsupported, quoting the text from that term on. Mixing '+' and '*' fails in either order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"30", digit_error + "\"\", code: Alpha }`"},
      {"30 s", digit_error + "\" s\", code: Alpha }`"},
      {"1.5h", digit_error + "\".5h\", code: Alpha }`"},
      {"", digit_error + "\"\", code: Digit }`"},
      {" 1h", digit_error + "\" 1h\", code: Digit }`"},
      {"-1h", digit_error + "\"-1h\", code: Digit }`"},
      {"+1h", digit_error + "\"+1h\", code: Digit }`"},
      {"h\"\\\t", digit_error + "\"h\\\"\\\\\\t\", code: Digit }`"},
      {"1hours", hint},
      {"1x", hint},
      {"1\u03bcs", digit_error + "\"\u03bcs\", code: Alpha }`"},
      {"1h x", unsupported("1h x", " x")},
      {"1h ++2m", unsupported("1h ++2m", " ++2m")},
      {"1h +*2m", unsupported("1h +*2m", " +*2m")},
      {"1h 2q", unsupported("1h 2q", " 2q")},
      {"1h 2mins", unsupported("1h 2mins", " 2mins")},
      {"1h 2.5m", unsupported("1h 2.5m", " 2.5m")},
      {"1h 2m +", unsupported("1h 2m +", " 2m +")},
      {"1h 2 m", unsupported("1h 2 m", " 2 m")},
      {"1h\u00a02m", unsupported("1h\u00a02m", "\u00a02m")},
      {"1h 2m *3", "error: `not support '+' with '*' calculate`"},
      {"1h*2+3", "error: `not support '*' with '+' calculate`"},
      {"1m*2 3", "error: `not support '*' with '+' calculate`"},
      {"18446744073709551616ns", "error: parser error: `number too large to fit in target type`"},
      {"1h 99999999999999999999999s", "error: parser error: `number too large to fit in target type`"},
      {"585y", "error: overflow error"},
      {"18446744073709551615ns 1ns", "error: overflow error"},
      {"1h*18446744073709551615", "error: overflow error"},
      {"10000000000s*1000000000", "error: overflow error"},
      {"1s*4294967296*4294967296", "error: overflow error"},
  };
  for (const auto& [text, expected] : cases) {
    // The parser messages above are written without the outcome prefix, which is added here.
    const std::string want = expected.starts_with("error: ") ? expected : "error: " + expected;
    Result<std::string> r = call_builtin("time.parse_duration_ns", {::solvantrix::json::to_text(text)});
    EXPECT_EQ(outcome(r), want) << text;
    if (!r) {
      // Each refusal has a single-entry chain, so the builtin's message is not wrapped by the
      // adapter.
      EXPECT_EQ(r.error().chain().size(), 1U) << text;
    }
  }
  // A JSON number instead of a string fails in the adapter.
  EXPECT_EQ(outcome(call_builtin("time.parse_duration_ns", {"3600"})), "error: failed to convert first argument");
}

// ---- time.parse_rfc3339_ns ----

TEST(TimeRfc3339, ReadsDateTimes) {
  // Accepted: lower-case t and z, a space between date and time, and U+2212 as the minus of an
  // offset. Offsets go up to +23:59, which moves the instant 86340 seconds earlier. Fraction
  // digits past nine are dropped, not rounded. Second 60 reads as the start of the next minute, so
  // 1990-12-31T23:59:60Z equals 662688000 seconds, the same as 1991-01-01T00:00:00Z.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1970-01-01T00:00:00Z", "0"},
      {"1970-01-01t00:00:00z", "0"},
      {"1970-01-01 00:00:00Z", "0"},
      {"1970-01-01T01:00:00+01:00", "0"},
      {"1969-12-31T19:00:00-05:00", "0"},
      {"1969-12-31T19:00:00\u221205:00", "0"},
      {"1970-01-01T05:45:00+05:45", "0"},
      {"1970-01-01T00:00:00+23:59", "-86340000000000"},
      {"1970-01-01T00:00:00.5Z", "500000000"},
      {"1970-01-01T00:00:00.000000001Z", "1"},
      {"1970-01-01T00:00:00.123456789999Z", "123456789"},
      {"1969-12-31T23:59:59.999999999Z", "-1"},
      {"1990-12-31T23:59:60Z", "662688000000000000"},
      {"1990-12-31T23:59:60.5Z", "662688000500000000"},
      {"2024-02-29T00:00:00Z", "1709164800000000000"},
      {"2000-02-29T00:00:00Z", "951782400000000000"},
      {"2262-04-11T23:47:16.854775807Z", "9223372036854775807"},
      {"1677-09-21T00:12:43.145224192Z", "-9223372036854775808"},
      {"2262-04-12T00:47:16.854775807+01:00", "9223372036854775807"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(call_builtin("time.parse_rfc3339_ns", {::solvantrix::json::to_text(text)})), expected)
        << text;
  }
}

TEST(TimeRfc3339, RefusesWithTheReasonOfTheFailure) {
  const std::string range = "error: input is out of range";
  const std::string invalid = "error: input contains invalid characters";
  const std::string premature = "error: premature end of input";
  const std::string trailing = "error: trailing input";
  const std::string invalid_date = "error: Invalid date";
  // Fields outside their calendar range give "out of range", while a valid date whose instant does
  // not fit signed 64-bit nanoseconds gives "Invalid date". A wrong separator or non-digit gives
  // "invalid characters", too few bytes give "premature end", and text after a complete value
  // gives "trailing input". The é case has two bytes, enough for the seconds field, so it is
  // invalid rather than premature.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2262-04-11T23:47:16.854775808Z", invalid_date},
      {"1677-09-21T00:12:43.145224191Z", invalid_date},
      {"0000-01-01T00:00:00Z", invalid_date},
      {"9999-12-31T23:59:59Z", invalid_date},
      {"2021-02-29T00:00:00Z", range},
      {"1900-02-29T00:00:00Z", range},
      {"2021-04-31T00:00:00Z", range},
      {"2021-00-01T00:00:00Z", range},
      {"2021-01-00T00:00:00Z", range},
      {"2021-13-01T00:00:00Z", range},
      {"2021-01-01T24:00:00Z", range},
      {"2021-01-01T00:60:00Z", range},
      {"2021-01-01T00:00:61Z", range},
      {"2021-01-01T00:00:00+24:00", range},
      {"2021-01-01T00:00:00-24:00", range},
      {"2021-01-01T00:00:00+01:60", range},
      {"2021-01-01T00:00:00+01:99", range},
      {"2021-01-01T00:00:00+24:00x", range},
      {"2021-01-01T00:00:00+0100", invalid},
      {"2021-01-01T00:00:00.Z", invalid},
      {"2021-01-01_00:00:00Z", invalid},
      {"2021-01-01T00:00:00,5Z", invalid},
      {"2021-01-01T00:00:00+01:6x", invalid},
      {"2021-1-01T00:00:00Z", invalid},
      {"x021-01-01T00:00:00Z", invalid},
      {"2021-01-01T00:00:00 Z", invalid},
      {"2021-01-01T00:00:00\u2013" "01:00", invalid},
      {"2021-01-01T00:00:00", premature},
      {"2021-01-01", premature},
      {"2021-01-01T00:00:00+01", premature},
      {"2021-01-01T00:00:00+01:", premature},
      {"2021-01-01T00:00:00+01:0", premature},
      {"2021-01-01T00:00:00.", premature},
      {"2021-01-01T00:00:0", premature},
      {"2021-01-01T00:00:00+1", premature},
      // A digit field with too few bytes left ends prematurely, whatever the bytes are.
      {"2021-01-01T00:00:x", premature},
      {"2021-01-01T00:00:\u00e9", invalid},
      {"", premature},
      {"202", premature},
      {"2021-01-01T00:00:00Z ", trailing},
      {"2021-13-01T00:00:00Zx", trailing},
      {"2021-01-01T00:00:00+01:00Z", trailing},
  };
  // The cases fix the order of checks: "+24:00x" reports the offset range before the trailing x,
  // while "2021-13-01T00:00:00Zx" reports the trailing input before month 13.
  for (const auto& [text, expected] : cases) {
    Result<std::string> r = call_builtin("time.parse_rfc3339_ns", {::solvantrix::json::to_text(text)});
    EXPECT_EQ(outcome(r), expected) << text;
    if (!r) {
      // Refusals carry one chain entry, the parser's message alone.
      EXPECT_EQ(r.error().chain().size(), 1U) << text;
    }
  }
  // A JSON number instead of a string fails in the adapter.
  EXPECT_EQ(outcome(call_builtin("time.parse_rfc3339_ns", {"0"})), "error: failed to convert first argument");
}

// ---- time.now_ns ----

TEST(TimeNow, ReadsTheEvaluationTime) {
  // A new context reports 0 until evaluation_start records an instant.
  DefaultContext context;
  EXPECT_EQ(outcome(call_builtin(context, "time.now_ns", {})), "0");

  context.evaluation_start();
  const std::int64_t first_start = context.now().time_since_epoch().count();
  // Only a bound far above zero is checked, to show that a real clock reading was taken.
  EXPECT_GT(first_start, 1'600'000'000'000'000'000);
  EXPECT_EQ(outcome(call_builtin(context, "time.now_ns", {})), std::to_string(first_start));
  // A second call in the same evaluation returns the same instant, not a new reading.
  EXPECT_EQ(outcome(call_builtin(context, "time.now_ns", {})), std::to_string(first_start));

  context.evaluation_start();
  const std::int64_t second_start = context.now().time_since_epoch().count();
  // A new evaluation records a new instant, here never earlier than the first, and now_ns follows
  // it.
  EXPECT_GE(second_start, first_start);
  EXPECT_EQ(outcome(call_builtin(context, "time.now_ns", {})), std::to_string(second_start));

  // now_ns takes no arguments.
  EXPECT_EQ(outcome(call_builtin(context, "time.now_ns", {"0"})), "error: invalid arguments");
}

// ---- registered but not implemented ----

TEST(TimeNotImplemented, FailsAfterDecodingItsArguments) {
  // time.diff accepts any JSON values, yet a single argument or malformed JSON still fails in the
  // adapter. time.parse_ns needs two strings, and a wrong one is named by its position.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {"time.diff", {"0", "1"}, "error: not implemented"},
      {"time.diff", {R"({"a":[1]})", "null"}, "error: not implemented"},
      {"time.diff", {"0"}, "error: invalid arguments"},
      {"time.diff", {"0", "[1,"}, "error: failed to convert second argument"},
      {"time.parse_ns", {R"("2006-01-02")", R"("2021-01-01")"}, "error: not implemented"},
      {"time.parse_ns", {"1", R"("2021-01-01")"}, "error: failed to convert first argument"},
      {"time.parse_ns", {R"("2006")", "null"}, "error: failed to convert second argument"},
  };
  for (const auto& [name, args, expected] : cases) {
    Result<std::string> r = call_builtin(name, args);
    EXPECT_EQ(outcome(r), expected) << name;
    // Only the not-implemented outcome is checked for a single-entry chain.
    if (!r && expected == "error: not implemented") {
      EXPECT_EQ(r.error().chain().size(), 1U);
    }
  }
}

}  // namespace
}  // namespace solvantrix::opawasm
