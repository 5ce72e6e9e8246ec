#pragma once
// The installer's one panel (620 × 430) over the model: install, update or retry, then open
// the application, a terminal, the toolkit folder or the log.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

#include "installer/installer_model.h"

namespace yarvel::installer {

class InstallerView : public QWidget {
  Q_OBJECT

 public:
  explicit InstallerView(InstallerModel* model, QWidget* parent = nullptr);
  InstallerModel* model() const { return model_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  InstallerModel* model_;
  QLabel *symbol_, *title_, *subtitle_, *explanation_, *note_, *phase_, *finishedText_, *relaunch_, *notice_;
  QProgressBar* progress_;
  QTextEdit* error_;
  QWidget* finishedButtons_;
  QPushButton *primary_, *done_, *log_;
};

// The window: titled "Orvane + Isaac Lab Installer", sized by its panel, with the close guard.
QWidget* makeInstallerWindow(InstallerModel* model);

}  // namespace yarvel::installer
