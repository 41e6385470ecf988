// Protection of the password in the property bag: libsodium secretbox under a per-user key
// file, with a marker prefix so that clear-text values of older bags still load.
#pragma once

#include <optional>
#include <string>

namespace tessivo {

inline constexpr const char* kProtectedMarker = "tessivo-protected:1:";

// The key file: $XDG_CONFIG_HOME/tessivo/password.key, or ~/.config/tessivo/password.key.
std::string password_key_path();

// True when [stored] carries the protected marker.
bool is_protected_password(const std::string& stored);

// The protected form of [password]; makes the key file (mode 0600) on first use. Throws
// ControlError when no key is available.
std::string protect_password(const std::string& password);

// The password inside a protected value, or nothing when it cannot be opened (wrong key,
// damaged value, no key file).
std::optional<std::string> unprotect_password(const std::string& stored);

}  // namespace tessivo
