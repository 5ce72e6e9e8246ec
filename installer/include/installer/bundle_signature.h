#pragma once
// Signing stands in for the platform's code signatures: a bundle folder carries
// "_CodeSignature/CodeResources.json" (its identifier, team and every file with its digest and
// mode, every link with its target) and "_CodeSignature/CodeSignature", an Ed25519 signature of
// those bytes. The code-directory hash is the SHA-256 of CodeResources.json.

#include <string>
#include <vector>

namespace yarvel::installer {

struct SigningInfo {
  std::string identifier;
  std::string team_id;
  std::string cdhash;
};

struct KeyPair {
  std::string private_pem;
  std::string public_key;  // base64 of the raw 32-byte Ed25519 public key
};

KeyPair generateSigningKey();
std::string publicKeyOf(const std::string& private_pem);

// Writes the signature folder into `bundle` and returns the code-directory hash.
std::string signBundle(const std::string& bundle, const std::string& identifier,
                       const std::string& team_id, const std::string& private_pem);

// The release keys this installer trusts: the setting YARVEL_RELEASE_PUBLIC_KEY when set,
// otherwise the key built in. Comma-separated base64 raw keys.
std::vector<std::string> trustedReleaseKeys();

// Proves the signature with a trusted key and that the bundle holds exactly the signed files,
// links and folders. Throws std::runtime_error with the reason.
SigningInfo verifyBundleSignature(const std::string& bundle);

// The signing information without proving it (what the signature claims).
SigningInfo readSigningInfo(const std::string& bundle);

}  // namespace yarvel::installer
