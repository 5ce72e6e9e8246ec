// Devices and error capture shared by the runtime's tests.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "ruzu/ruzu.h"

namespace rz::test {

inline const rz::Device& cpu() { return rz::get_device("cpu"); }
inline const rz::Device& metal() { return rz::get_device("metal:0"); }

// Runs `f` and returns the text of the error of kind E it throws ("" when none); an error of
// another kind comes back marked as such, so a test comparing texts fails with its message.
template <class E>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const rz::Error& e) {
    return std::string("another kind: ") + e.what();
  }
  return "";
}

// The text of any runtime error `f` throws ("" when none).
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const rz::Error& e) {
    return e.what();
  }
  return "";
}

// The standard output of a shell command (another process of the tests).
inline std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

// Sets a setting for the scope and restores it at the end.
template <class T>
class ScopedSetting {
 public:
  ScopedSetting(T& setting, T value) : setting_(setting), saved_(setting) { setting = value; }
  ~ScopedSetting() { setting_ = saved_; }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  T& setting_;
  T saved_;
};

// config::enable_cpu_blocks for the scope.
class ScopedCpuBlocks : public ScopedSetting<bool> {
 public:
  explicit ScopedCpuBlocks(bool on = true) : ScopedSetting(rz::config::enable_cpu_blocks, on) {}
};

// config::cpu_threads for the scope.
class ScopedCpuThreads : public ScopedSetting<int32_t> {
 public:
  explicit ScopedCpuThreads(int32_t threads) : ScopedSetting(rz::config::cpu_threads, threads) {}
};

}  // namespace rz::test
