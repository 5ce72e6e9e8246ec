/*
 * Wraps libvterm as a terminal model: program output goes in through feed(), and replies, encoded
 * keys, bells and clipboard writes come out through the delegate. Each chunk passes first through
 * a scanner for kitty keyboard sequences and then through libvterm, whose static callbacks recover
 * the engine from their user pointer. Lines that leave the top of the screen move into a bounded
 * scroll-back, and line numbers run through that before the live screen. Keys normally go through
 * libvterm's encoder, while encodeKeyEvent() follows the kitty flags gathered by the scanner.
 */
#include "terminal/terminal_engine.h"

#include <QByteArray>
#include <algorithm>
#include <cstring>

namespace yarvel::terminal {

namespace {

// Bounds the memory a program can claim by pushing flags without popping them.
constexpr size_t kKittyStackLimit = 64;

VTermColor rgbColor(QRgb value) {
  VTermColor color;
  vterm_color_rgb(&color, qRed(value), qGreen(value), qBlue(value));
  return color;
}

}  // namespace

// The kitty keyboard sequences (CSI with the leaders = < > ? and final u) are ones libvterm
// drops, so the engine watches the byte stream for them itself.
class KittySequenceScanner {
 public:
  // The state survives between calls, so a sequence split across two chunks is still recognised.
  // "\x1b[=5;2u" calls handle with leader '=' and arguments {5, 2}.
  template <typename Handle>
  void scan(std::string_view bytes, Handle handle) {
    for (char byte : bytes) step(byte, handle);
  }

 private:
  template <typename Handle>
  void step(char byte, Handle handle) {
    switch (state_) {
      case State::ground:
        if (byte == '\x1b') state_ = State::escape;
        return;
      case State::escape:
        state_ = byte == '[' ? State::introducer : State::ground;
        // A second escape restarts the sequence instead of cancelling it.
        if (byte == '\x1b') state_ = State::escape;
        return;
      case State::introducer:
        // strchr also matches the terminating zero of its string, so a NUL byte has to be excluded
        // separately.
        if (std::strchr("=<>?", byte) != nullptr && byte != '\0') {
          leader_ = byte;
          // -1 marks an argument that was not given, which lets kittyCsi() tell it from an
          // explicit 0.
          arguments_.assign(1, -1);
          state_ = State::parameters;
        } else {
          state_ = byte == '\x1b' ? State::escape : State::ground;
        }
        return;
      case State::parameters:
        if (byte >= '0' && byte <= '9') {
          long& argument = arguments_.back();
          // The cap of 1 << 20 = 1048576 keeps an endless run of digits from overflowing.
          argument = std::min<long>((argument < 0 ? 0 : argument) * 10 + (byte - '0'), 1 << 20);
        } else if (byte == ';' && arguments_.size() < 4) {
          arguments_.push_back(-1);
        } else {
          // Any other byte ends the sequence, and only u reports it. A fifth argument also lands
          // here, because the list stops at four.
          if (byte == 'u') handle(leader_, arguments_);
          state_ = byte == '\x1b' ? State::escape : State::ground;
        }
        return;
    }
  }

