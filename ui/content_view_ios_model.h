/*
 * Holds the main screen's five editable settings in one ScreenSettings value and exposes them to
 * QML as read-write properties, each with its own change signal. The derived labels reuse their
 * source's signals: stepsLabel and guidanceLabel notify on stepsChanged and guidanceChanged, and
 * buttonLabel on isRunningChanged, so QML rereads a label whenever its value may have moved.
 * Stage, progress, the running flag and the button's enabled state are read-only and carry their
 * own signals. startGeneration composes the request from settings_ as they are at the call, so
 * later edits do not reach a request already handed over.
 */
#pragma once
// The main screen's settings and what it shows of a generation; Start composes the request.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ui/logic/request_composition.h"

namespace tavik::ui {

class TavikBridge;

class ContentView_iOSModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged)
  Q_PROPERTY(QString antiPrompt READ antiPrompt WRITE setAntiPrompt NOTIFY antiPromptChanged)
  Q_PROPERTY(double steps READ steps WRITE setSteps NOTIFY stepsChanged)
  Q_PROPERTY(double guidance READ guidance WRITE setGuidance NOTIFY guidanceChanged)
  Q_PROPERTY(bool isNSFW READ isNSFW WRITE setIsNSFW NOTIFY isNSFWChanged)
  Q_PROPERTY(QString tavPrompt READ tavPrompt CONSTANT)
  Q_PROPERTY(QString tavAntiPrompt READ tavAntiPrompt CONSTANT)
  Q_PROPERTY(QString stepsLabel READ stepsLabel NOTIFY stepsChanged)
  Q_PROPERTY(QString guidanceLabel READ guidanceLabel NOTIFY guidanceChanged)
  Q_PROPERTY(QString stage READ stage NOTIFY stageChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
  Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY isRunningChanged)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY buttonEnabledChanged)

 public:
  explicit ContentView_iOSModel(QObject* parent = nullptr);

  QString prompt() const { return QString::fromStdString(settings_.prompt); }
  void setPrompt(const QString& prompt);
  QString antiPrompt() const { return QString::fromStdString(settings_.antiPrompt); }
  void setAntiPrompt(const QString& antiPrompt);
  // Kept as a double because the slider moves in fractions; the composed request truncates it, so
  // 28.9 becomes 28 steps.
  double steps() const { return settings_.steps; }
  void setSteps(double steps);
  double guidance() const { return settings_.guidance; }
  void setGuidance(double guidance);
  bool isNSFW() const { return settings_.isNSFW; }
  void setIsNSFW(bool isNSFW);
  QString tavPrompt() const;
  QString tavAntiPrompt() const;
  QString stepsLabel() const;
  QString guidanceLabel() const;

  QString stage() const;
  double progress() const;
  bool isRunning() const;
  QString buttonLabel() const;
  bool buttonEnabled() const;

  // The same struct composeRequest takes; the reference follows later setter calls rather than
  // freezing a copy.
  const ScreenSettings& settings() const { return settings_; }

  // The button's action: Stop during the iteration reports, else Start when idle.
  Q_INVOKABLE void startOrStop();
  // Composes the request from the settings now and hands it to the model object.
  Q_INVOKABLE void startGeneration();

 signals:
  void promptChanged();
  void antiPromptChanged();
  void stepsChanged();
  void guidanceChanged();
  void isNSFWChanged();
  void stageChanged();
  void progressChanged();
  void isRunningChanged();
  void buttonEnabledChanged();

 private:
  // A reference, so the bridge must outlive this model.
  TavikBridge& bridge_;
  // The only store for the five editable properties; string getters convert to QString on every
  // read.
  ScreenSettings settings_;
};

}  // namespace tavik::ui
