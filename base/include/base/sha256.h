// SHA-256 digests, whole or fed in pieces, and lowercase hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

namespace yarvel {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view bytes);
  // The 32 digest bytes; the digest is finished after this and takes no more updates.
  std::string finish();
  std::string finish_hex();

 private:
  struct Context;
  Context* context_;
};

std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string hex_text(std::string_view bytes);

}  // namespace yarvel
