// A console reporter that ends with the ratios of paired benchmarks at each argument: "A/64 over
// B/64: 0.62" reads as A taking 0.62 times B's time. With repetitions the medians are paired.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wctp::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  /// Each pair names the measured benchmark, then its anchor, both without arguments.
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  explicit RatioReporter(Pairs pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        const std::string name = run.run_name.str();
        if (!times_.contains(name)) order_.push_back(name);
        auto& time = times_[name];
        if (median || !time.second) time = {run.GetAdjustedRealTime(), median};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nWall-time ratios (below 1: faster than the anchor)\n");
    for (const auto& [measured, anchor] : pairs_) {
      for (const auto& name : order_) {
        if (!name.starts_with(measured + "/")) continue;
        const double time = times_[name].first;
        const std::string argument = name.substr(measured.size());
        const auto other = times_.find(anchor + argument);
        if (other == times_.end() || other->second.first <= 0) continue;
        std::printf("  %-40s over %-34s %6.2f\n", name.c_str(), (anchor + argument).c_str(),
                    time / other->second.first);
      }
    }
  }

 private:
  Pairs pairs_;
  std::map<std::string, std::pair<double, bool>> times_;  // time, and whether it is a median
  std::vector<std::string> order_;                        // names as they ran
};

/// Runs the benchmarks the command line selects, ending with the ratios of pairs.
inline int runWithRatios(int argc, char** argv, RatioReporter::Pairs pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace wctp::bench
