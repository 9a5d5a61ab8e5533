// The console report of Google Benchmark that also keeps each run's real time per iteration, so a
// benchmark can end with "ratio" lines that set two runs of the same process side by side.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qm::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "ratio <label> <time of numerator / time of denominator>"; nothing when either run is
  // missing (filtered out or failed).
  void ratio(const std::string& label, const std::string& numerator, const std::string& denominator,
             const std::string& note = "") const {
    scaled_ratio(label, numerator, denominator, 1.0, note);
  }
  // The same with the quotient multiplied by `scale` (to compare times per unit of work when the two
  // runs did different amounts).
  void scaled_ratio(const std::string& label, const std::string& numerator, const std::string& denominator,
                    double scale, const std::string& note = "") const {
    auto a = times_.find(numerator), b = times_.find(denominator);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("ratio %-44s %8.2f  (%s / %s%s%s)\n", label.c_str(), scale * a->second / b->second,
                numerator.c_str(), denominator.c_str(), note.empty() ? "" : ", ", note.c_str());
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace qm::bench
