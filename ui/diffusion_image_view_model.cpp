/*
 * Backs the picture panel: it picks the result, input or placeholder branch from the bridge's
 * pictures, maps progress to blur and blend, and runs saving and PNG decoding on its own thread
 * pool. Work done on the pool reports back through queued calls on this object, so bridge updates
 * and signal emissions happen on the main thread. An import records the bridge's input-clear
 * counter when it begins; a decode that finishes after a generation cleared the input picture is
 * rejected. The destructor waits for the pool before the members go.
 */
#include "ui/diffusion_image_view_model.h"

#include <QMetaObject>
#include <QStandardPaths>
#include <cstdio>

#include "ui/logic/album_save.h"
#include "ui/logic/picture_blur.h"
#include "ui/logic/picture_import.h"
#include "ui/tavik_bridge.h"

namespace tavik::ui {

DiffusionImageViewModel::DiffusionImageViewModel(QObject* parent)
    : QObject(parent), bridge_(*TavikBridge::current()) {
  connect(&bridge_, &TavikBridge::imageChanged, this, &DiffusionImageViewModel::imageChanged);
  // The branch depends on both pictures, so each picture change also emits branchChanged.
  connect(&bridge_, &TavikBridge::imageChanged, this, &DiffusionImageViewModel::branchChanged);
  connect(&bridge_, &TavikBridge::inputImageChanged, this,
          &DiffusionImageViewModel::inputImageChanged);
  connect(&bridge_, &TavikBridge::inputImageChanged, this,
          &DiffusionImageViewModel::branchChanged);
  connect(&bridge_, &TavikBridge::progressChanged, this,
          &DiffusionImageViewModel::progressChanged);
}

DiffusionImageViewModel::~DiffusionImageViewModel() { waitForWork(); }

DiffusionImageViewModel::Branch DiffusionImageViewModel::branch() const {
  // Result wins over Input: once a generated picture exists, a set input picture is not the branch
  // shown.
  if (bridge_.image()) return Branch::Result;
  if (bridge_.inputImage()) return Branch::Input;
  return Branch::Placeholder;
}

QUrl DiffusionImageViewModel::imageSource() const { return bridge_.imageSource(); }
QUrl DiffusionImageViewModel::inputImageSource() const { return bridge_.inputImageSource(); }
double DiffusionImageViewModel::progress() const { return bridge_.progress(); }
double DiffusionImageViewModel::blurRadius() const { return ui::blurRadius(bridge_.progress()); }

DiffusionImageViewModel::BlendMode DiffusionImageViewModel::blendMode() const {
  // Maps the logic enum onto the QML-registered one: only Normal maps to Normal, any other value
  // to SourceAtop.
  return ui::blendMode(bridge_.progress()) == ui::BlendMode::Normal ? BlendMode::Normal
                                                                     : BlendMode::SourceAtop;
}

void DiffusionImageViewModel::setIsImporting(bool importing) {
  // An unchanged value returns early so QML bindings get no needless notification.
  if (importing == isImporting_) return;
  isImporting_ = importing;
  emit isImportingChanged();
}

void DiffusionImageViewModel::imageTapped() { saveImage(); }

void DiffusionImageViewModel::saveImage() {
  const std::optional<platform::Image>& picture = bridge_.image();
  if (!picture) return;
  // The picture is captured by value and the folder resolved now on the main thread, so later
  // bridge changes do not alter what this save writes.
  workers_.start([this, picture = *picture, folder = albumFolder()] {
    SavedPicture saved = saveToAlbum(picture, folder);
    if (saved.file.empty()) std::fprintf(stderr, "tavik: picture not saved: %s\n", saved.error.c_str());
    // Queued to this object so saveFinished is emitted on the main thread; an empty string reports
    // the failure.
    QMetaObject::invokeMethod(
        this, [this, file = QString::fromStdString(saved.file.string())] { emit saveFinished(file); },
        Qt::QueuedConnection);
  });
}

void DiffusionImageViewModel::placeholderTapped() { setIsImporting(!isImporting_); }

void DiffusionImageViewModel::importImage(const QUrl& file) {
  // A non-local URL is refused at once and no worker is started.
  if (!file.isLocalFile()) {
    emit importFinished(false);
    return;
  }
  // Compared again on the main thread after decoding; any clear in between makes the import
  // rejected.
  const uint64_t clearsAtStart = bridge_.inputClears();
  workers_.start([this, path = std::filesystem::path(file.toLocalFile().toStdString()), clearsAtStart] {
    std::optional<platform::Image> picture = importPicture(path);
    QMetaObject::invokeMethod(
        this,
        [this, picture = std::move(picture), clearsAtStart]() mutable {
          // A generation that ended meanwhile cleared the input picture; this one belongs to
          // no Start and must not leak into the next.
          const bool accepted = picture && bridge_.inputClears() == clearsAtStart;
          // Runs on the main thread because the lambda was queued to this object, so the bridge is
          // only touched there.
          if (accepted) bridge_.setInputImage(std::move(*picture));
          emit importFinished(accepted);
        },
        Qt::QueuedConnection);
  });
}

void DiffusionImageViewModel::importCancelled() { emit importFinished(false); }

std::filesystem::path DiffusionImageViewModel::albumFolder() {
  QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  return std::filesystem::path(pictures.toStdString()) / "Tavik";
}

void DiffusionImageViewModel::waitForWork() { workers_.waitForDone(); }

}  // namespace tavik::ui
