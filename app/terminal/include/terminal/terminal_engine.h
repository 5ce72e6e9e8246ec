// The terminal engine: libvterm's parser and screen plus a scroll-back of its own, the kitty
// keyboard protocol's flags and key encoding, and the clipboard escape (OSC 52).
// Not thread-safe: the view serialises every call.
#pragma once

#include <vterm.h>

#include <QRgb>
#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace yarvel::terminal {

class KittySequenceScanner;

class TerminalEngineDelegate {
 public:
  virtual ~TerminalEngineDelegate() = default;
  // Bytes the engine sends towards the host (typed keys, pasted text, answers to queries).
  virtual void send(std::string_view bytes) = 0;
  virtual void bell() {}
  // The host asked to put these bytes on the clipboard.
  virtual void clipboardCopy(std::string /*bytes*/) {}
  virtual void screenChanged() {}
};

struct TerminalCell {
  std::u32string text;  // empty for a blank cell and for the right half of a wide character
  int width = 1;        // 2 for a wide character, 0 for its right half
  QRgb foreground = 0;
  QRgb background = 0;
  bool defaultBackground = true;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  bool reverse = false;
};

struct TerminalPoint {
  int line = 0;  // 0 is the oldest scroll-back line; the screen follows the scroll-back
  int column = 0;
  auto operator<=>(const TerminalPoint&) const = default;
};

// Kitty keyboard protocol modifier bits.
enum KittyModifier : uint32_t { kittyShift = 1, kittyAlt = 2, kittyControl = 4, kittySuper = 8 };

class TerminalEngine {
 public:
  TerminalEngine(TerminalEngineDelegate* delegate, int columns, int rows, int scrollbackLines,
                 QRgb foreground, QRgb background);
  ~TerminalEngine();
  TerminalEngine(const TerminalEngine&) = delete;
  TerminalEngine& operator=(const TerminalEngine&) = delete;

  void feed(std::string_view bytes);
  void resize(int columns, int rows);
  int columns() const { return columns_; }
  int rows() const { return rows_; }

  int scrollbackCount() const { return static_cast<int>(scrollback_.size()); }
  int lineCount() const { return scrollbackCount() + rows_; }
  std::vector<TerminalCell> line(int index) const;
  QString text(TerminalPoint from, TerminalPoint to) const;  // `to` exclusive
  QString screenText() const;

  TerminalPoint cursor() const;  // on the screen, as a line index
  bool cursorVisible() const { return cursorVisible_; }
  bool mouseReporting() const { return mouseMode_ != 0; }
  bool altScreen() const { return altScreen_; }
  uint32_t kittyKeyboardFlags() const { return kittyFlags_; }

  void key(VTermKey key, VTermModifier modifiers);
  void character(uint32_t codepoint, VTermModifier modifiers);
  void paste(std::string_view utf8);
  void mouseMove(int row, int column, VTermModifier modifiers);
  void mouseButton(int button, bool pressed, VTermModifier modifiers);
  // Encodes a key event by the kitty keyboard protocol (key: one lower-case letter; event type
  // 1 press, 2 repeat, 3 release) and hands the bytes to the delegate.
  void encodeKeyEvent(std::string_view key, uint32_t modifiers, int eventType);

 private:
  static int onDamage(VTermRect, void* user);
  static int onMoveCursor(VTermPos, VTermPos, int visible, void* user);
  static int onTermProp(VTermProp prop, VTermValue* value, void* user);
  static int onBell(void* user);
  static int onPushLine(int columns, const VTermScreenCell* cells, void* user);
  static int onPopLine(int columns, VTermScreenCell* cells, void* user);
  static int onUnknownOsc(const char* command, size_t length, void* user);
  static void onOutput(const char* bytes, size_t length, void* user);

  TerminalCell convert(const VTermScreenCell& cell) const;
  VTermScreenCell blankCell() const;
  void kittyCsi(char leader, const std::vector<long>& arguments);

  TerminalEngineDelegate* delegate_;
  VTerm* vterm_;
  VTermScreen* screen_;
  VTermState* state_;
  int columns_;
  int rows_;
  size_t scrollbackLimit_;
  std::deque<std::vector<VTermScreenCell>> scrollback_;
  bool cursorVisible_ = true;
  bool altScreen_ = false;
  int mouseMode_ = 0;
  uint32_t kittyFlags_ = 0;
  std::vector<uint32_t> kittyStack_;
  std::unique_ptr<KittySequenceScanner> scanner_;
};

}  // namespace yarvel::terminal
