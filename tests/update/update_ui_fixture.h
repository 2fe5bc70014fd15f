#pragma once

// The updater UI a test works on: made afresh for each test (and each row of a table) with the test's
// scripted engine, and freed at its end.

#include "update/update_log.h"
#include "update/update_ui_state.h"

namespace updatetest {

class UpdaterUiHolder {
 protected:
  // A fresh updater UI with the test's engine; the old one is freed first, which drops the results
  // of its jobs.
  void reset() {
    release();
    updater_ = halvane_update_ui::makeUiContext();
    updater_->engine = engine_;
  }
  void release() {
    updater_.reset();
    halvane_update::setLogPath({});
  }
  // Another engine, for this updater UI and the ones reset() makes.
  void setEngine(const halvane_update_ui::EngineForTesting& engine) {
    engine_ = engine;
    if (updater_) updater_->engine = engine;
  }
  halvane_update_ui::UiContext& updater() { return *updater_; }
  halvane_update_ui::State& s() { return updater_->state; }

 private:
  halvane_update_ui::EngineForTesting engine_;
  halvane_update_ui::UiContextOwner updater_;
};

}  // namespace updatetest
