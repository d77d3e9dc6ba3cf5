/*
 * Turns text lines into an in-memory account table, checks passwords against it and writes new
 * lines in the same format. Load reads the whole file and hands it to LoadText, which runs
 * ParseLine on each line and replaces the table only when all of them pass. A login check goes
 * from Find to Verify, whose hashed path ends in VerifyHash, Derive and ConstEqual. MakeLine and
 * AppendLine are the writing side, so their limits have to stay in step with what ParseLine
 * accepts.
 */
#include "CQVLoginAccounts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qvLoginText.h"
#include "qvOsRandom.h"

namespace {

// Cuts at most maxParts - 1 times, so the last part keeps any further separators. With ':' and 3,
// "bob:1:x:y" gives "bob", "1" and "x:y". The result holds at least one part, even for an empty
// line.
std::vector<std::string> Split(const std::string& line, char sep, size_t maxParts)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (parts.size() + 1 < maxParts) {
        const size_t next = line.find(sep, at);
        if (next == std::string::npos)
            break;
        parts.push_back(line.substr(at, next - at));
        at = next + 1;
    }
    parts.push_back(line.substr(at));
    return parts;
}

// The hash an unknown user is checked against, so that the answer takes as
// long as for a known one.
const QVBytes& DummySalt()
{
    // Has the same length as a real salt, because ParseLine accepts only kSaltSize bytes.
    static const QVBytes salt(CQVLoginAccounts::kSaltSize, 0x5A);
    return salt;
}

} // namespace

bool CQVLoginAccounts::NameValid(const std::string& name, const std::string& serverName)
{
    if (name.empty() || name.size() > kQVLoginUserMax || name == serverName)
        return false;
    // The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 names pass.
    // The c < 0x20 test must come before strchr, which would otherwise find a zero byte at the end
    // of its own string.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || strchr(":&()[]{}", c))
            return false;
    // Address names ("_PEER_:...") hold a ':' and are refused above.
    return true;
}

bool CQVLoginAccounts::ConstEqual(const QVBytes& a, const QVBytes& b)
{
    // Runs over the longer input whatever the contents; only the lengths
    // (not secret for a fixed-size hash) decide early.
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // Bits are only ever ORed into diff, so a mismatch can't be undone by later bytes. Unequal
    // lengths start it at 1, which matters when the extra bytes are zero and would compare equal
    // to the padding.
    uint8_t diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; i++) {
        const uint8_t x = i < a.size() ? a[i] : 0;
        const uint8_t y = i < b.size() ? b[i] : 0;
        diff |= static_cast<uint8_t>(x ^ y);
    }
    return diff == 0;
}

int CQVLoginAccounts::Derive(const std::string& password, const QVBytes& salt, uint32_t iterations,
                             uint8_t out[kHashSize])
{
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    // Zero iterations are refused here; a digest-secret account keeps iterations at 0 and is
    // compared in Verify without coming this way.
    if (!info || !iterations)
        return 0;
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    // The last argument of 1 asks for HMAC buffers, which the PBKDF2 call needs. If setup fails,
    // the derivation is skipped, and the context is freed on both paths.
    int ok = mbedtls_md_setup(&ctx, info, 1) == 0 &&
        mbedtls_pkcs5_pbkdf2_hmac(&ctx, reinterpret_cast<const unsigned char*>(password.data()),
                                  password.size(), salt.data(), salt.size(), iterations, kHashSize,
                                  out) == 0;
    mbedtls_md_free(&ctx);
    return ok ? 1 : 0;
}

int CQVLoginAccounts::VerifyHash(const Account* account, const std::string& pass) const
{
    uint8_t derived[kHashSize];
    const QVBytes& salt = account ? account->salt : DummySalt();
    const uint32_t iterations = account ? account->iterations : kMinIterations;
    if (!Derive(pass, salt, iterations, derived))
        return 0;
    const QVBytes got(derived, derived + kHashSize);
    const bool equal = ConstEqual(got, account ? account->hash : QVBytes(kHashSize, 0));
    memset(derived, 0, sizeof(derived));
    // The account test is needed as well as equal: with a null account the comparison ran against
    // a placeholder of zeros, and its outcome must not count.
    return account && equal ? 1 : 0;
}

