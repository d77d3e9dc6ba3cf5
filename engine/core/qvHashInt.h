// Integer-keyed hash: the bucket array of a CQVStrHash with bucket =
// key mod count. The socket layer's new-socket table (keyed by the address
// hash) and the Peer class use it; elements carry a QVListLink for their
// bucket.
// Threads: not thread-safe; the owner's lock covers it.
#pragma once
#include <cstdint>

#include "CQVStrHash.h"

// The key's bucket, or null when the hash has no buckets.
CQVList* qvHashIntBucket(const CQVStrHash* hash, uint32_t key);
// Appends the element to the key's bucket; nothing happens without buckets
// or when the link is already on a list.
void qvHashIntAdd(CQVStrHash* hash, QVListLink* element, uint32_t key);
// Unlinks the element from the key's bucket (head and tail fixed, its links
// cleared); nothing happens without buckets or when it is not on that bucket.
void qvHashUnlink(CQVStrHash* hash, QVListLink* element, uint32_t key);
