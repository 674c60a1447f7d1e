#pragma once
// identity.key: the 32-byte Ed25519 seed of the receiver's long-term
// identity, kept in the per-user data directory so that senders see the
// same receiver from one start to the next.
//
// The file holds exactly the 32 raw seed bytes. It is written with mode
// 0600 through a temporary file in the same directory that is renamed over
// the old one, so a crash never leaves half a key, and nothing is ever read
// or written through a symbolic link at the path.
//
// Free functions with no state; any thread (the discovery object calls
// load_or_create_identity once, on the GUI thread).

#include "airplay/Crypto.h"

#include <optional>
#include <string>

namespace velmarinth {

// The key of the file at path (UTF-8), or a new key whose seed is written
// there when the file is missing, is not exactly 32 bytes, is a symbolic
// link, or holds a seed OpenSSL refuses. A file that exists but cannot be
// opened is left alone (with a warning) and the new key serves this run
// only. A failed write is logged; the key still serves this run. Throws
// only when no key can be generated (ed25519_generate, ed25519_get_seed).
crypto::PKeyPtr load_or_create_identity(const std::string &path);

// The 32 seed bytes of a regular file of exactly 32 bytes; nothing
// otherwise. Never follows a symbolic link; never throws.
std::optional<crypto::Bytes> read_identity_seed(const std::string &path);

// Creates the missing directories, then writes the 32 bytes atomically with
// mode 0600. True when the file is in place. Never throws; a failure is
// logged with its reason.
bool write_identity_seed(const std::string &path, const uint8_t *seed);

} // namespace velmarinth
