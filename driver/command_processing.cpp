// The ECR work of one driver run: every non-blank line that starts with an
// input letter becomes one ECR command, and the line is rewritten in place
// with the fiscal series, the status value and "Ok" or "Er".
#include "command_processing.h"

#include <string>

#include "ecr_exchange.h"
#include "link_timing.h"
#include "settings.h"
#include "text_helpers.h"
#include "trace.h"

namespace tillwire {

namespace {

enum : int { kDone = 0, kNoFirstLine = 1, kNoPort = 3, kNoEcr = 4 };

// Fields of a command line: command field "," address "," reference ";" data.
struct CommandLine {
    Bytes address;
    Bytes data;
};

CommandLine SplitCommandLine(Bytes line) {
    CommandLine parts;
    TakeToken(line, ',');                   // the command field: only its first byte counts
    parts.address = TakeToken(line, ',');
    TakeToken(line, ';');                   // the reference field never reaches the ECR
    parts.data = line;
    return parts;
}

// The first three ";" fields of a command's data; a rebuilt data text always
// writes both separators, also where the data had fewer.
struct DataFields {
    Bytes d1, d2, rest;
    explicit DataFields(Bytes data) {
        d1 = TakeToken(data, ';');
        d2 = TakeToken(data, ';');
        rest = data;
    }
    Bytes Joined() const { return d1 + ';' + d2 + ';' + rest; }
};

Bytes WithoutDecimals(const Bytes& number) { return number.substr(0, number.find('.')); }

// The ECR command for an input letter and the data it is sent with; false
// for a letter that is not a command.
bool EcrCommandFor(char inputLetter, const Bytes& data, char& ecrLetter, Bytes& ecrData) {
    const bool cutDecimals = Settings.WorkWithDecimals == 0;
    switch (inputLetter) {
    case 'C':
    case 'F':
    case 'H':
        ecrLetter = inputLetter;
        ecrData = data;
        return true;
    case 'P':
        ecrLetter = 'X';
        ecrData = data;
        return true;
    case 'I': {
        DataFields fields(data);
        if (fields.d2.size() == 3) fields.d2 += '0';
        ecrLetter = 'I';
        ecrData = fields.Joined();
        return true;
    }
    case 'S': {
        ecrLetter = 'L';
        ecrData = data;
        if (cutDecimals) {
            DataFields fields(data);
            fields.d2 = WithoutDecimals(fields.d2);
            ecrData = fields.Joined();
        }
        ecrData.insert(0, 1, ';');
        return true;
    }
    case 'T': {
        ecrLetter = 'E';
        DataFields fields(data);
        if (fields.d1.empty()) {
            // Without a first field the data goes as the rest of it, uncut.
            ecrData = data;
            TakeToken(ecrData, ';');
        } else {
            if (cutDecimals) fields.d2 = WithoutDecimals(fields.d2);
            ecrData = fields.Joined();
        }
        return true;
    }
    default:
        return false;
    }
}

// Sends one line's command, trying the whole transaction up to RetryCmd times
// (at least once). The attempts share what they learnt, so a command the ECR
// executed is never sent again.
bool SendLine(char ecrLetter, int address, const Bytes& data, Bytes& statusValue) {
    const int calls = AttemptLimit(Settings.RetryCmd);
    LineAttempts attempts;
    for (int call = 1; call <= calls; ++call) {
        if (RunCommand(ecrLetter, address, data, statusValue, &attempts)) return true;
    }
    return false;
}

bool IsBlank(const Bytes& line) { return TrimControls(line).empty(); }

}  // namespace

int ProcessCommands(std::vector<Bytes>& lines) {
    // The first line also names the ECR the whole run talks to.
    if (lines.empty()) return kNoFirstLine;
    const std::optional<int32_t> ecrAddress = ParseWholeNumber(SplitCommandLine(lines.front()).address);
    if (!ecrAddress) return kNoFirstLine;

    if (!OpenPort()) {
        ClosePort();
        return kNoPort;
    }
    Bytes series;
    if (!OpenExchange(*ecrAddress, series)) {
        ClosePort();
        return kNoEcr;
    }

    // Carried from line to line: a line that sends nothing shows the status
    // value of the last status answer read.
    Bytes statusValue;
    bool goOn = true;
    for (size_t index = 0; index < lines.size() && goOn; ++index) {
        Bytes& line = lines[index];
        if (IsBlank(line)) continue;

        const CommandLine parts = SplitCommandLine(line);
        bool ok = false;
        char ecrLetter = 0;
        Bytes ecrData;
        if (EcrCommandFor(line.front(), parts.data, ecrLetter, ecrData)) {
            // A bad address fails its own line only; the lines already sent
            // keep their answers.
            if (const std::optional<int32_t> address = ParseWholeNumber(parts.address)) {
                ok = SendLine(ecrLetter, *address, ecrData, statusValue);
            } else if (TraceOn()) {
                TraceNote("line " + std::to_string(index + 1) + ": address \"" + parts.address +
                          "\" is not a whole number");
            }
        }

        // The answer line is the line as read, not the rebuilt data. The single
        // "_" goes before "__", so a "__" left of it loses its first underscore.
        Bytes answer = line;
        ReplaceText(answer, "______", series, 0);
        ReplaceText(answer, "_", statusValue, 0);
        ReplaceText(answer, "__", ok ? "Ok" : "Er", 0);
        if (TraceOn()) TraceNote("line " + std::to_string(index + 1) + (ok ? ": Ok" : ": Er"));
        line = answer;

        goOn = !Settings.ExitOnError || ok;
    }

    ClosePort();
    return kDone;
}

}  // namespace tillwire
