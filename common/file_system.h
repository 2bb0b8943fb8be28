#pragma once
// The few file services both programs need. One backend per platform
// (platform/file_system_posix.cpp, platform/file_system_win32.cpp).
#include <string>

#include "bytes.h"

namespace tillwire {

// Path separator used when joining the executable directory with a name.
char PathSeparator();

// Directory of the running executable, with its trailing separator.
std::string ExecutableDirectory();

// True when name designates an existing file that is not a directory.
bool FileExists(const std::string& name);

// Reads the whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, Bytes& contents);

// Replaces the file at path by contents, or leaves it as it was: writes a
// temporary file in the same folder, flushes it to disk and renames it over
// path. False (and nothing changed) when any step fails, including a target
// that exists but may not be written.
bool WriteFileAtomically(const std::string& path, const Bytes& contents);

// Text of the last OS error, for messages and the trace.
std::string LastOsErrorText();

}  // namespace tillwire
