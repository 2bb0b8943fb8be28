#pragma once
// How one of the watcher's messages is written on its standard error: each
// line of it a line of its own (an entry of its own in the journal), with
// every other control character shown escaped so that no text it quotes can
// forge a line. On a terminal or in a file each line starts with the
// program's name; when standard error is the journal, which adds the name
// itself, each starts with its syslog priority instead ("<3>" an error).
#include <string>

namespace tillwire::watch {

// How much a message matters, as the journal ranks it.
enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6 };

std::string StreamText(Level level, const std::string& text, bool toJournal);

}  // namespace tillwire::watch
