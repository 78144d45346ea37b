// File name masks and directory listings for the log housekeeping and the
// archive routines. Free functions without state: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// True when name matches one of the masks of maskList (";" separates them;
// "*" any run, "?" one character; ASCII letters compared without case).
bool MatchesMaskList(std::string_view name, std::string_view maskList);

// The regular files (symbolic links to one included) in dir whose names
// match maskList, as paths relative to dir ("a.log", or "sub/b.log" when
// recursive), sorted by byte value. Directory links are not followed; a
// missing or unreadable directory gives what could be read (nothing).
std::vector<std::string> FindFiles(const std::string& dir, std::string_view maskList, bool recursive);

// dir and name joined by exactly one "/" (dir "" gives name).
std::string JoinPath(const std::string& dir, const std::string& name);

// Byte-wise comparison with ASCII letters folded to lower case (<0, 0, >0).
int CompareNoCase(std::string_view a, std::string_view b);

}  // namespace tarvex
