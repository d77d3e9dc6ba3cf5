/*
 * Turns "Key=Value" text into a checked configuration. The loader reads the whole file and hands
 * it to the parser, which fills a local structure line by line and stops at the first bad one. The
 * caller's structure is written only after every line and the required keys have passed, so a
 * failure leaves it as it was.
 */
#include "CQVLoginConfig.h"
#include "qvLoginText.h"

#include <fstream>
#include <sstream>

namespace {

// Carriage returns count as blanks, so files with CRLF line ends parse alike. A string of blanks
// alone gives an empty one.
std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

} // namespace

int qvLoginConfigParse(const std::string& text, QVLoginConfig* out, std::string* error)
{
    QVLoginConfig cfg;
    std::istringstream in(text);
    std::string line;
    uint32_t number = 0;
    static const char* const kUdp4[4] = {"UDP4RateLimit", "UDP4FwdThreshold", "UDP4FwdWait",
                                         "UDP4FwdUse"};
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number in an error matches the one an
        // editor shows.
        number++;
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // The first '=' splits the line, so "Version=a=b" sets Version to "a=b". A '#' further
        // along the line is part of the value.
        const size_t eq = line.find('=');
        const std::string where = "configuration line " + std::to_string(number) + ": ";
        if (eq == std::string::npos) {
            *error = where + "no '='";
            return 0;
        }
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        bool ok = true;
        if (key == "Name")
            cfg.name = value;
        else if (key == "Addr")
            cfg.addr = value;
        else if (key == "Accounts")
            cfg.accounts = value;
        else if (key == "Expire")
            ok = qvLoginParseUInt(value, 0xFFFFFFFFu, &cfg.expire) && cfg.expire <= 0xFFFF;
        else if (key == "Version")
            cfg.version = value;
        else if (key == "RelayList")
            ok = value.size() <= 255 && ((cfg.relayList = value), true);
        else if (key == "MaxPeer")
            ok = qvLoginParseUInt(value, 0xFFFFFFFFu, &cfg.maxPeer) && cfg.maxPeer >= 2 &&
                cfg.maxPeer <= 65000;
        else if (key == "LogLevel")
            ok = qvLoginParseUInt(value, 0xFFFFFFFFu, &cfg.logLevel);
        else if (key == "LogDir")
            cfg.logDir = value;
        else if (key == "Admin")
            cfg.admin = value;
        else {
            // The place in kUdp4 is the index in both arrays: UDP4FwdWait sets udp4[2] and
            // udp4Set[2]. The flag tells a configured 0 from a key left out.
            ok = false;
            for (int i = 0; i < 4; i++)
                if (key == kUdp4[i]) {
                    ok = qvLoginParseUInt(value, 0xFFFFFFFFu, &cfg.udp4[i]);
                    cfg.udp4Set[i] = ok;
                    break;
                }
            if (!ok) {
                *error = where + "unknown key or bad value for " + key;
                return 0;
            }
        }
        if (!ok) {
            *error = where + "bad value for " + key;
            return 0;
        }
    }
    // Tested after the loop because keys may come in any order, and because "Name=" with no value
    // gets past the loop.
    if (cfg.name.empty() || cfg.name.size() > 127 || cfg.addr.empty() || cfg.accounts.empty()) {
        *error = "the configuration needs Name (1 to 127 characters), Addr and Accounts";
        return 0;
    }
    *out = cfg;
    return 1;
}

int qvLoginConfigLoad(const std::string& path, QVLoginConfig* out, std::string* error)
{
    std::ifstream file(path);
    if (!file) {
        *error = "cannot read the configuration file " + path;
        return 0;
    }
    std::stringstream text;
    // An empty file yields empty text, which the parser then refuses for its missing required
    // keys.
    text << file.rdbuf();
    return qvLoginConfigParse(text.str(), out, error);
}
