#pragma once
// Runs the main actor's jobs on the Qt event loop of the thread that makes this binding.

#include <QObject>
#include <atomic>

namespace tavik::platform {
class MainActor;
}

namespace tavik::ui {

class MainActorBinding : public QObject {
 public:
  explicit MainActorBinding(platform::MainActor& actor, QObject* parent = nullptr);
  ~MainActorBinding() override;

  // Runs every job waiting now (for shutdown, when no event loop turns any more).
  void drainNow();

 private:
  void scheduleDrain();

  platform::MainActor& actor_;
  // One queued drain at a time, however many jobs are posted before it runs.
  std::atomic<bool> scheduled_{false};
};

}  // namespace tavik::ui
