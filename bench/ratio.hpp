// One line per figure for bench/run's table: the figure, our value and the peer's (same unit),
// their ratio and the aim, the largest ratio that meets it. Tab-separated after "ratio".
#pragma once
#include <cstdio>

namespace bench {

inline void report_ratio(const char* figure, const char* unit, double ours, const char* peer, double theirs,
                         double aim) {
  std::printf("ratio\t%s\t%s\t%.4g\t%s\t%.4g\t%.2f\t%.2f\n", figure, unit, ours, peer, theirs,
              theirs > 0 ? ours / theirs : 0.0, aim);
}

}  // namespace bench
