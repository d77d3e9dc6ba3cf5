// The registry store as a user or another program may have left it: read
// from its file, its keys and values looked up, written back as text and
// read again, then changed as the installer changes it (the plug-in's key
// written and deleted). Checks: the text written from what was read reads
// back to the same text, also after the change; a value set (named by the
// input's first comment line) reads back after the store is written.
//
// Input: the store file's text.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "CQVRegistry.h"
#include "QVFuzzTemp.h"

namespace {

// Text -> tree -> text must be a fixed point.
void CheckRoundTrip(const CQVRegTree& tree)
{
    const std::string text = tree.Serialize();
    CQVRegTree again;
    if (!again.Parse(text) || again.Serialize() != text)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 65536)
        return 0;
    static const std::string path = qvFuzzTempPath("fuzz_registry");
    const std::string text(reinterpret_cast<const char*>(pData), uSize);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    CQVRegTree tree;
    const bool read = CQVRegistry(path).Read(tree);
    unlink(path.c_str());
    if (!read)
        return 0;
    // Every key line's key: looked up as the readers do.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 2 || line[0] != '[' || line.back() != ']')
            continue;
        const std::string key = line.substr(1, line.size() - 2);
        tree.HasKey(key);
        tree.SubKeys(key);
        tree.Get(key, "");
        tree.Get(key, "Path");
        tree.Dump(key);
    }
    CheckRoundTrip(tree);
    const std::string plugin =
        "HKEY_CURRENT_USER\\Software\\MozillaPlugins\\@quovanta.net/quovanta";
    // A value named by the input's first comment line (without its '#')
    // reads back after a write.
    const size_t comment = !text.empty() && text[0] == '#' ? 0 : text.find("\n#");
    const size_t start = comment == std::string::npos ? comment : text.find('#', comment) + 1;
    const std::string name =
        start == std::string::npos ? "" : text.substr(start, text.find('\n', start) - start);
    if (start != std::string::npos && tree.SetString(plugin, name, "set")) {
        CQVRegTree again;
        const QVRegValue* value = again.Parse(tree.Serialize()) ? again.Get(plugin, name) : nullptr;
        if (!value || value->type != REG_SZ || value->text != "set")
            __builtin_trap();
    }
    if (tree.SetString(plugin, "Path", "/x/libnpqvnpp.so") &&
        tree.CreateKey(plugin + "\\MimeTypes\\application/quovanta-plugin")) {
        CheckRoundTrip(tree);
        if (!tree.HasKey(plugin) || !tree.DeleteTree(plugin) || tree.HasKey(plugin))
            __builtin_trap();
        CheckRoundTrip(tree);
    }
    return 0;
}
