// The native side's file dialogs (open, save, folder picker) on the window
// layer's dialog provider, and the filter notation they take.
// Threads: the calling thread, blocked until the dialog is answered.
#pragma once
#include <cstdint>
#include <string>

// Converts the filter notation "name|pattern||name|pattern||" into the
// list of name, NUL, pattern, NUL items ended by one more NUL. 1.
int qvFileDlgFilter(const char* filter, std::string& out);

// The bytes of a UTF-8 text to keep so that at most max bytes remain and no
// character is cut.
uint32_t qvUtf8CutLength(const char* text, uint32_t max);

// Type 0 open, 1 save, 2 folder. The result record is two 256-byte texts:
// the chosen path, then its file name (not written by the folder picker),
// each cut at 255 bytes on a character boundary. 1 when the user chose; 0
// for another type, a filter list longer than 256 UTF-16 units with its
// NULs, an initial file name of more than 255 UTF-16 units, or a cancelled
// dialog.
int qvSysFileDialog(uint32_t type, const char* path, const char* filter, const char* defaultExt,
                    char* result);
