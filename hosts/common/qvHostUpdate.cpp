#include "qvHostUpdate.h"

#include <sys/stat.h>

#include "CQVLog.h"
#include "CQVUpdate.h"
#include "qvHostControl.h"
#include "qvOsProcess.h"

std::string qvHostPromptFormat(const std::string& format, const std::string& value, uint32_t units)
{
    std::string text = format;
    const size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, value);
    return qvHostCutToUnits(text, units);
}

bool qvHostRunInstaller(CQVUpdate& checker, const char* path)
{
    if (!path || !*path)
        return false;
    if (!checker.InstallerCheck(path)) {
        qvLog(0, "qvHost: the installer no longer matches its digest, not started: %s", path);
        return false;
    }
    if (chmod(path, 0700) != 0 || !qvOsSpawnDetached(path, {})) {
        qvLog(0, "qvHost: the installer did not start: %s", path);
        return false;
    }
    qvLog(1, "qvHost: the installer started: %s", path);
    return true;
}
