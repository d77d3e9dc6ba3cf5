// How every benchmark program runs its cases: a case that fails
// (SkipWithError) fails the whole run, so a broken set-up never passes for a
// figure.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

// The console reporter that also counts the runs that failed.
class QVBenchReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.error_occurred)
                ++failed;
    }
    // The program's exit status: 1 when a case failed.
    int ExitCode() const
    {
        if (failed == 0)
            return 0;
        std::fprintf(stderr, "%d benchmark case(s) failed: their figures are not valid\n", failed);
        return 1;
    }
    int failed = 0;
};

// Runs every case the command line selects: 0, or 1 when one failed.
inline int qvBenchRun(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QVBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.ExitCode();
}
