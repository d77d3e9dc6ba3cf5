/*
 * Fills the value into the update prompt's text, and starts a downloaded installer from the
 * descriptor its last check returned, not from its path.
 */
#include "qvHostUpdate.h"

#include "CQVLog.h"
#include "CQVUpdate.h"
#include "qvHostControl.h"
#include "qvOsFile.h"
#include "qvOsProcess.h"

std::string qvHostPromptFormat(const std::string& format, const std::string& value, uint32_t units)
{
    std::string text = format;
    const size_t at = text.find("%s");
    // Only the first placeholder goes: "Get %s?" with "2.1" gives "Get 2.1?". A format without one
    // stays as it is.
    if (at != std::string::npos)
        text.replace(at, 2, value);
    return qvHostCutToUnits(text, units);
}

bool qvHostRunInstaller(CQVUpdate& checker, const char* path,
                        const std::function<void()>& beforeStart)
{
    if (!path || !*path)
        return false;
    // Checked and started from one sealed copy: a file put at the path
    // after the check is never what starts.
    const int installer = checker.InstallerOpen(path);
    if (installer < 0) {
        qvLog(0, "qvHost: the installer failed its last check, not started: %s", path);
        return false;
    }
    if (beforeStart)
        beforeStart();
    const bool started = qvOsSpawnDetachedFd(installer, path, {});
    // Closed before the result is looked at, so a failed start does not leak the descriptor.
    qvOsFdClose(installer);
    if (!started) {
        qvLog(0, "qvHost: the installer did not start: %s", path);
        return false;
    }
    qvLog(1, "qvHost: the installer started: %s", path);
    return true;
}
