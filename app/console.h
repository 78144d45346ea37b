// Standard output, one whole line per write, so that a supervisor reading a
// pipe or file sees every line at once and lines of two threads never mix.
#pragma once

#include <string>

namespace tarvex {

// Writes text and a line end. Any thread.
void ConsoleWriteLine(const std::string& text);

}  // namespace tarvex
