// The manifest of an install: a record of everything the installer wrote.
// It lives in the install folder ("manifest") and is rewritten (temporary
// file, sync, rename) after every item, so a partial install still lists
// what it made. A second install adds to the first one's list. It is a
// record, not an instruction: the uninstall removes only the items that
// are the installer's own (qvUpdateOwn.h), whatever else a line names.
//
// The file starts with its header line; a file without it (or one that
// cannot be read) is not the installer's (Foreign) and is never written
// over or removed. A line that does not
// read (an unknown kind, a relative path, a bad escape) is skipped alone:
// the other lines still count.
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
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct QVManifestItem {
    std::string kind;
    std::string path;
    std::string target;
};

// The manifest file's first line.
constexpr const char* QV_UPDATE_MANIFEST_HEADER =
    "# Quovanta install manifest: what the installer wrote\n";

// A line of the file that was skipped: its number (from 1) and its text.
struct QVManifestSkipped {
    size_t line;
    std::string text;
};

enum class QVManifestFile {
    Absent,  // no file: an empty manifest
    Ours,    // the installer's manifest, read
    Foreign, // a file without the header, not a regular file, or one that
             // cannot be read (too large, an error): never written over
};

class CQVUpdateManifest {
public:
    // Reads the manifest at path (the items of an Ours file, else none).
    QVManifestFile Load(const std::string& path);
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
    // Keeps the items for which keep answers true (it may change them;
    // items it makes alike become one, as Add makes them).
    void Filter(const std::function<bool(QVManifestItem&)>& keep);

    // The file's text (the header first) and back: Parse keeps the lines
    // that read, lists the others in Skipped, and answers whether every
    // line read. It does not look for the header (Load does).
    std::string Text() const;
    bool Parse(const std::string& text);
    const std::vector<QVManifestSkipped>& Skipped() const { return m_skipped; }

private:
    void Clear();

    std::string m_path;
    std::vector<QVManifestItem> m_items;
    // Kind and path -> index in m_items: reading a manifest of n lines
    // takes time in proportion to n, not n * n.
    std::unordered_map<std::string, size_t> m_index;
    std::vector<QVManifestSkipped> m_skipped;
};
