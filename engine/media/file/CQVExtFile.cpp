#include "CQVExtFile.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "CQVExtOption.h"
#include "CQVLog.h"
#include "CQVSandbox.h"
#include "CQVTextConv.h"
#include "qvOsFile.h"

namespace {

// The file is reached below the sandbox's held root (CQVSandboxFile): its
// folder is walked down one component at a time and the last component is
// never followed, so a link anywhere in the path, swapped in before or
// after the path was checked, leads nowhere outside. A file that has
// another name (a hard link) is never opened for writing: a transfer
// writes in place (a resume keeps the bytes before its offset), so it
// would change the other name's content. A descriptor or -1.
int OpenInSandbox(const char* path, int32_t mode)
{
    CQVSandboxFile file;
    if (!file.Open(path))
        return -1;
    if (mode == CQVExtFile::kModeRead)
        return file.OpenRead();
    const int fd = file.Folder().OpenUpdate(file.Name());
    if (fd >= 0 && mode == CQVExtFile::kModeCreate && ftruncate(fd, 0) != 0) {
        qvOsFdClose(fd);
        return -1;
    }
    return fd;
}

FILE* OpenStream(const char* path, int32_t mode)
{
    if (mode < CQVExtFile::kModeRead || mode > CQVExtFile::kModeCreate)
        return nullptr;
    const int fd = OpenInSandbox(path, mode);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, mode == CQVExtFile::kModeRead ? "rb" : "rb+");
    if (!file)
        qvOsFdClose(fd);
    return file;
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
