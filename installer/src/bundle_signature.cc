/*
 * Signs a bundle folder with an Ed25519 key and later checks that its contents still match.
 * signBundle walks the tree with describe, writes the resulting list with the identifier and team
 * as JSON, and stores that text and its signature in the signature folder. verifyBundleSignature
 * goes the other way: it checks the signature over the stored bytes, then walks the tree again and
 * compares the two lists. Both sides share describe, so a change to what it records invalidates
 * bundles signed earlier. The SHA-256 digest of the JSON text serves as the bundle's
 * code-directory hash.
 */
#include "installer/bundle_signature.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "installer/file_ops.h"

#ifndef YARVEL_RELEASE_PUBLIC_KEY_DEFAULT
// A build can define its own key list here; a non-empty environment setting replaces it at run
// time, see trustedReleaseKeys.
#define YARVEL_RELEASE_PUBLIC_KEY_DEFAULT ""
#endif

namespace yarvel::installer {
namespace {

using nlohmann::json;
constexpr const char* kSignatureFolder = "_CodeSignature";

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Parses first and checks the type after, so unreadable PEM and a key of another algorithm fail
// with the same error. EVP_PKEY_free accepts null, which covers the first case.
Key privateKeyFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    throw std::runtime_error("The signing key is not an Ed25519 private key.");
  }
  return Key(key);
}

// Gives the 32 raw key bytes as 44 base64 characters, the form verifyWith decodes again.
std::string rawPublicKey(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1)
    throw std::runtime_error("The signing key has no public key.");
  return base64Encode(std::string(reinterpret_cast<char*>(raw), length));
}

// Every entry below `bundle` except the signature folder, by relative path.
void describe(const std::string& bundle, const std::string& relative, json& files) {
  std::string dirPath = relative.empty() ? bundle : bundle + "/" + relative;
  for (const auto& name : listDirectory(dirPath)) {
    // The signature cannot list itself. Only the top-level folder is skipped; a folder of the same
    // name deeper down is listed like any other.
    if (relative.empty() && name == kSignatureFolder) continue;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string full = bundle + "/" + rel;
    struct stat st;
    // lstat keeps a link from being recorded as the thing it points to.
    if (::lstat(full.c_str(), &st) != 0) throw std::runtime_error("The file " + full + " vanished.");
    char mode[8];
    // Permission bits are stored as octal text, so 0755 becomes "755" and a later chmod counts as
    // a change.
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX + 1];
      ssize_t n = ::readlink(full.c_str(), target, PATH_MAX);
      if (n < 0) throw std::runtime_error("The link " + full + " cannot be read.");
      // A link is sealed by its target text alone; neither its mode nor the contents behind it are
      // recorded.
      files[rel] = {{"type", "link"}, {"target", std::string(target, static_cast<size_t>(n))}};
    } else if (S_ISDIR(st.st_mode)) {
      files[rel] = {{"type", "dir"}, {"mode", mode}};
      describe(bundle, rel, files);
    } else if (S_ISREG(st.st_mode)) {
      files[rel] = {{"type", "file"}, {"mode", mode}, {"sha256", fileDigest(full)}};
    } else {
      // Sockets, devices and FIFOs have no contents to seal, so they stop both signing and
      // verification.
      throw std::runtime_error("The bundle holds a special file at " + full + ".");
    }
  }
}

std::string resourcesPath(const std::string& bundle) {
  return bundle + "/" + kSignatureFolder + "/CodeResources.json";
}
std::string signaturePath(const std::string& bundle) {
  return bundle + "/" + kSignatureFolder + "/CodeSignature";
}

// Returns false for a key of the wrong length or a signature that does not match, so the caller
// can go on to the next key.
bool verifyWith(const std::string& publicKey, const std::string& data, const std::string& sig) {
  std::string raw = base64Decode(publicKey);
  if (raw.size() != 32) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named, and the whole message goes through one call
  // instead of updates.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The hash is taken over the text as stored, not over a new dump of the parsed JSON, so it equals
// the value signBundle returned.
SigningInfo infoFrom(const std::string& resources) {
  json doc = json::parse(resources);
  return {doc.at("identifier").get<std::string>(), doc.at("team_id").get<std::string>(),
          bytesDigest(resources)};
}

}  // namespace

