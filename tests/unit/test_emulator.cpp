// The emulator's request parser and ECR model, fed with the byte sequences
// the driver sends (no terminal involved).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "answer_schedule.h"
#include "ecr.h"
#include "ecr_link.h"
#include "options.h"
#include "request_parser.h"
#include "text_helpers.h"

using namespace tillwire;

namespace {

// "W" wake, "S:01" select, "A" ack, "C:BODY" / "C!:BODY" command with a
// good / bad check code, "O:<length>" overlong frame, "X:<printable>" stray.
std::string Describe(const Request& r) {
    // There is no default label; None leaves the switch and gives "?", which Parse never records
    // because it drops None first.
    switch (r.kind) {
        case Request::Wake: return "W";
        case Request::Select: return "S:" + r.text;
        case Request::Ack: return "A";
        case Request::Command: return (r.checkOk ? "C:" : "C!:") + r.text;
        case Request::Overlong: return "O:" + std::to_string(r.length);
        case Request::Stray: return "X:" + Printable(r.text);
        case Request::None: break;
    }
    return "?";
}

// Feeds one byte at a time, as a line would deliver them, and keeps only the bytes that completed
// a request. The parser belongs to the caller, so a test can go on with the state an earlier call
// left behind.
std::vector<std::string> Parse(RequestParser& parser, const Bytes& bytes) {
    std::vector<std::string> out;
    for (char c : bytes) {
        // char may be signed; the cast makes 0xFF arrive as 255 and not as -1.
        const Request r = parser.Feed(static_cast<uint8_t>(c));
        if (r.kind != Request::None) out.push_back(Describe(r));
    }
    return out;
}

// For inputs that must not depend on earlier traffic: every call starts with a new parser.
std::vector<std::string> Parse(const Bytes& bytes) {
    RequestParser parser;
    return Parse(parser, bytes);
}

// Takes the frame by value, so the caller's copy stays good. A frame ends with CR, two check bytes
// and 5 fill bytes, which puts the second check byte at size - 6: index 15 of the 21 bytes that
// carry C;;;;;;. Flipping one bit there leaves the body and the framing as they were, so that only
// the check can fail.
Bytes BadCheck(Bytes frame) {
    frame[frame.size() - 6] ^= 0x01;  // the low check byte, before the 5 fill bytes
    return frame;
}

using V = std::vector<std::string>;

}  // namespace

TEST(RequestParser, SequencesOfTheDriver) {
    const struct {
        const char* what;
        Bytes input;
        V expected;
    } cases[] = {
        {"wake-up is one request", WakeSequence(), {"W"}},
        {"select", SelectSequence(1), {"S:01"}},
        {"three-digit and negative select", SelectSequence(123) + SelectSequence(-5), {"S:123", "S:-5"}},
        {"ack", Bytes(1, kAck), {"A"}},
        {"command", CommandFrame("c;;;;;;"), {"C:C;;;;;;"}},
        {"bad check code", BadCheck(CommandFrame("p,1")), {"C!:P,1"}},
        // These bodies have a check byte of CR, LF, 0 or FF (high or low).
        {"check bytes equal to CR, LF, 0, FF are data",
         CommandFrame("CO") + CommandFrame("EK") + CommandFrame("CCC") + CommandFrame("CEC") +
             CommandFrame("CKA") + CommandFrame("CKC") + CommandFrame("DB8") + CommandFrame("DC8"),
         {"C:CO", "C:EK", "C:CCC", "C:CEC", "C:CKA", "C:CKC", "C:DB8", "C:DC8"}},
        {"a whole transaction", WakeSequence() + SelectSequence(7) + Bytes(1, kAck) + CommandFrame("X") +
                                    SelectSequence(7) + Bytes(1, kAck),
         {"W", "S:07", "A", "C:X", "S:07", "A"}},
        {"stray byte between sequences", Bytes("Z") + SelectSequence(1), {"X:Z", "S:01"}},
        {"select broken off by another byte", Bytes("\xff\x11\x11" "0A", 5), {"X:\\x110A"}},
        {"a lone minus is no address", Bytes("\x11\x11-\xff", 4), {"X:\\x11-\\xFF"}},
        {"wake-ups back to back count once", WakeSequence() + WakeSequence(), {"W"}},
        {"a wake-up after other traffic counts again", WakeSequence() + Bytes(1, kAck) + WakeSequence(),
         {"W", "A", "W"}},
    };
    // Each case gets its own parser. That matters for the wake-up cases, where a second wake-up
    // counts only if something else came in between.
    for (const auto& c : cases) EXPECT_EQ(Parse(c.input), c.expected) << c.what;
}

