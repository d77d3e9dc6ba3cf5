// The Share class's block-state file ("<path>.qvshi": name, digest, file
// size, block count, one state byte per block) as an earlier run, a crash
// or another program left it beside its data file ("<path>.qvshs"): read
// when the page opens the share again, then used by the peers' requests
// that follow. Through the node with the real Peer and Share classes on the
// fake socket layer, in the fuzz jail (QVFuzzJail.h).
//
// Input: byte 0 the data file's size in 64 KiB steps, byte 1 the open
// request's FileSize in 64 KiB steps (0: none); then a chunk with the
// state file's bytes, then messages as QVFuzzClassNode::Feed reads them.
#include <unistd.h>

#include <fstream>
#include <string>

#include "CQVClassShare.h"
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
    const uint32_t dataSize = in.Byte() * 65536u;
    const uint32_t fileSize = in.Byte() * 65536u;
    std::vector<uint8_t> state;
    in.Chunk(&state);
    QVFuzzClassNode n;
    CQVClassShare* share = new CQVClassShare();
    n.Begin(share, QV_CLASS_Share, 4, false);
    if (n.Ready()) {
        char root[512] = {};
        qvSandboxGetRoot(root, sizeof(root));
        const std::string path = std::string(root) + "/clip.bin";
        std::ofstream(path + ".qvshi", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(state.data()), std::streamsize(state.size()));
        {
            std::ofstream data(path + ".qvshs", std::ios::binary | std::ios::trunc);
            if (dataSize > 0) {
                data.seekp(dataSize - 1);
                data.put('d');
            }
        }
        const uint32_t clip = n.AddObject("clip", QV_CLASS_Share, n.bob, 0x660001);
        const std::string open = "(Path){" + path +
            "}(HttpURL){}(Hash){AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=}(FileSize){" +
            std::to_string(fileSize) + "}(BlockSize){65536}(TimerVal){1}";
        n.node->ObjectRequest(clip, QV_SHARE_OPEN, open.c_str(), 0, 1);
        n.Serve();
        n.Feed(in, {clip}, 16);
        n.node->ObjectDelete(clip);
        n.Serve();
        unlink((path + ".qvshi").c_str());
        unlink((path + ".qvshs").c_str());
        unlink(path.c_str());
    }
    n.End();
    share->Release();
    return 0;
}
