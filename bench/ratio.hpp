// One line per figure for bench/run's table: the figure, our value and the peer's (same unit),
// their ratio and the aim, the largest ratio that meets it ("-" for a figure shown beside
// another, with no aim of its own). Tab-separated after "ratio".
#pragma once
#include <cstdio>

namespace bench {

inline constexpr double k_no_aim = 0;

inline void report_ratio(const char* figure, const char* unit, double ours, const char* peer, double theirs,
                         double aim) {
  const double ratio = theirs > 0 ? ours / theirs : 0.0;
  if (aim <= k_no_aim) {
    std::printf("ratio\t%s\t%s\t%.4g\t%s\t%.4g\t%.2f\t-\n", figure, unit, ours, peer, theirs, ratio);
  } else {
    std::printf("ratio\t%s\t%s\t%.4g\t%s\t%.4g\t%.2f\t%.2f\n", figure, unit, ours, peer, theirs, ratio, aim);
  }
}

}  // namespace bench
