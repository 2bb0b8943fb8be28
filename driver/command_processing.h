#pragma once
// The ECR work of one driver run: sends each command line and rewrites it in
// place with the fiscal series, the status value and "Ok"/"Er".
#include <vector>

#include "bytes.h"

namespace tillwire {

// Returns 0 (all lines treated), 1 (no first line or its address is not a
// whole number), 3 (port cannot be opened) or 4 (opening exchange failed).
int ProcessCommands(std::vector<Bytes>& lines);

}  // namespace tillwire
