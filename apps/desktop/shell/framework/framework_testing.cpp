/*
 * Plays the framework in memory: the shell's calls are appended to one recording or change simple
 * window state, and tests read both back. One mutex guards the recording, the windows and the
 * preset answers, and each recorded change wakes WaitUntil, so a test can follow work done on
 * other threads. Setters change only later answers; they record nothing and wake nobody.
 * RecordingReply does the same for a single call, with its own mutex and condition.
 */
#include "apps/desktop/shell/framework/framework_testing.h"

#include <utility>

#include "tests/support/shared.h"

namespace desktop::framework {

// Window "main" exists from the start, visible and focused, so a test sets up only what differs.
RecordingApp::RecordingApp() : app_data_dir_(std::string("/nonexistent/app-data")) {
  windows_.emplace("main", WindowState{});
}

void RecordingApp::SetAppDataDir(orvane::errors::Result<std::string> dir) {
  std::lock_guard lock(mu_);
  app_data_dir_ = std::move(dir);
}

void RecordingApp::SetEmitFails(bool fails) {
  std::lock_guard lock(mu_);
  emit_fails_ = fails;
}

void RecordingApp::SetWindow(std::string label, WindowState state) {
  std::lock_guard lock(mu_);
  windows_.insert_or_assign(std::move(label), state);
}

void RecordingApp::RemoveWindow(const std::string& label) {
  std::lock_guard lock(mu_);
  windows_.erase(label);
}

std::optional<WindowState> RecordingApp::Window(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

Recording RecordingApp::Snapshot() const {
  std::lock_guard lock(mu_);
  return rec_;
}

bool RecordingApp::WaitUntil(const std::function<bool(const Recording&)>& done) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before the first sleep, so something recorded earlier is not missed.
  // It runs with mu_ held and must look only at its argument: calling Snapshot or Payloads from it
  // would lock mu_ twice.
  return changed_.wait_for(lock, orvane::testutil::kPatience, [&] { return done(rec_); });
}

std::vector<std::string> RecordingApp::Payloads(const std::string& event) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : rec_.events)
    if (e.name == event) out.push_back(e.payload);
  return out;
}

orvane::errors::Result<void> RecordingApp::Emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mu_);
  // A failed emit leaves no event behind, so Payloads lists only the accepted ones.
  if (emit_fails_) return orvane::errors::Fail("emit: the page is gone");
  rec_.events.push_back({std::string(event), std::move(payload_json)});
  changed_.notify_all();
  return {};
}

orvane::errors::Result<std::string> RecordingApp::AppDataDir() {
  std::lock_guard lock(mu_);
  return app_data_dir_;
}

orvane::errors::Result<void> RecordingApp::OpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  rec_.opened_urls.push_back(url);
  changed_.notify_all();
  return {};
}

orvane::errors::Result<void> RecordingApp::CreateTray(TraySpec spec) {
  std::lock_guard lock(mu_);
  if (rec_.tray) return orvane::errors::Fail("tray: made already");
  rec_.tooltips[spec.id] = spec.tooltip;
  // Separators are left out, so SetMenuEntryText fails for them as for an unknown id.
  for (const auto& entry : spec.menu)
    if (!entry.separator) rec_.entry_texts[entry.id] = entry.text;
  // Moved last, because the tooltip and entry texts above are read from spec. The recorded tray
  // keeps its original texts; later changes show only in the two maps.
  rec_.tray = std::move(spec);
  changed_.notify_all();
  return {};
}

orvane::errors::Result<void> RecordingApp::SetTrayTooltip(std::string_view tray_id, std::string text) {
  std::lock_guard lock(mu_);
  if (!rec_.tray || rec_.tray->id != tray_id) return orvane::errors::Fail("tray: no icon " + std::string(tray_id));
  rec_.tooltips[std::string(tray_id)] = std::move(text);
  changed_.notify_all();
  return {};
}

orvane::errors::Result<void> RecordingApp::SetMenuEntryText(std::string_view entry_id, std::string text) {
  std::lock_guard lock(mu_);
  auto it = rec_.entry_texts.find(std::string(entry_id));
  if (it == rec_.entry_texts.end()) return orvane::errors::Fail("menu: no entry " + std::string(entry_id));
  it->second = std::move(text);
  changed_.notify_all();
  return {};
}

bool RecordingApp::HasWindow(std::string_view label) {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

orvane::errors::Result<bool> RecordingApp::IsWindowVisible(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  // An unknown window and one set to fail give the same error, whereas HasWindow still tells them
  // apart.
  if (it == windows_.end() || it->second.questions_fail) return orvane::errors::Fail("window: no answer");
  return it->second.visible;
}

orvane::errors::Result<bool> RecordingApp::IsWindowFocused(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.questions_fail) return orvane::errors::Fail("window: no answer");
  return it->second.focused;
}

orvane::errors::Result<void> RecordingApp::windowCall(std::string_view verb, std::string_view label,
                                              const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mu_);
  // Recorded before the lookup, so a call on a missing window is kept too: "focus other" appears
  // in window_calls although the caller gets a failure.
  rec_.window_calls.push_back(std::string(verb) + " " + std::string(label));
  changed_.notify_all();
  auto it = windows_.find(label);
  if (it == windows_.end()) return orvane::errors::Fail("window: none named " + std::string(label));
  change(it->second);
  return {};
}

orvane::errors::Result<void> RecordingApp::ShowWindow(std::string_view label) {
  return windowCall("show", label, [](WindowState& w) { w.visible = true; });
}

orvane::errors::Result<void> RecordingApp::HideWindow(std::string_view label) {
  // Hiding also drops focus and showing does not restore it: after hide and show a window is
  // visible but unfocused until FocusWindow.
  return windowCall("hide", label, [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}

orvane::errors::Result<void> RecordingApp::UnminimizeWindow(std::string_view label) {
  return windowCall("unminimize", label, [](WindowState& w) { w.minimized = false; });
}

orvane::errors::Result<void> RecordingApp::FocusWindow(std::string_view label) {
  return windowCall("focus", label, [](WindowState& w) { w.focused = true; });
}

// Only records the code and returns; the calling test runs on.
void RecordingApp::Exit(int code) {
  std::lock_guard lock(mu_);
  rec_.exit_codes.push_back(code);
  changed_.notify_all();
}

void RecordingApp::ChooseMenuEntry(std::string_view entry_id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mu_);
    // The handler is copied under the lock and called after its release, since it may call back
    // into this app, for example SetMenuEntryText, which takes mu_ itself. The id is passed on
    // without checking that the entry exists or is enabled.
    if (rec_.tray) handler = rec_.tray->on_menu;
  }
  if (handler) handler(entry_id);
}

void RecordingReply::Resolve(std::string json) { answer(Answer(std::move(json))); }

void RecordingReply::Reject(std::string text) { answer(std::unexpected(std::move(text))); }

// Counts each answer but keeps the first: Resolve("1") followed by Reject("x") leaves Answers() at
// 2 while Wait still returns "1".
void RecordingReply::answer(Answer a) {
  std::lock_guard lock(mu_);
  ++answers_;
  if (!answer_) answer_ = std::move(a);
  done_.notify_all();
}

std::optional<RecordingReply::Answer> RecordingReply::Wait() const {
  std::unique_lock lock(mu_);
  if (!done_.wait_for(lock, orvane::testutil::kPatience, [&] { return answer_.has_value(); })) return std::nullopt;
  return answer_;
}

int RecordingReply::Answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

}  // namespace desktop::framework
