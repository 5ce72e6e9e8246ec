// Runs the ONNX policy runner on the go1 and g1 graphs on one core and prints microseconds per
// act, the time of the same matrix products alone (and so the share spent outside them), and a
// memcpy of the weights' bytes as the outside reference. Target: go1 under 50 µs per act.
//   bench_policy [folder with go1_policy.onnx and g1_policy.onnx]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/policy/onnx_policy_runner.h"
#include "onnx/model.h"
#include "onnx/operators.h"

namespace {

namespace onnx = yarvel::engine::onnx;
using yarvel::app::policy::OnnxPolicyRunner;
using Clock = std::chrono::steady_clock;

// Best of several rounds, in microseconds per call.
template <class F>
double micros_per_call(F call, int calls) {
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const auto start = Clock::now();
    for (int k = 0; k < calls; ++k) call();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
  }
  return best;
}

void bench(const std::filesystem::path& path) {
  OnnxPolicyRunner runner(path, OnnxPolicyRunner::ExecutionProvider::cpu, std::nullopt, std::nullopt);
  std::vector<float> obs(static_cast<std::size_t>(runner.obsSize()), 0.1f);
  std::vector<float> action(static_cast<std::size_t>(runner.actionSize()));
  const int calls = 2000;
  const double act = micros_per_call([&] { runner.act(obs, action); }, calls);

  // The same products alone: one row through every matrix constant of the graph.
  const auto model = onnx::Model::load(path.string(), onnx::Face::kRuntime);
  struct Product {
    const onnx::Tensor* w;
    std::vector<float> x, y;
  };
  std::vector<Product> products;
  std::size_t weight_bytes = 0;
  const auto constants = model->constant_names();
  for (const std::string& name : constants) {
    const onnx::Tensor* t = model->constant(name);
    if (t->dims.rank != 2 || !t->is_float()) continue;
    products.push_back({t, std::vector<float>(static_cast<std::size_t>(t->dims[0]), 0.1f),
                        std::vector<float>(static_cast<std::size_t>(t->dims[1]))});
    weight_bytes += t->f.size() * sizeof(float);
  }
  const double matrix = micros_per_call(
      [&] {
        for (Product& p : products) {
          onnx::matmul_rows(p.x.data(), 1, p.w->dims[0], p.w->f.data(), p.w->dims[1], p.y.data());
        }
      },
      calls);
  std::vector<char> from(weight_bytes, 1), to(weight_bytes);
  const double copy = micros_per_call([&] { std::memcpy(to.data(), from.data(), weight_bytes); }, calls);

  std::printf("%-16s obs %3lld → act %3lld: %7.2f µs per act; matrix products %6.2f µs "
              "(%4.1f%% of the act outside them); memcpy of the %zu weight bytes %6.2f µs\n",
              path.filename().c_str(), static_cast<long long>(runner.obsSize()),
              static_cast<long long>(runner.actionSize()), act, matrix,
              100.0 * std::max(0.0, act - matrix) / act, weight_bytes, copy);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(YARVEL_TESTDATA_DIR) / "onnx";
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  const bool pinned = sched_setaffinity(0, sizeof(one), &one) == 0;
  std::printf("policy runner on %s (target: go1 under 50 µs per act)\n",
              pinned ? "one core (CPU 0)" : "one thread");
  for (const char* name : {"go1_policy.onnx", "g1_policy.onnx"}) bench(folder / name);
  return 0;
}
