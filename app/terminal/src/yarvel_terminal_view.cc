/*
 * Draws a terminal engine's screen and turns keyboard, mouse and wheel input into bytes for a
 * delegate. Program output enters through feed, possibly on another thread, and is parsed under
 * lock_; whatever the engine emits gathers in the EngineLink until flushPending drains it and
 * calls the delegate with the lock released. Code that touches the engine or the link must hold
 * lock_ and call flushPending afterwards if output may have been produced. Selection and scroll
 * position are kept here, outside the engine, in line numbers that include the scrollback.
 */
#include "terminal/yarvel_terminal_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QQuickWindow>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <vector>

namespace yarvel::terminal {

namespace {

QColor cellColor(QRgb value) { return QColor::fromRgb(value); }

// Meta is not carried over to the engine.
VTermModifier vtermModifiers(Qt::KeyboardModifiers modifiers) {
  int result = VTERM_MOD_NONE;
  if (modifiers & Qt::ShiftModifier) result |= VTERM_MOD_SHIFT;
  if (modifiers & Qt::AltModifier) result |= VTERM_MOD_ALT;
  if (modifiers & Qt::ControlModifier) result |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(result);
}

// Backtab becomes a plain Tab here, and keyPressEvent adds the Shift. VTERM_KEY_NONE tells the
// caller to treat the key as text. Function keys count from one, so Key_F5 gives
// VTERM_KEY_FUNCTION(5).
VTermKey vtermKey(int key) {
  switch (key) {
    case Qt::Key_Return:
      return VTERM_KEY_ENTER;
    case Qt::Key_Enter:
      return VTERM_KEY_KP_ENTER;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return VTERM_KEY_TAB;
    case Qt::Key_Backspace:
      return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape:
      return VTERM_KEY_ESCAPE;
    case Qt::Key_Up:
      return VTERM_KEY_UP;
    case Qt::Key_Down:
      return VTERM_KEY_DOWN;
    case Qt::Key_Left:
      return VTERM_KEY_LEFT;
    case Qt::Key_Right:
      return VTERM_KEY_RIGHT;
    case Qt::Key_Insert:
      return VTERM_KEY_INS;
    case Qt::Key_Delete:
      return VTERM_KEY_DEL;
    case Qt::Key_Home:
      return VTERM_KEY_HOME;
    case Qt::Key_End:
      return VTERM_KEY_END;
    case Qt::Key_PageUp:
      return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown:
      return VTERM_KEY_PAGEDOWN;
    default:
      if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        return static_cast<VTermKey>(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
      }
      return VTERM_KEY_NONE;
  }
}

QFont defaultFont(const std::optional<QFont>& font) {
  if (font) return *font;
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The fixed size applies only to the system font; a font passed in keeps its own.
  fixed.setPointSizeF(13);
  return fixed;
}

}  // namespace

// Collects what the engine hands out while it parses, so that it reaches the delegate on the GUI
// thread, in order, after the engine's lock is released.
class YarvelTerminalView::EngineLink : public TerminalEngineDelegate {
 public:
  // These callbacks can run in the middle of an engine call made with lock_ held, so they only
  // record what happened.
  void send(std::string_view bytes) override { sent.append(bytes); }
  void bell() override { ++bells; }
  void clipboardCopy(std::string bytes) override { copies.push_back(std::move(bytes)); }
  void screenChanged() override { changed = true; }

