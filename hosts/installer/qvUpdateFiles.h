// The file work of the installer, in system calls only (no shell, no other
// program):
// - folders made one level at a time, reporting which ones were made;
// - files written to a temporary name in their folder, synced and renamed
//   into place, so a library that a browser has mapped is never
//   overwritten in place;
// - the plug-in's symbolic link, replaced the same way;
// - desktop entries (the uninstall shortcuts) with a quoted Exec line;
// - the freedesktop trash (the recycle bin of the uninstall's shortcuts).
//
// Threads: stateless, any thread.
#pragma once
#include <ctime>
#include <string>
#include <vector>

// Makes the folder and its missing parents (0755); `made` gets each folder
// made, outermost first. False when one cannot be made or is not a folder.
bool qvUpdateMakeFolders(const std::string& path, std::vector<std::string>& made);
// The folders above path (path included) that do not exist, outermost
// first: what qvUpdateMakeFolders would make.
std::vector<std::string> qvUpdateMissingFolders(const std::string& path);

// Writes data to path through a temporary file in its folder (mode given,
// synced, renamed into place). errno is kept on failure.
bool qvUpdateWriteFile(const std::string& path, const std::string& data, unsigned mode);
// Copies a regular file the same way, with the mode given (never the
// source's: a package copy's set-id or group- and other-writable bits
// must not reach an installed program).
bool qvUpdateCopyFile(const std::string& from, const std::string& to, unsigned mode);
// Makes `link` a symbolic link to `target`, replacing what is there.
bool qvUpdateMakeLink(const std::string& link, const std::string& target);
// True when `link` is a symbolic link to exactly `target`.
bool qvUpdateLinkPointsAt(const std::string& link, const std::string& target);

// The text of a desktop entry that starts `program` with `args`, named
// `name` (the entry's Name) with a comment. False (text empty) when an
// argument cannot be written into an Exec line (a line end).
bool qvUpdateDesktopEntry(const std::string& name, const std::string& comment,
                          const std::string& program, const std::vector<std::string>& args,
                          std::string& text);

// Moves a file into the trash folder (files/ and info/ with its
// .trashinfo). The trash and its two folders are made (0700) when missing
// and opened without following links; they and the folder that holds the
// trash must belong to the user this runs as, so a run by root never
// writes into a trash of another's, nor through its links. The info file
// is made and the file moved relative to the opened folders. False, with
// the file in place, when it cannot (another file system, no trash
// folder, a link or another's folder on the way).
bool qvUpdateTrash(const std::string& path, const std::string& trashDir, time_t now);

// A text with backslash, tab, line end and carriage return written as
// "\\", "\t", "\n" and "\r" (a desktop entry's string value, a manifest
// line), and back: false for a backslash followed by anything else.
std::string qvUpdateEscape(const std::string& text);
bool qvUpdateUnescape(const std::string& text, std::string& out);

// The folder part of a path ("" for none) and the last component.
std::string qvUpdateFolderOf(const std::string& path);
std::string qvUpdateNameOf(const std::string& path);
// The real path of an existing file or folder, "" when it does not exist.
std::string qvUpdateRealPath(const std::string& path);
