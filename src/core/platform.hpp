// The words of messages and labels that name the platform the program runs on, chosen once at
// compile time. Every such text, in the program and on the dashboard (which reads this table
// through GET /api/page), is written around one of these words, so a build for another platform
// changes only this file.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace wl::platform {

#if defined(__APPLE__)
inline constexpr std::string_view kSecretStore = "Keychain";
inline constexpr std::string_view kSecretStoreFull = "macOS Keychain";
inline constexpr std::string_view kThisComputer = "this Mac";
inline constexpr std::string_view kDesktopApp = "the macOS application";
inline constexpr std::string_view kConfigFolder = "Application Support";
inline constexpr std::string_view kSystemName = "macOS";
inline constexpr std::string_view kRequirements = "macOS 13+ · Intel & Apple Silicon";
inline constexpr std::string_view kSystemSettings = "macOS System Settings";
inline constexpr std::string_view kCopyKeys = "Command+C";
#else
inline constexpr std::string_view kSecretStore = "the keyring";
inline constexpr std::string_view kSecretStoreFull = "the Secret Service keyring";
inline constexpr std::string_view kThisComputer = "this computer";
inline constexpr std::string_view kDesktopApp = "the desktop application";
inline constexpr std::string_view kConfigFolder = "the configuration folder";
inline constexpr std::string_view kSystemName = "Linux";
inline constexpr std::string_view kRequirements = "Linux · x86-64 & ARM64";
inline constexpr std::string_view kSystemSettings = "your desktop's settings";
inline constexpr std::string_view kCopyKeys = "Ctrl+C";
#endif

// The same words by the names the dashboard uses (data-word attributes in web/index.html).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kWords{{
    {"secretStore", kSecretStore},
    {"secretStoreFull", kSecretStoreFull},
    {"thisComputer", kThisComputer},
    {"desktopApp", kDesktopApp},
    {"configFolder", kConfigFolder},
    {"systemName", kSystemName},
    {"requirements", kRequirements},
    {"systemSettings", kSystemSettings},
    {"copyKeys", kCopyKeys},
}};

}  // namespace wl::platform
