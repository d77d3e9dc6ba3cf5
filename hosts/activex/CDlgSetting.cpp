#include "CDlgSetting.h"

#include "CQVATXApp.h"
#include "CQVDevicePermit.h"
#include "CQVSetting.h"
#include "qvOsGuiDialog.h"
#include "qvOsGuiForm.h"

namespace {

constexpr uint32_t kPathSize = 260;
// The form comes back to the dialog after each Browse; a user who browses
// this often without closing it is not answered any more.
constexpr int kMaxRounds = 100;

// The settings file, loaded. False when its path cannot be had or the file
// cannot be read (a missing file is an empty one).
bool LoadSettings(CQVSetting& settings)
{
    char path[kPathSize];
    return qvDefSettingPath(path, sizeof path) && settings.Load(path);
}

} // namespace

void CDlgSetting::OnInitDialog()
{
    CQVSetting settings;
    if (!LoadSettings(settings))
        return;
    for (uint32_t i = 0; i < kQVATXSettingFieldCount; ++i)
        if (const char* value = settings.Get(kQVATXSettingFields[i].key))
            m_texts[i] = value;
}

void CDlgSetting::OnBrowse()
{
    QVOsFileDlg dialog;
    dialog.mode = 2; // a folder
    dialog.title = kQVATXBrowseTitle;
    dialog.path = m_texts[0];
    std::string chosen;
    if (qvOsGuiFileDialog(dialog, chosen))
        m_texts[0] = chosen;
}

void CDlgSetting::OnClickedOK()
{
    CQVSetting settings;
    if (!LoadSettings(settings))
        return;
    for (uint32_t i = 0; i < kQVATXSettingFieldCount; ++i)
        settings.Set(kQVATXSettingFields[i].key, m_texts[i].c_str());
    settings.Save(); // a failed save is not reported
}

int CDlgSetting::DoModal()
{
    OnInitDialog();
    // The pages' device permissions, when the user gave any: listed in a
    // field of their own, which the user clears with blanks.
    const std::string permits = CQVDevicePermit::Instance().Summary();
    for (int round = 0; round < kMaxRounds; ++round) {
        QVOsForm form;
        form.title = kQVATXSettingCaption;
        form.text = kQVATXSettingText;
        form.extraButton = kQVATXBrowseButton;
        for (uint32_t i = 0; i < kQVATXSettingFieldCount; ++i)
            form.fields.push_back(QVOsFormField{kQVATXSettingFields[i].label, m_texts[i],
                                                kQVATXSettingFields[i].password});
        if (!permits.empty())
            form.fields.push_back(QVOsFormField{kQVATXPermitLabel, permits, false});
        std::vector<std::string> values;
        switch (qvOsGuiForm(form, values)) {
        case QVOsFormAnswer::Ok:
            for (uint32_t i = 0; i < kQVATXSettingFieldCount && i < values.size(); ++i)
                m_texts[i] = values[i];
            OnClickedOK();
            if (!permits.empty() && values.size() > kQVATXSettingFieldCount &&
                values[kQVATXSettingFieldCount].empty())
                CQVDevicePermit::Instance().Clear();
            return IDOK;
        case QVOsFormAnswer::Extra:
            OnBrowse();
            break;
        case QVOsFormAnswer::Cancel:
            return IDCANCEL;
        }
    }
    return IDCANCEL;
}

int qvATXSettingDialog()
{
    CDlgSetting dialog;
    const int result = dialog.DoModal();
    if (result == CDlgSetting::IDOK)
        if (CQVATXApp* app = qvATXGetApp())
            app->ProxyApply();
    return result;
}

void qvATXAboutBox()
{
    QVOsMsgBox box;
    box.caption = kQVATXAboutCaption;
    box.text = std::string(kQVATXAboutVersion) + "\n" + kQVATXAboutText;
    box.buttons = QVOsMsgButtons::Ok;
    box.icon = QVOsMsgIcon::Info;
    qvOsGuiMessageBox(box);
}
