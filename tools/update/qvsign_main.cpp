// qvsign: signs update lists for the engine's update checker.
//
//   qvsign genkey KEYFILE       makes a new P-256 key in KEYFILE (created
//                               with mode 0600, never overwritten) and
//                               prints its public key text
//   qvsign pubkey KEYFILE       prints the public key text of KEYFILE
//   qvsign sign KEYFILE LIST    writes the signature of LIST to LIST.sig
//   qvsign verify KEYTEXT LIST  checks LIST.sig as the engine does
//
// The public key text goes into the engine's built-in key or the settings
// key UPDATE.PubKey. Keep KEYFILE outside the repository.
//
// KEYFILE and LIST must be regular files (a folder, a FIFO or a device is
// refused, the FIFO without waiting for a writer) of at most 64 KiB and
// 16 MiB. The signature is written to a new temporary file beside LIST.sig
// and renamed over it, so a symbolic link at LIST.sig is replaced, never
// written through, and a reader never sees half a signature.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "CQVUpdate.h"
#include "qvOsFile.h"
#include "qvSign.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: qvsign genkey KEYFILE\n"
            "       qvsign pubkey KEYFILE\n"
            "       qvsign sign KEYFILE LIST\n"
            "       qvsign verify KEYTEXT LIST\n");
    return 2;
}

constexpr size_t kKeyMax = 64 * 1024;
constexpr size_t kListMax = 16 * 1024 * 1024;

// Writes text to a new temporary file beside path and renames it to path:
// whatever stood at path (a file or a symbolic link) is replaced, nothing
// is written through a link, and path never holds half the text.
bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::string tmp = path + ".tmpXXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok =
        fchmod(fd, mode) == 0 && qvOsWriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (close(fd) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Creates a new file (mode set at creation; an existing file or link at
// path fails) and writes text whole.
bool WriteNew(const std::string& path, const std::string& text, mode_t mode)
{
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0)
        return false;
    if (!qvOsWriteAll(fd, text.data(), text.size())) {
        close(fd);
        return false;
    }
    return close(fd) == 0;
}

int Fail(const char* what, const std::string& path)
{
    fprintf(stderr, "qvsign: %s: %s\n", what, path.c_str());
    return 1;
}

int Fail(const char* what, const char* why, const std::string& path)
{
    fprintf(stderr, "qvsign: %s (%s): %s\n", what, why, path.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    const std::string first = argv[2];
    if (command == "genkey" && argc == 3) {
        std::string pem, text;
        if (!qvSignMakeKey(pem) || !qvSignPublicText(pem, text))
            return Fail("cannot make a key", first);
        if (!WriteNew(first, pem, 0600))
            return Fail("cannot create the key file (it must not exist yet)", first);
        printf("%s\n", text.c_str());
        return 0;
    }
    if (command == "pubkey" && argc == 3) {
        std::string pem, text;
        const char* why = "";
        if (!qvOsFileReadRegular(first.c_str(), kKeyMax, pem, &why))
            return Fail("cannot read the key file", why, first);
        if (!qvSignPublicText(pem, text))
            return Fail("not a P-256 private key", first);
        printf("%s\n", text.c_str());
        return 0;
    }
    if (command == "sign" && argc == 4) {
        const std::string list = argv[3];
        std::string pem, data, sig;
        const char* why = "";
        if (!qvOsFileReadRegular(first.c_str(), kKeyMax, pem, &why))
            return Fail("cannot read the key file", why, first);
        if (!qvOsFileReadRegular(list.c_str(), kListMax, data, &why))
            return Fail("cannot read the list", why, list);
        if (!qvSignData(pem, data.data(), data.size(), sig))
            return Fail("cannot sign with the key", first);
        if (!ReplaceFile(list + ".sig", sig + "\n", 0644))
            return Fail("cannot write the signature", list + ".sig");
        return 0;
    }
    if (command == "verify" && argc == 4) {
        const std::string list = argv[3];
        if (!qvUpdateVerifyList(list.c_str(), (list + ".sig").c_str(), first.c_str()))
            return Fail("signature refused", list);
        printf("ok\n");
        return 0;
    }
    return Usage();
}
