// Whether the tests run under AddressSanitizer (make test-sanitize builds every part with it and
// UndefinedBehaviorSanitizer).
#pragma once

namespace tessivo::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Why a test that takes every file descriptor runs in the plain build only: the sanitizers'
// runtime needs descriptors of its own (it checks memory through a pipe), and with none left it
// reports faults that are not there.
inline constexpr const char* kNeedsDescriptorsOfItsOwn =
    "the sanitizers' runtime needs file descriptors of its own; this runs in the plain build";

}  // namespace tessivo::testing
