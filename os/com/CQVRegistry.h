// The registry: a file-backed store of keys and values standing in for the
// system registry of the component model. Keys are paths of names joined by
// '\' ("HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32"), compared without
// regard to ASCII case and shown as first written; a key may hold values
// (the unnamed default value has the name "") of two kinds, REG_SZ (UTF-8
// text) and REG_DWORD.
//
// The store is one text file: the per-user one under
// $XDG_CONFIG_HOME/quovanta/registry (else ~/.config/quovanta/registry), or
// /etc/quovanta/registry for a system install. Every change is one Edit:
// the store is locked (flock on "<file>.lock"), read, changed in memory and
// written to a temporary file that is synced and renamed over the store,
// so readers see the whole old or the whole new store and two processes
// never lose each other's changes. A store that does not parse is never
// written over: the edit fails.
//
// File format, one line each: "[key]" starts a key; "name=sz:text" or
// "name=dword:12345678" (hex) is a value of the last key ("@" names the
// default value); '#' starts a comment line. A key line holds the path as
// it is (key names have no control characters); value names and texts
// escape '\\', '=', '[', ']', line ends and tabs with a backslash, and a
// value named "@" or beginning with '#' starts with a backslash.
//
// Fault injection (tests): a hook sees every path a change touches and may
// refuse it; the edit then fails without writing anything.
//
// Threads: a CQVRegistry or CQVRegTree is used by one thread at a time;
// the fault hook is process-wide and set while no edit runs.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qvComBase.h"

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_DWORD = 4;

struct QVRegValue {
    uint32_t type = REG_SZ;
    std::string text;    // REG_SZ
    uint32_t number = 0; // REG_DWORD
};

// The keys and values of a store, in memory.
class CQVRegTree {
public:
    // Changes: false when the fault hook refuses the path or a name is empty
    // where a key is meant. Setting a value creates the key and its parents.
    bool CreateKey(const std::string& path);
    bool SetString(const std::string& path, const std::string& name, const std::string& text);
    bool SetDword(const std::string& path, const std::string& name, uint32_t number);
    // Removes the key with every key below it; true also when it was absent.
    bool DeleteTree(const std::string& path);
    bool DeleteValue(const std::string& path, const std::string& name);

    bool HasKey(const std::string& path) const;
    // The value, or null.
    const QVRegValue* Get(const std::string& path, const std::string& name) const;
    // The names of the keys directly below path.
    std::vector<std::string> SubKeys(const std::string& path) const;
    // Every key at or below path (everything for ""), with its values, in the
    // file's own format, keys in order.
    std::string Dump(const std::string& path = "") const;

    // The file's text, and back (false for a text that does not parse).
    std::string Serialize() const { return Dump(); }
    bool Parse(const std::string& text);

private:
    struct Value {
        std::string name; // as first written
        QVRegValue value;
    };
    struct Key {
        std::string path;                    // as first written
        std::map<std::string, Value> values; // by folded name
    };
    Key& Ensure(const std::string& path);
    bool Touch(const std::string& path) const;

    std::map<std::string, Key> m_keys; // by folded path
};

class CQVRegistry {
public:
    // The store at path (a file; its folder is made when missing, 0700).
    explicit CQVRegistry(std::string path) : m_path(std::move(path)) { }

    // The per-user and the system store's file.
    static std::string UserPath();
    static std::string SystemPath();

    const std::string& Path() const { return m_path; }
    // One locked change: S_OK when edit answered true and the store was
    // written; E_FAIL when edit answered false (nothing written) or the store
    // could not be locked, read, parsed or written.
    HRESULT Edit(const std::function<bool(CQVRegTree&)>& edit);
    // The store as it is now (an absent store is empty). False when it
    // cannot be read or does not parse.
    bool Read(CQVRegTree& tree) const;

private:
    std::string m_path;
};

// Path normalisation: no leading, trailing or doubled '\'; the folded form
// is lower case (ASCII) and is what keys compare by.
std::string qvRegNormal(const std::string& path);
std::string qvRegFold(const std::string& text);

// The fault hook (null: none): answers true for a path whose change must
// fail.
void qvRegSetFault(std::function<bool(const std::string& path)> fault);
