// OML texts through the parser: every operation of IQVOMLParser on a text,
// a path and element parts from the input, and the request reader the
// classes read page requests with (CQVReqText). Decode(Encode(x)) must give
// x back.
//
// Input: byte 0 the operation, byte 1 count, byte 2 position; then five
// NUL-separated fields: text, path, name, class, content.
#include <cstring>
#include <string>

#include "CQVClassText.h"
#include "IQVOMLParser.h"
#include "IQVString.h"
#include "QVFuzzFields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 3 || uSize > 65536)
        return 0;
    const uint8_t op = pData[0];
    const uint32_t count = pData[1] == 0xFF ? 0xFFFFFFFFu : pData[1];
    const uint32_t position = pData[2] == 0xFF ? 0xFFFFFFFFu : pData[2];
    QVFuzzFields f(pData + 3, uSize - 3, 5);
    const char* text = f[0];
    const char* path = f[1];
    IQVOMLParser* parser = qvOMLNew();
    IQVString* s = qvStringNew(text);
    if (parser == nullptr || s == nullptr) {
        if (parser)
            parser->Delete();
        if (s)
            s->Delete();
        return 0;
    }
    switch (op % 13) {
    case 0: {
        // Decode undoes Encode.
        if (parser->Encode(s) == 1 && parser->Decode(s) == 1 && strcmp(s->Str(), text) != 0)
            __builtin_trap();
        break;
    }
    case 1:
        parser->Decode(s);
        break;
    case 2:
        parser->SetName(s, path, f[2]);
        break;
    case 3:
        parser->SetClass(s, path, f[3]);
        break;
    case 4:
        parser->SetConntent(s, path, f[4]);
        break;
    case 5: {
        IQVString* e = parser->NewEle(f[2], f[3], f[4]);
        if (e != nullptr) {
            // A new element reads back its parts.
            const char* name = parser->GetName(e, "");
            if (name == nullptr || strcmp(name, f[2]) != 0)
                __builtin_trap();
            e->Delete();
        }
        break;
    }
    case 6: {
        IQVString* e = parser->GetEle(s, path, count, position);
        if (e != nullptr)
            e->Delete();
        break;
    }
    case 7:
        parser->InsertEle(s, path, position, f[2], f[3], f[4]);
        break;
    case 8:
        parser->DeleteEle(s, path, count, position);
        break;
    case 9:
        parser->GetName(s, path);
        break;
    case 10:
        parser->GetClass(s, path);
        break;
    case 11:
        parser->GetContent(s, path);
        break;
    case 12: {
        CQVReqText req;
        if (req.Set(text)) {
            uint32_t u = 0;
            int32_t i = 0;
            req.Get(path);
            req.GetRaw(path);
            req.GetUInt(path, &u);
            req.GetInt(path, &i);
        }
        break;
    }
    }
    // Whatever an edit left is still read.
    parser->GetContent(s, path);
    s->Delete();
    parser->Delete();
    return 0;
}
