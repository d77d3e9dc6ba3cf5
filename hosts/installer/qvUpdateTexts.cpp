/*
 * Looks up the installer's messages in two constant tables, each row an English and a Chinese
 * text, and returns them as std::string copies. Unless the caller names a language, it is worked
 * out at each lookup from g_lang or, while that is 0, from the system, so a change shows in the
 * next text fetched and not in strings already handed out. Texts that carry a value are completed
 * by cutting out the placeholder and joining the pieces.
 */
#include "qvUpdateTexts.h"

#include <cstdio>

#include "qvOsLocale.h"

namespace {

// One text in both languages. Rows are picked by position, so their order must follow the enums;
// too many rows in kTexts do not compile, too few would leave null pointers, which std::string
// cannot take.
struct TextPair {
    const char* english;
    const char* chinese;
};

// The texts exactly as the installer shows them (misspellings included).
constexpr TextPair kTexts[QV_TEXT_COUNT] = {
    {"OK", "确认"},
    {"Exit", "退出"},
    {"Installing is not complete!", "安装未能完成！"},
    {"The quovanta component is in use, installing can not continue. Please close all the "
     "browses and retry.",
     "Quovanta组件正在使用中，安装无法继续。请关闭所有浏览器，然后再重试。"},
    {"Component is in use, installing can not complete!", "组件正在使用中，安装未能完成！"},
    {"Copy files failed, installing can not complete!", "复制文件失败，安装未能完成！"},
    {"Register plugin failed, installing can not complete !", "注册插件失败，安装未能完成！"},
    {"Component is in use, uninstalling can not complete!", "组件正在使用中，卸载未能完成！"},
    {"Unregister plugin failed, uninstalling can not complete!", "删除插件失败，卸载未能完成！"},
    {"Delete files failed, uninstalling can not complete!", "删除文件失败，卸载未能完成！"},
    {"The quovanta component is in use, uninstalling can not continue. Please close all the "
     "browses and retry.",
     "Quovanta组件正在使用中，卸载无法继续。请关闭所有浏览器，然后再重试。"},
    {"Please click 'Install' button to start install", "请点击“安装”按钮开始安装"},
    {"Please click 'Uninstall' button to start uninstall", "请点击“卸载”按钮开始卸载"},
    {"Checking if the components are running . . .", "检查组件是否正在运行……"},
    {"Copying files . . .", "正在复制文件……"},
    {"Create install directroy failed", "创建安装路径失败"},
    {"Get curent path failed", "获取当前路径失败"},
    {"Copy files failed", "复制文件失败"},
    {"Create shortcut failed", "创建快捷方式失败"},
    {"Deleting files . . .", "正在删除文件……"},
    {"Registering plugin . . .", "正在注册插件……"},
    {"Get install path failed.", "获取安装路径失败"},
    {"Register qvATX.ocx failed, hRes=0x%x", "注册qvATX.ocx失败, hRes=0x%x"},
    {"Load qvATX.ocx falied", "装载qvATX.ocx失败"},
    {"Get APPDATA path failed", "获取APPDATA路径失败"},
    {"Register NPAPI plugin failed", "注册NPAPI插件失败"},
    {"Deleting plugin . . .", "正在删除插件……"},
    {"Install success", "安装成功。"},
    {"The quovanta client removed from your computer", "Quovanta客户端程序已经成功删除。"},
    {"Install", "安装"},
    {"Uninstall", "卸载"},
    {"Cancel", "取消"},
    {"Quovanta client installer", "Quovanta客户端安装程序"},
    {"Uninstall.lnk", "卸载.lnk"},
};

// The refusals of a place that is not the installer's (QVUpdateForeign),
// "%s" the place.
constexpr TextPair kForeignTexts[] = {
    {"The install folder %s is a link or not a folder of the installer's own. Nothing was "
     "installed; remove it, or install with --prefix into another folder.",
     "安装文件夹%s是链接或不是安装程序自己的文件夹。未安装任何内容；请删除它，或用 --prefix "
     "安装到其他文件夹。"},
    {"%s was not made by the installer and is kept as it is. Nothing was installed; move it "
     "away and install again.",
     "%s不是安装程序创建的，已保持原样。未安装任何内容；请将它移走后重新安装。"},
    {"%s is not the installer's link to the plug-in and is kept as it is. The plug-in was not "
     "registered; move it away and install again.",
     "%s不是安装程序创建的插件链接，已保持原样。插件未注册；请将它移走后重新安装。"},
    {"The programs-menu folder %s is a link or not a folder of the installer's own. Nothing was "
     "installed; move it away and install again.",
     "程序菜单文件夹%s是链接或不是安装程序自己的文件夹。未安装任何内容；请将它移走后重新安装。"},
};

uint32_t g_lang = 0; // 0: not set, the system's

} // namespace

// Any value is kept as given: 0 goes back to the system's language, and 1033 gives English,
// because only 2052 picks the Chinese column.
void qvUpdateSetLang(uint32_t lang)
{
    g_lang = lang;
}

uint32_t qvUpdateLang()
{
    return g_lang != 0 ? g_lang : qvOsSystemLangId();
}

std::string qvLoadText(uint32_t index)
{
    return qvLoadTextIn(index, qvUpdateLang());
}

std::string qvLoadTextIn(uint32_t index, uint32_t lang)
{
    // The index is unsigned, so this one test covers the range: 33 is the last row, 34 gives "".
    if (index >= QV_TEXT_COUNT)
        return "";
    const TextPair& pair = kTexts[index];
    return lang == QV_UPDATE_LANG_CHINESE ? pair.chinese : pair.english;
}

std::string qvUpdateRegisterFailedText(int32_t result)
{
    const std::string format = qvLoadText(QV_TEXT_REGISTER_ATX_FAILED);
    const size_t at = format.find("%x");
    char hex[16];
    // The cast turns a negative result into its 32-bit pattern: -1 gives "ffffffff". Eight digits
    // and the ending zero are the most hex has to hold.
    snprintf(hex, sizeof hex, "%x", uint32_t(result));
    if (at == std::string::npos)
        return format;
    // Skips the two characters of "%x"; the "0x" before them belongs to the text, so -1 ends in
    // "hRes=0xffffffff".
    return format.substr(0, at) + hex + format.substr(at + 2);
}

std::string qvUpdateForeignText(QVUpdateForeign kind, const std::string& path)
{
    // A new kind needs its row at the same position, with "%s" in both languages, since the cuts
    // below rely on finding it.
    const TextPair& pair = kForeignTexts[size_t(kind)];
    const std::string format =
        qvUpdateLang() == QV_UPDATE_LANG_CHINESE ? pair.chinese : pair.english;
    const size_t at = format.find("%s");
    // The path goes in as it is, percent signs included. For File in English "%s" stands at 0, so
    // "/a/b" gives "/a/b was not made by the installer...".
    return format.substr(0, at) + path + format.substr(at + 2);
}
