// The screens under Qt Quick Test, each test file over a fresh model object whose generation the
// test scripts (no networks run). The album and the model's folders are temporary.

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>
#include <fstream>
#include <memory>

#include "platform/main_actor.h"
#include "tests/support/scratch_folder.h"
#include "tests/ui/screens/generation_script.h"
#include "ui/application_setup.h"
#include "ui/main_actor_binding.h"

Q_IMPORT_QML_PLUGIN(TavikPlugin)

class ScreenTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    // PicturesLocation comes from the user-dirs file of XDG_CONFIG_HOME.
    std::filesystem::create_directories(scratch_.root() / "config");
    std::ofstream(scratch_.root() / "config" / "user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"" << (scratch_.root() / "Pictures").string() << "\"\n";
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((scratch_.root() / "config").string()));
    qputenv("TAVIK_HOME", QByteArray::fromStdString((scratch_.root() / "home").string()));
    qunsetenv("TAVIK_MODEL_URL");
    tavik::ui::useApplicationStyle();
    mainActor_ = std::make_unique<tavik::ui::MainActorBinding>(tavik::platform::MainActor::shared());
  }

  void qmlEngineAvailable(QQmlEngine* engine) {
    // One model object per test file, gone with its engine.
    auto* script = new tavik::ui::testing::GenerationScript(
        scratch_.root() / "home", scratch_.root() / "Pictures" / "Tavik", engine);
    tavik::ui::prepareEngine(*engine, script->bridge());
    engine->rootContext()->setContextProperty(QStringLiteral("script"), script);
  }

  void cleanupTestCase() { mainActor_->drainNow(); }

 private:
  tavik::testsupport::ScratchFolder scratch_{"tavik-screens"};
  std::unique_ptr<tavik::ui::MainActorBinding> mainActor_;
};

QUICK_TEST_MAIN_WITH_SETUP(ui_screens, ScreenTestSetup)

#include "screen_tests_main.moc"
