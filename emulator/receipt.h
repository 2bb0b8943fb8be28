#pragma once
// A plain-text till receipt of the commands the ECR executed, for people who
// want to see what a run printed.
#include <string>
#include <vector>

#include "ecr.h"

namespace tillwire {

// Renders the whole journal: L sale line, X free text, E total and payment,
// C cancel, F daily closing, H shift report, I cash in or out; any other
// letter is shown raw.
std::string RenderReceipt(const std::string& series, const std::vector<ExecutedCommand>& executed);

}  // namespace tillwire
