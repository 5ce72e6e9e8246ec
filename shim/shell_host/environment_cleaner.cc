#include "environment_cleaner.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace yarvel::shim {

namespace {

constexpr std::array<std::string_view, 8> kRemovedPrefixes = {
    "RUZU_", "RZ_", "RIRURA_", "YARVEL_", "CONDA_", "PYTHON", "UV_", "LD_"};
constexpr std::array<std::string_view, 9> kRemovedNames = {
    "PXR_PLUGINPATH_NAME", "MPLCONFIGDIR",        "XDG_CACHE_HOME", "NO_COLOR", "VIRTUAL_ENV",
    "VIRTUAL_ENV_PROMPT",  "__PYVENV_LAUNCHER__", "_CE_CONDA",      "_CE_M"};
constexpr std::string_view kBundleCertificates = "/app_packages/certifi/cacert.pem";

bool is_removed(std::string_view name, std::string_view value) {
  if (name == "YARVEL_APP_PATH") return false;
  for (std::string_view prefix : kRemovedPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view removed : kRemovedNames) {
    if (name == removed) return true;
  }
  return name == "SSL_CERT_FILE" && value.find(kBundleCertificates) != std::string_view::npos;
}

}  // namespace

bool clear_app_environment() {
  size_t index = 0;
  while (environ != nullptr && environ[index] != nullptr) {
    std::string_view entry = environ[index];
    size_t equals = entry.find('=');
    // Plain views, not substr: the host links only the C library.
    if (equals == std::string_view::npos ||
        !is_removed(std::string_view(entry.data(), equals), entry.data() + equals + 1)) {
      ++index;
      continue;
    }
    char* name = strndup(entry.data(), equals);
    if (name == nullptr) return false;
    int status = unsetenv(name);
    free(name);
    if (status != 0) return false;
  }
  return true;
}

}  // namespace yarvel::shim
