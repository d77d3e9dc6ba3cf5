// Signing of update lists, for the list's publisher: a P-256 key pair, its
// public key text as the engine takes it, and the detached signature the
// engine checks before it trusts a list (Base64 of a DER ECDSA signature
// over the SHA-256 of the list's bytes).
//
// The private key lives only in the publisher's own file (PEM); it never
// enters the repository. Tests make throw-away keys with qvSignMakeKey.
// Threads: every call is independent; any thread.
#pragma once
#include <cstddef>
#include <string>

// A new P-256 private key as PEM text. True on success.
bool qvSignMakeKey(std::string& pem);
// The public key text of a private key: Base64 of its DER
// SubjectPublicKeyInfo, the form of the engine's built-in key and of the
// settings key UPDATE.PubKey. False for a key that is not a P-256 key.
bool qvSignPublicText(const std::string& pem, std::string& text);
// The signature text of data made with the private key. False on failure.
bool qvSignData(const std::string& pem, const void* data, size_t len, std::string& sigText);
