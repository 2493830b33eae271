// A console reporter that ends with the ratios of paired benchmarks at each argument: "A/64 over
// B/64: 0.62" reads as A taking 0.62 times B's time. With repetitions the medians are paired; on
// a busy machine --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true keeps
// the load from favouring either side.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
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
        auto& time = times_[run.run_name.str()];
        if (median || !time.second) time = {run.GetAdjustedRealTime(), median};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nWall-time ratios (below 1: faster than the anchor)\n");
    for (const auto& [measured, anchor] : pairs_) {
      for (const auto& [argument, name] : namesByArgument(measured)) {
        const auto other = times_.find(anchor + "/" + argument);
        if (other == times_.end() || other->second.first <= 0) continue;
        std::printf("  %-40s over %-34s %6.2f\n", name.c_str(), other->first.c_str(),
                    times_.at(name).first / other->second.first);
      }
    }
  }

 private:
  // (argument, name) of the runs of benchmark prefix, by increasing argument.
  std::vector<std::pair<std::string, std::string>> namesByArgument(const std::string& prefix) {
    std::multimap<long long, std::pair<std::string, std::string>> sorted;
    for (const auto& [name, time] : times_) {
      if (!name.starts_with(prefix + "/")) continue;
      const std::string argument = name.substr(prefix.size() + 1);
      sorted.emplace(std::atoll(argument.c_str()), std::pair{argument, name});
    }
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& entry : sorted) names.push_back(entry.second);
    return names;
  }

  Pairs pairs_;
  std::map<std::string, std::pair<double, bool>> times_;  // time, and whether it is a median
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
