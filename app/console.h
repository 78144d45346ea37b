// Standard output, one whole line per write, so that a supervisor reading a
// pipe or file sees every line at once and lines of two threads never mix.
//
// The console never blocks its caller: a console that does not take a line
// at once (a pipe nobody reads, a stopped terminal) loses that line, and
// once it takes output again one line "Console : <n> lines dropped" comes
// before the next line. Lines already begun are always finished first.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

// Writes text and a line end, or drops it. Any thread.
void ConsoleWriteLine(const std::string& text);
// Writes count whole lines, each already ended by a line feed, with one
// call when the console takes them, or drops them. Any thread.
void ConsoleWriteLines(std::string lines, uint64_t count);

}  // namespace tarvex
