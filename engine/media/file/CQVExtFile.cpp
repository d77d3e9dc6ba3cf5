#include "CQVExtFile.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

#include "CQVExtOption.h"
#include "CQVLog.h"
#include "CQVTextConv.h"

namespace {

// "e" keeps the descriptor out of child processes; "x" makes the create
// step of Mode 2 fail rather than truncate a file that appeared meanwhile.
FILE* OpenStream(const char* path, int32_t mode)
{
    switch (mode) {
    case CQVExtFile::kModeRead:
        return fopen(path, "rbe");
    case CQVExtFile::kModeUpdate: {
        FILE* file = fopen(path, "rb+e");
        if (file || errno != ENOENT)
            return file;
        file = fopen(path, "wb+xe");
        if (!file && errno == EEXIST)
            file = fopen(path, "rb+e");
        return file;
    }
    case CQVExtFile::kModeCreate:
        return fopen(path, "wb+e");
    default:
        return nullptr;
    }
}

// The interface names bytes with a 32-bit offset; a file of 4 GiB or more
// has bytes it cannot reach, so say so once when such a file is opened.
void NoteTooLarge(FILE* file, const char* path)
{
    struct stat info;
    if (fstat(fileno(file), &info) == 0 && static_cast<uint64_t>(info.st_size) > 0xFFFFFFFFull)
        qvLog(1, "ExtFile: OnOpen: %s holds %llu bytes; offsets reach only the first 4 GiB.", path,
              static_cast<unsigned long long>(info.st_size));
}

bool IsFolder(FILE* file)
{
    struct stat info;
    return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

// The stream of a read or write, positioned at offset; null when the
// arguments are unusable (no instance, no size, no buffer for a non-empty
// transfer) or the seek fails.
FILE* StreamAt(void* instance, const void* data, const uint32_t* size, uint32_t offset)
{
    if (!instance || !size || (!data && *size))
        return nullptr;
    FILE* file = static_cast<FILE*>(instance);
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 ? file : nullptr;
}

} // namespace

void CQVExtFile::Release()
{
    OnClean();
    delete this;
}

void CQVExtFile::Link(IQVExt*, uint32_t)
{
}

int CQVExtFile::OnInitialize(IQVSys*, IQVExtProc* sink, uint32_t)
{
    m_sink = sink;
    return 1;
}

void CQVExtFile::OnClean()
{
}

int CQVExtFile::OnOpen(void** instance, const char* name, const char* option, uint32_t, uint32_t,
                       IQVExtProc*)
{
    if (!instance || !name)
        return 0;
    int32_t mode = 0;
    {
        CQVExtOption options;
        if (!options.Parse(option) || !options.Has("Option.Mode"))
            return 0;
        mode = options.Int("Option.Mode");
    }
    if (mode < kModeRead || mode > kModeCreate)
        return 0;
    // The path arrives in UTF-8; the conversion refuses a text that is not.
    CQVTextConv path(name, CQVTextConv::kUtf8);
    const char* ansi = static_cast<const char*>(path.Get(CQVTextConv::kAnsi));
    if (!ansi[0])
        return 0;
    FILE* file = OpenStream(ansi, mode);
    if (!file)
        return 0;
    if (IsFolder(file)) {
        fclose(file);
        return 0;
    }
    NoteTooLarge(file, ansi);
    *instance = file;
    return 1;
}

void CQVExtFile::OnClose(void* instance, uint32_t)
{
    if (instance)
        fclose(static_cast<FILE*>(instance));
}

int CQVExtFile::OnWrite(void* instance, uint32_t, void* data, uint32_t* size, uint32_t offset)
{
    FILE* file = StreamAt(instance, data, size, offset);
    if (!file)
        return 0;
    if (*size == 0)
        return 3;
    // Flushed before answering: an owner counts what a write answered as
    // written (a transfer's final size), so the bytes must be in the file
    // and a device that refuses them must fail this write, not the close.
    if (fwrite(data, 1, *size, file) != *size)
        return 0;
    return fflush(file) == 0 ? 3 : 0;
}

int CQVExtFile::OnRead(void* instance, uint32_t, void* data, uint32_t* size, uint32_t offset)
{
    FILE* file = StreamAt(instance, data, size, offset);
    if (!file)
        return 0;
    if (*size == 0)
        return 3;
    size_t got = fread(data, 1, *size, file);
    if (got == *size)
        return 3;
    if (!feof(file))
        return 0;
    *size = static_cast<uint32_t>(got);
    return 2;
}

int CQVExtFile::OnCtrl(void*, uint32_t, void*, uint32_t, void*, uint32_t*)
{
    return 1;
}
