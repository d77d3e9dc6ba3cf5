// Whether a browser component is in use: the two components hold their
// named mutexes while loaded ("_QV_ATX_RUNNING_" while the control module
// is loaded, "_QV_NPP_RUNNING_" while the plug-in is initialised), and a
// process that has mapped an installed library uses it even where its
// mutex is not seen (another runtime folder).
//
// Threads: stateless, any thread.
#pragma once
#include <string>
#include <vector>

enum class QVUpdateProbe {
    Free,
    Held,
    Failed, // the mutex could not be probed: counts as in use
};

// Probes a named mutex without keeping it: Held when any process holds it.
QVUpdateProbe qvUpdateProbeMutex(const char* name);

// The id of a process other than this one that maps one of the files (by
// their paths as the kernel shows them, a deleted file's " (deleted)"
// included), among the processes whose maps this one may read; 0 for none.
int qvUpdateMappedBy(const std::vector<std::string>& paths);