  std::string sent;
  int bells = 0;
  std::vector<std::string> copies;
  bool changed = false;
};

YarvelTerminalView::YarvelTerminalView(QQuickItem* parent)
    : YarvelTerminalView(std::nullopt, TerminalOptions{}, parent) {}

YarvelTerminalView::YarvelTerminalView(const std::optional<QFont>& font,
                                       const TerminalOptions& options, QQuickItem* parent)
    : QQuickPaintedItem(parent),
      font_(defaultFont(font)),
      background_(QColor::fromRgbF(0.09f, 0.09f, 0.10f)),
      text_(QColor::fromRgbF(0.94f, 0.94f, 0.94f)),
      caret_(text_),
      link_(std::make_unique<EngineLink>()) {
  font_.setStyleHint(QFont::Monospace);
  font_.setKerning(false);
  const QFontMetricsF metrics(font_);
  // A minimum of 1 keeps the divisions by cell size in layout and mouse handling from dividing by
  // zero.
  cellWidth_ = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('M')));
  // Rounding up gives whole-unit rows, so a line spacing of 17.2 becomes 18 and lines do not
  // overlap.
  cellHeight_ = std::max<qreal>(1, std::ceil(metrics.lineSpacing()));
  engine_ = std::make_unique<TerminalEngine>(link_.get(), options.columns, options.rows,
                                             options.scrollback, text_.rgb(), background_.rgb());
  setFlag(ItemAcceptsInputMethod, false);
  setFlag(ItemIsFocusScope, false);
  setAcceptedMouseButtons(Qt::LeftButton | Qt::MiddleButton | Qt::RightButton);
  setActiveFocusOnTab(true);
  setFillColor(background_);
  setOpaquePainting(true);
  // Set last, when the engine exists, because from here on bytes can arrive through the feed.
  byteFeed_->view_ = this;
}

YarvelTerminalView::~YarvelTerminalView() {
  // Waits for a feed in progress on another thread; later feeds find a null view_ and drop their
  // bytes.
  std::lock_guard guard(byteFeed_->lock_);
  byteFeed_->view_ = nullptr;
}

void TerminalByteFeed::feed(const QByteArray& bytes) {
  // Held for the whole call so that the view cannot be destroyed while it is parsing.
  std::lock_guard guard(lock_);
  if (view_ != nullptr) view_->feed(bytes);
}

// delegate_ is a plain pointer that is called only after delegateOwner_ has been checked, so the
// owner must be an object that does not outlive the delegate.
void YarvelTerminalView::setDelegate(QObject* owner, TerminalViewDelegate* delegate) {
  delegateOwner_ = owner;
  delegate_ = delegate;
}

void YarvelTerminalView::setColors(const QColor& background, const QColor& text,
                                   const QColor& caret) {
  background_ = background;
  text_ = text;
  caret_ = caret;
  setFillColor(background_);
  update();
}

int YarvelTerminalView::columns() const {
  std::lock_guard guard(lock_);
  return engine_->columns();
}

int YarvelTerminalView::rows() const {
  std::lock_guard guard(lock_);
  return engine_->rows();
}

