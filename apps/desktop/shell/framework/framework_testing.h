// A stand-in for the desktop framework in tests: it records what the shell
// asks of it and answers as the test set it up. Windows and the tray behave
// as simple state: showing a window makes it visible, hiding it makes it
// neither visible nor focused; a text is set only on a tray and an entry
// that CreateTray made. Any thread may call it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/shell/framework/framework.h"

namespace desktop::framework {

struct WindowState {
  bool visible = true;
  bool focused = true;
  bool minimized = false;
  // The two questions fail instead of answering.
  bool questions_fail = false;
};

// What the framework was asked, in the order asked.
struct Recording {
  struct Event {
    std::string name;
    std::string payload;
  };
  std::vector<Event> events;
  std::optional<TraySpec> tray;
  std::map<std::string, std::string> tooltips;     // by tray id: the last text set
  std::map<std::string, std::string> entry_texts;  // by entry id: the last text set
  std::vector<std::string> opened_urls;
  // "show main", "hide main", "unminimize main", "focus main".
  std::vector<std::string> window_calls;
  std::vector<int> exit_codes;
};

class RecordingApp : public App {
 public:
  RecordingApp();

  // How the framework answers; set before the shell runs or between steps.
  void SetAppDataDir(orvane::errors::Result<std::string> dir);
  void SetEmitFails(bool fails);
  // A window of that label exists with this state.
  void SetWindow(std::string label, WindowState state);
  void RemoveWindow(const std::string& label);
  std::optional<WindowState> Window(const std::string& label) const;

  // A copy of what was recorded so far.
  Recording Snapshot() const;
  // Waits until `done` holds of the recording, or the tests' patience
  // (tests/support/shared.h) has passed; returns done's last answer.
  bool WaitUntil(const std::function<bool(const Recording&)>& done) const;
  // The events of that name, their payloads in order.
  std::vector<std::string> Payloads(const std::string& event) const;

  orvane::errors::Result<void> Emit(std::string_view event, std::string payload_json) override;
  StateStore& State() override { return store_; }
  orvane::errors::Result<std::string> AppDataDir() override;
  orvane::errors::Result<void> OpenURL(const std::string& url) override;
  orvane::errors::Result<void> CreateTray(TraySpec spec) override;
  orvane::errors::Result<void> SetTrayTooltip(std::string_view tray_id, std::string text) override;
  orvane::errors::Result<void> SetMenuEntryText(std::string_view entry_id, std::string text) override;
  bool HasWindow(std::string_view label) override;
  orvane::errors::Result<bool> IsWindowVisible(std::string_view label) override;
  orvane::errors::Result<bool> IsWindowFocused(std::string_view label) override;
  orvane::errors::Result<void> ShowWindow(std::string_view label) override;
  orvane::errors::Result<void> HideWindow(std::string_view label) override;
  orvane::errors::Result<void> UnminimizeWindow(std::string_view label) override;
  orvane::errors::Result<void> FocusWindow(std::string_view label) override;
  void Exit(int code) override;

  // Chooses a tray menu entry as a user would: calls the tray's handler.
  void ChooseMenuEntry(std::string_view entry_id);

 private:
  orvane::errors::Result<void> windowCall(std::string_view verb, std::string_view label,
                                  const std::function<void(WindowState&)>& change);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Recording rec_;
  std::map<std::string, WindowState, std::less<>> windows_;
  orvane::errors::Result<std::string> app_data_dir_;
  bool emit_fails_ = false;
  StateStore store_;
};

// The reply to one call, kept for the test to look at.
class RecordingReply : public Reply {
 public:
  using Answer = std::expected<std::string, std::string>;  // JSON, or the error text

  void Resolve(std::string json) override;
  void Reject(std::string text) override;

  // Waits for the answer; nullopt when the tests' patience passed first.
  std::optional<Answer> Wait() const;
  // How many times the shell answered (one when all is well).
  int Answers() const;

 private:
  void answer(Answer a);

  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  std::optional<Answer> answer_;
  int answers_ = 0;
};

}  // namespace desktop::framework
