/*
 * Function-local statics create each object once on its first call, even when first calls come
 * from several threads at once; the queue's creation makes the device first.
 */
#include "pipeline/process_device.h"

namespace tavik::pipeline {

engine::Device& processDevice() {
  static engine::Device device;
  return device;
}

engine::CommandQueue& processQueue() {
  static engine::CommandQueue queue(processDevice());
  return queue;
}

}  // namespace tavik::pipeline