void YarvelTerminalView::feed(const QByteArray& bytes) {
  if (displayShutDown_) return;
  {
    std::lock_guard guard(lock_);
    engine_->feed(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  }
  // Must come after the lock is released, since flushPending takes it again when called directly.
  scheduleRepaint();
}

void YarvelTerminalView::scheduleRepaint() {
  if (QThread::currentThread() == thread()) {
    flushPending();
    return;
  }
  // Bursts from another thread share one queued flush: if three feeds arrive before the GUI thread
  // gets to run, only the first posts a call.
  if (flushScheduled_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this, [this] { flushPending(); }, Qt::QueuedConnection);
}

void YarvelTerminalView::flushPending() {
  // Cleared before draining, so that output arriving after the swap schedules another flush.
  // Clearing it at the end could leave that output waiting until some later event.
  flushScheduled_ = false;
  std::string sent;
  int bells;
  std::vector<std::string> copies;
  bool changed;
  {
    std::lock_guard guard(lock_);
    // Swapping keeps the locked section short and lets the delegate call back into the view
    // without the lock being held.
    sent.swap(link_->sent);
    copies.swap(link_->copies);
    bells = std::exchange(link_->bells, 0);
    changed = std::exchange(link_->changed, false);
  }
  if (changed) update();
  // Without a delegate, the output just drained is discarded rather than kept for a later one.
  if (!delegateOwner_ || delegate_ == nullptr) return;
  if (!sent.empty()) delegate_->send(QByteArray(sent.data(), static_cast<qsizetype>(sent.size())));
  for (const auto& copy : copies) {
    // The previous delegate call may have destroyed the owner, so it is checked before each
    // further call.
    if (!delegateOwner_) return;
    delegate_->clipboardCopy(QByteArray(copy.data(), static_cast<qsizetype>(copy.size())));
  }
  for (int bell = 0; bell < bells && delegateOwner_; ++bell) delegate_->bell();
}

void YarvelTerminalView::paste(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  {
    std::lock_guard guard(lock_);
    engine_->paste(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  }
  // Pasting leaves its bytes in the link, and this passes them to the delegate.
  flushPending();
}

void YarvelTerminalView::pasteAction() {
  if (pasteInput) pasteInput();
}

bool YarvelTerminalView::hasActiveSelection() const {
  // A plain click sets both ends to the same point, which counts as no selection.
  return selectionAnchor_ && selectionHead_ && *selectionAnchor_ != *selectionHead_;
}

QString YarvelTerminalView::selectedText() const {
  if (!hasActiveSelection()) return {};
  // Dragging backwards puts the head before the anchor, so the two are ordered first.
  const auto [from, to] = std::minmax(*selectionAnchor_, *selectionHead_);
  std::lock_guard guard(lock_);
  return engine_->text(from, to);
}

void YarvelTerminalView::copy() {
  if (!hasActiveSelection()) return;
  QGuiApplication::clipboard()->setText(selectedText());
}

void YarvelTerminalView::selectAll() {
  std::lock_guard guard(lock_);
  selectionAnchor_ = TerminalPoint{0, 0};
  // The end column is exclusive: with 100 lines of 80 columns the selection runs from {0, 0} to
  // {99, 80}.
  selectionHead_ = TerminalPoint{engine_->lineCount() - 1, engine_->columns()};
  update();
}

uint32_t YarvelTerminalView::kittyKeyboardFlags() const {
  std::lock_guard guard(lock_);
  return engine_->kittyKeyboardFlags();
}

// Goes straight to the delegate, bypassing the engine and the link.
void YarvelTerminalView::sendInput(const QByteArray& bytes) {
  if (delegateOwner_ && delegate_ != nullptr && !bytes.isEmpty()) delegate_->send(bytes);
}

void YarvelTerminalView::shutdownDisplay() {
  // From now on feed ignores its bytes and paint hides the cursor, while the last screen contents
  // stay visible.
  displayShutDown_ = true;
  update();
}

void YarvelTerminalView::playDefaultBell() {
  // beep belongs to the widgets application class, so a program running with only a
  // QGuiApplication stays silent.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) QApplication::beep();
}

QString YarvelTerminalView::screenText() const {
  std::lock_guard guard(lock_);
  return engine_->screenText();
}

void YarvelTerminalView::layoutSubviews() {
  // An item without an area keeps its previous grid instead of collapsing to a single cell.
  if (width() > 0 && height() > 0) {
    // Only whole cells count: a width of 805 with 8-wide cells gives 100 columns, and the
    // remaining 5 units stay blank.
    const int columns = std::max(1, static_cast<int>(width() / cellWidth_));
    const int rows = std::max(1, static_cast<int>(height() / cellHeight_));
    bool changed = false;
    {
      std::lock_guard guard(lock_);
      if (columns != engine_->columns() || rows != engine_->rows()) {
        engine_->resize(columns, rows);
        changed = true;
      }
    }
    if (changed) {
      emit gridChanged();
      // Called after the lock is released, and only when the grid really changed, not on each
      // pixel of a resize.
      if (delegateOwner_ && delegate_ != nullptr) delegate_->sizeChanged(columns, rows);
      flushPending();
    }
  }
  if (laidOut) laidOut();
}

void YarvelTerminalView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // In a window, polish puts the layout off until just before the next frame, which merges several
  // geometry changes into one. Without a window no polish would come, so the layout runs at once.
  if (window() != nullptr) {
    polish();
  } else {
    layoutSubviews();
  }
}

void YarvelTerminalView::updatePolish() { layoutSubviews(); }

void YarvelTerminalView::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  // This change is reported both on entering and on leaving a window; didMoveToWindow tells the
  // two apart by checking window().
  if (change == ItemSceneChange) didMoveToWindow();
}

void YarvelTerminalView::didMoveToWindow() {
  // Clicks give the view keyboard focus from its first window change on (see mousePressEvent).
  installedPointerFocus_ = true;
  if (window() != nullptr && attachedToWindow) attachedToWindow();
}

int YarvelTerminalView::firstVisibleLine() const {
  return std::max(0, engine_->scrollbackCount() - scrollOffset_);
}

