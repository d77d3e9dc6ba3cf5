// The control module's resources, kept as data: its two icons (drawn at
// load), the strings of the update prompt, the property page and the about
// box, the control menu, and the settings dialog's fields.
//
// Threads: any thread; everything here is constant, the icons are new
// pictures for each caller.
#pragma once
#include <cstdint>
#include <string>

#include "qvOsGuiDesktop.h"

// Icon resources: the module's icon (the tray's fallback) and the tray's
// flashing icon.
constexpr uint32_t QV_ATX_ICON_MODULE = 206;
constexpr uint32_t QV_ATX_ICON_FLASH = 203;
// A new picture of an icon resource (32 x 32), null for another id or when
// memory runs out. The caller destroys it.
QVOsImage* qvATXLoadIcon(uint32_t id);

// String resources: 200 the property page's caption; 300 and 301 the
// Chinese, 401 and 402 the English update prompts (300 and 401 with one
// "%s" for the version). "" for another id.
const char* qvATXString(uint32_t id);

// The message boxes' caption: the module's application title.
constexpr const char* kQVATXAppTitle = "qvATX";

// The control menu (menu 201): Setting, a separator, About.
constexpr const char* kQVATXMenuSetting = "Setting";
constexpr const char* kQVATXMenuAbout = "About";

// The about box (dialog 1).
constexpr const char* kQVATXAboutCaption = "About qvATX Control";
constexpr const char* kQVATXAboutVersion = "Quovanta ActiveX Control Module, Version 1.7.5";
constexpr const char* kQVATXAboutText = "Peer-to-peer communication for web pages.";

// The property page (dialog 200): its static text and size in pixels (250
// by 62 dialog units of an 8-point dialog font).
constexpr const char* kQVATXPageText = "qvATX Control";
constexpr int32_t kQVATXPageWidth = 375;
constexpr int32_t kQVATXPageHeight = 101;

// The settings dialog (dialog 202): its caption, its edit fields in the
// order of the dialog's data exchange (with the setting each edits), and
// the folder picker's title.
struct QVATXSettingField {
    uint32_t control; // the edit control's id
    const char* label;
    const char* key;
    bool password;
};
constexpr const char* kQVATXSettingCaption = "Quovanta control setting";
constexpr const char* kQVATXSettingText = "Sand Box, HTTP Proxy";
constexpr const char* kQVATXBrowseButton = "Browse";
constexpr const char* kQVATXBrowseTitle = "请选择一个目录：";
constexpr QVATXSettingField kQVATXSettingFields[] = {
    {201, "Path: ", "SANDBOX.Home", false},
    {203, "Proxy Server:", "PROXY.Host", false},
    {204, "User Name:", "PROXY.User", false},
    {205, "Password:", "PROXY.Pass", true},
};
constexpr uint32_t kQVATXSettingFieldCount = 4;
// The field after them while the user's device permissions hold answers:
// their list; blanks clear them all.
constexpr const char* kQVATXPermitLabel = "Device permissions (blank to clear):";