  enum class State { ground, escape, introducer, parameters };
  State state_ = State::ground;
  char leader_ = 0;
  std::vector<long> arguments_;
};

TerminalEngine::TerminalEngine(TerminalEngineDelegate* delegate, int columns, int rows,
                               int scrollbackLines, QRgb foreground, QRgb background)
    : delegate_(delegate),
      vterm_(vterm_new(std::max(rows, 1), std::max(columns, 1))),
      screen_(vterm_obtain_screen(vterm_)),
      state_(vterm_obtain_state(vterm_)),
      columns_(std::max(columns, 1)),
      rows_(std::max(rows, 1)),
      scrollbackLimit_(static_cast<size_t>(std::max(scrollbackLines, 0))),
      scanner_(std::make_unique<KittySequenceScanner>()) {
  // The order matters: UTF-8 mode, callbacks and default colours are in place before the final
  // reset, which libvterm requires before the screen is used.
  vterm_set_utf8(vterm_, 1);
  vterm_output_set_callback(vterm_, &TerminalEngine::onOutput, this);
  // Static because libvterm keeps the pointer rather than a copy. Entries are positional, and
  // nullptr leaves out rectangle moves and resizes.
  static const VTermScreenCallbacks callbacks = {
      &TerminalEngine::onDamage,     nullptr,
      &TerminalEngine::onMoveCursor, &TerminalEngine::onTermProp,
      &TerminalEngine::onBell,       nullptr,
      &TerminalEngine::onPushLine,   &TerminalEngine::onPopLine};
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  static const VTermParserCallbacks fallbacks = {
      nullptr, nullptr, nullptr, nullptr, &TerminalEngine::onUnknownOsc, nullptr, nullptr};
  vterm_screen_set_unrecognised_fallbacks(screen_, &fallbacks, this);
  // Damage is merged and held back until flushed, which is why feed() and resize() end with a
  // flush. Without it the delegate could miss changed cells.
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
  vterm_screen_enable_altscreen(screen_, 1);
  VTermColor fg = rgbColor(foreground);
  VTermColor bg = rgbColor(background);
  vterm_state_set_default_colors(state_, &fg, &bg);
  vterm_screen_reset(screen_, 1);
}

TerminalEngine::~TerminalEngine() { vterm_free(vterm_); }

void TerminalEngine::feed(std::string_view bytes) {
  // The whole chunk is scanned before libvterm sees it, so a kitty answer goes out ahead of
  // libvterm's replies to the same chunk.
  scanner_->scan(bytes, [this](char leader, const std::vector<long>& arguments) {
    kittyCsi(leader, arguments);
  });
  vterm_input_write(vterm_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

void TerminalEngine::kittyCsi(char leader, const std::vector<long>& arguments) {
  const long first = arguments.empty() ? -1 : arguments[0];
  switch (leader) {
    case '=': {
      const auto flags = static_cast<uint32_t>(std::max<long>(first, 0));
      // A missing mode means 1, replace. Starting from flags 5, an argument of 3 gives 3 in mode
      // 1, 5 | 3 = 7 in mode 2 and 5 & ~3 = 4 in mode 3.
      const long mode = arguments.size() > 1 && arguments[1] >= 0 ? arguments[1] : 1;
      if (mode == 1) kittyFlags_ = flags;
      if (mode == 2) kittyFlags_ |= flags;
      if (mode == 3) kittyFlags_ &= ~flags;
      return;
    }
    case '>':
      // A full stack gives up its oldest entry, so the most recent pushes can still be undone.
      if (kittyStack_.size() == kKittyStackLimit) kittyStack_.erase(kittyStack_.begin());
      kittyStack_.push_back(kittyFlags_);
      kittyFlags_ = static_cast<uint32_t>(std::max<long>(first, 0));
      return;
    case '<':
      // A missing or zero count pops one. Running out of entries resets the flags to 0 and leaves
      // the loop, so a huge count costs no more than the stack's depth.
      for (long count = std::max<long>(first, 1); count > 0; --count) {
        if (kittyStack_.empty()) {
          kittyFlags_ = 0;
          break;
        }
        kittyFlags_ = kittyStack_.back();
        kittyStack_.pop_back();
      }
      return;
    case '?': {
      const std::string answer = "\x1b[?" + std::to_string(kittyFlags_) + "u";
      delegate_->send(answer);
      return;
    }
  }
}

void TerminalEngine::resize(int columns, int rows) {
  columns = std::max(columns, 1);
  rows = std::max(rows, 1);
  if (columns == columns_ && rows == rows_) return;
  // Stored before libvterm resizes, because its callbacks can run inside that call and notify a
  // delegate that may read the new size.
  columns_ = columns;
  rows_ = rows;
  vterm_set_size(vterm_, rows, columns);
  vterm_screen_flush_damage(screen_);
}

TerminalCell TerminalEngine::convert(const VTermScreenCell& cell) const {
  TerminalCell result;
  // libvterm marks the right half of a wide character with an all-ones character.
  const bool continuation = cell.chars[0] == static_cast<uint32_t>(-1);
  for (int index = 0; !continuation && index < VTERM_MAX_CHARS_PER_CELL && cell.chars[index] != 0;
       ++index) {
    result.text.push_back(cell.chars[index]);
  }
  result.width = continuation ? 0 : std::max<int>(cell.width, 1);
  VTermColor fg = cell.fg;
  VTermColor bg = cell.bg;
  // Read before the conversion below, which strips the default-colour mark and leaves plain RGB.
  // Copies are converted because the cell is const.
  result.defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&bg);
  vterm_screen_convert_color_to_rgb(screen_, &fg);
  vterm_screen_convert_color_to_rgb(screen_, &bg);
  result.foreground = qRgb(fg.rgb.red, fg.rgb.green, fg.rgb.blue);
  result.background = qRgb(bg.rgb.red, bg.rgb.green, bg.rgb.blue);
  result.bold = cell.attrs.bold;
  result.italic = cell.attrs.italic;
  result.underline = cell.attrs.underline != VTERM_UNDERLINE_OFF;
  result.strike = cell.attrs.strike;
  result.reverse = cell.attrs.reverse;
  return result;
}

VTermScreenCell TerminalEngine::blankCell() const {
  VTermScreenCell cell{};
  cell.width = 1;
  vterm_state_get_default_colors(state_, &cell.fg, &cell.bg);
  // The marks make convert() treat the cell as default background, just like an untouched screen
  // cell.
  cell.fg.type |= VTERM_COLOR_DEFAULT_FG;
  cell.bg.type |= VTERM_COLOR_DEFAULT_BG;
  return cell;
}

std::vector<TerminalCell> TerminalEngine::line(int index) const {
  std::vector<TerminalCell> cells;
  if (index < 0 || index >= lineCount()) return cells;
  if (index < scrollbackCount()) {
    for (const auto& cell : scrollback_[static_cast<size_t>(index)]) cells.push_back(convert(cell));
    // Stored lines lack trailing blanks and may date from another width, so this pads or cuts them
    // to the current one: 5 kept cells on an 80-column screen gain 75 blanks.
    cells.resize(static_cast<size_t>(columns_), convert(blankCell()));
    return cells;
  }
  const int row = index - scrollbackCount();
  cells.reserve(static_cast<size_t>(columns_));
  for (int column = 0; column < columns_; ++column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
    cells.push_back(convert(cell));
  }
  return cells;
}

QString TerminalEngine::text(TerminalPoint from, TerminalPoint to) const {
  QString result;
  for (int index = std::max(from.line, 0); index <= to.line && index < lineCount(); ++index) {
    const auto cells = line(index);
    const int first = index == from.line ? from.column : 0;
    const int end = index == to.line ? std::min<int>(to.column, cells.size()) : cells.size();
    QString row;
    for (int column = std::max(first, 0); column < end; ++column) {
      const auto& text = cells[static_cast<size_t>(column)].text;
      if (text.empty()) {
        // An empty single-width cell is a gap and becomes a space; the right half of a wide
        // character has width 0 and adds nothing.
        if (cells[static_cast<size_t>(column)].width == 1) row += QLatin1Char(' ');
        continue;
      }
      row += QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
    }
    // Padding is trimmed from rows taken to their end. A last row that stops earlier keeps its
    // spaces, since they were explicitly within the range.
    if (index != to.line || end == static_cast<int>(cells.size())) {
      while (row.endsWith(QLatin1Char(' '))) row.chop(1);
    }
    result += row;
    if (index != to.line) result += QLatin1Char('\n');
  }
  return result;
}

QString TerminalEngine::screenText() const {
  return text({scrollbackCount(), 0}, {lineCount() - 1, columns_});
}

TerminalPoint TerminalEngine::cursor() const {
  VTermPos position;
  vterm_state_get_cursorpos(state_, &position);
  // The row is shifted past the scroll-back to give the same numbering as line() and text().
  return {scrollbackCount() + position.row, position.col};
}

void TerminalEngine::key(VTermKey key, VTermModifier modifiers) {
  vterm_keyboard_key(vterm_, key, modifiers);
}

void TerminalEngine::character(uint32_t codepoint, VTermModifier modifiers) {
  vterm_keyboard_unichar(vterm_, codepoint, modifiers);
}

void TerminalEngine::paste(std::string_view utf8) {
  // If the program enabled bracketed paste, libvterm emits the opening and closing marks through
  // onOutput(). The text goes directly to the delegate between them, which keeps the three in
  // order.
  vterm_keyboard_start_paste(vterm_);
  delegate_->send(utf8);
  vterm_keyboard_end_paste(vterm_);
}

void TerminalEngine::mouseMove(int row, int column, VTermModifier modifiers) {
  vterm_mouse_move(vterm_, row, column, modifiers);
}

void TerminalEngine::mouseButton(int button, bool pressed, VTermModifier modifiers) {
  vterm_mouse_button(vterm_, button, pressed, modifiers);
}

void TerminalEngine::encodeKeyEvent(std::string_view key, uint32_t modifiers, int eventType) {
  if (key.size() != 1 || key[0] < 'a' || key[0] > 'z') return;
  const uint32_t flags = kittyFlags_;
  // Either bit 1 or bit 8 selects the escaped form; bit 2 adds event types.
  const bool escaped = (flags & 1u) != 0 || (flags & 8u) != 0;
  const bool reportEvents = (flags & 2u) != 0;
  // Type 1 is a press. Repeats and releases have no legacy form, so they are sent only when
  // escapes and event reports are both on.
  if (eventType != 1 && !(escaped && reportEvents)) return;
  if (!escaped) {
    // Legacy form: only Control and Alt letters have one.
    std::string bytes;
    if (modifiers & kittyAlt) bytes += '\x1b';
    if (modifiers & kittyControl) {
      // Control maps a letter to its place in the alphabet: 'c' is 0x63 - 0x60 = 3. It takes
      // precedence over Shift, and Alt puts an escape in front.
      bytes += static_cast<char>(key[0] - 0x60);
    } else if ((modifiers & kittySuper) == 0) {
      bytes += (modifiers & kittyShift) ? static_cast<char>(key[0] - 0x20) : key[0];
    } else {
      return;
    }
    delegate_->send(bytes);
    return;
  }
  std::string sequence = "\x1b[" + std::to_string(static_cast<int>(key[0]));
  // The protocol sends modifiers plus one, so 1 means none. The field is still written when an
  // event type follows: releasing a plain 'a' with event type 3 gives "\x1b[97;1:3u".
  const uint32_t encodedModifiers = modifiers + 1;
  if (encodedModifiers != 1 || (reportEvents && eventType != 1)) {
    sequence += ";" + std::to_string(encodedModifiers);
  }
  if (reportEvents && eventType != 1) sequence += ":" + std::to_string(eventType);
  sequence += "u";
  delegate_->send(sequence);
}

int TerminalEngine::onDamage(VTermRect, void* user) {
  static_cast<TerminalEngine*>(user)->delegate_->screenChanged();
  return 1;
}

int TerminalEngine::onMoveCursor(VTermPos, VTermPos, int visible, void* user) {
  auto* self = static_cast<TerminalEngine*>(user);
  // libvterm reports visibility with moves and also as a property, so onTermProp() updates the
  // same field.
  self->cursorVisible_ = visible != 0;
  self->delegate_->screenChanged();
  return 1;
}

int TerminalEngine::onTermProp(VTermProp prop, VTermValue* value, void* user) {
  auto* self = static_cast<TerminalEngine*>(user);
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
      self->cursorVisible_ = value->boolean != 0;
      break;
    case VTERM_PROP_ALTSCREEN:
      self->altScreen_ = value->boolean != 0;
      break;
    case VTERM_PROP_MOUSE:
      self->mouseMode_ = value->number;
      break;
    default:
      break;
  }
  self->delegate_->screenChanged();
  return 1;
}

int TerminalEngine::onBell(void* user) {
  static_cast<TerminalEngine*>(user)->delegate_->bell();
  return 1;
}

int TerminalEngine::onPushLine(int columns, const VTermScreenCell* cells, void* user) {
  auto* self = static_cast<TerminalEngine*>(user);
  if (self->scrollbackLimit_ == 0) return 1;
  // Makes room first, so the count never passes the limit; the oldest line is lost.
  if (self->scrollback_.size() == self->scrollbackLimit_) self->scrollback_.pop_front();
  // Trailing blank cells are not kept: most lines are short and the scroll-back is long.
  int kept = columns;
  // A blank cell that would still show, through its own background or reverse video, stops the
  // trimming.
  while (kept > 0 && cells[kept - 1].chars[0] == 0 &&
         VTERM_COLOR_IS_DEFAULT_BG(&cells[kept - 1].bg) && !cells[kept - 1].attrs.reverse) {
    --kept;
  }
  self->scrollback_.emplace_back(cells, cells + kept);
  return 1;
}

int TerminalEngine::onPopLine(int columns, VTermScreenCell* cells, void* user) {
  auto* self = static_cast<TerminalEngine*>(user);
  // Zero tells libvterm that there is no line left to bring back.
  if (self->scrollback_.empty()) return 0;
  const auto& line = self->scrollback_.back();
  for (int column = 0; column < columns; ++column) {
    // Restores the blanks that onPushLine() trimmed, and fills the extra columns if the screen has
    // grown wider.
    cells[column] = column < static_cast<int>(line.size()) ? line[static_cast<size_t>(column)]
                                                           : self->blankCell();
  }
  self->scrollback_.pop_back();
  return 1;
}

int TerminalEngine::onUnknownOsc(const char* command, size_t length, void* user) {
  auto* self = static_cast<TerminalEngine*>(user);
  std::string_view text(command, length);
  if (!text.starts_with("52;")) return 0;
  // The search starts after "52;" and skips the selection field: in "52;c;aGk=" the data begins
  // after the second separator and decodes to "hi".
  const size_t separator = text.find(';', 3);
  // Returning 1 marks the sequence as handled even when it has no data part.
  if (separator == std::string_view::npos) return 1;
  const std::string_view data = text.substr(separator + 1);
  if (data == "?") return 1;  // reading the clipboard is not offered
  QByteArray decoded =
      QByteArray::fromBase64(QByteArray(data.data(), static_cast<qsizetype>(data.size())));
  self->delegate_->clipboardCopy(decoded.toStdString());
  return 1;
}

// Receives everything libvterm writes for the program: encoded keys, mouse reports, paste marks
// and query replies.
void TerminalEngine::onOutput(const char* bytes, size_t length, void* user) {
  static_cast<TerminalEngine*>(user)->delegate_->send(std::string_view(bytes, length));
}

}  // namespace yarvel::terminal
