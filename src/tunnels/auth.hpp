// A tunnel's Basic-authentication settings: the public view, the stored form (salt and digest,
// never the password) and the form the dashboard sends when it creates a tunnel.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace wl::tunnels {

using Bytes32 = std::array<std::uint8_t, 32>;

struct AuthView {
  bool enabled = false;
  std::string username;
  bool hasPassword = false;
  bool operator==(const AuthView&) const = default;
};

// All-zero salt and digest with hasPassword false mean that no password is set.
struct AuthConfig {
  AuthView view;
  Bytes32 salt{};
  Bytes32 password{};  // SHA-256 of salt followed by the password's UTF-8 bytes
  bool operator==(const AuthConfig&) const = default;
};

struct CreationAuth {
  bool enabled = false;
  std::string username;
  std::string password;
};

// Applies a settings change to `current` by the rules of the gateway: trim the username,
// validate, a new salt and digest when a password is given, the stored ones kept when none is.
Result<AuthConfig> applyAuthRules(const AuthConfig& current, bool enabled, const std::string& username,
                                  const std::string& password);

// The initial settings of a new tunnel: empty when not enabled (username and password ignored).
Result<AuthConfig> configuration(const CreationAuth& creation);

void to_json(nlohmann::ordered_json& j, const AuthView& v);

// SHA-256 of the parts one after another. Made for the request path: the algorithm is looked up
// once and every thread keeps its own context.
Bytes32 digestOf(std::initializer_list<std::string_view> parts);

// SHA-256 of the salt followed by the password's bytes: the stored form of a password.
Bytes32 passwordDigest(const Bytes32& salt, std::string_view password);

struct BasicCredentials {
  std::string username;
  std::string password;
};

// The credentials of an Authorization value of the Basic scheme (RFC 7617), or nullopt when the
// value is of another scheme or malformed.
std::optional<BasicCredentials> parseBasicCredentials(std::string_view authorization);

// Whether the credentials match the settings. Both the password digests and the digests of the
// usernames are compared in full, so the time taken tells nothing about where they differ.
bool credentialsMatch(const AuthConfig& auth, const BasicCredentials& given);

}  // namespace wl::tunnels
