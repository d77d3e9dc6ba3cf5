/*
 * Files links into a CQVStrHash's bucket lists by integer key, so an element must be unlinked with
 * a key that gives the bucket it was added to.
 */
#include "qvHashInt.h"

CQVList* qvHashIntBucket(const CQVStrHash* hash, uint32_t key)
{
    // A zero count has to stop here, before the remainder below divides by it.
    if (hash == nullptr || hash->buckets == nullptr || hash->count == 0)
        return nullptr;
    return &hash->buckets[key % hash->count];
}

void qvHashIntAdd(CQVStrHash* hash, QVListLink* element, uint32_t key)
{
    CQVList* bucket = qvHashIntBucket(hash, key);
    if (bucket != nullptr && element != nullptr)
        qvListAppend(bucket, element);
}

void qvHashUnlink(CQVStrHash* hash, QVListLink* element, uint32_t key)
{
    CQVList* bucket = qvHashIntBucket(hash, key);
    if (bucket == nullptr || element == nullptr || element->list != bucket)
        return;
    qvListRemove(bucket, element);
}
