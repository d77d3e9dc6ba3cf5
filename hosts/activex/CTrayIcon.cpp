/*
 * Puts one icon in the tray for a window and records in m_added whether that worked. Later calls
 * test this flag, so an icon that was refused or already removed is left alone.
 */
#include "CTrayIcon.h"

#include <string>

#include "qvHostControl.h"

CTrayIcon::CTrayIcon(QVOsWnd owner, uint32_t message, const char* tip, QVOsImage* icon, uint32_t id)
    : m_owner(owner), m_id(id), m_icon(icon)
{
    if (qvOsGuiIsWindow(owner))
        m_added = qvOsGuiTrayAdd(owner, id, message, icon,
                                 qvHostCutToUnits(tip ? tip : "", kTipUnits).c_str()) != 0;
}

CTrayIcon::~CTrayIcon()
{
    Delete();
}

void CTrayIcon::SetIcon(QVOsImage* icon)
{
    if (!m_added || !icon)
        return;
    m_icon = icon;
    qvOsGuiTraySetImage(m_owner, m_id, icon);
}

void CTrayIcon::SetTip(const char* tip)
{
    if (m_added)
        qvOsGuiTraySetTip(m_owner, m_id, qvHostCutToUnits(tip ? tip : "", kTipUnits).c_str());
}

void CTrayIcon::Delete()
{
    if (!m_added)
        return;
    // Cleared first, so the destructor does nothing after an explicit Delete.
    m_added = false;
    qvOsGuiTrayDelete(m_owner, m_id);
}
