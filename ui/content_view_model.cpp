/*
 * Exposes to QML whether the model is installed, forwarding the bridge's change signal, and the
 * physical memory in whole GiB.
 */
#include "ui/content_view_model.h"

#include "platform/physical_memory.h"
#include "ui/tavik_bridge.h"

namespace tavik::ui {

ContentViewModel::ContentViewModel(QObject* parent)
    : QObject(parent), bridge_(*TavikBridge::current()) {
  connect(&bridge_, &TavikBridge::doesModelExistChanged, this,
          &ContentViewModel::doesModelExistChanged);
}

bool ContentViewModel::doesModelExist() const { return bridge_.doesModelExist(); }

int ContentViewModel::ram() const {
  return static_cast<int>(platform::ramGiB(platform::physicalMemory()));
}

}  // namespace tavik::ui
