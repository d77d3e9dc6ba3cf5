#include "CQVStrHash.h"

#include <new>

#include "qvAlloc.h"

namespace {

CQVList* BucketOf(const CQVStrHash* hash, const char* key)
{
    return &hash->buckets[qvHashKey(key) % hash->count];
}

} // namespace

uint32_t qvHashKey(const char* key)
{
    uint32_t h = 0;
    for (const char* p = key ? key : ""; *p; ++p) {
        h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return h;
}

int qvHashInit(CQVStrHash* hash, uint32_t count)
{
    qvHashClean(hash);
    if (count == 0)
        return 0;
    void* block = qvAlloc(sizeof(CQVList) * size_t(count));
    if (!block)
        return 0;
    CQVList* buckets = static_cast<CQVList*>(block);
    for (uint32_t i = 0; i < count; ++i)
        new (&buckets[i]) CQVList();
    hash->buckets = buckets;
    hash->count = count;
    return 1;
}

void qvHashAdd(CQVStrHash* hash, QVListLink* element, const char* key)
{
    if (!hash->buckets || element->list)
        return;
    qvListAppend(BucketOf(hash, key), element);
}

QVListLink* qvHashFind(const CQVStrHash* hash, const char* key)
{
    if (!hash->buckets)
        return nullptr;
    return BucketOf(hash, key)->head;
}

void qvHashRemove(CQVStrHash* hash, QVListLink* element, const char* key)
{
    if (!hash->buckets)
        return;
    CQVList* bucket = BucketOf(hash, key);
    if (element->list != bucket)
        return;
    qvListRemove(bucket, element);
}

void qvHashClean(CQVStrHash* hash)
{
    qvFree(hash->buckets);
    hash->buckets = nullptr;
    hash->count = 0;
}
