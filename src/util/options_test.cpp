/*
 * Drives FlagSet through tryParse and usage, which return their results, so no test ends the
 * process as parse would. Cases build a fresh option set, because values and the record of given
 * options persist in it. Outcomes are compared by kind or by exact message, and usage by its full
 * text.
 */
#include "util/options.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vq {

// A sample set with string, boolean, integer and float options, including booleans with either
// default. Durations are tested apart, further down.
struct Opts {
    // Must stay the first member: members are initialized in declaration order, and the
    // initializers below call into fs.
    FlagSet fs{"probe"};
    std::string* game = fs.String("game", "127.0.0.1:6112", "local discovery address");
    std::string* out = fs.String("out", "", "write the packet here");
    bool* mono = fs.Bool("mono", false, "monochrome");
    bool* offer = fs.Bool("offer", true, "publish");
    int64_t* size = fs.Int("size", 256, "pixel size");
    double* dist = fs.Float("distance", 3000, "distance");
};

TEST(Options, Parses) {
    Opts o;
    // Mixes the accepted forms: one and two dashes, a value after "=" or as the next argument, and
    // a boolean alone or with "=". 0x20 is read as hexadecimal, giving 32.
    auto r = o.fs.tryParse({"--game=1.2.3.4:5", "-out", "f.bin", "-mono", "-offer=false", "-size",
                            "0x20", "-distance", "3000.1"});
    ASSERT_EQ(r.kind, FlagSet::Outcome::Ok) << r.error;
    EXPECT_EQ(*o.game, "1.2.3.4:5");
    EXPECT_EQ(*o.out, "f.bin");
    EXPECT_TRUE(*o.mono);
    EXPECT_FALSE(*o.offer);
    EXPECT_EQ(*o.size, 32);
    EXPECT_DOUBLE_EQ(*o.dist, 3000.1);
    EXPECT_TRUE(o.fs.isSet("mono"));
    EXPECT_TRUE(o.fs.isSet("game"));

    Opts d;
    // The empty argument is consumed as the value of -out, so it is not a leftover.
    ASSERT_EQ(d.fs.tryParse({"-out", ""}).kind, FlagSet::Outcome::Ok);
    EXPECT_TRUE(d.fs.isSet("out"));  // given, though empty like its default
    EXPECT_FALSE(d.fs.isSet("game"));
    EXPECT_FALSE(d.fs.isSet("mono"));
}

TEST(Options, DoubleDashEndsOptions) {
    Opts o;
    // With nothing after it, "--" is no error.
    EXPECT_EQ(o.fs.tryParse({"-mono", "--"}).kind, FlagSet::Outcome::Ok);
    EXPECT_TRUE(*o.mono);
}

TEST(Options, LeftoverArgumentsAreRefused) {
    // Once, "-offer true -channel friends" ended the options at "true" and
    // published on the public channel.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The long message appears only when the leftover reads as a boolean and directly follows a
    // bare switch. "left" after -mono gets the short one, and so does "true" after "--", which
    // clears the remembered switch. The message names the option with one dash even if it was
    // typed with two. After "--", "-mono" is a leftover rather than an option, and an empty
    // leftover is refused as well.
    const Case cases[] = {
        {{"-offer", "true", "-out", "x"},
         "unexpected argument \"true\" after -offer: a boolean option takes its value only after "
         "\"=\", as in -offer=true"},
        {{"--mono", "false"},
         "unexpected argument \"false\" after -mono: a boolean option takes its value only after "
         "\"=\", as in -mono=false"},
        {{"-mono", "left"}, "unexpected argument \"left\""},
        {{"-out", "f.bin", "rest", "-size", "9"}, "unexpected argument \"rest\""},
        {{"left"}, "unexpected argument \"left\""},
        {{"-mono", "--", "true"}, "unexpected argument \"true\""},
        {{"--", "-mono"}, "unexpected argument \"-mono\""},
        {{"-"}, "unexpected argument \"-\""},
        {{"-out", "f", ""}, "unexpected argument \"\""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.error);
        Opts o;
        auto r = o.fs.tryParse(tc.args);
        EXPECT_EQ(r.kind, FlagSet::Outcome::Bad);
        EXPECT_EQ(r.error, tc.error);
    }
}

TEST(Options, NaNAndInfAreFloats) {
    Opts o;
    ASSERT_EQ(o.fs.tryParse({"-distance", "NaN"}).kind, FlagSet::Outcome::Ok);
    // NaN is unequal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(*o.dist));
    ASSERT_EQ(o.fs.tryParse({"-distance=-inf"}).kind, FlagSet::Outcome::Ok);
    EXPECT_TRUE(std::isinf(*o.dist));
}

