#pragma once
// `tillwire --check`: what a shop's support person runs first. Without
// sending any command it tells which configuration is used, which device the
// port is and whether this user may open it, where the batch journals live
// and which batches are open, reviews the watcher's folders and address
// (and, for root, the service's user), and then asks the ECR for its fiscal
// series and status value in an opening exchange. It makes nothing that
// outlives it: no folder, lock or journal, and no line record where none was.
#include <functional>
#include <string>

#include "run_places.h"

namespace tillwire {

using PrintFn = std::function<void(const std::string& line)>;

// Returns 0 when all is well, else the result code a run would end with.
int CheckSetup(const RunPlaces& places, const PrintFn& print);

}  // namespace tillwire
