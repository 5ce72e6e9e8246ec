#pragma once
// The one transient message line over the play screen, with an optional labelled action. The
// newest message replaces the current one at once and stays 2.5 s (8 s with an action).

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace yarvel::app::view {

class ToastCenter : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)

 public:
  struct Action {
    QString label;
    std::function<void()> run;
  };

  static ToastCenter& shared();
  static constexpr int kDurationMs = 2500;
  static constexpr int kActionDurationMs = 8000;

  void show(const QString& text, std::optional<Action> action = std::nullopt);
  // The wait of the toast shown as `generation` has ended: clears it unless a newer one shows.
  void expire(int generation);
  Q_INVOKABLE void runAction();

  QString text() const { return text_.value_or(QString()); }
  bool showing() const { return text_.has_value(); }
  QString actionLabel() const { return action_ ? action_->label : QString(); }
  int generation() const { return generation_; }

 signals:
  void changed();

 private:
  std::optional<QString> text_;
  std::optional<Action> action_;
  int generation_ = 0;
};

}  // namespace yarvel::app::view
