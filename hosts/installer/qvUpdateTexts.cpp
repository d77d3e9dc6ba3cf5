#include "qvUpdateTexts.h"

#include <cstdio>

#include "qvOsLocale.h"

namespace {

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

uint32_t g_lang = 0; // 0: not set, the system's

} // namespace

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
    if (index >= QV_TEXT_COUNT)
        return "";
    const TextPair& pair = kTexts[index];
    return qvUpdateLang() == QV_UPDATE_LANG_CHINESE ? pair.chinese : pair.english;
}

std::string qvUpdateRegisterFailedText(int32_t result)
{
    const std::string format = qvLoadText(QV_TEXT_REGISTER_ATX_FAILED);
    const size_t at = format.find("%x");
    char hex[16];
    snprintf(hex, sizeof hex, "%x", uint32_t(result));
    if (at == std::string::npos)
        return format;
    return format.substr(0, at) + hex + format.substr(at + 2);
}
