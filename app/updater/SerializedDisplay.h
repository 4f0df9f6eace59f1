// A display that several threads may use at once: every call is handed to the display
// beneath under one lock, so lines and bars never interleave within themselves.
#pragma once

#include <cstdint>
#include <mutex>

#include "UpdaterDisplayInterface.h"

class SerializedDisplay : public UpdaterDisplayInterface {
  public:
    // target must outlive this object; its muted flag is left alone (this object's own flag
    // mutes what goes through it).
    explicit SerializedDisplay(UpdaterDisplayInterface& target) : target_(target) {}

    void display_progress(bool on) override {
        std::lock_guard<std::mutex> guard(lock_);
        target_.display_progress(on);
    }
    void update_progress(double fraction, const char* label) override {
        std::lock_guard<std::mutex> guard(lock_);
        target_.update_progress(fraction, label);
    }
    void update_transfer(double fraction, uint64_t doneBytes, uint64_t totalBytes) override {
        std::lock_guard<std::mutex> guard(lock_);
        target_.update_transfer(fraction, doneBytes, totalBytes);
    }
    void update_spinner(bool on, const char* label) override {
        std::lock_guard<std::mutex> guard(lock_);
        target_.update_spinner(on, label);
    }
    void info_message(const char* text) override {
        std::lock_guard<std::mutex> guard(lock_);
        target_.info_message(text);
    }
    void error_message(const char* text) override {
        std::lock_guard<std::mutex> guard(lock_);
        target_.error_message(text);
    }

  private:
    UpdaterDisplayInterface& target_;
    std::mutex lock_; // guards every call into target_
};
