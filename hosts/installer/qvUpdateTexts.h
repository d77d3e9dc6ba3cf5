// The installer's texts: 34 texts in English and in simplified Chinese,
// by index (0 "OK" to 33 "Uninstall.lnk"). The Chinese column is chosen
// when the language is 2052, the English one for any other language. The
// language is the system's (qvOsSystemLangId: LANG) until the program's
// --lang sets it.
//
// Threads: the language is set once at start, before any text is read.
#pragma once
#include <cstdint>
#include <string>

enum QVUpdateText : uint32_t {
    QV_TEXT_OK = 0,
    QV_TEXT_EXIT = 1,
    QV_TEXT_NOT_COMPLETE = 2,
    QV_TEXT_IN_USE_INSTALL_BOX = 3,
    QV_TEXT_IN_USE_INSTALL = 4,
    QV_TEXT_COPY_FAILED_INSTALL = 5,
    QV_TEXT_REGISTER_FAILED_INSTALL = 6,
    QV_TEXT_IN_USE_UNINSTALL = 7,
    QV_TEXT_UNREGISTER_FAILED = 8,
    QV_TEXT_DELETE_FAILED = 9,
    QV_TEXT_IN_USE_UNINSTALL_BOX = 10,
    QV_TEXT_CLICK_INSTALL = 11,
    QV_TEXT_CLICK_UNINSTALL = 12,
    QV_TEXT_CHECKING = 13,
    QV_TEXT_COPYING = 14,
    QV_TEXT_CREATE_DIR_FAILED = 15,
    QV_TEXT_CURRENT_PATH_FAILED = 16,
    QV_TEXT_COPY_FAILED = 17,
    QV_TEXT_SHORTCUT_FAILED = 18,
    QV_TEXT_DELETING_FILES = 19,
    QV_TEXT_REGISTERING = 20,
    QV_TEXT_INSTALL_PATH_FAILED = 21,
    QV_TEXT_REGISTER_ATX_FAILED = 22, // with the result: "...hRes=0x%x"
    QV_TEXT_LOAD_ATX_FAILED = 23,
    QV_TEXT_APPDATA_FAILED = 24,
    QV_TEXT_REGISTER_NPAPI_FAILED = 25,
    QV_TEXT_DELETING_PLUGIN = 26,
    QV_TEXT_INSTALL_SUCCESS = 27,
    QV_TEXT_REMOVED = 28,
    QV_TEXT_INSTALL = 29,
    QV_TEXT_UNINSTALL = 30,
    QV_TEXT_CANCEL = 31,
    QV_TEXT_TITLE = 32,
    QV_TEXT_UNINSTALL_LINK = 33,
};

constexpr uint32_t QV_TEXT_COUNT = 34;
constexpr uint32_t QV_UPDATE_LANG_CHINESE = 2052;

// Sets the language of the texts (2052 Chinese, anything else English).
void qvUpdateSetLang(uint32_t lang);
uint32_t qvUpdateLang();

// Text `index` in the current language, or in `lang`; "" for an index
// outside the table.
std::string qvLoadText(uint32_t index);
std::string qvLoadTextIn(uint32_t index, uint32_t lang);

// Text 22 with the registration's result in hexadecimal.
std::string qvUpdateRegisterFailedText(int32_t result);

// What holds a place an install would write, when it is not the
// installer's: the install folder (a link, or not a folder), a file there
// or a shortcut that no install of its own made, the plug-in's place in
// the browsers' folder (a file, or a link to something else), the
// programs-menu folder of the shortcut (a link, or not a folder).
enum class QVUpdateForeign {
    Folder,
    File,
    Plugin,
    ProgramsFolder,
};

// The message box that refuses such a place, with its path, in the
// current language.
std::string qvUpdateForeignText(QVUpdateForeign kind, const std::string& path);
