// The GPU physics log of the engine world: batch timing and a five-second window of the
// engine's GPU statistics, reported in two developer log lines per window.
#include <algorithm>

#include "app/logging.h"
#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {

// Splits a batch's life into consecutive spans, so all four times must come from the same clock,
// in seconds, while result.work is in microseconds. Enqueued at 10.000, started at 10.002, done at
// 10.012 and recorded at 10.013 with work 8000 gives 2 ms queue, 8 ms steps, 2 ms app work and 1
// ms hop.
void RobotScene::recordGPUBatch(const EngineBatch::Result& result, double enqueuedAt) {
  const double now = config_.clock();
  const double steps = result.work / 1e6;
  gpuBatches_.batches += 1;
  gpuBatches_.periods += result.periods;
  gpuBatches_.steps += steps;
  gpuBatches_.appWork += (result.doneAt - result.startedAt) - steps;
  gpuBatches_.queue += result.startedAt - enqueuedAt;
  gpuBatches_.hop += now - result.doneAt;
  gpuBatches_.extra += result.extra;
  gpuBatchDone_ = now;
}

// Meant to be called once per drawn frame with engine_ set, since the time between calls is
// counted as the frame time.
void RobotScene::logGPUPerf(double at) {
  const auto stats = engine_->gpuPhysicsStats();
  if (!stats) return;
  const auto stat = [&](const char* key, double absent = 0) {
    const auto found = stats->find(QString::fromLatin1(key));
    return found == stats->end() ? absent : found->second;
  };
  const double periods = stat("periods");
  // No window yet, or the counters went back with a rebuilt engine: a new window.
  if (!gpuPerf_ || periods < gpuPerf_->periods) {
    gpuPerf_ = GPUPerfWindow{at, at, 0, 0, 0, periods, stat("period_ms_sum"), stat("step_ms_sum")};
    gpuBatches_ = {};
    return;
  }
  GPUPerfWindow& w = *gpuPerf_;
  const double interval = at - w.last;
  w.frames += 1;
  w.frameSum += interval;
  w.frameMax = std::max(w.frameMax, interval);
  w.last = at;
  // The window closes on the first call at least five seconds after t0, so rates below divide by
  // the real length t rather than by 5.
  if (at - w.t0 < 5) return;

  const double period = enginePeriod_;
  // The engine's sums only grow, so the window's mean is the difference from the values kept at
  // its start. If period_ms_sum rises from 1000 to 4000 over 250 periods, s is 12 ms.
  const double e = periods - w.periods;
  const double s = e > 0 ? (stat("period_ms_sum") - w.ms) / e : 0;
  const double u = std::max(stat("steps_per_period", 8), 1.0);
  const double t = at - w.t0;
  const double v = w.frameSum * 1000 / std::max(w.frames, 1);
  // This platform reports no thermal state.
  qCInfo(lcScene).noquote() << QString::asprintf(
      "[dirud-udezi] perf t=%.0fs physics %.2f ms/step (%.1f ms per %.0f ms period, %.0f steps x "
      "%.2f ms, %.0f periods in %.1f s, %.1f%% realtime) collision %.2f ms/step frame %.1f ms avg "
      "%.1f ms max (%.0f fps) thermal %s gpu_errors %.0f paused %.0f kernels %.0f bundled %.0f "
      "misses %.0f runtime_compiles",
      simTime_, s / u, s, period * 1000, u, stat("dt_ms"), e, t,
      e * period / std::max(t, 1e-9) * 100, stat("collision_ms"), v, w.frameMax * 1000,
      1000 / std::max(v, 0.001), "unknown", stat("gpu_errors"), stat("paused"),
      stat("registry_hits"), stat("registry_misses"), stat("runtime_compiles"));
  // Two thresholds keep the flag from flickering: it sets above 17 ms and clears at 13.5 ms or
  // less, so 15 ms leaves it as it was. A window without periods has s = 0 and changes nothing.
  if (const bool busy = gpuBusy_ ? s > 13.5 : s > 17; s > 0 && busy != gpuBusy_) {
    gpuBusy_ = busy;
    updateFrameRate();
  }
  const GPUBatches& b = gpuBatches_;
  const double f = std::max<double>(b.periods, 1);
  const double perBatch = std::max(b.batches, 1);
  // The log line nests three measurements of one period: s within c within the batch's step time.
  // With 8, 9 and 9.5 ms it shows 8 + 1 + 0.5. They are measured separately, so negative
  // differences are cut to zero.
  const double c = e > 0 ? (stat("step_ms_sum") - w.stepMs) / e : 0;
  qCInfo(lcScene).noquote() << QString::asprintf(
      "[dirud-udezi] engine t=%.0fs %.2f ms per period on the engine thread: GPU period %.2f + "
      "Python glue %.2f + bridge %.2f + app work %.2f; per batch (%.2f periods, %d batches, %d "
      "periods added on the engine thread): queue %.2f hop %.2f idle %.2f ms; pacing %s",
      simTime_, (b.steps + b.appWork) * 1000 / f, s, std::max(c - s, 0.0),
      std::max(b.steps * 1000 / f - c, 0.0), b.appWork * 1000 / f, f / perBatch, b.batches,
      static_cast<int>(b.extra), b.queue * 1000 / perBatch, b.hop * 1000 / perBatch,
      b.idle * 1000 / perBatch, gpuPacing(defaults()) ? "wall" : "ticks");
  // Both sums restart together so that the next window's batches and engine counters cover the
  // same span. b and w refer to these members, so this must follow the logging.
  gpuBatches_ = {};
  w = GPUPerfWindow{at, at, 0, 0, 0, periods, stat("period_ms_sum"), stat("step_ms_sum")};
}

}  // namespace yarvel::app::scene
