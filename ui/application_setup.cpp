/*
 * Prepares Qt Quick for the views: the Fusion style when no style was chosen, the bridge and the
 * picture provider on an engine, and the window's QML address.
 */
#include "ui/application_setup.h"

#include <QQmlEngine>
#include <QQuickStyle>

#include "ui/picture_provider.h"
#include "ui/tavik_bridge.h"

namespace tavik::ui {

void useApplicationStyle() {
  // Fusion follows the system palette, dark or light.
  if (QQuickStyle::name().isEmpty()) QQuickStyle::setStyle(QStringLiteral("Fusion"));
}

void prepareEngine(QQmlEngine& engine, TavikBridge& bridge) {
  // Set first, so the view models that QML creates can reach the bridge.
  TavikBridge::setCurrent(&bridge);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.addImageProvider(QStringLiteral("tavik"), new PictureProvider(bridge));
}

QUrl applicationWindowUrl() { return QUrl(QStringLiteral("qrc:/qt/qml/Tavik/TavikApp.qml")); }

}  // namespace tavik::ui
