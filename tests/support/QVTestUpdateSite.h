// An update site for the tests of the update checker's hosts: a signed
// update list offering a version, and an installer script that leaves a
// marker file in Downloads when anything runs it, served by a
// QVTestHttpServer ("update/linux.txt", its signature, "dl/qv-setup.sh").
#pragma once
#include <string>

#include "QVTestHttpServer.h"

struct QVTestUpdateSite {
    std::string pem;       // the signing key
    std::string pub;       // its public key, as the settings file takes it
    std::string marker;    // made by the installer when it runs
    std::string target;    // where the checker puts the installer
    std::string installer; // the installer's text
    std::string digest;    // its Digest (Base64 of its SHA-256)

    // Makes a key and publishes `version` on the server. false when a key
    // or the signature cannot be made.
    bool Publish(QVTestHttpServer& server, const std::string& version);
    // After Publish: another list offering `version` with the Digest given,
    // signed or without a signature.
    bool PublishList(QVTestHttpServer& server, const std::string& version,
                     const std::string& listDigest, bool sign = true);
};

// Base64 of the SHA-256 of data, as an update list's Digest.
std::string qvTestDigestOf(const std::string& data);
