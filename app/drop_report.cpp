/*
 * Keeps one pending count and last-line time per watched queue and turns new drops into at most
 * one line per kEveryMs.
 */
#include "app/drop_report.h"

#include <utility>

namespace tarvex {

void TDropReport::Watch(TTake take, TText text) {
  TSource s;
  s.Take = std::move(take);
  s.Text = std::move(text);
  sources_.push_back(std::move(s));
}

std::vector<std::string> TDropReport::Due(int64_t nowMs, bool final) {
  std::vector<std::string> lines;
  for (TSource& s : sources_) {
    if (s.Take) s.Pending += s.Take();
    if (s.Pending == 0) continue;
    // The initial LastLineMs makes a first drop due at once without overflow. Held-back drops stay
    // pending for the next line.
    if (!final && nowMs - s.LastLineMs < kEveryMs) continue;
    lines.push_back(s.Text(s.Pending));
    s.Pending = 0;
    s.LastLineMs = nowMs;
  }
  return lines;
}

}  // namespace tarvex
