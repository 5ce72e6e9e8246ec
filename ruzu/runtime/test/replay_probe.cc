// A program with no interpreter that replays a saved graph through the native replay interface
// and prints its parameters, or prints the names of the test kernels, for the tests that compare
// two processes.
//   ruzu_replay_probe names
//   ruzu_replay_probe replay <graph> <steps> <param> <bytes> [<param> <bytes> ...]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ruzu/kernel_module.h"
#include "ruzu/native/replay_interface.h"
#include "ruzu/test/kernels.h"

namespace {

int print_names() {
  for (const rz::Kernel* k : rz::module_kernels("ruzu.test")) {
    std::printf("%s %s %s %s\n", k->key.c_str(), k->hash_hex().c_str(), k->forward_name().c_str(),
                k->backward != nullptr ? k->backward_name().c_str() : "-");
  }
  std::printf("module %s\n", rz::hex_text(rz::get_module("ruzu.test").get_module_hash()).c_str());
  return 0;
}

int replay(int argc, char** argv) {
  char error[512] = "";
  NativeReplayHandle* handle = nr_load(argv[2], error, sizeof error);
  if (handle == nullptr || nr_kernels_registered(handle) != nr_kernel_count(handle)) {
    std::printf("error %s\n", error);
    return 1;
  }
  const int steps = std::atoi(argv[3]);
  for (int i = 0; i < steps; ++i) {
    if (nr_step(handle) != 1) {
      std::printf("error step %d: %s\n", i, nr_last_error());
      return 1;
    }
  }
  for (int i = 4; i + 1 < argc; i += 2) {
    std::vector<unsigned char> bytes(std::strtoull(argv[i + 1], nullptr, 10));
    if (nr_get_param(handle, argv[i], bytes.data(), bytes.size()) != 1) {
      std::printf("error param %s\n", argv[i]);
      return 1;
    }
    std::printf("%s ", argv[i]);
    for (unsigned char b : bytes) std::printf("%02x", b);
    std::printf("\n");
  }
  nr_destroy(handle);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "names") return print_names();
  if (argc >= 4 && std::string(argv[1]) == "replay") return replay(argc, argv);
  std::fprintf(stderr,
               "usage: ruzu_replay_probe names | replay <graph> <steps> [<param> <bytes>]...\n");
  return 2;
}
