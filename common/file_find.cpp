/*
 * Matches file names against wildcard masks separated by ";", lists the matching regular files of
 * a directory through std::filesystem, and joins and compares path text. None of these functions
 * keeps state.
 */
#include "common/file_find.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/string_util.h"

namespace tarvex {

bool MatchesMaskList(std::string_view name, std::string_view maskList) {
  size_t start = 0;
  for (;;) {
    const size_t end = maskList.find(';', start);
    // For the last mask end is npos, and substr with npos takes the rest; "*.log;;*.txt" yields an
    // empty middle mask, which the next line skips.
    const std::string_view mask = maskList.substr(start, end == std::string_view::npos ? end : end - start);
    if (!mask.empty() && MatchWildcard(name, mask, true)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::vector<std::string> FindFiles(const std::string& dir, std::string_view maskList, bool recursive) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  const fs::path root = dir.empty() ? fs::path(".") : fs::path(dir);
  std::error_code ec;
  auto consider = [&](const fs::directory_entry& e) {
    std::error_code fec;
    // A separate error code per entry keeps one unreadable entry from ending the listing;
    // is_regular_file follows symbolic links.
    if (!e.is_regular_file(fec)) return;
    if (!MatchesMaskList(e.path().filename().string(), maskList)) return;
    found.push_back(e.path().lexically_relative(root).string());
  };
  if (recursive) {
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // increment(ec) ends the loop at the first iteration error instead of throwing, and the
    // entries found before it are kept.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) consider(*it);
  } else {
    fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) consider(*it);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The cast to unsigned char makes bytes above 0x7F sort after ASCII, as in byte-wise
    // comparison.
    const auto x = static_cast<unsigned char>(AsciiLower(a[i])), y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // When the common prefix is equal, the shorter string sorts first: "ab" before "abc".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace tarvex
