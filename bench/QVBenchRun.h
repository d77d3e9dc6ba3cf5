// How every benchmark program runs its cases: a case that fails
// (SkipWithError) fails the whole run, so a broken set-up never passes for a
// figure. A program that prints a table of rows in one case notes each row's
// failure with QVBenchRows, and the case fails when a row did.
//
// QV_BENCH_FAIL=TEXT counts every case and every row whose name contains
// TEXT as failed, as if its measurement had gone wrong, so that a run shows
// its failure path: e.g. QV_BENCH_FAIL=BM_ for any case of a program, or a
// row's name ("kernel TCP") for the programs of rows (bench/README.md).
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// Whether QV_BENCH_FAIL asks the case or row `name` to fail.
inline bool qvBenchForcedFailure(const std::string& name)
{
    const char* text = getenv("QV_BENCH_FAIL");
    return text != nullptr && *text != 0 && name.find(text) != std::string::npos;
}

// The console reporter that also counts the runs that failed.
class QVBenchReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) {
                ++failed;
            } else if (qvBenchForcedFailure(r.benchmark_name())) {
                std::fprintf(stderr, "%s: failed (QV_BENCH_FAIL)\n", r.benchmark_name().c_str());
                ++failed;
            }
        }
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

// The rows of a case that prints its own table: each row's outcome is
// checked, and Finish fails the case when one failed.
class QVBenchRows {
public:
    // Whether the row counts: false, and the row noted, when it did not
    // measure (ok false) or QV_BENCH_FAIL names it.
    bool Check(const std::string& row, bool ok)
    {
        if (ok && !qvBenchForcedFailure(row))
            return true;
        m_failed.push_back(row);
        return false;
    }
    // Fails the case (SkipWithError) with the failed rows' names.
    void Finish(benchmark::State& state) const
    {
        if (m_failed.empty())
            return;
        std::string text = std::to_string(m_failed.size()) + " row(s) failed:";
        for (const std::string& r : m_failed)
            text += " " + r + ";";
        state.SkipWithError(text.c_str());
    }

private:
    std::vector<std::string> m_failed;
};

// Runs every case the command line selects into reporter, then `tables`
// (what the program prints of the whole run): 0, or 1 when a case failed.
inline int qvBenchRun(int argc, char** argv, QVBenchReporter* reporter,
                      const std::function<void()>& tables = nullptr)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks(reporter);
    if (tables)
        tables();
    benchmark::Shutdown();
    return reporter->ExitCode();
}

inline int qvBenchRun(int argc, char** argv)
{
    QVBenchReporter reporter;
    return qvBenchRun(argc, argv, &reporter);
}
