// String-keyed hash whose buckets are intrusive lists (CQVList). The hash
// stores no keys: qvHashFind gives the first element of the key's bucket and
// the caller walks `next`, comparing each element's own key, since different
// keys share buckets.
//
// Key hash: h = h * 31 + byte over the key's bytes, each byte taken as a
// signed 8-bit value (so bytes of 128 and above count negative), in wrapping
// unsigned 32-bit arithmetic; the bucket is h mod count. Every table of the
// engine hashes this way, so keep the signed form.
// Threads: not thread-safe; the owner's lock covers it.
#pragma once
#include <cstdint>

#include "CQVList.h"

struct CQVStrHash {
    CQVList* buckets = nullptr; // null before qvHashInit
    uint32_t count = 0;
};

// The key's hash value h (before the modulo).
uint32_t qvHashKey(const char* key);
// Allocates `count` empty buckets (a hash that had buckets is cleaned
// first). Returns 1, or 0 when count is 0 or allocation fails (the hash
// then has no buckets).
int qvHashInit(CQVStrHash* hash, uint32_t count);
// Appends the element to the key's bucket; nothing happens without buckets
// or when the link is already on a list.
void qvHashAdd(CQVStrHash* hash, QVListLink* element, const char* key);
// The first element of the key's bucket, or null (also without buckets).
QVListLink* qvHashFind(const CQVStrHash* hash, const char* key);
// Unlinks the element from the key's bucket; nothing happens without
// buckets or when the link is not on that bucket.
void qvHashRemove(CQVStrHash* hash, QVListLink* element, const char* key);
// Frees the buckets and sets count to 0. The elements are not touched.
void qvHashClean(CQVStrHash* hash);
