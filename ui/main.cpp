// The application: one window holding the root view over the shared model object.
//   tavik [--screenshot FILE [--after MS]]

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <memory>

#include "pipeline/tavik.h"
#include "platform/main_actor.h"
#include "ui/application_setup.h"
#include "ui/main_actor_binding.h"
#include "ui/tavik_bridge.h"
#include "ui/window_screenshot.h"

Q_IMPORT_QML_PLUGIN(TavikPlugin)

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Tavik"));

  QCommandLineParser options;
  options.setApplicationDescription(QStringLiteral("Turns a written description into a picture."));
  options.addHelpOption();
  QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                QStringLiteral("Write the window as PNG to FILE, then quit."),
                                QStringLiteral("FILE"));
  QCommandLineOption after(QStringLiteral("after"),
                           QStringLiteral("Take the screenshot MS ms after the first frame."),
                           QStringLiteral("MS"), QStringLiteral("0"));
  options.addOption(screenshot);
  options.addOption(after);
  options.process(app);
  bool afterIsNumber = false;
  const int afterMs = options.value(after).toInt(&afterIsNumber);
  if (!afterIsNumber || afterMs < 0) {
    std::fprintf(stderr, "tavik: --after takes a number of milliseconds\n");
    return 2;
  }

  tavik::ui::useApplicationStyle();
  tavik::ui::MainActorBinding mainActor(tavik::platform::MainActor::shared());
  tavik::ui::TavikBridge bridge(tavik::pipeline::Tavik::shared());

  int status = 1;
  {
    QQmlApplicationEngine engine;
    tavik::ui::prepareEngine(engine, bridge);
    engine.load(tavik::ui::applicationWindowUrl());
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    if (!window) return 1;
    if (options.isSet(screenshot)) {
      new tavik::ui::WindowScreenshot(*window, options.value(screenshot), afterMs);
    }
    status = app.exec();
    // The window is closed: a running generation ends within a step before the views go; the
    // download overlay's flow stops as its view model goes with the engine.
    bridge.shutdown();
  }
  mainActor.drainNow();
  return status;
}
