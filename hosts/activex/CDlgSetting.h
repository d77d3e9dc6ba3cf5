// The control's settings dialog (dialog 202) and about box (dialog 1),
// through the dialog provider of the window layer (zenity, scripted,
// none).
//
// The settings dialog edits four keys of the settings file "qvSetting.cfg"
// in the default home folder: SANDBOX.Home (the home folder under which
// the sandbox lives), PROXY.Host, PROXY.User and PROXY.Pass (the HTTP
// proxy). It opens with the values the file holds (a file that cannot be
// had leaves the fields empty), its Browse button picks a folder for the
// home folder, OK writes all four keys and Cancel writes nothing. The file
// is written with mode 0600 (it holds the proxy password); the password is
// a masked field, never logged and never shown. While pages' device
// permissions are stored (CQVDevicePermit), a fifth field lists them and
// blanks in it clear them all: the pages of those hosts are asked again.
//
// Threads: the control's thread; the dialogs are modal (they block it
// until answered).
#pragma once
#include <string>

#include "qvATXResource.h"

class CDlgSetting {
public:
    static constexpr int IDOK = 1;
    static constexpr int IDCANCEL = 2;

    CDlgSetting() = default;
    // Runs the dialog: IDOK or IDCANCEL.
    int DoModal();

    // The dialog's steps (the provider shows the form between them).
    void OnInitDialog();
    void OnBrowse();
    void OnClickedOK();

    // The four texts, in the order of the dialog's fields.
    std::string m_texts[kQVATXSettingFieldCount];
};

// Shows the settings dialog; after OK the proxy settings are applied
// again. IDOK or IDCANCEL.
int qvATXSettingDialog();
// Shows the about box.
void qvATXAboutBox();
