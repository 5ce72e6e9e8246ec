/*
 * Builds the fixed-size installer window and redraws it from the model. The constructor creates
 * the widgets for all states at once and connects the buttons to model slots; refresh() then shows
 * the ones that fit the current state. Data flows one way: a click calls the model, the model
 * emits changed, and refresh() reads the getters again. Showing the window also attaches the close
 * guard and schedules a requested update.
 */
#include "installer/installer_view.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "installer/installer_lifecycle.h"

namespace yarvel::installer {
namespace {

const QColor kAccent(255, 121, 0);

// A pointSize of 0 keeps the inherited font size.
QLabel* label(QWidget* parent, const char* name, int pointSize = 0, bool secondary = false) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  if (pointSize) {
    QFont f = l->font();
    f.setPointSize(pointSize);
    l->setFont(f);
  }
  if (secondary) l->setStyleSheet("color: palette(mid);");
  return l;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  return b;
}

}  // namespace

InstallerView::InstallerView(InstallerModel* model, QWidget* parent) : QWidget(parent), model_(model) {
  // The view takes ownership of the model, so deleting the view deletes the model too, and
  // pointers the worker thread holds to it become null.
  model_->setParent(this);
  setFixedSize(620, 430);
  setStyleSheet(QString("QPushButton#primary, QPushButton#openYarvel { background: %1; color: white; "
                        "padding: 4px 14px; border-radius: 5px; }"
                        "QPushButton#primary:disabled { background: #d8d8d8; color: #888; }")
                    .arg(kAccent.name()));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(28, 28, 28, 28);
  outer->setSpacing(20);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  symbol_ = label(this, "symbol");
  symbol_->setFixedSize(40, 40);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  title_ = label(this, "title", 20);
  QFont bold = title_->font();
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  subtitle_ = label(this, "subtitle", 0, true);
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  header->addWidget(symbol_);
  header->addLayout(titles, 1);
  outer->addLayout(header);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  outer->addWidget(divider);

  explanation_ = label(this, "explanation");
  note_ = label(this, "internetNote", 0, true);
  note_->setText("An internet connection is needed to download Python and the training dependencies. The first "
                 "setup can take several minutes.");
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  // Equal minimum and maximum turn the bar into a busy indicator, as the model reports phases in
  // words and has no percentage to show.
  progress_->setRange(0, 0);
  progress_->setMaximumHeight(8);
  progress_->setTextVisible(false);
  phase_ = label(this, "phase");
  error_ = new QTextEdit(this);
  error_->setObjectName("error");
  error_->setReadOnly(true);
  error_->setMaximumHeight(110);
  error_->setStyleSheet("color: red;");
  finishedText_ = label(this, "finishedText");
  relaunch_ = label(this, "relaunchMessage", 0, true);
  notice_ = label(this, "notice", 0, true);
  finishedButtons_ = new QWidget(this);
  auto* actions = new QHBoxLayout(finishedButtons_);
  actions->setContentsMargins(0, 0, 0, 0);
  actions->setSpacing(12);
  auto* openYarvel = button(finishedButtons_, "openYarvel", "Open Orvane");
  auto* openTerminal = button(finishedButtons_, "openTerminal", "Open Terminal");
  auto* showToolkit = button(finishedButtons_, "showIsaacLab", "Show Isaac Lab");
  actions->addWidget(openYarvel);
  actions->addWidget(openTerminal);
  actions->addWidget(showToolkit);
  actions->addStretch(1);
  // These widgets share one column. Hidden widgets take no space in a Qt layout, so refresh() can
  // switch between states without rebuilding it. The casts give the list a single element type.
  for (QWidget* w : {static_cast<QWidget*>(explanation_), static_cast<QWidget*>(note_),
                     static_cast<QWidget*>(progress_), static_cast<QWidget*>(phase_),
                     static_cast<QWidget*>(error_), static_cast<QWidget*>(finishedText_),
                     static_cast<QWidget*>(relaunch_), static_cast<QWidget*>(notice_), finishedButtons_})
    outer->addWidget(w);
  outer->addStretch(1);

  auto* bottom = new QHBoxLayout;
  log_ = button(this, "showLog", "Show installation log");
  log_->setFlat(true);
  log_->setStyleSheet(QString("color: %1; text-decoration: underline;").arg(kAccent.name()));
  primary_ = button(this, "primary", "Install");
  done_ = button(this, "done", "Done");
  bottom->addWidget(log_);
  bottom->addStretch(1);
  bottom->addWidget(primary_);
  bottom->addWidget(done_);
  outer->addLayout(bottom);

  connect(primary_, &QPushButton::clicked, model_, &InstallerModel::install);
  connect(openYarvel, &QPushButton::clicked, model_, &InstallerModel::openYarvel);
  connect(openTerminal, &QPushButton::clicked, model_, &InstallerModel::openTerminal);
  connect(showToolkit, &QPushButton::clicked, model_, &InstallerModel::openProjects);
  connect(log_, &QPushButton::clicked, model_, &InstallerModel::openLog);
  connect(done_, &QPushButton::clicked, this, [this] {
    // Asking first means that a refused click only updates the phase text. An allowed one calls
    // close(), whose event makes the guard ask canClose() again.
    if (InstallerLifecycle::shared().canClose()) window()->close();
  });
  // Return triggers the primary button, or "Done" once finished.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter})
    connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, this, [this] {
      QPushButton* target = model_->finished() ? done_ : primary_;
      // The target is checked at the moment of the key press. During a run the primary button is
      // disabled, so Return cannot start a second installation.
      if (target->isVisible() && target->isEnabled()) target->click();
    });
  connect(model_, &InstallerModel::changed, this, &InstallerView::refresh);
  // The first call fills in the initial state, which includes any error set in the model's
  // constructor, before a changed signal has arrived.
  refresh();
}