KeyPair generateSigningKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  // From here `owned` frees the key; the plain pointer below only borrows it.
  Key owned(key);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so it must be copied before BIO_free. The PEM is
  // written without a passphrase.
  KeyPair pair{std::string(data, static_cast<size_t>(length)), rawPublicKey(key)};
  BIO_free(bio);
  return pair;
}

std::string publicKeyOf(const std::string& private_pem) {
  // The temporary key lives until the end of this full expression, long enough for the borrowed
  // pointer.
  return rawPublicKey(privateKeyFromPem(private_pem).get());
}

std::string signBundle(const std::string& bundle, const std::string& identifier,
                       const std::string& team_id, const std::string& private_pem) {
  Key key = privateKeyFromPem(private_pem);
  // Signing again replaces the earlier signature. This happens only after the key has parsed, so a
  // bad key leaves the old signature in place.
  removeIfExists(bundle + "/" + kSignatureFolder);
  json files = json::object();
  describe(bundle, "", files);
  // JSON objects keep their keys sorted, so the text does not depend on the order in which the
  // folders were read.
  std::string resources =
      json{{"identifier", identifier}, {"team_id", team_id}, {"files", files}}.dump();
  unsigned char sig[64];
  size_t length = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx, sig, &length,
                           reinterpret_cast<const unsigned char*>(resources.data()),
                           resources.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("The bundle could not be signed.");
  createDirectories(bundle + "/" + kSignatureFolder);
  writeFileAtomic(resourcesPath(bundle), resources, 0644);
  // The 64 signature bytes become 88 base64 characters and a newline, which verifyBundleSignature
  // cuts off before decoding.
  writeFileAtomic(signaturePath(bundle),
                  base64Encode(std::string(reinterpret_cast<char*>(sig), length)) + "\n", 0644);
  return bytesDigest(resources);
}

// Several keys may be given, separated by commas, so bundles signed with different keys can be
// accepted side by side. With an empty list verifyBundleSignature rejects every bundle.
std::vector<std::string> trustedReleaseKeys() {
  const char* setting = std::getenv("YARVEL_RELEASE_PUBLIC_KEY");
  std::string text = setting && *setting ? setting : YARVEL_RELEASE_PUBLIC_KEY_DEFAULT;
  return splitNonEmpty(text, ',');
}

// Reads the stored identity without checking the signature or the files; verifyBundleSignature
// does both.
SigningInfo readSigningInfo(const std::string& bundle) {
  return infoFrom(readFile(resourcesPath(bundle)));
}

SigningInfo verifyBundleSignature(const std::string& bundle) {
  // isDirectory follows links, so a link to a bundle needs its own test.
  if (!isDirectory(bundle) || isSymlink(bundle))
    throw std::runtime_error(bundle + ": code object is not signed at all");
  std::string resources, signature;
  try {
    resources = readFile(resourcesPath(bundle));
    std::string text = readFile(signaturePath(bundle));
    signature = base64Decode(text.substr(0, text.find('\n')));
  } catch (const std::exception&) {
    throw std::runtime_error(bundle + ": code object is not signed at all");
  }
  bool trusted = false;
  for (const auto& key : trustedReleaseKeys())
    if (verifyWith(key, resources, signature)) trusted = true;
  if (!trusted)
    throw std::runtime_error(bundle + ": the signature is invalid or not from a trusted release key");
  // The list is parsed only after its signature has matched.
  json signedFiles;
  try {
    signedFiles = json::parse(resources).at("files");
  } catch (const std::exception&) {
    throw std::runtime_error(bundle + ": the signed file list is damaged");
  }
  json present = json::object();
  describe(bundle, "", present);
  // The first loop names an entry that is gone or changed, the second one that was added. Together
  // they cover each way the two lists can differ.
  if (present != signedFiles) {
    for (auto it = signedFiles.begin(); it != signedFiles.end(); ++it)
      if (!present.contains(it.key()) || present[it.key()] != it.value())
        throw std::runtime_error(bundle + ": a sealed resource is missing or invalid: " + it.key());
    for (auto it = present.begin(); it != present.end(); ++it)
      if (!signedFiles.contains(it.key()))
        throw std::runtime_error(bundle + ": a file was added to the sealed bundle: " + it.key());
  }
  return infoFrom(resources);
}

}  // namespace yarvel::installer
