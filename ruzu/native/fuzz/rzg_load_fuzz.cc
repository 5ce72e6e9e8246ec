// libFuzzer entry: any byte string given to the .rzg loader is refused or loads into a graph
// that replays and is destroyed without touching memory outside what the loader owns.
#include <cstddef>
#include <cstdint>

#include "ruzu/native/cpu_replay.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_load.h"
#include "ruzu/native/graph_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rz::set_error_output_enabled(false), true);
  (void)quiet;
  APICGraph* graph = rz_apic_load_graph_from_bytes(nullptr, data, size, nullptr, 0, 1);
  if (graph != nullptr) {
    rz_apic_cpu_replay_graph(graph);
    rz_apic_destroy_graph(graph);
  }
  return 0;
}
