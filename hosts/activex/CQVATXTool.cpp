#include "CQVATXTool.h"

#include <strings.h>

namespace {

const char* const kCommands[] = {"TrayIcon",  "PopupMenu", "DetectIdle",
                                 "DetectNet", "ListFont",  "Setting"};

} // namespace

bool CQVATXTool::IsCommand(const char* name)
{
    if (!name)
        return false;
    for (const char* command : kCommands)
        if (strcasecmp(name, command) == 0)
            return true;
    return false;
}

void CQVATXTool::Command(const char*, const char*, CQVStrBuf& result)
{
    result.Assign("0");
}

int CQVATXTool::OnTimer(uintptr_t)
{
    return 0;
}

void CQVATXTool::OnTrayNotify(uintptr_t, intptr_t)
{
}

void CQVATXTool::OnMenuCommand(uint32_t)
{
}

void CQVATXTool::OnMenuItem(uint32_t)
{
}

void CQVATXTool::UpdateStart(uint32_t)
{
}

void CQVATXTool::OnUpdateMessage(uintptr_t, uintptr_t)
{
}

void CQVATXTool::UpdateEnd()
{
}

void CQVATXTool::Clean()
{
}
