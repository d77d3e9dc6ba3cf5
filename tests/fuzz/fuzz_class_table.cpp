// Table class messages (query, report, record request and data, modify
// request and data, check request and reply, file request and reply) as
// they arrive from a peer, through the node with the real Peer, Group and
// Table classes on the fake socket layer. The table "T" of the group "room"
// is open with a few records; byte 0 bit 0 opens it without a record limit.
#include "CQVClassTable.h"
#include "QVFuzzClassNode.h"
#include "qvClassNew.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    QVFuzzInput in(pData, uSize);
    const uint8_t mode = in.Byte();
    QVFuzzClassNode n;
    IQVClass* table = qvClassNew(QV_CLASS_Table);
    n.Begin(table, QV_CLASS_Table, 4, true);
    if (n.Ready()) {
        const uint32_t room = n.AddObject("room", QV_CLASS_Group, 0, 0x550001);
        n.node->ObjectRequest(room, QV_GREQ_MODIFY, "(Action){1}(PeerList){(bob){0}}", 0, 1);
        const uint32_t t = n.AddObject("T", QV_CLASS_Table, room, 0x550002);
        n.node->ObjectRequest(t, QV_TREQ_OPEN,
                              (mode & 1) ? "(MaxRec){0}(FldSize){8}" : "(MaxRec){50}(FldSize){3}",
                              0, 2);
        n.node->ObjectRequest(t, QV_TREQ_ADD, "(ValList){(0){a}(1){b}(2){c}}", 0, 3);
        n.node->ObjectRequest(t, QV_TREQ_ADD, "(ValList){(0){d}}", 0, 4);
        n.Serve();
        n.Feed(in, {t, room});
    }
    n.End();
    if (table != nullptr)
        table->Release();
    return 0;
}
