/*
 * Puts an update offer on a test server. Publish makes the key pair, builds and serves an
 * installer script, then passes its digest to PublishList, which composes the list, signs it and
 * serves both. PublishList signs with the key Publish stored, so Publish has to come first.
 */
#include "QVTestUpdateSite.h"

#include <cstdint>

#include "qvFile.h"
#include "qvSign.h"
#include "qvUtil.h"

bool QVTestUpdateSite::Publish(QVTestHttpServer& server, const std::string& version)
{
    if (!qvSignMakeKey(pem) || !qvSignPublicText(pem, pub))
        return false;
    char buf[4096];
    if (qvProfileDownloads(buf, sizeof(buf)) != 1)
        return false;
    marker = std::string(buf) + "/installer-ran";
    target = std::string(buf) + "/qv-setup.sh";
    // An installer that would leave a marker if anything ran it.
    installer = "#!/bin/sh\ntouch '" + marker + "'\n";
    // Taken from the same bytes that are served, so the list's Digest matches the installer.
    digest = qvTestDigestOf(installer);
    server.Set("dl/qv-setup.sh", QVTestHttpServer::Ok(installer));
    return PublishList(server, version, digest);
}

bool QVTestUpdateSite::PublishList(QVTestHttpServer& server, const std::string& version,
                                   const std::string& listDigest, bool sign)
{
    const std::string list = "(Ver){" + version + "}(Setup){" + server.Location("dl/qv-setup.sh") +
        "}(Digest){" + listDigest + "}";
    server.Set("update/linux.txt", QVTestHttpServer::Ok(list));
    if (!sign) {
        // A signature left by an earlier signed list would otherwise still be served beside this
        // one.
        server.Remove("update/linux.txt.sig");
        return true;
    }
    std::string sig;
    if (!qvSignData(pem, list.data(), list.size(), sig))
        return false;
    server.Set("update/linux.txt.sig", QVTestHttpServer::Ok(sig));
    return true;
}

std::string qvTestDigestOf(const std::string& data)
{
    uint8_t hash[32];
    qvSHA256(data.data(), uint32_t(data.size()), hash, sizeof(hash));
    char text[64];
    qvBase64Encode32(hash, text, sizeof(text));
    return text;
}
