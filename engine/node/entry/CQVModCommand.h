// The engine module's local util commands: sandbox paths, files and
// folders, file dialogs, the URL cache, cookies, image conversion and the
// version. Each takes the command's OML data and sets the result text; the
// module's table (qvUtilCmdIndex) chooses the command.
//
// Keys are read with the module's OML parser at their names; a required key
// that is absent, and any key longer than its maximum, fails the command.
// Every path the page gives passes the sandbox check before use; a name
// that becomes one path component (a cookie) must be one safe component.
// Paths a user picks in a dialog are the user's choice and are not checked.
//
// Threads: the host's thread only (the parser is the module's).
#pragma once
#include <cstdint>
#include <vector>

#include "CQVStrBuf.h"
#include "IQVOMLParser.h"

class IQVSys;
class CQVSandboxFile;

// The index of a util command (names compare without regard to case), or
// 0xFFFF when unknown.
uint32_t qvUtilCmdIndex(const char* command);

enum : uint32_t {
    QV_UTIL_PathGet = 0,
    QV_UTIL_FileList,
    QV_UTIL_FileCopy,
    QV_UTIL_FileMove,
    QV_UTIL_FileInfo,
    QV_UTIL_FileClean,
    QV_UTIL_DlgFile,
    QV_UTIL_DlgDir,
    QV_UTIL_CacheAdd,
    QV_UTIL_CacheDelete,
    QV_UTIL_CacheSetDir,
    QV_UTIL_CacheGetInfo,
    QV_UTIL_CookieSet,
    QV_UTIL_CookieGet,
    QV_UTIL_CookieDelete,
    QV_UTIL_ImageConvert,
    QV_UTIL_Version,
    QV_UTIL_HttpAdd,
    QV_UTIL_HttpDelete,
    QV_UTIL_HttpConfig,
    QV_UTIL_AviPlay,
    QV_UTIL_AviStop,
    QV_UTIL_AviGetInfo,
    QV_UTIL_AviPause,
    QV_UTIL_AviSeek,
    QV_UTIL_TraceIcon,
    QV_UTIL_TracePopup,
    QV_UTIL_LoadCert,
    QV_UTIL_Count,
};

// The largest cookie file CookieSet writes: "(Value){" + a 4095-byte value
// escaped (two bytes each at most) + "}(Expire){" + a time text + "}".
constexpr uint32_t QV_COOKIE_FILE_MAX = 8 + 2 * 4095 + 10 + 127 + 1;

class CQVModCommand {
public:
    CQVModCommand() = default;
    CQVModCommand(const CQVModCommand&) = delete;
    CQVModCommand& operator=(const CQVModCommand&) = delete;

    // What the commands work with; set at the module's Initialize. The
    // system object may be null (dialogs then answer as cancelled).
    void Set(IQVSys* sys, uintptr_t hostContext, IQVOMLParser* parser, uint32_t uiExternal)
    {
        m_sys = sys;
        m_hostContext = hostContext;
        m_parser = parser;
        m_uiExternal = uiExternal;
    }

    // Runs a local command (index below QV_UTIL_HttpAdd): the result as
    // the command's row of the table says. 1, or 0 for another index.
    int Run(uint32_t index, const char* data, CQVStrBuf& result);

    // The content of the key in data. Absent: false when required, else
    // true with an empty value. Longer than max: false.
    bool Key(const char* data, const char* key, uint32_t max, CQVStrBuf& value,
             bool required = true);
    // A decimal number key; absent: `absent` (false when required).
    bool Number(const char* data, const char* key, uint32_t* value, bool required,
                uint32_t absent = 0);

private:
    void PathGet(const char* data, CQVStrBuf& result);
    void FileList(const char* data, CQVStrBuf& result);
    void FileCopy(const char* data, CQVStrBuf& result);
    void FileMove(const char* data, CQVStrBuf& result);
    void FileInfo(const char* data, CQVStrBuf& result);
    void FileClean(const char* data);
    void DlgFile(const char* data, CQVStrBuf& result);
    void DlgDir(const char* data, CQVStrBuf& result);
    void CacheAdd(const char* data, CQVStrBuf& result);
    void CacheDelete(const char* data);
    void CacheSetDir(const char* data, CQVStrBuf& result);
    void CacheGetInfo(const char* data, CQVStrBuf& result);
    void CookieSet(const char* data, CQVStrBuf& result);
    void CookieGet(const char* data, CQVStrBuf& result);
    void CookieDelete(const char* data);
    void ImageConvert(const char* data, CQVStrBuf& result);
    void Version(CQVStrBuf& result);

    // The system object's file dialog into a 512-byte record; 1 when chosen.
    int Dialog(uint32_t type, const char* path, const char* filter, const char* ext, char* record);
    // The cookie file of a name, opened through the sandbox; false when the
    // name or the folder is refused.
    bool CookieFile(const char* name, CQVSandboxFile& file);

    IQVSys* m_sys = nullptr;
    uintptr_t m_hostContext = 0;
    IQVOMLParser* m_parser = nullptr;
    uint32_t m_uiExternal = 0;
};

// Image conversion (the ImageConvert command): the input file's class by
// extension (bmp, png, jpg, any case), its pixels in that class's layout
// turned into top-down RGB rows, resized to fit inside width x height (0
// keeps a side in proportion, both 0 the input size) and saved by the
// output's class. Both are page paths, reached through the sandbox
// (CQVSandboxFile): refused outside it, and the output is written anew. 1
// or 0.
int qvModImageConvert(const char* in, const char* out, uint32_t width, uint32_t height);
// Loads an image file (by extension) as top-down RGB rows of width x 3
// bytes. 1 or 0.
int qvModImageLoadRGB(const char* path, std::vector<uint8_t>& rgb, uint32_t* width,
                      uint32_t* height);
// The output size for an input of w x h asked to fit W x H. false for an
// input side of 0 or a result above 16384 on a side.
bool qvModImageFit(uint32_t w, uint32_t h, uint32_t W, uint32_t H, uint32_t* outW, uint32_t* outH);
// 1 when the text is a time text "YYYY-MM-DD,hh:mm:ss" of digits.
int qvModTimeTextCheck(const char* text);