// The repeated piece is 43 bytes long (6 of text, 18 of wake-up, 19 of select), so the cuts fall
// in different places: 4096 = 95 * 43 + 11 ends 5 bytes into a wake-up, and 10000 = 232 * 43 + 24
// ends right after one. Neither may end the body early or show up as a request of its own.
TEST(RequestParser, ABodyOfAnyLengthIsTakenWhole) {
    // Control bytes inside the body (a wake-up, a select of this ECR) are data.
    Bytes body;
    while (body.size() < 10000) body += "S,1,2;" + WakeSequence() + SelectSequence(1);
    for (size_t length : {size_t(4096), size_t(4097), size_t(10000)}) {
        const Bytes part = body.substr(0, length);
        RequestParser parser;
        // The select after the frame proves that the parser found the frame's true end; had it
        // stopped too early or too late, the second request would be missing or different.
        const V requests = Parse(parser, CommandFrame(part) + SelectSequence(1));
        // ASSERT, because the next lines index both requests.
        ASSERT_EQ(requests.size(), 2u) << length;
        EXPECT_EQ(requests[0], "C:" + UpperAscii(part)) << length;
        EXPECT_EQ(requests[1], "S:01");
    }
}

TEST(RequestParser, AnOverlongFrameIsSkippedWholeThenParsingGoesOn) {
    // With a bound of 16, the inner body of 18 + 19 + 4 = 41 bytes is reported as O:41. Its
    // wake-up and select must not come out as requests, and the same parser must then read a
    // select and a command normally.
    RequestParser parser(16);
    const Bytes inner = WakeSequence() + SelectSequence(1) + "DATA";
    EXPECT_EQ(Parse(parser, CommandFrame(inner) + SelectSequence(1) + CommandFrame("ok")),
              (V{"O:" + std::to_string(inner.size()), "S:01", "C:OK"}));
    // Exactly the bound is still a command.
    EXPECT_EQ(Parse(parser, CommandFrame(Bytes(16, 'a'))), V{"C:" + Bytes(16, 'A')});
}

namespace {

// Drives an Ecr with the driver's sequences and records its answers.
struct Script {
    // The parser and the ECR live as long as the Script, so selection, counts and half-read input
    // carry over from one Send to the next.
    explicit Script(const EmulatorOptions& options) : ecr(options) {}
    // The answer bodies sent in reply to bytes; "!" marks a spoilt check code.
    V Send(const Bytes& bytes, int64_t nowMs = 0) {
        // All bytes of one call share the same nowMs; a test that needs time to pass makes several
        // calls.
        V answers;
        for (char c : bytes) {
            const Request r = parser.Feed(static_cast<uint8_t>(c));
            if (r.kind == Request::None) continue;
            const Bytes answer = ecr.Handle(r, nowMs);
            // An empty answer means that the ECR stays silent. It is left out of the list, so
            // silence shows only as a missing entry.
            if (answer.empty()) continue;
            // An answer is LF, the body, CR and two check bytes, so the body starts at 1 and is 4
            // bytes shorter than the frame.
            const Bytes body = answer.substr(1, answer.size() - 4);
            // Building the frame again from its body gives the correct check code; any difference
            // from what was sent marks the answer as spoilt.
            answers.push_back(answer == AnswerFrame(static_cast<uint8_t>(kLf), body) ? body : body + "!");
        }
        return answers;
    }
    // One transaction of the driver: wake-up, select, ack, command.
    V Transaction(const Bytes& body, int64_t nowMs = 0) {
        // Normally gives one answer, the one to the select. That answer shows the status before
        // the command; the command's effect appears only at the next select.
        return Send(WakeSequence() + SelectSequence(1) + Bytes(1, kAck) + CommandFrame(body), nowMs);
    }
    RequestParser parser;
    Ecr ecr;
};

// Starts from the default options and changes only what the case is about. The parameter is a
// plain function pointer, so the lambdas passed in cannot capture anything.
EmulatorOptions With(void (*change)(EmulatorOptions&)) {
    EmulatorOptions options;
    change(options);
    return options;
}

}  // namespace