TEST(Options, ErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        FlagSet::Outcome::Kind kind;
        std::string error;
    };
    // Opts defines neither "h" nor "help", so both reach the help outcome, which carries no error
    // text. The long number is about 1e20, beyond even the unsigned 64-bit range, so it is
    // reported as out of range rather than malformed. "1,5" fails because reading stops at the
    // comma.
    const Case cases[] = {
        {{"-h"}, FlagSet::Outcome::Help, ""},
        {{"--help"}, FlagSet::Outcome::Help, ""},
        {{"-nope"}, FlagSet::Outcome::Bad, "flag provided but not defined: -nope"},
        {{"-game"}, FlagSet::Outcome::Bad, "flag needs an argument: -game"},
        {{"-size", "big"},
         FlagSet::Outcome::Bad,
         "invalid value \"big\" for flag -size: parse error"},
        {{"-size", "99999999999999999999"},
         FlagSet::Outcome::Bad,
         "invalid value \"99999999999999999999\" for flag -size: value out of range"},
        {{"-distance", "1,5"},
         FlagSet::Outcome::Bad,
         "invalid value \"1,5\" for flag -distance: parse error"},
        {{"-mono=yes"},
         FlagSet::Outcome::Bad,
         "invalid boolean value \"yes\" for -mono: parse error"},
        {{"---x"}, FlagSet::Outcome::Bad, "bad flag syntax: ---x"},
        {{"-=x"}, FlagSet::Outcome::Bad, "bad flag syntax: -=x"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.args[0]);
        Opts o;
        auto r = o.fs.tryParse(tc.args);
        EXPECT_EQ(r.kind, tc.kind);
        EXPECT_EQ(r.error, tc.error);
    }
}

TEST(Options, UsageListsEveryOptionInNameOrder) {
    Opts o;
    // Opts registers "game" first and "distance" last, yet the list runs by name. -mono and -out
    // show no default, being false and empty, while -offer shows its true. Booleans carry no type
    // word.
    EXPECT_EQ(o.fs.usage(),
              "Usage of probe:\n"
              "  -distance float\n    \tdistance (default 3000)\n"
              "  -game string\n    \tlocal discovery address (default \"127.0.0.1:6112\")\n"
              "  -mono\n    \tmonochrome\n"
              "  -offer\n    \tpublish (default true)\n"
              "  -out string\n    \twrite the packet here\n"
              "  -size int\n    \tpixel size (default 256)\n");
    // A set without options still prints its heading.
    FlagSet empty("selftest");
    EXPECT_EQ(empty.usage(), "Usage of selftest:\n");
}

}  // namespace vq

namespace vq {

TEST(Options, Durations) {
    using std::chrono::nanoseconds;
    using namespace std::chrono_literals;
    struct Case {
        std::string text;
        nanoseconds want;
        std::string error;  // empty: parses
    };
    // The failing rows differ in where reading stops: "10" has no unit, "5 m" has the unit " m"
    // with its space, and "m" has no number at all. "-2m" starts with a dash but is still taken as
    // the value, since -idle needs one.
    const Case cases[] = {
        {"90s", 90s, ""},
        {"10m", 10min, ""},
        {"1h30m", 90min, ""},
        {"1.5s", 1500ms, ""},
        {"250ms", 250ms, ""},
        {"0", 0s, ""},
        {"-2m", -2min, ""},
        {"10", 0s, "invalid value \"10\" for flag -idle: missing unit"},
        {"5 m", 0s, "invalid value \"5 m\" for flag -idle: unknown unit"},
        {"10d", 0s, "invalid value \"10d\" for flag -idle: unknown unit"},
        {"m", 0s, "invalid value \"m\" for flag -idle: parse error"},
        {"", 0s, "invalid value \"\" for flag -idle: parse error"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text);
        FlagSet fs("relay");
        nanoseconds* idle = fs.Duration("idle", 10min, "idle time");
        auto r = fs.tryParse({"-idle", tc.text});
        EXPECT_EQ(r.error, tc.error);
        // want is compared only for texts that parse; in the failing rows it is a filler.
        if (tc.error.empty()) {
            EXPECT_EQ(*idle, tc.want);
        }
    }

    // The list shows a default in normalized form, not as the code wrote it: 90s appears as 1m30s
    // and 2h as 2h0m0s. A zero duration has no default text, so its expected suffix is empty.
    const struct {
        nanoseconds def;
        std::string shown;
    } defaults[] = {
        {10min, " (default 10m0s)"}, {90s, " (default 1m30s)"},   {250ms, " (default 250ms)"},
        {2h, " (default 2h0m0s)"},   {1500ms, " (default 1.5s)"}, {0s, ""},
    };
    for (const auto& d : defaults) {
        SCOPED_TRACE(d.shown);
        FlagSet fs("relay");
        fs.Duration("idle", d.def, "idle time");
        EXPECT_EQ(fs.usage(),
                  "Usage of relay:\n  -idle duration\n    \tidle time" + d.shown + "\n");
    }
}

}  // namespace vq
