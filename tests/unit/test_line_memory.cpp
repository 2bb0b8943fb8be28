// What one run tells the next about its port's line: read back as written,
// owed answers forgotten once they have all come (or the machine started
// again), the longest delay never forgotten, and a damaged file never trusted
// for more than it says.
#include <gtest/gtest.h>

#include "line_memory.h"

namespace tillwire {
namespace {

OwedAnswers Owed(int count, int delayMs, int64_t quietFromMs, bool broken = false) {
    OwedAnswers owed;
    owed.count = count;
    owed.answerDelayMs = delayMs;
    owed.quietFromMs = quietFromMs;
    owed.brokenFrame = broken;
    return owed;
}

TEST(LineMemory, ReadsBackWhatARunLeft) {
    LineMemory memory;
    memory.Leave("COM1", Owed(26, 1540, 900000));
    memory.Leave("COM2", Owed(0, 55, 5000, true));
    const LineMemory read = LineMemory::Parse(memory.Text());
    EXPECT_EQ(read.Text(), memory.Text());
    const OwedAnswers com1 = read.At("COM1", 899000);
    EXPECT_EQ(com1.count, 26);
    EXPECT_EQ(com1.answerDelayMs, 1540);
    EXPECT_EQ(com1.quietFromMs, 900000);
    EXPECT_TRUE(read.At("COM2", 100).brokenFrame);
    EXPECT_FALSE(read.Knows("COM3"));
    EXPECT_FALSE(read.At("COM3", 0).Any());
}

TEST(LineMemory, OwedAnswersCountOnlyWhileTheyMayStillCome) {
    LineMemory memory;
    memory.Leave("COM1", Owed(3, 700, 5000000));
    struct Case {
        int64_t nowMs;
        bool owed;
    } cases[] = {
        {4999999, true},              // the last select's answer may still come
        {5000000, false},             // the line is sure to be quiet
        {5000000 - 3600 * 1000, true},  // an hour's delay is the most believed
        {1000, false},                // the clock went back: the machine started again
    };
    for (const Case& c : cases) {
        const OwedAnswers owed = memory.At("COM1", c.nowMs);
        EXPECT_EQ(owed.Any(), c.owed) << c.nowMs;
        EXPECT_EQ(owed.answerDelayMs, 700) << "the delay outlives the answers";
    }
}

TEST(LineMemory, KeepsTheLongestDelayEverSeen) {
    LineMemory memory;
    memory.Leave("COM1", Owed(5, 1500, 100));
    memory.Leave("COM1", Owed(0, 55, 0));  // a later run saw it answer at once
    EXPECT_EQ(memory.At("COM1", 0).answerDelayMs, 1500);
    EXPECT_FALSE(memory.At("COM1", 0).Any());
    memory.NoteDelay("COM1", 2500);
    EXPECT_EQ(memory.At("COM1", 0).answerDelayMs, 2500);
}

TEST(LineMemory, DamagedLinesAreLeftOut) {
    const Bytes text =
        "COM1\t200\t4\t0\t9000\n"
        "COM2\t200\t4\t0\n"            // a field short
        "COM3\tlate\t4\t0\t9000\n"     // not a number
        "COM4\t200\t-4\t0\t9000\n"     // a negative count
        "COM5\t200\t4\t7\t9000\n"      // neither 0 nor 1
        "\t200\t4\t0\t9000\n"          // no port
        "COM6\t200\t4\t0\t9000\textra\n"
        "COM7\t99999999999\t4\t0\t9000\n";  // longer than any delay waited for
    const LineMemory memory = LineMemory::Parse(text);
    EXPECT_TRUE(memory.Knows("COM1"));
    for (const char* port : {"COM2", "COM3", "COM4", "COM5", "COM6", "COM7"}) {
        EXPECT_FALSE(memory.Knows(port)) << port;
    }
}

}  // namespace
}  // namespace tillwire