// In an answer the second field is the status and the third the number of executed commands; both
// go up by one per executed command. The order of the sends matters: the first p,1 comes before
// any select of this ECR, while the bad one comes after it, so only its check code can be what
// stops it. The overlong frame also meets a selected ECR.
TEST(EcrModel, AnswersItsAddressAndExecutesSelectedCommands) {
    Script s{EmulatorOptions{}};
    EXPECT_EQ(s.Send(WakeSequence() + SelectSequence(2)), V{});  // another ECR
    EXPECT_EQ(s.Send(CommandFrame("p,1")), V{});                 // not selected: ignored
    EXPECT_EQ(s.Send(SelectSequence(1)), V{"XY 0042;417;0"});
    EXPECT_EQ(s.Send(BadCheck(CommandFrame("p,1"))), V{});       // bad check: ignored
    EXPECT_EQ(s.Send(CommandFrame("p,1") + SelectSequence(1)), V{"XY 0042;418;1"});
    ASSERT_EQ(s.ecr.Executed().size(), 1u);
    EXPECT_EQ(s.ecr.Executed()[0].body, "P,1");
    EXPECT_EQ(s.ecr.Executed()[0].statusBefore, 417);
    EXPECT_EQ(s.ecr.Executed()[0].statusAfter, 418);
    // An overlong frame never executes, and the ECR goes on answering.
    EXPECT_EQ(s.Send(CommandFrame(Bytes(RequestParser::kMaxBodyLength + 1, 'x')) + SelectSequence(1)),
              V{"XY 0042;418;1"});
    EXPECT_EQ(s.ecr.Executed().size(), 1u);
}

// Each list is the answers of five steps joined together, so a silent step makes it shorter. For
// "lose the answer of 1", A answers 417, the select after it gets nothing, the wake-up of B brings
// the ECR back with 418, and the last two selects give 419: four entries instead of five. A
// refused command leaves both the status and the count alone.
TEST(EcrModel, ScriptedMisbehaviour) {
    const Bytes poll = SelectSequence(1);
    const struct {
        const char* what;
        EmulatorOptions options;
        V expected;  // answers to: transaction "A", select, transaction "B", select, wake + select
    } cases[] = {
        {"well-behaved", EmulatorOptions{}, {"XY 0042;417;0", "XY 0042;418;1", "XY 0042;418;1",
                                             "XY 0042;419;2", "XY 0042;419;2"}},
        {"refuse 1", With([](EmulatorOptions& o) { o.refuse = {1}; }),
         {"XY 0042;417;0", "XY 0042;417;0", "XY 0042;417;0", "XY 0042;418;1", "XY 0042;418;1"}},
        {"lose the answer of 1", With([](EmulatorOptions& o) { o.loseAnswer = {1}; }),
         {"XY 0042;417;0", "XY 0042;418;1", "XY 0042;419;2", "XY 0042;419;2"}},
        {"corrupt the answer after 2", With([](EmulatorOptions& o) { o.corruptAnswer = {2}; }),
         {"XY 0042;417;0", "XY 0042;418;1", "XY 0042;418;1", "XY 0042;419;2!", "XY 0042;419;2"}},
        {"silent", With([](EmulatorOptions& o) { o.silent = true; }), {}},
        {"die after 1", With([](EmulatorOptions& o) { o.dieAfter = 1; }), {"XY 0042;417;0"}},
        {"die after 2", With([](EmulatorOptions& o) { o.dieAfter = 2; }),
         {"XY 0042;417;0", "XY 0042;418;1", "XY 0042;418;1"}},
        {"other series and status", With([](EmulatorOptions& o) { o.series = "AB 1"; o.status = -1; }),
         {"AB 1;-1;0", "AB 1;0;1", "AB 1;0;1", "AB 1;1;2", "AB 1;1;2"}},
    };
    for (const auto& c : cases) {
        Script s(c.options);
        V answers = s.Transaction("A");
        // The elements of a braced list are evaluated from left to right, so the ECR sees these
        // four steps in the written order.
        for (const V& more : {s.Send(poll), s.Transaction("B"), s.Send(poll), s.Send(WakeSequence() + poll)})
            answers.insert(answers.end(), more.begin(), more.end());
        EXPECT_EQ(answers, c.expected) << c.what;
    }
}

