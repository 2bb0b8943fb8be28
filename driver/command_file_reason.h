#pragma once
// Why a command file that could be read cannot be used, for the message of
// exit status 1: the run needs a first line that names the ECR's address.
#include <string>
#include <string_view>

namespace tillwire {

// The reason for path with this text, whose first line gave no address that
// is a whole number: the file is empty, it starts with a 0 byte, its first
// line is blank, has no address field, or an address that is no number.
std::string UnusableCommandFileReason(const std::string& path, std::string_view text);

}  // namespace tillwire
