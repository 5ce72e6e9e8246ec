#include "ruzu/module_hasher.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/sha256.h"
#include "ruzu/errors.h"
#include "ruzu/kernel_module.h"

namespace rz {

namespace {

// An incremental SHA-256 giving the digest as its 32 bytes.
class Sha256 {
 public:
  void feed(std::string_view bytes) { digest_.update(bytes); }
  void feed(const uint8_t* bytes, size_t size) {
    digest_.update(std::string_view(reinterpret_cast<const char*>(bytes), size));
  }
  ContentHash digest() {
    const std::string bytes = digest_.finish();
    ContentHash out{};
    std::memcpy(out.data(), bytes.data(), out.size());
    return out;
  }

 private:
  yarvel::Sha256 digest_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeFailure("Cannot read '" + path.string() + "'");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw RuntimeFailure("Cannot read '" + path.string() + "'");
  return bytes.str();
}

// The folder of the runtime library: the package's home.
std::filesystem::path runtime_home() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&runtime_home), &info) != 0 && info.dli_fname != nullptr) {
    return std::filesystem::path(info.dli_fname).parent_path();
  }
  return {};
}

std::filesystem::path native_headers_dir() {
#ifdef RUZU_NATIVE_HEADERS_DIR
  if (std::filesystem::is_directory(RUZU_NATIVE_HEADERS_DIR)) return RUZU_NATIVE_HEADERS_DIR;
#endif
  return runtime_home() / "native";
}

}  // namespace

ContentHash sha256_digest(std::string_view bytes) {
  Sha256 h;
  h.feed(bytes);
  return h.digest();
}

std::string hex_text(const uint8_t* bytes, size_t size) {
  return yarvel::hex_text(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

std::vector<uint8_t> compute_native_headers_digest(const std::filesystem::path& native_dir,
                                                   const std::filesystem::path& home) {
  Sha256 h;
  bool found = false;
  for (const auto& folder : {native_dir, native_dir / "nanovdb"}) {
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0) names.push_back(name);
    }
    if (error) continue;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      found = true;
      if (std::filesystem::is_directory(folder / name)) {
        throw RuntimeFailure("Cannot read '" + (folder / name).string() + "'");
      }
      h.feed(name);
      h.feed(read_file(folder / name));
    }
  }
  if (found) {
    const ContentHash d = h.digest();
    return {d.begin(), d.end()};
  }
  const auto recorded = home / NATIVE_HEADERS_DIGEST_FILE;
  if (std::filesystem::exists(recorded)) {
    std::string text = read_file(recorded);
    const size_t first = text.find_first_not_of(" \t\r\n\f\v");
    text = first == std::string::npos
               ? ""
               : text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (text.size() % 2 != 0)
      throw RuntimeFailure("Non-hexadecimal digest in '" + recorded.string() + "'");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
      const std::string pair = text.substr(i, 2);
      if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw RuntimeFailure("Non-hexadecimal digest in '" + recorded.string() + "'");
      }
      out.push_back(static_cast<uint8_t>(std::stoi(pair, nullptr, 16)));
    }
    return out;
  }
  const ContentHash empty = sha256_digest("");
  return {empty.begin(), empty.end()};
}

const std::vector<uint8_t>& native_headers_digest() {
  static std::mutex mutex;
  static std::optional<std::vector<uint8_t>> digest;
  std::lock_guard<std::mutex> lock(mutex);
  if (!digest) digest = compute_native_headers_digest(native_headers_dir(), runtime_home());
  return *digest;
}

std::string write_native_headers_digest(const std::filesystem::path& package_dir) {
  const auto& digest = native_headers_digest();
  const std::string text = hex_text(digest.data(), digest.size());
  const auto target =
      (package_dir.empty() ? runtime_home() : package_dir) / NATIVE_HEADERS_DIGEST_FILE;
  std::ofstream out(target);
  out << text << "\n";
  if (!out) throw RuntimeFailure("Cannot write '" + target.string() + "'");
  return text;
}

ContentHash ModuleHasher::hash_kernel(const KernelDecl& kernel) {
  Sha256 h;
  h.feed(kernel.key());
  for (const auto& [name, value] : kernel.options()) h.feed(name + ":" + value.text);
  // The code record: its source, then each argument with its type.
  Sha256 adj;
  adj.feed(kernel.adj().source);
  for (const Param& p : kernel.adj().args) adj.feed(p.name + ":" + p.type + ";");
  const ContentHash adj_digest = adj.digest();
  h.feed(adj_digest.data(), adj_digest.size());
  if (kernel.return_annotation()) h.feed(*kernel.return_annotation());
  return h.digest();
}

ModuleHasher::ModuleHasher(const std::vector<KernelDecl*>& kernels,
                           const std::map<std::string, OptionValue>& options,
                           const std::vector<const Kernel*>& compiled) {
  auto hash_one = [this](KernelDecl& k) {
    const ContentHash h = hash_kernel(k);
    k.set_hash(h);
    kernel_hashes_[&k] = h;
    unique_kernels_[h] = &k;
  };
  for (KernelDecl* k : kernels) {
    if (k->is_generic()) {
      for (const auto& [sig, overload] : k->overloads()) hash_one(*overload);
    } else {
      hash_one(*k);
    }
  }
  // Kernels compiled into the program enter by their fixed hashes.
  std::set<ContentHash> distinct;
  for (const auto& [kernel_hash, kernel] : unique_kernels_) distinct.insert(kernel_hash);
  for (const Kernel* k : compiled) distinct.insert(k->hash);
  Sha256 h;
  for (const ContentHash& kernel_hash : distinct) h.feed(kernel_hash.data(), kernel_hash.size());
  for (const auto& [name, value] : options) h.feed(name + ":" + value.text);
  const auto& headers = native_headers_digest();
  h.feed(headers.data(), headers.size());
  hash_ = h.digest();
}

}  // namespace rz
