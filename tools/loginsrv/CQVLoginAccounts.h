// The login server's accounts: one line per user in a file that only its
// owner may read,
//   user:type:pbkdf2-sha256:<iterations>:<salt hex>:<hash hex>[:param]
//   user:type:digest-secret::<secret hex>[:param]
// Lines that are empty or start with '#' are skipped. A pbkdf2-sha256 line
// holds a salted PBKDF2-HMAC-SHA256 hash (at least 100,000 iterations, a
// 16-byte random salt, a 32-byte hash). A digest-secret line stores the
// password itself (hex): it is equal to storing the password in clear and
// is only for accounts whose clients send the link digest of the password
// (Server "Digest=1"), which can only be checked against the password.
// param (the rest of the line, at most 255 characters) is the Param text of
// the account's login replies.
//
// Threads: Load before the service starts; afterwards the object is only
// read (under the node lock, by the service).
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "qvLoginWire.h"

class CQVLoginAccounts {
public:
    static constexpr uint32_t kMinIterations = 100000;
    // The shortest password --add-user takes (an empty one is never taken).
    static constexpr uint32_t kMinPassword = 8;
    static constexpr uint32_t kSaltSize = 16;
    static constexpr uint32_t kHashSize = 32;

    enum Scheme : uint32_t {
        kPbkdf2 = 0,
        kDigestSecret = 1
    };
    struct Account {
        std::string user;
        uint32_t type = 0;
        Scheme scheme = kPbkdf2;
        uint32_t iterations = 0;
        QVBytes salt;
        QVBytes hash; // the derived hash, or the secret of digest-secret
        std::string param;
    };

    // Reads the file. 1 done; 0 with *error: the file is missing, can be
    // read or written by group or others, or has a bad line (all or
    // nothing: a bad line loads no account).
    int Load(const std::string& path, std::string* error);
    // Accounts taken from text (tests; the same rules as the file).
    int LoadText(const std::string& text, std::string* error);
    const Account* Find(const std::string& user) const;
    size_t Count() const { return m_accounts.size(); }

    // 1 when pass is the account's password. A null account (unknown user)
    // derives a hash all the same, so both answers take alike long. An
    // empty password never matches (an account made before empty passwords
    // were refused keeps no way in without one).
    // digestCheck, when given, tells whether pass is the link digest of a
    // digest-secret account's secret.
    template <class DigestCheck>
    int Verify(const Account* account, const std::string& pass, DigestCheck digestCheck) const
    {
        if (pass.empty()) {
            VerifyHash(nullptr, pass);
            return 0;
        }
        if (account && account->scheme == kDigestSecret) {
            const QVBytes given(pass.begin(), pass.end());
            return ConstEqual(given, account->hash) || digestCheck(account->hash) ? 1 : 0;
        }
        return VerifyHash(account, pass);
    }

    // A user name the server accepts: 1 to 127 characters, no control
    // characters, none of : & ( ) [ ] { } (the file's separator and OML's
    // structural characters), not an address name ("_PEER_:..."), not the
    // server's own name.
    static bool NameValid(const std::string& name, const std::string& serverName);
    // A new account line with a fresh random salt; empty on failure (an
    // empty password included).
    static std::string MakeLine(const std::string& user, uint32_t type, const std::string& password,
                                uint32_t iterations, const std::string& param, bool digestSecret);
    // Appends a line to the file, creating it with mode 0600; refuses a user
    // that is already there. 1, or 0 with *error.
    static int AppendLine(const std::string& path, const std::string& user, const std::string& line,
                          std::string* error);
    // PBKDF2-HMAC-SHA256 of the password into 32 bytes; 1 or 0.
    static int Derive(const std::string& password, const QVBytes& salt, uint32_t iterations,
                      uint8_t out[kHashSize]);
    static bool ConstEqual(const QVBytes& a, const QVBytes& b);

private:
    int VerifyHash(const Account* account, const std::string& pass) const;
    static bool ParseLine(const std::string& line, Account* out, std::string* why);

    std::map<std::string, Account> m_accounts;
};
