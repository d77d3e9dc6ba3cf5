// A small OML settings file addressed by dotted keys ("PROXY.Host" names the
// element Host inside the top-level element PROXY). It serves the user's
// settings file "qvSetting.cfg" in the default home folder and the update
// checker's state files.
//
// Ownership: each user makes its own instance (normally on the stack), loads
// one file, reads or changes keys and saves; nothing is shared between
// instances. The instance owns its parser and the text.
// Threads: one thread at a time; no lock.
// Secrets: the settings file may hold the proxy password (PROXY.Pass), so
// Save creates the file with mode 0600, and no
// key's value is ever written to the log or the debug output.
#pragma once
#include <cstdint>

#include "CQVStrBuf.h"

class IQVOMLParser;
class IQVString;

class CQVSetting {
public:
    CQVSetting() = default;
    virtual ~CQVSetting();
    CQVSetting(const CQVSetting&) = delete;
    CQVSetting& operator=(const CQVSetting&) = delete;

    // Reads the file whole (a missing file starts an empty text) and
    // remembers its path. 1; 0 when the parser cannot be made, the file
    // cannot be read or memory runs out (the object is then clean).
    int Load(const char* path);
    // Writes the whole text to the remembered path, creating or truncating
    // the file. 1; 0 when nothing is loaded or no byte was written (an empty
    // text therefore reports failure and leaves an empty file).
    int Save();
    // The plain content of the element the key names ("" for an element that
    // holds child elements), or null when the key is absent or nothing is
    // loaded. The text belongs to the parser until the next Get.
    const char* Get(const char* key);
    // Sets the content of the element the key names, inserting missing
    // levels as the last child of their parent. Each segment is 1 to 63
    // bytes and every key prefix at most 255 bytes, else 0. A failed Set may
    // leave the levels it already inserted. Changes only the text in memory.
    int Set(const char* key, const char* value);
    // Releases the text and the parser and forgets the path.
    void Clean();

private:
    CQVStrBuf m_path;
    IQVOMLParser* m_parser = nullptr;
    IQVString* m_text = nullptr;
};

// The settings file's path: the default home folder + "/qvSetting.cfg".
// 1, or 0 when there is no home folder or the buffer is too small.
int qvDefSettingPath(char* buf, uint32_t size);
