// Encodes the panel's shortcuts by the kitty keyboard protocol through a headless engine whose
// keyboard mode is set to the live terminal's flags before each encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "terminal/terminal_engine.h"

namespace yarvel::terminal {

class TerminalShortcutEncoder : public TerminalEngineDelegate {
 public:
  TerminalShortcutEncoder();
  ~TerminalShortcutEncoder() override;
  // The bytes of pressing and releasing `key` (one lower-case letter) with kitty modifier bits.
  std::string encode(std::string_view key, uint32_t modifiers, uint32_t flags);

  void send(std::string_view bytes) override;

 private:
  std::string bytes_;
  std::unique_ptr<TerminalEngine> encoder_;
};

}  // namespace yarvel::terminal
