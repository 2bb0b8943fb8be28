/*
 * Renders executed commands as plain text forty columns wide. The writer must take them in order,
 * because what each one prints depends on whether a receipt is open and on the total summed so
 * far. Sales, free text, totals, cancels and unrecognised commands open a receipt if none is open,
 * while reports and cash movements first close an open one and print outside it. Sales add to a
 * running total, which the total command prints before it closes the receipt.
 */
#include "receipt.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tillwire {
namespace {

constexpr size_t kWidth = 40;

// Empty fields are kept so that positions stay fixed: "a;;b" gives "a", "" and "b", and empty data
// gives one empty field, not none.
std::vector<std::string> Fields(const std::string& data) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t end = data.find(';', start);
        fields.push_back(data.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

// A field past the end reads as empty, so commands with trailing fields left out need no length
// checks.
std::string Field(const std::vector<std::string>& fields, size_t index) {
    return index < fields.size() ? fields[index] : std::string();
}

// The whole text must be one finite number: "12x" stops at the x, "1e999" sets errno and "inf"
// fails the last test. On false, value may already have been overwritten.
bool Amount(const std::string& text, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

std::string Money(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// left text and right text on one line, the right one flush with the edge.
std::string Columns(const std::string& left, const std::string& right) {
    // "TOTAL" and "12.50" take 10 columns, so 30 spaces go between them. From 40 columns on, a
    // single space keeps the two apart and the line runs past the edge.
    const size_t used = left.size() + right.size();
    return left + std::string(used < kWidth ? kWidth - used : 1, ' ') + right + "\n";
}

std::string Centered(const std::string& text) {
    const size_t pad = text.size() < kWidth ? (kWidth - text.size()) / 2 : 0;
    return std::string(pad, ' ') + text + "\n";
}

std::string JoinNonEmpty(const std::vector<std::string>& fields, size_t from) {
    std::string text;
    for (size_t i = from; i < fields.size(); ++i) {
        if (fields[i].empty()) continue;
        if (!text.empty()) text += ' ';
        text += fields[i];
    }
    return text;
}

class ReceiptWriter {
public:
    explicit ReceiptWriter(const std::string& series) : series_(series) {}

    void Add(const ExecutedCommand& command) {
        const std::string body = Printable(command.body);
        const char letter = body.empty() ? '?' : body[0];
        // The letter counts only with its semicolon: a bare "C" is shown raw and cancels nothing.
        const bool wellFormed = body.size() >= 2 && body[1] == ';';
        const std::vector<std::string> fields = wellFormed ? Fields(body.substr(2)) : std::vector<std::string>();
        if (!wellFormed) {
            OpenReceipt();
            text_ += "? " + body + "\n";
            return;
        }
        switch (letter) {
            case 'L': SaleLine(fields); break;
            case 'X':
                OpenReceipt();
                text_ += Centered(JoinNonEmpty(fields, 0));
                break;
            case 'E': Total(fields); break;
            case 'C':
                OpenReceipt();
                text_ += Centered("*** RECEIPT CANCELLED ***");
                CloseReceipt();
                break;
            case 'F': Report("DAILY CLOSING (Z REPORT)", fields); break;
            case 'H': Report("SHIFT REPORT (X REPORT)", fields); break;
            case 'I': CashInOut(fields); break;
            default:
                OpenReceipt();
                text_ += "? " + body + "\n";
                break;
        }
    }

    std::string Text() const { return text_; }

private:
    // L;text;code;price;quantity
    void SaleLine(const std::vector<std::string>& fields) {
        OpenReceipt();
        const std::string name = Field(fields, 0);
        const std::string code = Field(fields, 1);
        text_ += (name.empty() ? "ITEM " + code : name) + "\n";
        double price = 0;
        double quantity = 1;
        const std::string quantityText = Field(fields, 3);
        // An empty quantity keeps the 1 set above; an unreadable one, like an unreadable price,
        // prints the raw fields and leaves the total alone.
        if (!Amount(Field(fields, 2), price) || (!quantityText.empty() && !Amount(quantityText, quantity))) {
            text_ += "    " + JoinNonEmpty(fields, 2) + "\n";
            return;
        }
        char count[64];
        std::snprintf(count, sizeof count, "%g", quantity);
        text_ += Columns(std::string("    ") + count + " x " + Money(price), Money(price * quantity));
        total_ += price * quantity;
    }

    // E;amount or E;payment;amount
    void Total(const std::vector<std::string>& fields) {
        OpenReceipt();
        text_ += std::string(kWidth, '-') + "\n";
        text_ += Columns("TOTAL", Money(total_));
        // "E;2;20" pays 20 with payment 2, while "E;20" has a single field, which is then the
        // amount itself.
        const bool typed = fields.size() >= 2 && !Field(fields, 0).empty();
        const std::string paidText = typed ? Field(fields, 1) : Field(fields, 0);
        double paid = 0;
        if (Amount(paidText, paid)) {
            text_ += Columns(typed ? "PAID (payment " + Field(fields, 0) + ")" : "PAID", Money(paid));
            // With a total of 12.50, paying 20 prints CHANGE 7.50 and paying 10 prints no such
            // line.
            if (paid >= total_) text_ += Columns("CHANGE", Money(paid - total_));
        } else if (!paidText.empty()) {
            text_ += "    " + JoinNonEmpty(fields, 0) + "\n";
        }
        CloseReceipt();
    }

    void Report(const std::string& title, const std::vector<std::string>& fields) {
        CloseReceipt();
        text_ += Centered(title);
        const std::string details = JoinNonEmpty(fields, 0);
        if (!details.empty()) text_ += Centered(details);
        text_ += Centered("FISCAL SERIES " + series_);
        text_ += std::string(kWidth, '=') + "\n\n";
    }

    // I;kind;amount
    void CashInOut(const std::vector<std::string>& fields) {
        CloseReceipt();
        double amount = 0;
        const std::string label = "CASH IN/OUT " + Field(fields, 0);
        if (Amount(Field(fields, 1), amount)) {
            text_ += Columns(label, Money(amount));
        } else {
            text_ += label + " " + JoinNonEmpty(fields, 1) + "\n";
        }
        text_ += "\n";
    }

    void OpenReceipt() {
        // An open receipt keeps its header and total. Only a fresh one starts from zero, so a
        // total command with no sale before it prints 0.00.
        if (open_) return;
        open_ = true;
        total_ = 0;
        text_ += std::string(kWidth, '=') + "\n";
        text_ += Centered("FISCAL SERIES " + series_);
        text_ += std::string(kWidth, '=') + "\n";
    }

    void CloseReceipt() {
        // Callers may close without checking first: the rule is printed once per opened receipt.
        if (!open_) return;
        open_ = false;
        text_ += std::string(kWidth, '=') + "\n\n";
    }

    const std::string series_;
    std::string text_;
    bool open_ = false;
    double total_ = 0;
};

}  // namespace

// If the list ends while a receipt is still open, its text ends without the closing rule.
std::string RenderReceipt(const std::string& series, const std::vector<ExecutedCommand>& executed) {
    ReceiptWriter writer(series);
    for (const ExecutedCommand& command : executed) writer.Add(command);
    return writer.Text();
}

}  // namespace tillwire
