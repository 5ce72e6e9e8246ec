// Replay of a recorded operation stream on the CPU, on the calling thread: of a capture right
// after it ended, or of a graph loaded from a .rzg file.
#pragma once

#include "ruzu/native/export.h"

struct APICState;
struct APICGraph;

extern "C" {
// 0 for null; 1 for an empty stream; 0 for a state whose stream was not validated when its
// recording ended; otherwise whether every operation ran.
RZ_EXPORT bool rz_apic_cpu_replay_state(APICState* state);
RZ_EXPORT bool rz_apic_cpu_replay_graph(APICGraph* graph);
}