// Sets text and visibility from the model each time and keeps no state of its own, so repeated or
// merged signals do no harm. For example, during a first run the progress bar and phase are
// visible and the primary button is disabled; once finished, these give way to the action buttons
// and Done.
void InstallerView::refresh() {
  const InstallerModel& m = *model_;
  bool finished = m.finished();
  auto icon = style()->standardIcon(finished ? QStyle::SP_DialogApplyButton : QStyle::SP_DriveHDIcon);
  symbol_->setPixmap(icon.pixmap(36, 36));
  // The picture is a standard Qt icon; the model's symbol name is kept only as a property on the
  // label.
  symbol_->setProperty("symbolName", m.symbol());
  title_->setText(m.title());
  subtitle_->setText(m.subtitle());
  explanation_->setText(m.explanation());
  explanation_->setVisible(!finished);
  note_->setVisible(!finished);
  progress_->setVisible(!finished && m.running());
  phase_->setText(m.phase());
  phase_->setVisible(!finished);
  error_->setVisible(!finished && m.error().has_value());
  // The fallback to an empty string clears the text of an earlier error when a retry begins.
  error_->setPlainText(QString::fromStdString(m.error().value_or("")));
  // This is the same text as explanation_ shows, but only one of the two labels is visible at a
  // time.
  finishedText_->setText(m.explanation());
  finishedText_->setVisible(finished);
  relaunch_->setVisible(finished && m.relaunchMessage().has_value());
  relaunch_->setText(QString::fromStdString(m.relaunchMessage().value_or("")));
  notice_->setVisible(finished && m.notice().has_value());
  notice_->setText(QString::fromStdString(m.notice().value_or("")));
  finishedButtons_->setVisible(finished);
  log_->setVisible(m.logURL().has_value());
  primary_->setVisible(!finished);
  primary_->setText(m.primaryLabel());
  primary_->setEnabled(m.primaryEnabled());
  primary_->setDefault(!finished);
  done_->setVisible(finished);
  done_->setDefault(finished);
}

// This can run more than once, for example after hiding and showing again. attach() ignores a
// known window and startRequestedUpdate() acts only once, so repeats are harmless.
void InstallerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  InstallerLifecycle::shared().attach(window());
  // The zero delay lets the show event finish before the update starts. With the model as context,
  // the call is dropped if the model is deleted first.
  QTimer::singleShot(0, model_, &InstallerModel::startRequestedUpdate);
}

// The caller owns the returned widget, and through it the model.
QWidget* makeInstallerWindow(InstallerModel* model) {
  auto* view = new InstallerView(model);
  view->setObjectName("installer");
  view->setWindowTitle("Orvane + Isaac Lab Installer");
  return view;
}

}  // namespace yarvel::installer
