// The login server's account file (one "user:type:scheme:..." line per
// user) and its configuration file, as an operator or a damaged disk may
// leave them: parsed whole (all or nothing).
//
// Input: byte 0 bit 0 the bytes are the configuration file instead; the
// rest the file's text.
#include "CQVLoginAccounts.h"
#include "CQVLoginConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 1 || uSize > 16384)
        return 0;
    const std::string text(reinterpret_cast<const char*>(pData + 1), uSize - 1);
    std::string error;
    if (pData[0] & 1) {
        QVLoginConfig config;
        qvLoginConfigParse(text, &config, &error);
        return 0;
    }
    CQVLoginAccounts accounts;
    if (!accounts.LoadText(text, &error))
        return 0;
    // A loaded file holds at most one account per line.
    size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    if (accounts.Count() > lines)
        __builtin_trap();
    return 0;
}