// Fills out as it goes, so after a return of false it may be half set and must be dropped, as
// LoadText does.
bool CQVLoginAccounts::ParseLine(const std::string& line, Account* out, std::string* why)
{
    // user:type:scheme...; the param is the rest of the line.
    std::vector<std::string> head = Split(line, ':', 3);
    if (head.size() != 3) {
        *why = "too few fields";
        return false;
    }
    out->user = head[0];
    // No server name is known at this point. The empty string excludes nothing extra, since empty
    // names are refused anyway.
    if (!NameValid(out->user, "")) {
        *why = "bad user name";
        return false;
    }
    if (!qvLoginParseUInt(head[1], 0xFFFFFFFFu, &out->type)) {
        *why = "bad type";
        return false;
    }
    std::vector<std::string> rest;
    if (head[2].rfind("pbkdf2-sha256:", 0) == 0) {
        // Five parts let param contain ':' itself: "pbkdf2-sha256:100000:<salt>:<hash>:a:b" gives
        // the param "a:b". The size test below runs before any index is used.
        rest = Split(head[2], ':', 5); // scheme, iterations, salt, hash, param
        out->scheme = kPbkdf2;
        if (rest.size() < 4 || !qvLoginParseUInt(rest[1], 0xFFFFFFFFu, &out->iterations) ||
            out->iterations < kMinIterations) {
            *why = "pbkdf2-sha256 needs at least 100000 iterations";
            return false;
        }
        // Exact sizes are required, so the salt is 32 hex digits and the hash 64. A hash of
        // another length could never equal the output of Derive.
        if (!qvHexParse(rest[2], &out->salt) || out->salt.size() != kSaltSize ||
            !qvHexParse(rest[3], &out->hash) || out->hash.size() != kHashSize) {
            *why = "bad salt or hash";
            return false;
        }
        out->param = rest.size() > 4 ? rest[4] : "";
    } else if (head[2].rfind("digest-secret:", 0) == 0) {
        // The salt field stays in the line but must be empty, hence the double colon.
        // "digest-secret::6162:p" splits into the scheme, "", "6162" and "p".
        rest = Split(head[2], ':', 4); // scheme, salt (empty), secret, param
        out->scheme = kDigestSecret;
        // An empty secret would let anyone in without a password.
        if (rest.size() < 3 || !rest[1].empty() || !qvHexParse(rest[2], &out->hash) ||
            out->hash.empty() || out->hash.size() > kQVLoginPassMax ||
            memchr(out->hash.data(), 0, out->hash.size())) {
            *why = "bad digest-secret fields";
            return false;
        }
        out->param = rest.size() > 3 ? rest[3] : "";
    } else {
        *why = "unknown scheme";
        return false;
    }
    if (out->param.size() > kQVLoginParamMax) {
        *why = "param over 255 characters";
        return false;
    }
    return true;
}

int CQVLoginAccounts::LoadText(const std::string& text, std::string* error)
{
    std::map<std::string, Account> loaded;
    std::istringstream in(text);
    std::string line;
    uint32_t number = 0;
    while (std::getline(in, line)) {
        // Counted before comments and empty lines are skipped, so the number in an error matches
        // the line in the file.
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        Account a;
        std::string why;
        if (!ParseLine(line, &a, &why)) {
            *error = "accounts line " + std::to_string(number) + ": " + why;
            return 0;
        }
        // Without this test the assignment below would silently replace the earlier account.
        if (loaded.count(a.user)) {
            *error = "accounts line " + std::to_string(number) + ": user listed twice";
            return 0;
        }
        loaded[a.user] = a;
    }
    // Reached only when every line was good; on an error the earlier table stays as it was. The
    // old entries are destroyed on return, so pointers from Find must not be kept across a
    // successful load. Text without accounts is valid and leaves an empty table.
    m_accounts.swap(loaded);
    return 1;
}

int CQVLoginAccounts::Load(const std::string& path, std::string* error)
{
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = "cannot open the accounts file " + path + ": " + strerror(errno);
        return 0;
    }
    struct stat st { };
    // Asks the open descriptor rather than the path, so the type and mode belong to the very file
    // that is read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = "the accounts file is not a regular file: " + path;
        return 0;
    }
    // Any group or other bit is enough to refuse: 0640 leaves 0040 after the mask, while 0600
    // leaves 0.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        close(fd);
        *error = "the accounts file " + path +
            " may be read or written by group or others (chmod 600 it)";
        return 0;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            *error = "cannot read the accounts file";
            return 0;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // The limit is 64 MiB, tested after each append, so text can pass it by at most one buffer
        // before the load stops.
        if (text.size() > (64u << 20)) {
            close(fd);
            *error = "the accounts file is too large";
            return 0;
        }
    }
    close(fd);
    const int ok = LoadText(text, error);
    std::fill(text.begin(), text.end(), '\0');
    return ok;
}

