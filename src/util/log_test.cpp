// The logger's line form, with and without the time of day in front.
#include "util/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testing.h"

namespace vq {
namespace {

// A LogSink is a plain function pointer and cannot carry state, so the lines are collected at
// namespace scope.
std::vector<std::string> captured;

void capture(std::string_view line) {
    // Copies the text, because the view points into a string that writeLine destroys after the
    // call.
    captured.emplace_back(line);
}

TEST(Log, LineForms) {
    struct Case {
        const char* name;
        bool timePrefix;
        std::string msg;
        std::string wantAfterTime;  // the line after the prefix, if any
    };
    const Case cases[] = {
        {"time", true, "relay listening on [::]:7112", "relay listening on [::]:7112\n"},
        {"time, own line feed", true, "done\n", "done\n"},
        {"journal", false, "relay listening on [::]:7112", "relay listening on [::]:7112\n"},
        {"journal, own line feed", false, "done\n", "done\n"},
        {"journal, empty", false, "", "\n"},
    };
    setLogSinkForTest(capture);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        captured.clear();
        setLogTimePrefix(tc.timePrefix);
        logLine(tc.msg);
        // One call must give one line, also when the message brings its own line feed.
        ASSERT_EQ(captured.size(), 1u);
        if (tc.timePrefix) {
            // The clock's value is unknown here, so only the shape of the time is matched. Group 2
            // holds the rest of the line with its line feed.
            auto m = testing::regexMatch(captured[0], "([0-2][0-9]:[0-5][0-9]:[0-5][0-9]) (.*\n)");
            ASSERT_TRUE(m) << captured[0];
            EXPECT_EQ((*m)[2], tc.wantAfterTime);
        } else {
            EXPECT_EQ(captured[0], tc.wantAfterTime);
        }
    }
    // The prefix and the sink are process-wide, so both go back to their defaults for tests that
    // run later in this process.
    setLogTimePrefix(true);
    setLogSinkForTest(nullptr);
}

}  // namespace
}  // namespace vq
