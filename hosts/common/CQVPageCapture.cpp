#include "CQVPageCapture.h"

#include "CQVSandbox.h"
#include "IQVPageBinding.h"
#include "qvHostControl.h"

std::string CQVPageCapture::Command(IQVOMLParser* parser, const char* param)
{
    CQVSysCommon* sys = m_binding.System();
    CQVStrBuf path;
    // The path is checked at once: the user would drag for nothing.
    if (!sys || !qvHostCapScreenPath(parser, param, path) || !qvSandboxPathCheck(path.Str()) ||
        !sys->CapScreenFor(path.Str(), m_binding.SysParam(), m_binding.PageWindow()))
        return "0";
    m_started = true;
    return "1";
}

void CQVPageCapture::Cancel()
{
    if (!m_started)
        return;
    m_started = false;
    // Only a capture of this page ends (the system object compares).
    if (CQVSysCommon* sys = m_binding.System())
        sys->CapScreenCancel(m_binding.SysParam());
}

void CQVPageSys::OnCapScreen(const char* path, uintptr_t param)
{
    if (param && WndFindByParam(param))
        m_report(param, path ? path : "");
}
