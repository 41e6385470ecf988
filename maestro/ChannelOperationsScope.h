// ChannelOperations::EntryScope, for the operations and for callers that need an entry's device
// for longer than one operation.
#pragma once

#include "maestro/ChannelOperations.h"

namespace tessivo {

class ChannelOperations::EntryScope {
 public:
  EntryScope(ChannelOperations& ops, int16_t entry)
      : ops_(ops),
        saved_device_(ops.state_.current_device),
        saved_entry_(ops.current_entry_) {
    ops.state_.current_device = ops.state_.channel_table[entry].Dev;
    ops.current_entry_ = entry;
  }
  ~EntryScope() {
    ops_.state_.current_device = saved_device_;
    ops_.current_entry_ = saved_entry_;
  }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

 private:
  ChannelOperations& ops_;
  int16_t saved_device_;
  int16_t saved_entry_;
};

}  // namespace tessivo
