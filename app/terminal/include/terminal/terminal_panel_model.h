// The panel's own state and the rules its QML binds to: heights, the resize handle, the
// header's texts and enabled states, and the close confirmation.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <optional>

namespace yarvel::terminal {

class DesktopTerminalWorkspace;
class DesktopTerminalSession;

class DesktopTerminalPanelModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(yarvel::terminal::DesktopTerminalWorkspace* workspace READ workspace CONSTANT)
  Q_PROPERTY(
      qreal availableHeight READ availableHeight WRITE setAvailableHeight NOTIFY heightsChanged)
  Q_PROPERTY(qreal height READ height NOTIFY heightsChanged)
  Q_PROPERTY(qreal contentHeight READ contentHeight NOTIFY heightsChanged)
  Q_PROPERTY(bool dragging READ dragging NOTIFY handleChanged)
  Q_PROPERTY(bool resizeHovered READ resizeHovered WRITE setResizeHovered NOTIFY handleChanged)
  Q_PROPERTY(qreal handleOpacity READ handleOpacity NOTIFY handleChanged)
  Q_PROPERTY(qreal handleRowOpacity READ handleRowOpacity NOTIFY handleChanged)
  Q_PROPERTY(QString resizeValue READ resizeValue NOTIFY heightsChanged)
  Q_PROPERTY(bool confirmClose READ confirmClose WRITE setConfirmClose NOTIFY confirmCloseChanged)
  Q_PROPERTY(bool showsContent READ showsContent NOTIFY workspaceChanged)
  Q_PROPERTY(bool showsSessionMenu READ showsSessionMenu NOTIFY workspaceChanged)
  Q_PROPERTY(QString sessionMenuTitle READ sessionMenuTitle NOTIFY workspaceChanged)
  Q_PROPERTY(QStringList sessionTitles READ sessionTitles NOTIFY workspaceChanged)
  Q_PROPERTY(bool pasteEnabled READ pasteEnabled NOTIFY workspaceChanged)

 public:
  static constexpr qreal kHeaderHeight = 34;
  static constexpr qreal kHandleHeight = 44;
  static constexpr qreal kMinimumHeight = 120;

  explicit DesktopTerminalPanelModel(QObject* parent = nullptr);
  DesktopTerminalPanelModel(DesktopTerminalWorkspace* workspace, QObject* parent = nullptr);

  DesktopTerminalWorkspace* workspace() const { return workspace_; }
  qreal availableHeight() const { return availableHeight_; }
  void setAvailableHeight(qreal height);
  qreal height() const { return height_; }
  qreal maxHeight() const;
  qreal contentHeight() const;
  bool dragging() const { return dragHeight_.has_value(); }
  bool resizeHovered() const { return resizeHovered_; }
  void setResizeHovered(bool hovered);
  qreal handleOpacity() const { return resizeHovered_ || dragging() ? 0.8 : 0.55; }
  qreal handleRowOpacity() const { return resizeHovered_ || dragging() ? 0.08 : 0.03; }
  QString resizeValue() const;
  bool confirmClose() const { return confirmClose_; }
  void setConfirmClose(bool shown);

  bool showsContent() const;
  bool showsSessionMenu() const;
  QString sessionMenuTitle() const;
  QStringList sessionTitles() const;
  bool pasteEnabled() const;

  // A drag of the handle; the translation is from the drag's start, positive downwards.
  Q_INVOKABLE void dragChanged(qreal translation);
  Q_INVOKABLE void dragEnded();
  Q_INVOKABLE void increment();
  Q_INVOKABLE void decrement();
  // "End session" of the close confirmation.
  Q_INVOKABLE void endSession();

 signals:
  void heightsChanged();
  void handleChanged();
  void confirmCloseChanged();
  void workspaceChanged();

 private:
  void setHeight(qreal height);

  QPointer<DesktopTerminalWorkspace> workspace_;
  qreal availableHeight_ = 0;
  qreal height_ = 280;
  std::optional<qreal> dragHeight_;
  bool resizeHovered_ = false;
  bool confirmClose_ = false;
};

}  // namespace yarvel::terminal