// Only frame 2 is listed for refusal. B is frame 2 and again frame 3, and both are refused, since
// the refusal sticks to the body; C, as frame 4, is executed.
TEST(EcrModel, ARefusedBodyStaysRefusedOnRepetition) {
    Script s(With([](EmulatorOptions& o) { o.refuse = {2}; }));
    s.Transaction("A");
    s.Transaction("B");
    s.Transaction("B");
    s.Transaction("C");
    ASSERT_EQ(s.ecr.Executed().size(), 2u);
    EXPECT_EQ(s.ecr.Executed()[1].body, "C");
    EXPECT_EQ(s.ecr.Refused(), 2);
}

// The busy time runs from the command at 1000 for 500 ms and excludes its end: a select at 1499 is
// ignored, one at 1500 is answered.
TEST(EcrModel, BusyIgnoresSelectsForItsTimeAfterACommand) {
    Script s(With([](EmulatorOptions& o) { o.busyMs = 500; }));
    EXPECT_EQ(s.Transaction("A", 1000), V{"XY 0042;417;0"});
    EXPECT_EQ(s.Send(SelectSequence(1), 1499), V{});
    EXPECT_EQ(s.Send(SelectSequence(1), 1500), V{"XY 0042;418;1"});
}

// Follows one ECR through its life: A and B execute as frames 1 and 2, C is lost while it is dead,
// and D executes as frame 3. Status and count survive the dead time, so the first select after
// Revive gives 419;2.
TEST(EcrModel, DiesAfterItsFrameAndRevivesWithItsCounts) {
    Script s(With([](EmulatorOptions& o) { o.dieAfter = 2; }));
    std::vector<std::string> notes;
    s.ecr.note = [&notes](const std::string& text) { notes.push_back(text); };
    EXPECT_FALSE(s.ecr.Revive());  // alive: nothing to switch on
    s.Transaction("A");
    // The select comes before the command frame that kills the ECR, so this transaction still gets
    // its answer.
    EXPECT_EQ(s.Transaction("B"), V{"XY 0042;418;1"});
    EXPECT_TRUE(s.ecr.Dead());
    ASSERT_EQ(s.ecr.Executed().size(), 2u);  // frame 2 itself is executed
    EXPECT_EQ(s.ecr.Executed()[1].statusAfter, 419);
    EXPECT_NE(std::find(notes.begin(), notes.end(), "dead after command frame 2: answering nothing until SIGUSR1"),
              notes.end());

    // Switched off: no answer to anything, and nothing executed or numbered.
    EXPECT_EQ(s.Send(SelectSequence(1)), V{});
    EXPECT_EQ(s.Transaction("C"), V{});
    EXPECT_EQ(s.Send(WakeSequence() + SelectSequence(1)), V{});
    EXPECT_EQ(s.ecr.Executed().size(), 2u);

    EXPECT_TRUE(s.ecr.Revive());
    EXPECT_FALSE(s.ecr.Dead());
    EXPECT_EQ(s.Send(SelectSequence(1)), V{"XY 0042;419;2"});
    EXPECT_EQ(s.Transaction("D"), V{"XY 0042;419;2"});
    EXPECT_EQ(s.Send(SelectSequence(1)), V{"XY 0042;420;3"});
    ASSERT_EQ(s.ecr.Executed().size(), 3u);
    EXPECT_EQ(s.ecr.Executed()[2].body, "D");
    EXPECT_EQ(s.ecr.Executed()[2].frame, 3);  // C, sent while off, got no number
    EXPECT_FALSE(s.ecr.Dead());               // frame numbers go on past K: it dies once
}

// Frames are numbered whether they are executed or refused. Frame 1 is refused here and still
// reaches dieAfter, which leaves a dead ECR with an empty list of executed commands.
TEST(EcrModel, ARefusedFrameKStillKillsIt) {
    Script s(With([](EmulatorOptions& o) { o.refuse = {1}; o.dieAfter = 1; }));
    EXPECT_EQ(s.Transaction("A"), V{"XY 0042;417;0"});
    EXPECT_TRUE(s.ecr.Dead());
    EXPECT_EQ(s.Send(SelectSequence(1)), V{});
    EXPECT_EQ(s.ecr.Refused(), 1);
    EXPECT_TRUE(s.ecr.Executed().empty());
}