TerminalPoint YarvelTerminalView::pointAt(QPointF position) const {
  std::lock_guard guard(lock_);
  const int row = std::clamp(static_cast<int>(position.y() / cellHeight_), 0, engine_->rows() - 1);
  // Rounds to the nearest boundary between cells, as a text caret would: with 8-wide cells, x = 13
  // is 1.6 cells and gives column 2. The result may equal columns(), the position after the last
  // cell.
  const int column =
      std::clamp(static_cast<int>(std::lround(position.x() / cellWidth_)), 0, engine_->columns());
  return {firstVisibleLine() + row, column};
}

bool YarvelTerminalView::isOwnShortcut(const QKeyEvent* event) const {
  const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier |
                                               Qt::AltModifier | Qt::MetaModifier);
  const int key = event->key();
  const bool letter = key >= Qt::Key_A && key <= Qt::Key_Z;
  // Ctrl+Shift plays the part of the command key: paste here; select all and copy in the
  // container; Control with a letter also goes to the container.
  if (modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
    return key == Qt::Key_V || key == Qt::Key_A || key == Qt::Key_C;
  }
  return modifiers == Qt::ControlModifier && letter;
}

bool YarvelTerminalView::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Keys a terminal program needs win over application shortcuts; Ctrl+Shift combinations
    // other than the view's own stay with the application.
    const bool controlShift =
        (key->modifiers() & Qt::ControlModifier) && (key->modifiers() & Qt::ShiftModifier);
    if (!controlShift || isOwnShortcut(key)) {
      // Accepting the override makes Qt deliver the key as an ordinary key press instead of
      // triggering a shortcut.
      event->accept();
      return true;
    }
  }
  return QQuickPaintedItem::event(event);
}

void YarvelTerminalView::keyPressEvent(QKeyEvent* event) {
  if (isOwnShortcut(event)) {
    if (event->key() == Qt::Key_V) {
      pasteAction();
      event->accept();
    } else {
      event->ignore();  // the container's shortcuts
    }
    return;
  }
  const VTermModifier modifiers = vtermModifiers(event->modifiers());
  const VTermKey key = vtermKey(event->key());
  {
    // Needed for the link as well as the engine, because some branches append to link_->sent
    // directly and a feeding thread may be writing to it too.
    std::lock_guard guard(lock_);
    if (key != VTERM_KEY_NONE) {
      engine_->key(key, key == VTERM_KEY_TAB && event->key() == Qt::Key_Backtab
                            ? static_cast<VTermModifier>(modifiers | VTERM_MOD_SHIFT)
                            : modifiers);
    } else if ((event->modifiers() & Qt::ControlModifier) && event->text().size() == 1 &&
               (event->text()[0].unicode() < 0x20 || event->text()[0].unicode() == 0x7f)) {
      // The legacy control byte the keyboard layout gives (Ctrl+[ is ESC).
      if (modifiers & VTERM_MOD_ALT) link_->sent.push_back('\x1b');
      link_->sent.push_back(static_cast<char>(event->text()[0].unicode()));
    } else if ((event->modifiers() & Qt::ControlModifier) && event->key() < 0x80 &&
               event->key() >= 0x20) {
      engine_->character(QChar::toLower(static_cast<char32_t>(event->key())), modifiers);
    } else if (!event->text().isEmpty()) {
      // The text already reflects Shift, which turned "a" into "A", so only Alt is passed on.
      const auto altOnly = static_cast<VTermModifier>(modifiers & VTERM_MOD_ALT);
      for (char32_t codepoint : event->text().toUcs4()) {
        if (codepoint >= 0x20 && codepoint != 0x7f) {
          engine_->character(codepoint, altOnly);
        } else {
          link_->sent.push_back(static_cast<char>(codepoint));
        }
      }
    } else {
      // Keys that produce nothing, such as Shift pressed alone, return here and so leave the
      // selection and scroll position untouched.
      event->ignore();
      return;
    }
  }
  // Typing jumps back to the live screen and drops the selection.
  scrollOffset_ = 0;
  selectionAnchor_.reset();
  selectionHead_.reset();
  event->accept();
  flushPending();
  update();
}

