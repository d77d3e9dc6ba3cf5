// What the pair benchmarks (ours beside the library called directly) share:
// a reporter that keeps each case's fastest repetition, and the run with
// five interleaved repetitions unless the command line asks otherwise.
#pragma once
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QVBenchRun.h"

// Keeps each case's fastest repetition (real time per iteration, us) for
// the ratio table; failed runs are left out.
class QVBestReporter : public QVBenchReporter {
public:
    std::map<std::string, double> best;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        QVBenchReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred)
                continue;
            const double us = r.GetAdjustedRealTime();
            auto it = best.find(r.run_name.str());
            if (it == best.end() || us < it->second)
                best[r.run_name.str()] = us;
        }
    }
};

// Runs every benchmark into reporter (qvBenchRun), then `tables`: five
// repetitions in random interleaving (so a busy spell of the machine does
// not fall on one side of a pair), unless the command line sets the
// repetitions itself. 0, or 1 when a case failed.
inline int qvBenchRunPaired(int argc, char** argv, QVBestReporter* reporter,
                            const std::function<void()>& tables)
{
    std::vector<char*> args(argv, argv + argc);
    bool reps = false;
    for (int i = 1; i < argc; ++i)
        reps = reps || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    std::string r = "--benchmark_repetitions=5",
                mix = "--benchmark_enable_random_interleaving=true";
    if (!reps) {
        args.push_back(r.data());
        args.push_back(mix.data());
    }
    return qvBenchRun(static_cast<int>(args.size()), args.data(), reporter, tables);
}