TEST(EcrModel, SwitchingOnClearsALostAnswerAndTheSelection) {
    // A power cycle forgets what the ECR was doing: it answers a select at
    // once, but takes no command before it has been selected again.
    Script s(With([](EmulatorOptions& o) { o.loseAnswer = {1}; o.dieAfter = 1; }));
    // A is executed, its answer is marked as lost, and the ECR dies, all on frame 1. Without the
    // revival the following select would have two reasons to stay silent.
    s.Transaction("A");
    ASSERT_TRUE(s.ecr.Revive());
    // B comes without a select. The count of executed commands must stay at 1, or the selection
    // made before the power cut would still hold.
    EXPECT_EQ(s.Send(CommandFrame("B")), V{});
    EXPECT_EQ(s.ecr.Executed().size(), 1u);
    EXPECT_EQ(s.Send(SelectSequence(1)), V{"XY 0042;418;1"});
}

namespace {

// Builds an argv as main would receive it. The program name goes in before the pointers are taken,
// because inserting moves the strings. The pointers refer to the local args, so they are valid
// only during this call.
ParseOutcome ParseArgs(std::vector<std::string> args, EmulatorOptions& options, std::string& error) {
    args.insert(args.begin(), "ecr-emulator");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return ParseOptions(int(argv.size()), argv.data(), options, error);
}

}  // namespace

