// Protection of the password in the property bag: libsodium secretbox under a per-user key
// file, with a marker prefix so that clear-text values of older bags still load.
//
// The key is held as ssh holds a private key: its folder is made 0700 and the key 0600; a key
// that is a symbolic link, not a regular file, not owned by the user or open to group or
// others, or a folder that group or others can write, is refused with a message that names
// the file and the fix.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tessivo {

inline constexpr const char* kProtectedMarker = "tessivo-protected:1:";

// The key file: $XDG_CONFIG_HOME/tessivo/password.key, or ~/.config/tessivo/password.key.
std::string password_key_path();

// True when [stored] carries the protected marker.
bool is_protected_password(const std::string& stored);

// The protected form of [password]; makes the key file on first use. Throws ControlError when
// the key cannot be made or is refused.
std::string protect_password(const std::string& password);

// The password inside a protected value, or nothing when it cannot be opened (wrong key,
// damaged value, no key file). Throws ControlError when the key file is there but refused
// (see above) or damaged.
std::optional<std::string> unprotect_password(const std::string& stored);

// Loads the key, or makes it when there is none; throws ControlError as protect_password.
void ensure_password_key();

// Makes a new key in place of the key file, whatever is there now (a damaged key, a symbolic
// link, a key of the wrong mode). Values protected with the old key no longer open. Throws
// ControlError on failure, leaving the old file as it was.
void make_new_password_key();

// Overwrites the bytes of [secret] (up to its capacity) and empties it.
void wipe_secret(std::string& secret);
// Overwrites [size] bytes at [data], in a way no optimizer drops.
void wipe_memory(void* data, std::size_t size);

}  // namespace tessivo
