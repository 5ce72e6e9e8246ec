// libFuzzer entry for the .usda parser and the crate reader (built with clang only).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usd/errors.h"
#include "usd/layer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  usd::Layer layer("anon:1:fuzz", "");
  try {
    if (usd::is_crate_data(bytes))
      usd::read_crate(layer, bytes, "fuzz.usdc");
    else
      usd::read_usda(layer, bytes, "fuzz.usda");
    layer.export_to_string();
  } catch (const usd::Error&) {
  }
  return 0;
}
