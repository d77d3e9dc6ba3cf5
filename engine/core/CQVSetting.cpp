/*
 * Keeps a settings file as one OML text in memory, which Get and Set address through the parser
 * and Save writes back whole. Load comes first: it makes the parser, reads the text and remembers
 * the path, or leaves all three empty. A non-null m_text therefore implies a parser, which is why
 * the other methods test only the text. qvDefSettingPath supplies the path that
 * CQVSandbox::GetHome loads.
 */
#include "CQVSetting.h"

#include <cstring>

#include "IQVOMLParser.h"
#include "IQVString.h"
#include "qvAlloc.h"
#include "qvDebug.h"
#include "qvFile.h"

namespace {

constexpr uint32_t kMaxKeyPrefix = 255;
constexpr uint32_t kMaxSegment = 63;
// A settings file is a few hundred bytes; refuse anything absurd before
// allocating for it.
constexpr uint64_t kMaxFileSize = 16u << 20;

// Reads the whole file into a new string; a missing file gives "".
IQVString* ReadText(const char* path)
{
    uint64_t size = 0;
    if (!qvFileInfo(path, &size, nullptr, 0))
        return qvStringNew("");
    if (size > kMaxFileSize)
        return nullptr;
    char* data = static_cast<char*>(qvAlloc(size_t(size) + 1));
    if (data == nullptr)
        return nullptr;
    // The size limit above makes this cast lossless. `len` is also read back after the call to
    // place the terminator, for which the extra byte was allocated.
    uint32_t len = uint32_t(size);
    IQVString* text = nullptr;
    if (qvFileRead(path, data, &len, 0)) {
        data[len] = '\0';
        text = qvStringNew(data);
    }
    qvFree(data);
    return text;
}

} // namespace

CQVSetting::~CQVSetting()
{
    Clean();
}

void CQVSetting::Clean()
{
    if (m_text != nullptr)
        m_text->Delete();
    m_text = nullptr;
    if (m_parser != nullptr)
        m_parser->Delete();
    m_parser = nullptr;
    m_path.Free();
}

int CQVSetting::Load(const char* path)
{
    Clean();
    if (path == nullptr || *path == '\0')
        return 0;
    m_parser = qvOMLNew();
    if (m_parser == nullptr)
        return 0;
    m_text = ReadText(path);
    if (m_text == nullptr || !m_path.Assign(path)) {
        Clean();
        return 0;
    }
    return 1;
}

int CQVSetting::Save()
{
    if (m_text == nullptr || m_path.Empty())
        return 0;
    uint32_t len = m_text->Length();
    return qvFileWriteEx(m_path.Str(), m_text->Str(), &len, -1, QV_FILE_PRIVATE);
}

const char* CQVSetting::Get(const char* key)
{
    if (m_text == nullptr || key == nullptr)
        return nullptr;
    return m_parser->GetContent(m_text, key);
}

int CQVSetting::Set(const char* key, const char* value)
{
    if (m_text == nullptr || key == nullptr || value == nullptr)
        return 0;
    size_t keyLen = strlen(key);
    size_t start = 0;
    // For "PROXY.Host" the first pass checks "PROXY", the second "PROXY.Host" with parent
    // "PROXY.". The `<=` gives a key ending in a dot one more pass, where its empty last segment
    // is refused.
    while (start <= keyLen) {
        const char* dot = strchr(key + start, '.');
        size_t end = dot ? size_t(dot - key) : keyLen;
        size_t segLen = end - start;
        // An empty segment would match whatever element stands there.
        if (segLen == 0 || segLen > kMaxSegment || end > kMaxKeyPrefix)
            return 0;
        CQVStrBuf prefix(key, uint32_t(end));
        CQVStrBuf segment(key + start, uint32_t(segLen));
        // The constructors cannot report a failed allocation; a length that differs from the
        // request reveals it.
        if (prefix.Length() != end || segment.Length() != segLen)
            return 0;
        if (m_parser->GetName(m_text, prefix.Str()) == nullptr) {
            // The parent's child list ("A.B.") or the top level ("").
            CQVStrBuf parent(key, uint32_t(start));
            if (parent.Length() != start)
                return 0;
            if (!m_parser->InsertEle(m_text, parent.Str(), 1024, segment.Str(), "", ""))
                return 0;
        }
        start = end + 1;
    }
    return m_parser->SetConntent(m_text, key, value);
}

int qvDefSettingPath(char* buf, uint32_t size)
{
    static const char kName[] = "/qvSetting.cfg";
    if (buf == nullptr || size == 0 || !qvDefHome(buf, size))
        return 0;
    size_t len = strlen(buf);
    // sizeof counts the terminator, 15 bytes in all, so a home of 7 bytes needs a buffer of 22.
    if (len + sizeof(kName) > size)
        return 0;
    memcpy(buf + len, kName, sizeof(kName));
    qvDebugOut("qvDefSettingPath: Path=%s", buf);
    return 1;
}
