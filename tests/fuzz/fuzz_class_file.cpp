// File class messages (start request and reply, data, cancel, stop,
// keep-alive) as they arrive from a peer, through the node with the real
// Peer and File classes and the real file extension on the fake socket
// layer, in the fuzz jail (QVFuzzJail.h: peers name paths). Byte 0: bit 0 our object has a put
// session to bob open (so the replies and data flow have a session to meet), bit 1 a get session.
#include <sys/stat.h>

#include <fstream>

#include "CQVClassFile.h"
#include "CQVExtFile.h"
#include "CQVSandbox.h"
#include "QVFuzzClassNode.h"
#include "QVFuzzJail.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvFuzzJail();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFuzzClassNode n;
    CQVClassFile file;
    CQVExtFile* ext = new CQVExtFile;
    n.Begin(&file, QV_CLASS_File, 8, false, ext, 0);
    if (n.Ready()) {
        char root[512] = {};
        qvSandboxGetRoot(root, sizeof(root));
        const std::string dir = std::string(root) + "/files";
        mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/a.bin", std::ios::binary) << std::string(5000, 'f');
        const uint32_t put = n.AddObject("put", QV_CLASS_File, n.bob, 0x70101);
        const uint32_t get = n.AddObject("get", QV_CLASS_File, n.bob, 0x70102);
        if (mode & 1) {
            const std::string t = "(Path){" + dir + "/a.bin}(PeerPath){b.bin}(TimerVal){0}" +
                "(Offset){0}(Size){5000}";
            n.node->ObjectRequest(put, 32, t.c_str(), 0, 1);
        }
        if (mode & 2) {
            const std::string t =
                "(Path){" + dir + "/c.bin}(PeerPath){c.bin}(TimerVal){0}" + "(Offset){0}(Size){0}";
            n.node->ObjectRequest(get, 33, t.c_str(), 0, 2);
        }
        n.Serve();
        n.Feed(in, {put, get});
    }
    n.End();
    ext->Release();
    return 0;
}
