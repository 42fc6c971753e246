/*
 * The library's version, as three numbers and as the same text.
 */
#pragma once

namespace kestrum {
inline constexpr int kVersionMajor = 4;
inline constexpr int kVersionMinor = 4;
inline constexpr int kVersionPatch = 1;
inline constexpr const char* kVersion = "4.4.1";
}  // namespace kestrum
