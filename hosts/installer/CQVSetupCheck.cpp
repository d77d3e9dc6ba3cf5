// CheckRunning: the first step of install and uninstall.
#include "CQVSetup.h"
#include "qvUpdateFiles.h"
#include "qvUpdateInUse.h"
#include "qvUpdateTexts.h"

int CQVSetup::CheckRunning(uint32_t boxText)
{
    SetStatus(qvLoadText(QV_TEXT_CHECKING), 20);
    for (;;) {
        if (!ComponentInUse())
            return 1;
        if (Box(qvLoadText(boxText), QVOsMsgButtons::RetryCancel) != QVOsMsgAnswer::Retry)
            return 0;
    }
}

bool CQVSetup::ComponentInUse()
{
    // A probe that fails counts as in use: the component may be loaded
    // where this installer cannot see it.
    if (qvUpdateProbeMutex(QV_ATX_MUTEX) != QVUpdateProbe::Free ||
        qvUpdateProbeMutex(QV_NPP_MUTEX) != QVUpdateProbe::Free)
        return true;
    std::vector<std::string> libraries;
    for (const char* file : {QV_UPDATE_ATX_FILE, QV_UPDATE_NPP_FILE}) {
        const std::string path = m_layout.installDir + "/" + file;
        libraries.push_back(path);
        const std::string real = qvUpdateRealPath(path);
        if (!real.empty() && real != path)
            libraries.push_back(real);
    }
    return !m_layout.installDir.empty() && qvUpdateMappedBy(libraries) != 0;
}
