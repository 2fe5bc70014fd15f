/*
 * Keeps the slots in step with the renderer's buffers: start allocates state and slots, prune
 * drops what has been replaced, and slotWord looks a buffer up by its address.
 */
#include "renderer/stream_scene_slots.h"

void StreamBufferSlot::reset() {
  buffer.Reset();
  list.clear();
  words = {0, 0};
  flag = 0;
}

void StreamScene::start() {
  state_ = std::make_shared<StreamSceneState>();
  slots_ = std::make_shared<Slots>();
}

void StreamScene::prune(const std::function<const ID3D12Resource*(std::size_t)>& current) {
  if (!slots_) return;
  bool any = false;
  for (std::size_t i = 0; i < slots_->size(); ++i) {
    StreamBufferSlot& slot = (*slots_)[i];
    // An already empty slot is skipped, whatever the role now holds.
    if (slot.buffer && slot.buffer.Get() != current(i)) slot.reset();
    any = any || slot.buffer;
  }
  if (!any) slots_.reset();
}

std::uint64_t StreamScene::slotWord(const ID3D12Resource* key, bool* found, std::uint8_t word) const {
  if (found) *found = false;
  if (!slots_ || !key) return 0;
  for (const StreamBufferSlot& slot : *slots_) {
    if (slot.buffer.Get() != key) continue;
    if (found) *found = true;
    // A word index above 1 gives 0 although found is true.
    return word < slot.words.size() ? slot.words[word] : 0;
  }
  return 0;
}
