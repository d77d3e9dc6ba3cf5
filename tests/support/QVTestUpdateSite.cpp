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
    uint8_t hash[32];
    qvSHA256(installer.data(), uint32_t(installer.size()), hash, sizeof(hash));
    char digest[64];
    qvBase64Encode32(hash, digest, sizeof(digest));
    const std::string list = "(Ver){" + version + "}(Setup){" + server.Location("dl/qv-setup.sh") +
        "}(Digest){" + digest + "}";
    std::string sig;
    if (!qvSignData(pem, list.data(), list.size(), sig))
        return false;
    server.Set("update/linux.txt", QVTestHttpServer::Ok(list));
    server.Set("update/linux.txt.sig", QVTestHttpServer::Ok(sig));
    server.Set("dl/qv-setup.sh", QVTestHttpServer::Ok(installer));
    return true;
}
