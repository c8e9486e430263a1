#pragma once
// What every window of the views needs before its QML loads: the controls' style, the picture
// provider and the bridge the view models reach.

#include <QUrl>

class QQmlEngine;

namespace tavik::ui {

class TavikBridge;

// Call before the first QML engine exists.
void useApplicationStyle();
// Registers the picture provider on `engine` and makes `bridge` the current one.
void prepareEngine(QQmlEngine& engine, TavikBridge& bridge);
// The application window's QML file.
QUrl applicationWindowUrl();

}  // namespace tavik::ui
