/*
 * Drives a real pipeline::Tavik from the screen tests, with its generation replaced by runScripted
 * and its upscaling by nothing. The test side queues Commands through send under lock_. On the
 * generation's thread, runScripted waits on commanded_ and turns each command into a progress
 * report until a finish command or shutdown ends the generation. The request each generation
 * received is copied into last_ and counted on the main actor, so property reads see it only after
 * that post has run. Both reset and the destructor send a finish first, so that no generation is
 * left waiting.
 */
#include "tests/ui/screens/generation_script.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <fstream>

#include "platform/main_actor.h"
#include "platform/png.h"
#include "tests/ui/screens/test_pictures.h"
#include "tools/tavik-generate/generate_arguments.h"
#include "ui/tavik_bridge.h"

namespace tavik::ui::testing {

GenerationScript::GenerationScript(std::filesystem::path home, std::filesystem::path album,
                                   QObject* parent)
    : QObject(parent), home_(home), album_(std::move(album)) {
  pipeline::Tavik::Options options;
  options.folders.documents = home;
  // 16 << 30 is 16 GiB when counted in bytes.
  options.physicalMemory = uint64_t{16} << 30;
  // Every Start the bridge makes lands here, on the generation's thread, and no network runs.
  options.generation = [this](const pipeline::GenerationRequest& request, pipeline::Tavik& tavik,
                              std::stop_token shutdown) { runScripted(request, tavik, shutdown); };
  // Scripted reports show as sent: no enlargement of finished pictures.
  options.upscale = [](const platform::Image&) { return std::optional<platform::Image>(); };
  tavik_ = std::make_unique<pipeline::Tavik>(std::move(options));
  // The bridge holds a reference to *tavik_, so it is made after it and destroyed before it.
  bridge_ = std::make_unique<TavikBridge>(*tavik_);
  connect(bridge_.get(), &TavikBridge::busyChanged, this, &GenerationScript::busyChanged);
  connect(bridge_.get(), &TavikBridge::inputImageChanged, this, &GenerationScript::hasInputChanged);
}

GenerationScript::~GenerationScript() {
  // A generation blocked in runScripted would otherwise keep waiting; the finish lets it return
  // before the bridge shuts down.
  finishGeneration();
  bridge_->shutdown();
  bridge_.reset();
  tavik_.reset();
}

bool GenerationScript::busy() const { return bridge_->busy(); }
bool GenerationScript::hasInput() const { return bridge_->inputImage().has_value(); }

void GenerationScript::reset() {
  finishGeneration();
  while (bridge_->busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  {
    std::lock_guard lock(lock_);
    // This drops commands that no generation consumed, such as the finish above when nothing was
    // running.
    commands_.clear();
  }
  // No picture, an empty stage and zero progress put the published report back to its start.
  pipeline::reportProgress(std::nullopt, "", *tavik_, 0.0);
  tavik_->setInputImage(std::nullopt);
  std::error_code ignored;
  // The error_code form quietly passes over an album that was never created.
  std::filesystem::remove_all(album_, ignored);
  generations_ = 0;
  last_ = {};
  emit generationsChanged();
}

void GenerationScript::setModelExists(bool exists) { tavik_->setDoesModelExist(exists); }

void GenerationScript::publish(const QString& picture, double progress, const QString& stage) {
  pipeline::reportProgress(testPicture(picture.toStdString()), stage.toStdString(), *tavik_,
                           progress);
}

void GenerationScript::report(const QString& picture, double progress, const QString& stage) {
  send({false, picture, progress, stage.toStdString()});
}

// The picture, progress and stage are unused when finish is set.
void GenerationScript::finishGeneration() { send({true, {}, 0, {}}); }

void GenerationScript::send(Command command) {
  {
    std::lock_guard lock(lock_);
    commands_.push_back(std::move(command));
  }
  // Notifying after the lock is released lets the woken generation take the lock at once.
  commanded_.notify_all();
}

void GenerationScript::setInput(const QString& picture) {
  tavik_->setInputImage(testPicture(picture.toStdString()));
}

int GenerationScript::albumFiles() const {
  std::error_code error;
  int files = 0;
  for (auto it = std::filesystem::directory_iterator(album_, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++files;
  }
  return files;
}

QUrl GenerationScript::pictureFile(const QString& picture) {
  const std::filesystem::path file = home_ / (picture.toStdString() + ".png");
  std::filesystem::create_directories(home_);
  // testPicture has no picture for an unknown name, so such names get a file of text that is not a
  // PNG.
  if (auto image = testPicture(picture.toStdString())) {
    // writePng returns an empty string on success and a message otherwise; a failure is only
    // logged.
    if (std::string failure = platform::writePng(*image, file); !failure.empty()) {
      qWarning("%s", failure.c_str());
    }
  } else {
    std::ofstream(file) << "no PNG at all";
  }
  return QUrl::fromLocalFile(QString::fromStdString(file.string()));
}

QUrl GenerationScript::folderOfFiles(const QStringList& names) {
  // This counter is shared by all calls, so each call gets a folder of its own: files-1, files-2
  // and so on.
  static int made = 0;
  const std::filesystem::path folder = home_ / ("files-" + std::to_string(++made));
  std::filesystem::create_directories(folder);
  for (const QString& name : names) std::ofstream(folder / name.toStdString()).close();
  return QUrl::fromLocalFile(QString::fromStdString(folder.string()));
}

QString GenerationScript::differenceFromCommandLine(const QStringList& arguments) const {
  std::vector<std::string> words = {"tavik-generate"};
  for (const QString& argument : arguments) words.push_back(argument.toStdString());
  // The last request's seed is appended so the seed always agrees; this method never writes the
  // output path.
  words.insert(words.end(), {"--out", "unused.png", "--seed", std::to_string(last_.seed)});
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  std::string error;
  const auto parsed = tools::parseGenerateArguments(int(argv.size()), argv.data(), error);
  // A command line the parser rejects returns the parser's message instead of a field.
  if (!parsed) return QString::fromStdString(error);
  const pipeline::GenerationRequest made = tools::generateRequest(*parsed, last_.inputImage, *parsed->seed);
  // Fields are compared in this order, and only the first difference is returned, e.g. "steps: 30"
  // when only the steps differ.
  if (made.prompt != last_.prompt) return "prompt: " + QString::fromStdString(made.prompt);
  if (made.antiPrompt != last_.antiPrompt) return "negative: " + QString::fromStdString(made.antiPrompt);
  if (made.steps != last_.steps) return "steps: " + QString::number(made.steps);
  if (made.guidance != last_.guidance) return "guidance: " + QString::number(made.guidance);
  if (made.seed != last_.seed) return "seed: " + QString::number(made.seed);
  if (made.strength != last_.strength) return "strength";
  if (made.inputImage.has_value() != last_.inputImage.has_value()) return "input picture";
  return {};
}

void GenerationScript::runScripted(const pipeline::GenerationRequest& request,
                                   pipeline::Tavik& tavik, std::stop_token shutdown) {
  // A finish sent before this generation began belongs to an earlier one; the test sends this
  // one's commands only once it has seen it counted.
  {
    std::lock_guard lock(lock_);
    commands_.clear();
  }
  // The request is captured by value because the task runs later on the main actor, which is the
  // only place last_ and generations_ are changed.
  platform::MainActor::shared().post([this, request] {
    last_ = request;
    ++generations_;
    emit generationsChanged();
  });
  for (;;) {
    Command command;
    {
      std::unique_lock lock(lock_);
      // The wait returns false only when shutdown is requested while the queue is still empty,
      // which ends the generation without a finish.
      if (!commanded_.wait(lock, shutdown, [this] { return !commands_.empty(); })) return;
      command = std::move(commands_.front());
      commands_.pop_front();
    }
    // Returning ends this generation, and later reports need a new Start.
    if (command.finish) return;
    (void)pipeline::reportProgressAsync(testPicture(command.picture.toStdString()), command.stage,
                                        tavik, command.progress);
  }
}

}  // namespace tavik::ui::testing
