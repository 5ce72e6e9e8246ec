#include "app/engine_host/engine_host.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <thread>

#include "app/catalog/hf_catalog.h"
#include "app/engine_host/errors.h"
#include "app/engine_host/python_engine.h"
#include "app/engine_host/python_rirura_bridge.h"
#include "app/logging.h"
#include "app/shell/app_notifier.h"
#include "app/stand_in/launch_services.h"
#include "app/test_runner.h"

namespace yarvel::app::engine_host {
namespace {

struct HostState {
  std::shared_ptr<RiruraEngineBridge> bridge;
  std::optional<QString> startupError;
  bool starting = false;
};

HostState& state() {
  static HostState host;
  return host;
}

void didChange() { emit shell::AppNotifier::shared().engineHostDidChange(); }

QString describe(const std::exception& error) {
  QString text = QString::fromStdString(error.what()) + QLatin1Char('\n');
  if (const auto* known = dynamic_cast<const EngineHostError*>(&error)) {
    return text + QString::fromStdString(known->rendering());
  }
  return text + QString::fromStdString(error.what());
}

}  // namespace

void EngineHost::start() {
  HostState& host = state();
  if (host.bridge || host.starting) return;
  host.starting = true;
  host.startupError.reset();
  didChange();
  PythonEngine& py = PythonEngine::shared();
  std::thread([&py] {
    std::shared_ptr<RiruraEngineBridge> bridge;
    std::optional<QString> error;
    try {
      bridge = std::make_shared<PythonRiruraBridge>(py);
    } catch (const std::exception& failure) {
      error = describe(failure);
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [bridge, error] {
          HostState& host = state();
          host.bridge = bridge;
          host.startupError = error;
          host.starting = false;
          if (error) qCWarning(lcEngineHost).noquote() << "[engine] start failed:" << *error;
          didChange();
          if (bridge && !underTestRunner()) shell::rescanWorkspace(catalog::HFCatalog::shared());
        },
        Qt::QueuedConnection);
  }).detach();
}

std::shared_ptr<RiruraEngineBridge> EngineHost::bridge() { return state().bridge; }

std::optional<QString> EngineHost::startupError() { return state().startupError; }

}  // namespace yarvel::app::engine_host