bool YarvelTerminalView::sendMouseToProgram(QMouseEvent* event, bool pressed, bool released) {
  // Holding Shift keeps the mouse for local selection even when the program asks for mouse events.
  if (event->modifiers() & Qt::ShiftModifier) return false;
  std::lock_guard guard(lock_);
  if (!engine_->mouseReporting()) return false;
  const int row =
      std::clamp(static_cast<int>(event->position().y() / cellHeight_), 0, engine_->rows() - 1);
  // Unlike pointAt, this needs the cell under the pointer, so it truncates and stops at the last
  // column.
  const int column =
      std::clamp(static_cast<int>(event->position().x() / cellWidth_), 0, engine_->columns() - 1);
  const VTermModifier modifiers = vtermModifiers(event->modifiers());
  // The button call carries no position, so the pointer has to be moved first. A plain move ends
  // after this step.
  engine_->mouseMove(row, column, modifiers);
  if (pressed || released) {
    const int button = event->button() == Qt::LeftButton     ? 1
                       : event->button() == Qt::MiddleButton ? 2
                                                             : 3;
    engine_->mouseButton(button, pressed, modifiers);
  }
  return true;
}

// Widens from the given cell to both sides until it meets an empty cell, a space or the edge of
// the line. For "ls foo" and column 4, first goes back to 3 and end stops at 6, which yields
// "foo". An empty line makes first -1 and returns an empty string.
QString YarvelTerminalView::wordAt(TerminalPoint point) const {
  std::lock_guard guard(lock_);
  const auto cells = engine_->line(point.line);
  auto isWordCell = [&](int column) {
    if (column < 0 || column >= static_cast<int>(cells.size())) return false;
    const auto& text = cells[static_cast<size_t>(column)].text;
    return !text.empty() && text[0] > U' ';
  };
  int first = std::min<int>(point.column, static_cast<int>(cells.size()) - 1);
  if (!isWordCell(first)) return {};
  int end = first;
  while (isWordCell(first - 1)) --first;
  while (isWordCell(end)) ++end;
  return engine_->text({point.line, first}, {point.line, end});
}

void YarvelTerminalView::mousePressEvent(QMouseEvent* event) {
  if (installedPointerFocus_ && !hasActiveFocus()) forceActiveFocus(Qt::MouseFocusReason);
  // The program has first claim on the click; link opening, pasting and selecting follow only if
  // it does not take it.
  if (sendMouseToProgram(event, true, false)) {
    flushPending();
    event->accept();
    return;
  }
  if (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ControlModifier)) {
    const QString word = wordAt(pointAt(event->position()));
    if (!word.isEmpty() && delegateOwner_ && delegate_ != nullptr) delegate_->requestOpenLink(word);
    event->accept();
    return;
  }
  if (event->button() == Qt::MiddleButton) {
    pasteAction();
  } else if (event->button() == Qt::LeftButton) {
    selectionAnchor_ = pointAt(event->position());
    // Starting with both ends equal clears the earlier selection until the pointer moves.
    selectionHead_ = selectionAnchor_;
    selecting_ = true;
    update();
  }
  event->accept();
}

void YarvelTerminalView::mouseMoveEvent(QMouseEvent* event) {
  if (sendMouseToProgram(event, false, false)) {
    flushPending();
    return;
  }
  if (!selecting_) return;
  selectionHead_ = pointAt(event->position());
  update();
}

void YarvelTerminalView::mouseReleaseEvent(QMouseEvent* event) {
  if (sendMouseToProgram(event, false, true)) {
    flushPending();
    return;
  }
  selecting_ = false;
}

void YarvelTerminalView::wheelEvent(QWheelEvent* event) {
  // A usual wheel notch reports 120, which makes three steps; movements smaller than 40 are
  // dropped.
  const int steps = event->angleDelta().y() / 40;
  if (steps == 0) return;
  {
    std::lock_guard guard(lock_);
    if (engine_->altScreen() || engine_->mouseReporting()) {
      // Programs on the alternate screen scroll themselves.
      const VTermKey key = steps > 0 ? VTERM_KEY_UP : VTERM_KEY_DOWN;
      if (engine_->mouseReporting()) {
        // A program with mouse reporting gets one button press per wheel event, however many steps
        // it holds, while the other branch sends one arrow key per step.
        engine_->mouseButton(steps > 0 ? 4 : 5, true, VTERM_MOD_NONE);
      } else {
        for (int step = 0; step < std::abs(steps); ++step) engine_->key(key, VTERM_MOD_NONE);
      }
    } else {
      // Positive steps go back into the history; zero is the live screen.
      scrollOffset_ = std::clamp(scrollOffset_ + steps, 0, engine_->scrollbackCount());
    }
  }
  flushPending();
  update();
  event->accept();
}

