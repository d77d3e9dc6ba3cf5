// The manifest of an install: everything the installer wrote, so that the
// uninstall removes exactly that. It lives in the install folder
// ("manifest") and is rewritten (temporary file, sync, rename) after every
// item, so a partial install still lists what it made. A second install
// adds to the first one's list.
//
// Items, one per line, "<kind>\t<path>[\t<target>]" (backslash, tab, line
// end and carriage return escaped with a backslash, qvUpdateEscape):
//   dir    a folder the install made (removed at the end when empty)
//   file   a deliverable in the install folder
//   link   the plug-in's link in the plug-in folder (target: our file)
//   entry  a desktop entry (an uninstall shortcut)
//   key    a registry key the installer wrote (in the store below)
//   store  the registry store file, when the install made it
//
// Threads: one thread uses an instance.
#pragma once
#include <string>
#include <vector>

struct QVManifestItem {
    std::string kind;
    std::string path;
    std::string target;
};

class CQVUpdateManifest {
public:
    // Reads the manifest at path; an absent one is empty (true). False
    // when it cannot be read or does not parse.
    bool Load(const std::string& path);
    // The path the manifest is saved to ("" before Load or SetPath).
    void SetPath(const std::string& path) { m_path = path; }
    const std::string& Path() const { return m_path; }
    // Writes it (0644) atomically. False when it cannot be written.
    bool Save() const;

    // Adds an item unless the same kind and path is listed (a listed item
    // takes the new target).
    void Add(const std::string& kind, const std::string& path, const std::string& target = "");
    bool Has(const std::string& kind, const std::string& path) const;
    // The items of one kind, in the order they were added.
    std::vector<QVManifestItem> Items(const std::string& kind) const;
    const std::vector<QVManifestItem>& All() const { return m_items; }

    // The file's text and back.
    std::string Text() const;
    bool Parse(const std::string& text);

private:
    std::string m_path;
    std::vector<QVManifestItem> m_items;
};