TEST(EmulatorOptions, LateAnswersAndHold) {
    using Ms = std::vector<int>;
    // A single --late gives a list of one delay. The delays may run from 0 to 3600000, both
    // included, and a repeated --late-answers replaces the earlier list instead of adding to it.
    const struct {
        std::vector<std::string> args;
        Ms late;
        int hold;
    } good[] = {
        {{}, {}, 0},
        {{"--late", "1500"}, {1500}, 0},
        {{"--late-answers", "200,1000,200"}, {200, 1000, 200}, 0},
        {{"--late-answers", "0"}, {0}, 0},
        {{"--late-answers", "5", "--late-answers", "7,3600000"}, {7, 3600000}, 0},  // the last one counts
        {{"--late", "200", "--hold-after-command", "1900"}, {200}, 1900},
    };
    for (const auto& c : good) {
        EmulatorOptions options;
        std::string error;
        // Prints the parser's own message if a good line is refused, and stops there because the
        // options would mean nothing.
        ASSERT_EQ(ParseArgs(c.args, options, error), ParseOutcome::Run) << error;
        EXPECT_EQ(options.lateAnswersMs, c.late) << c.args.size();
        EXPECT_EQ(options.holdAfterCommandMs, c.hold);
    }
    // The list is strict: an empty item, a blank or a sign makes the whole value bad, and the
    // message quotes it as given. When the two options clash, the message names them in the order
    // they were typed.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } bad[] = {
        {{"--late-answers", ""}, "bad value for --late-answers: \"\""},
        {{"--late-answers", "200,"}, "bad value for --late-answers: \"200,\""},
        {{"--late-answers", ",200"}, "bad value for --late-answers: \",200\""},
        {{"--late-answers", "200,,3"}, "bad value for --late-answers: \"200,,3\""},
        {{"--late-answers", "200, 3"}, "bad value for --late-answers: \"200, 3\""},
        {{"--late-answers", "-1"}, "bad value for --late-answers: \"-1\""},
        {{"--late-answers", "3600001"}, "bad value for --late-answers: \"3600001\""},
        {{"--late-answers"}, "--late-answers needs a value"},
        {{"--hold-after-command", "soon"}, "bad value for --hold-after-command: \"soon\""},
        {{"--hold-after-command", "-5"}, "bad value for --hold-after-command: \"-5\""},
        {{"--late", "100", "--late-answers", "1,2"}, "--late and --late-answers cannot be combined"},
        {{"--late-answers", "1,2", "--late", "100"}, "--late-answers and --late cannot be combined"},
    };
    for (const auto& c : bad) {
        EmulatorOptions options;
        std::string error;
        EXPECT_EQ(ParseArgs(c.args, options, error), ParseOutcome::Error) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

namespace {

// Nanoseconds in one millisecond: the schedule counts in ns, the tests are written in ms.
constexpr int64_t kMs = 1000000;

// (answer, time it left in ms) for every answer of schedule, polled each ms
// from fromMs up to toMs.
std::vector<std::pair<Bytes, int64_t>> Departures(AnswerSchedule& schedule, int64_t fromMs, int64_t toMs) {
    // Both ends are polled. An answer is noted at the first poll that hands it out, so the range
    // must start no later than the earliest due time; otherwise the noted time is the start of the
    // range.
    std::vector<std::pair<Bytes, int64_t>> left;
    for (int64_t ms = fromMs; ms <= toMs; ++ms) {
        for (const Bytes& answer : schedule.TakeDue(ms * kMs)) left.emplace_back(answer, ms);
    }
    return left;
}

using Departed = std::vector<std::pair<Bytes, int64_t>>;

}  // namespace

// The arithmetic: a leaves at 0 + 200, b at 100 + 1000 = 1100, c would be due at 300 + 200 = 500
// but waits for b, and d takes the repeated last delay, 2000 + 200.
TEST(AnswerSchedule, EachAnswerHasItsDelayAndNoneOvertakesAnEarlierOne) {
    // Delays 200, 1000, 200 (repeating): selects at 0, 100, 300, 2000 ms.
    AnswerSchedule schedule({200, 1000, 200}, 0);
    EXPECT_FALSE(schedule.Immediate());
    // -1 says that nothing is owed; 0 would be a real due time.
    EXPECT_EQ(schedule.NextDueNs(), -1);
    schedule.Add("a", 0);
    schedule.Add("b", 100 * kMs);
    schedule.Add("c", 300 * kMs);   // due at 500, waits for b at 1100
    schedule.Add("d", 2000 * kMs);  // the last delay repeats
    EXPECT_EQ(schedule.Owed(), 4u);
    EXPECT_EQ(schedule.NextDueNs(), 200 * kMs);
    EXPECT_EQ(Departures(schedule, 0, 3000), (Departed{{"a", 200}, {"b", 1100}, {"c", 1100}, {"d", 2200}}));
    EXPECT_EQ(schedule.Owed(), 0u);
}

// The hold starts when the confirming answer leaves, not when the command executes: 50 + 200 =
// 250, and 250 + 1900 = 2150. The later answers, due at 300 and 1200, both wait for that moment.
// The answer already owed before the command neither starts the hold nor waits for it.
TEST(AnswerSchedule, AfterACommandTheNextAnswerLeavesThenTheReceiptHoldsTheRest) {
    AnswerSchedule schedule({200}, 1900);
    schedule.Add("owed before the command", 0);  // 200
    schedule.CommandExecuted();
    schedule.Add("confirms it", 50 * kMs);     // 250, then printing until 2150
    schedule.Add("owed", 100 * kMs);           // 300, held
    schedule.Add("asked while printing", 1000 * kMs);
    EXPECT_EQ(Departures(schedule, 0, 2500), (Departed{{"owed before the command", 200},
                                                        {"confirms it", 250},
                                                        {"owed", 2150},
                                                        {"asked while printing", 2150}}));
    // The print is over: answers keep their own delay again.
    schedule.Add("later", 3000 * kMs);
    // The polling continues after 2500, where the previous call stopped, so time never runs
    // backwards for the schedule.
    EXPECT_EQ(Departures(schedule, 2501, 4000), (Departed{{"later", 3200}}));

    // An answer due after the print anyway keeps its time.
    AnswerSchedule slow({200, 3000}, 1900);
    // The confirming answer leaves at 200 and the print lasts until 2100. The other is due at
    // 3000, later than that, so the hold adds nothing to it.
    slow.CommandExecuted();
    slow.Add("confirms it", 0);
    slow.Add("slow", 0);
    EXPECT_EQ(Departures(slow, 0, 4000), (Departed{{"confirms it", 200}, {"slow", 3000}}));
}

TEST(AnswerSchedule, PromptRegisterAndAPowerCut) {
    EXPECT_TRUE(AnswerSchedule({}, 0).Immediate());
    EXPECT_TRUE(AnswerSchedule({0}, 0).Immediate());
    EXPECT_FALSE(AnswerSchedule({0}, 50).Immediate());  // prompt, but it holds while printing
    // The first answer has no delay and leaves at 0; the second is due at 300 and is still owed
    // when Drop removes it. Asking at 1000, well past its time, shows that it is really gone.
    AnswerSchedule schedule({0, 300}, 0);
    schedule.Add("at once", 0);
    schedule.Add("owed", 0);
    EXPECT_EQ(schedule.TakeDue(0), std::vector<Bytes>{"at once"});
    schedule.Drop();
    EXPECT_EQ(schedule.Owed(), 0u);
    EXPECT_EQ(schedule.TakeDue(1000 * kMs), std::vector<Bytes>{});
}
