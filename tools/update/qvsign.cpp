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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "CQVUpdate.h"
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

bool ReadFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

// Creates a new file (mode set at creation) and writes text whole.
bool WriteNew(const std::string& path, const std::string& text, mode_t mode, bool exclusive)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += size_t(n);
    }
    return close(fd) == 0;
}

int Fail(const char* what, const std::string& path)
{
    fprintf(stderr, "qvsign: %s: %s\n", what, path.c_str());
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
        if (!WriteNew(first, pem, 0600, true))
            return Fail("cannot create the key file (it must not exist yet)", first);
        printf("%s\n", text.c_str());
        return 0;
    }
    if (command == "pubkey" && argc == 3) {
        std::string pem, text;
        if (!ReadFile(first, pem) || !qvSignPublicText(pem, text))
            return Fail("not a P-256 private key", first);
        printf("%s\n", text.c_str());
        return 0;
    }
    if (command == "sign" && argc == 4) {
        const std::string list = argv[3];
        std::string pem, data, sig;
        if (!ReadFile(first, pem))
            return Fail("cannot read the key file", first);
        if (!ReadFile(list, data))
            return Fail("cannot read the list", list);
        if (!qvSignData(pem, data.data(), data.size(), sig))
            return Fail("cannot sign with the key", first);
        if (!WriteNew(list + ".sig", sig + "\n", 0644, false))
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
