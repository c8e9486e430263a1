#pragma once
// The root view's state: whether the model is installed, and what the download overlay starts
// with.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tavik::ui {

class TavikBridge;

class ContentViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool doesModelExist READ doesModelExist NOTIFY doesModelExistChanged)
  Q_PROPERTY(QString downloadMessage READ downloadMessage CONSTANT)
  Q_PROPERTY(int ram READ ram CONSTANT)

 public:
  explicit ContentViewModel(QObject* parent = nullptr);

  bool doesModelExist() const;
  QString downloadMessage() const { return QStringLiteral("Model is downloading, please wait warmly..."); }
  // The physical memory in whole GiB, remainder dropped.
  int ram() const;

 signals:
  void doesModelExistChanged();

 private:
  TavikBridge& bridge_;
};

}  // namespace tavik::ui
