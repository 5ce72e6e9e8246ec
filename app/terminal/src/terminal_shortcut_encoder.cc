/*
 * Turns a key with modifiers into the bytes for two key events under the given kitty keyboard
 * flags. A private engine, made on first use, does the encoding and hands its output back through
 * send.
 */
#include "terminal/terminal_shortcut_encoder.h"

namespace yarvel::terminal {

TerminalShortcutEncoder::TerminalShortcutEncoder() = default;
TerminalShortcutEncoder::~TerminalShortcutEncoder() = default;

std::string TerminalShortcutEncoder::encode(std::string_view key, uint32_t modifiers,
                                            uint32_t flags) {
  if (!encoder_)
    encoder_ = std::make_unique<TerminalEngine>(this, 2, 2, 0, qRgb(255, 255, 255), qRgb(0, 0, 0));
  encoder_->feed("\x1b[=" + std::to_string(flags) + "u");
  // Drops whatever feeding the flags produced, leaving just the key events.
  bytes_.clear();
  encoder_->encodeKeyEvent(key, modifiers, 1);
  encoder_->encodeKeyEvent(key, modifiers, 3);
  return bytes_;
}

void TerminalShortcutEncoder::send(std::string_view bytes) { bytes_.append(bytes); }

}  // namespace yarvel::terminal
