// The terminal-emulator view: draws the engine's cells (colours, bold/italic/underline, cursor,
// selection, scroll-back), sizes the grid to the item, and feeds keys, mouse and paste back to
// its delegate. Lives on the GUI thread; only `feed` may be called from any thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QQuickPaintedItem>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "terminal/terminal_engine.h"

namespace yarvel::terminal {

// What the view asks of its session (called on the GUI thread).
class TerminalViewDelegate {
 public:
  virtual ~TerminalViewDelegate() = default;
  virtual void sizeChanged(int columns, int rows) = 0;
  virtual void send(const QByteArray& bytes) = 0;
  virtual void requestOpenLink(const QString& link) = 0;
  virtual void bell() = 0;
  virtual void clipboardCopy(const QByteArray& bytes) = 0;
};

class YarvelTerminalView;

// The view's byte-feed entry as a value that may outlive the view: after the view is gone,
// bytes fed here are dropped.
class TerminalByteFeed {
 public:
  void feed(const QByteArray& bytes);

 private:
  friend class YarvelTerminalView;
  std::mutex lock_;
  YarvelTerminalView* view_ = nullptr;
};

struct TerminalOptions {
  int columns = 80;
  int rows = 24;
  int scrollback = 500;
};

class YarvelTerminalView : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(int columns READ columns NOTIFY gridChanged)
  Q_PROPERTY(int rows READ rows NOTIFY gridChanged)

 public:
  explicit YarvelTerminalView(QQuickItem* parent = nullptr);
  YarvelTerminalView(const std::optional<QFont>& font, const TerminalOptions& options,
                     QQuickItem* parent = nullptr);
  ~YarvelTerminalView() override;

  std::function<void()> pasteInput;
  std::function<void()> attachedToWindow;
  std::function<void()> laidOut;
  bool installedPointerFocus() const { return installedPointerFocus_; }

  // The delegate is held weakly through its owning object.
  void setDelegate(QObject* owner, TerminalViewDelegate* delegate);
  void setColors(const QColor& background, const QColor& text, const QColor& caret);

  int columns() const;
  int rows() const;
  // Thread-safe byte feed from the host.
  void feed(const QByteArray& bytes);
  std::shared_ptr<TerminalByteFeed> byteFeed() const { return byteFeed_; }
  // Pastes text as the emulator does (bracketed when the program asked for it).
  void paste(const QString& text);
  // The paste action (menu or shortcut): runs pasteInput; the emulator's own paste never runs.
  Q_INVOKABLE void pasteAction();
  // Copies the selection to the clipboard when there is one.
  Q_INVOKABLE void copy();
  bool hasActiveSelection() const;
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE QString selectedText() const;
  uint32_t kittyKeyboardFlags() const;
  // Delivers bytes to the delegate as if typed.
  void sendInput(const QByteArray& bytes);
  void shutdownDisplay();
  bool displayShutDown() const { return displayShutDown_; }
  void playDefaultBell();
  // Fits the grid to the item and runs laidOut.
  void layoutSubviews();
  Q_INVOKABLE QString screenText() const;

  void paint(QPainter* painter) override;

 signals:
  void gridChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void updatePolish() override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  class EngineLink;
  void didMoveToWindow();
  TerminalPoint pointAt(QPointF position) const;
  int firstVisibleLine() const;
  void scheduleRepaint();
  void flushPending();
  bool isOwnShortcut(const QKeyEvent* event) const;
  bool sendMouseToProgram(QMouseEvent* event, bool pressed, bool released);
  QString wordAt(TerminalPoint point) const;

  QFont font_;
  qreal cellWidth_ = 8;
  qreal cellHeight_ = 16;
  QColor background_;
  QColor text_;
  QColor caret_;
  mutable std::mutex lock_;  // guards engine_, link_ pending buffers and selection reads
  std::unique_ptr<EngineLink> link_;
  std::shared_ptr<TerminalByteFeed> byteFeed_ = std::make_shared<TerminalByteFeed>();
  std::unique_ptr<TerminalEngine> engine_;
  std::atomic<bool> displayShutDown_{false};
  std::atomic<bool> flushScheduled_{false};
  QPointer<QObject> delegateOwner_;
  TerminalViewDelegate* delegate_ = nullptr;
  bool installedPointerFocus_ = false;
  std::optional<TerminalPoint> selectionAnchor_;
  std::optional<TerminalPoint> selectionHead_;
  bool selecting_ = false;
  int scrollOffset_ = 0;
};

}  // namespace yarvel::terminal
