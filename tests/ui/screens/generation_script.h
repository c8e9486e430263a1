#pragma once
// The screen tests' hand on a real model object whose generation is scripted: the test says
// which reports the running generation sends and when it ends, and reads what Start sent.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <optional>

#include "pipeline/tavik.h"

namespace tavik::ui {
class TavikBridge;
}

namespace tavik::ui::testing {

class GenerationScript : public QObject {
  Q_OBJECT
  Q_PROPERTY(int generations READ generations NOTIFY generationsChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool hasInput READ hasInput NOTIFY hasInputChanged)
  Q_PROPERTY(QString lastPrompt READ lastPrompt NOTIFY generationsChanged)
  Q_PROPERTY(QString lastAntiPrompt READ lastAntiPrompt NOTIFY generationsChanged)
  Q_PROPERTY(double lastSteps READ lastSteps NOTIFY generationsChanged)
  Q_PROPERTY(double lastGuidance READ lastGuidance NOTIFY generationsChanged)
  Q_PROPERTY(bool lastHadInput READ lastHadInput NOTIFY generationsChanged)

 public:
  // The model object's folders live in `home`; the album is where PicturesLocation points.
  GenerationScript(std::filesystem::path home, std::filesystem::path album, QObject* parent = nullptr);
  ~GenerationScript() override;

  TavikBridge& bridge() { return *bridge_; }

  int generations() const { return generations_; }
  bool busy() const;
  bool hasInput() const;
  QString lastPrompt() const { return QString::fromStdString(last_.prompt); }
  QString lastAntiPrompt() const { return QString::fromStdString(last_.antiPrompt); }
  double lastSteps() const { return static_cast<double>(last_.steps); }
  double lastGuidance() const { return last_.guidance; }
  bool lastHadInput() const { return last_.inputImage.has_value(); }

  // Ends any generation and returns the published state and the album to their start.
  Q_INVOKABLE void reset();
  Q_INVOKABLE void setModelExists(bool exists);
  // A report published at once on the main actor, as if a generation sent it.
  Q_INVOKABLE void publish(const QString& picture, double progress, const QString& stage);
  // A report the running generation sends from its own thread.
  Q_INVOKABLE void report(const QString& picture, double progress, const QString& stage);
  Q_INVOKABLE void finishGeneration();
  Q_INVOKABLE void setInput(const QString& picture);
  Q_INVOKABLE int albumFiles() const;
  // A PNG file of the named picture, or a file of the given bytes that is no PNG ("garbage").
  Q_INVOKABLE QUrl pictureFile(const QString& picture);
  // A new folder holding empty files of these names.
  Q_INVOKABLE QUrl folderOfFiles(const QStringList& names);
  // Empty when tavik-generate with these arguments and the last Start's seed (and input picture)
  // makes the very request that Start sent; else the first field that differs.
  Q_INVOKABLE QString differenceFromCommandLine(const QStringList& arguments) const;

 signals:
  void generationsChanged();
  void busyChanged();
  void hasInputChanged();

 private:
  struct Command {
    bool finish = false;
    QString picture;
    double progress = 0;
    std::string stage;
  };

  void runScripted(const pipeline::GenerationRequest& request, pipeline::Tavik& tavik,
                   std::stop_token shutdown);
  void send(Command command);

  std::filesystem::path home_;
  std::filesystem::path album_;
  std::mutex lock_;
  std::condition_variable_any commanded_;
  std::deque<Command> commands_;
  int generations_ = 0;
  pipeline::GenerationRequest last_;
  std::unique_ptr<pipeline::Tavik> tavik_;
  std::unique_ptr<TavikBridge> bridge_;
};

}  // namespace tavik::ui::testing