// The pointer refers into the table and is null for an unknown user; Verify accepts that null, so
// callers can pass it straight on.
const CQVLoginAccounts::Account* CQVLoginAccounts::Find(const std::string& user) const
{
    auto it = m_accounts.find(user);
    return it != m_accounts.end() ? &it->second : nullptr;
}

std::string CQVLoginAccounts::MakeLine(const std::string& user, uint32_t type,
                                       const std::string& password, uint32_t iterations,
                                       const std::string& param, bool digestSecret)
{
    // A newline in param would start a second account line, and ParseLine refuses a secret with a
    // zero byte, so neither may be written.
    if (!NameValid(user, "") || password.empty() || password.size() > kQVLoginPassMax ||
        param.size() > kQVLoginParamMax || param.find('\n') != std::string::npos ||
        password.find('\0') != std::string::npos)
        return "";
    const std::string head = user + ":" + std::to_string(type) + ":";
    const std::string tail = param.empty() ? "" : ":" + param;
    // Returns before the iteration check, as this scheme derives nothing. User "bob", type 1 and
    // password "ab" without a param give "bob:1:digest-secret::6162".
    if (digestSecret)
        return head + "digest-secret::" +
            qvHexOf(reinterpret_cast<const uint8_t*>(password.data()), password.size()) + tail;
    if (iterations < kMinIterations)
        return "";
    QVBytes salt(kSaltSize);
    uint8_t hash[kHashSize];
    // The salt must be filled before Derive reads it; if no random bytes are available, the hash
    // is not computed and no line is made.
    if (!qvOsRandomBytes(salt.data(), salt.size()) || !Derive(password, salt, iterations, hash))
        return "";
    return head + "pbkdf2-sha256:" + std::to_string(iterations) + ":" +
        qvHexOf(salt.data(), salt.size()) + ":" + qvHexOf(hash, kHashSize) + tail;
}

// Writes line as given and uses user only for the duplicate check, so the caller must pass a
// finished line for that same user. Accounts already loaded in another object don't change until
// it loads the file again.
int CQVLoginAccounts::AppendLine(const std::string& path, const std::string& user,
                                 const std::string& line, std::string* error)
{
    const int fd =
        open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *error = "cannot open the accounts file " + path + ": " + strerror(errno);
        return 0;
    }
    struct stat st { };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO))) {
        close(fd);
        *error = "the accounts file " + path + " is not a private regular file (chmod 600 it)";
        return 0;
    }
    // The first open only creates the file if needed and checks it. Load then opens it by path,
    // and a new empty file loads as zero accounts.
    close(fd);
    CQVLoginAccounts current;
    if (!current.Load(path, error))
        return 0;
    // A second line for the same user would make LoadText reject the whole file from then on.
    if (current.Find(user)) {
        *error = "the user " + user + " is already in the accounts file";
        return 0;
    }
    const int fa = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fa < 0) {
        *error = "cannot open the accounts file for writing";
        return 0;
    }
    // A file that does not end in a newline gets one first.
    std::string out = line + "\n";
    // Without the newline, the new entry would run on into the last line. In a 10-byte file the
    // byte at offset 9 decides; an empty file has none to look at. The read needs its own
    // descriptor because fa is write-only.
    if (st.st_size > 0) {
        char last = '\n';
        const int fr = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fr >= 0) {
            if (pread(fr, &last, 1, st.st_size - 1) != 1)
                last = '\n';
            close(fr);
        }
        if (last != '\n')
            out = "\n" + out;
    }
    // O_APPEND puts the text at the current end of the file, and a single call carries the
    // separating newline and the entry together. A short count is reported as a failure too.
    const ssize_t n = write(fa, out.data(), out.size());
    close(fa);
    if (n != static_cast<ssize_t>(out.size())) {
        *error = "cannot write the accounts file";
        return 0;
    }
    return 1;
}