void YarvelTerminalView::focusInEvent(QFocusEvent* event) {
  QQuickPaintedItem::focusInEvent(event);
  // The cursor is a filled block with focus and an outline without it, so a focus change needs a
  // repaint.
  update();
}

void YarvelTerminalView::focusOutEvent(QFocusEvent* event) {
  QQuickPaintedItem::focusOutEvent(event);
  update();
}

void YarvelTerminalView::paint(QPainter* painter) {
  std::vector<std::vector<TerminalCell>> lines;
  TerminalPoint cursor;
  bool cursorVisible;
  int first;
  {
    // Lines, cursor and first line index are copied under one lock, so they belong to the same
    // moment and the slow drawing does not hold up a feeding thread.
    std::lock_guard guard(lock_);
    first = firstVisibleLine();
    for (int row = 0; row < engine_->rows(); ++row) lines.push_back(engine_->line(first + row));
    cursor = engine_->cursor();
    cursorVisible = engine_->cursorVisible() && !displayShutDown_;
  }
  std::optional<std::pair<TerminalPoint, TerminalPoint>> selection;
  if (hasActiveSelection()) selection = std::minmax(*selectionAnchor_, *selectionHead_);
  const QColor selectionColor = QColor::fromRgbF(0.25f, 0.40f, 0.70f);

  QFont bold = font_, italic = font_, boldItalic = font_;
  bold.setBold(true);
  italic.setItalic(true);
  boldItalic.setBold(true);
  boldItalic.setItalic(true);
  const qreal ascent = QFontMetricsF(font_).ascent();
  for (size_t row = 0; row < lines.size(); ++row) {
    const qreal y = static_cast<qreal>(row) * cellHeight_;
    const int lineIndex = first + static_cast<int>(row);
    for (size_t column = 0; column < lines[row].size(); ++column) {
      const TerminalCell& cell = lines[row][column];
      const TerminalPoint here{lineIndex, static_cast<int>(column)};
      // The end is exclusive, matching selectedText.
      const bool selected = selection && selection->first <= here && here < selection->second;
      QColor foreground = cellColor(cell.foreground);
      QColor background = cell.defaultBackground ? background_ : cellColor(cell.background);
      // The order sets the priority: reverse video swaps the colours first, then the selection
      // replaces the background, and a focused cursor overrides both.
      if (cell.reverse) std::swap(foreground, background);
      if (selected) background = selectionColor;
      const bool isCursor = cursorVisible && here == cursor;
      const QRectF box(static_cast<qreal>(column) * cellWidth_, y, cellWidth_ * cell.width,
                       cellHeight_);
      if (isCursor && hasActiveFocus()) {
        background = caret_;
        foreground = background_;
      }
      // The item's fill colour already covers the default background.
      if (background != background_) painter->fillRect(box, background);
      if (isCursor && !hasActiveFocus()) {
        painter->setPen(caret_);
        // Half a unit inwards keeps the one-unit outline inside the cell.
        painter->drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
      }
      if (cell.text.empty()) continue;
      QFont& face = cell.bold ? (cell.italic ? boldItalic : bold) : (cell.italic ? italic : font_);
      // The four fonts are shared by all cells, so both attributes are set each time, or one
      // cell's underline would carry over to the next.
      face.setUnderline(cell.underline);
      face.setStrikeOut(cell.strike);
      painter->setFont(face);
      painter->setPen(foreground);
      painter->drawText(
          QPointF(box.x(), y + ascent),
          QString::fromUcs4(cell.text.data(), static_cast<qsizetype>(cell.text.size())));
    }
  }
}

}  // namespace yarvel::terminal
