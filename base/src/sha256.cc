/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes bytes as hexadecimal. A digest is
 * set up on construction, takes any number of updates and is finished once; the one-shot functions
 * run that same sequence.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/check.h"

namespace yarvel {

// Keeps the OpenSSL type out of the header and owns its context.
struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(new Context) {
  YARVEL_CHECK(context_->md && EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) == 1,
               "OpenSSL provides SHA-256");
}

Sha256::~Sha256() { delete context_; }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md, digest, &length);
  // The length is passed explicitly because digest bytes may include zeros.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Sha256::finish_hex() { return hex_text(finish()); }

std::string sha256(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex_text(sha256(bytes)); }

std::string hex_text(std::string_view bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so the shift yields an index from 0 to 15: 0xF0 gives f, then 0.
  for (const unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
  }
  return out;
}

}  // namespace yarvel
