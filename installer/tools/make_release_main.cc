// yarvel-make-release: writes a release (manifest.json, the three payload archives and the
// installer program) from a built bundle.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "installer/bundle_signature.h"
#include "installer/file_ops.h"
#include "installer/release_builder.h"

// Turns name and value pairs from the command line into ReleaseOptions, makes sure a signing key
// file exists, and hands the rest to makeRelease. The resulting path and the public key go to
// stdout and everything else to stderr, so a script can capture the result. It exits with 2 for
// bad usage and 1 when a step throws.
int main(int argc, char** argv) {
  using namespace yarvel::installer;
  ReleaseOptions options;
  std::string key;
  // A last name without a value is not read: with "--bundle b --out", argc is 4 and the loop ends
  // at i = 3, leaving the output empty for the check below to reject.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--bundle") options.bundle = value;
    else if (name == "--out") options.output = value;
    else if (name == "--key") key = value;
    else if (name == "--uv") options.uv = value;
    else if (name == "--sdk") options.sdk = value;
    else if (name == "--terminal-client") options.terminal_client = value;
    else if (name == "--installer") options.installer = value;
    else if (name == "--release-id") options.release_id = value;
    else if (name == "--app-version") options.app_version = value;
    else if (name == "--app-build") options.app_build = value;
    else if (name == "--bundle-id") options.bundle_id = value;
    else if (name == "--team-id") options.team_id = value;
    else {
      std::fprintf(stderr, "Unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (options.bundle.empty() || options.output.empty() || key.empty()) {
    std::fprintf(stderr,
                 "Usage: yarvel-make-release --bundle DIR --out DIR --key KEY.pem [--uv FILE] "
                 "[--sdk DIR] [--terminal-client DIR] [--installer FILE] [--release-id ID] "
                 "[--app-version V] [--app-build N] [--bundle-id ID] [--team-id TEAM]\n");
    return 2;
  }
  try {
    // An existing key is kept, so later releases are signed with the same one. A new key is saved
    // first, readable by its owner only, and then read back like an existing one.
    if (!pathExists(key)) {
      writeFileAtomic(key, generateSigningKey().private_pem, 0600);
      std::fprintf(stderr, "Made a new release signing key at %s\n", key.c_str());
    }
    options.private_pem = readFile(key);
    std::string resources = makeRelease(options);
    std::printf("%s\npublic key: %s\n", resources.c_str(), publicKeyOf(options.private_pem).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
