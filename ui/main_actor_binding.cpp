#include "ui/main_actor_binding.h"

#include <QMetaObject>

#include "platform/main_actor.h"

namespace tavik::ui {

MainActorBinding::MainActorBinding(platform::MainActor& actor, QObject* parent)
    : QObject(parent), actor_(actor) {
  actor_.bindToCurrentThread();
  actor_.setDispatcher([this] { scheduleDrain(); });
  // Jobs posted before the binding existed.
  if (actor_.pending() > 0) scheduleDrain();
}

MainActorBinding::~MainActorBinding() { actor_.setDispatcher(nullptr); }

void MainActorBinding::scheduleDrain() {
  if (scheduled_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before draining: a job posted from here on schedules the next drain.
        scheduled_.store(false);
        actor_.drain();
      },
      Qt::QueuedConnection);
}

void MainActorBinding::drainNow() {
  while (actor_.pending() > 0) actor_.drain();
}

}  // namespace tavik::ui
