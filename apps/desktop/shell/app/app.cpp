#include "apps/desktop/shell/app/app.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/audit/audit.h"
#include "apps/desktop/shell/bridge/bridge.h"
#include "apps/desktop/shell/bridge/commands.h"
#include "apps/desktop/shell/manifest/manifest.h"
#include "apps/desktop/shell/settings/settings.h"
#include "apps/desktop/shell/sidecar/sidecar.h"
#include "apps/desktop/shell/state/state.h"
#include "apps/desktop/shell/tray/tray.h"
#include "apps/desktop/shell/updater/install.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/platform/platform.h"

namespace desktop::app {
namespace {

constexpr size_t kManifestStack = 8 * 1024 * 1024;

struct ManifestJob {
  const pages::PageTable* page;
  std::optional<manifest::DesktopManifest> result;
};

void* buildContext(void* data) {
  auto* job = static_cast<ManifestJob*>(data);
  try {
    job->result.emplace(manifest::GeneratedContext(*job->page));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-desktop: the generated context failed during its creation: %s\n", e.what());
    std::fflush(stderr);
    _exit(101);
  }
  return nullptr;
}

// The manifest, built on a thread of its own that is waited for.
manifest::DesktopManifest buildManifest(const pages::PageTable& page) {
  ManifestJob job{&page, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kManifestStack) != 0 ||
      pthread_create(&thread, &attr, buildContext, &job) != 0) {
    std::fprintf(stderr, "orvane-desktop: unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// After the page's load: how long the background work waits for the page
// to ask check_auth (the page's message may come after the load's), and
// how long for an answer that has not come (a quillet that hangs).
constexpr auto kAskPatience = std::chrono::seconds(1);
constexpr auto kAnswerPatience = std::chrono::seconds(5);

// The background work of a start, the periodic audit and quillet serve,
// waits until the page's first screen has what it needs, so that neither
// holds up the window's first paint: the answer to the page's first
// check_auth, which chooses its first view; or, when the page has not asked
// within kAskPatience of its load (a page that asks nothing) or has had no
// answer within kAnswerPatience, then. It starts once, each part on a
// thread of its own, and not at all once serve has been stopped.
class BackgroundStart {
 public:
  // Main thread, from setup.
  void Arm(framework::App& app) {
    std::lock_guard lock(mu_);
    app_ = &app;
    maybeBegin();
  }
  // Main thread, once: the page's document, scripts and styles are in.
  void PageLoaded() {
    std::thread([this] {
      std::this_thread::sleep_for(kAskPatience);
      {
        std::lock_guard lock(mu_);
        if (!asked_) waited_ = true;
        maybeBegin();
        if (begun_ || stopped_) return;
      }
      std::this_thread::sleep_for(kAnswerPatience - kAskPatience);
      std::lock_guard lock(mu_);
      waited_ = true;
      maybeBegin();
    }).detach();
  }
  // Main thread: a check_auth from the page; the reply to hand on in its
  // place, which lets the start go once the first one is answered.
  std::shared_ptr<framework::Reply> Watch(std::shared_ptr<framework::Reply> reply);
  // Any thread: the start's own whoami found someone signed in, whose first
  // screen shows the audit: the start goes now rather than after the page
  // has asked.
  void SignedIn() { answered(); }
  // Any thread: no start after this one; a start of serve under way ends
  // first.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    std::lock_guard serving(serve_mu_);
  }

 private:
  class WatchedReply;
  void answered() {
    std::lock_guard lock(mu_);
    answered_ = true;
    maybeBegin();
  }
  void maybeBegin() {
    if (begun_ || stopped_ || app_ == nullptr || !(answered_ || waited_)) return;
    begun_ = true;
    framework::App& app = *app_;
    std::thread([&app] {
      audit::EndingThreadOnFailure("periodic audit", [&app] { audit::PeriodicAudit(app, std::stop_token{}); });
    }).detach();
    std::thread([this, &app] {
      std::lock_guard serving(serve_mu_);
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      auto state = app.State().Get<AppState>();
      if (!state) return;
      if (auto started = StartSidecar(*state->proxy_state); !started)
        LogToStderr("[proxy] failed to start: " + started.error().Message());
    }).detach();
  }

  std::mutex mu_;
  std::mutex serve_mu_;  // held while serve starts
  framework::App* app_ = nullptr;
  bool asked_ = false, answered_ = false, waited_ = false, begun_ = false, stopped_ = false;
};

class BackgroundStart::WatchedReply : public framework::Reply {
 public:
  WatchedReply(BackgroundStart& start, std::shared_ptr<framework::Reply> inner)
      : start_(start), inner_(std::move(inner)) {}
  void Resolve(std::string json) override {
    inner_->Resolve(std::move(json));
    start_.answered();
  }
  void Reject(std::string text) override {
    inner_->Reject(std::move(text));
    start_.answered();
  }

 private:
  BackgroundStart& start_;
  std::shared_ptr<framework::Reply> inner_;
};

std::shared_ptr<framework::Reply> BackgroundStart::Watch(std::shared_ptr<framework::Reply> reply) {
  std::lock_guard lock(mu_);
  if (asked_ || begun_) return reply;
  asked_ = true;
  return std::make_shared<WatchedReply>(*this, std::move(reply));
}

BackgroundStart& background() {
  static BackgroundStart* start = new BackgroundStart;  // threads may use it as the process ends
  return *start;
}

// The start's own check_auth: whoami runs as the program starts, beside
// GTK's and WebKit's set-up, and its answer is kept for the page's first
// command when that is check_auth (the page's first script asks it to
// choose its first view), so that the page does not wait for a quillet
// started only once it asks. A page that asks something else first gets
// nothing kept: its check_auth runs whoami anew, as every later one does.
class FirstAuth {
 public:
  // Once, before the window is made: runs whoami on a thread of its own.
  void Start() {
    std::thread([this] {
      bridge::CommandResult answer = bridge::CheckAuth();
      const bool signed_in =
          answer && nlohmann::json::parse(*answer, nullptr, false).value("authenticated", false) == true;
      std::shared_ptr<framework::Reply> waiting;
      {
        std::lock_guard lock(mu_);
        answer_ = std::move(answer);
        waiting = std::move(waiting_);
      }
      if (waiting) hand(*waiting, *answer_);
      if (signed_in) background().SignedIn();
    }).detach();
    std::lock_guard lock(mu_);
    started_ = true;
  }
  // Main thread, for each command the page offers: true when this one is
  // the page's first, a check_auth, and takes the kept answer; its reply is
  // sent now or once whoami has answered.
  bool Offer(std::string_view name, const std::shared_ptr<framework::Reply>& reply) {
    std::unique_lock lock(mu_);
    if (!started_ || offered_) return false;
    offered_ = true;
    if (name != "check_auth") return false;
    if (!answer_) {
      waiting_ = reply;
      return true;
    }
    bridge::CommandResult answer = std::move(*answer_);
    lock.unlock();
    hand(*reply, answer);
    return true;
  }

 private:
  static void hand(framework::Reply& reply, const bridge::CommandResult& answer) {
    if (answer) reply.Resolve(*answer);
    else reply.Reject(answer.error().Message());
  }

  std::mutex mu_;
  bool started_ = false, offered_ = false;
  std::optional<bridge::CommandResult> answer_;
  std::shared_ptr<framework::Reply> waiting_;  // the page's check_auth, before whoami has answered
};

FirstAuth& firstAuth() {
  static FirstAuth* first = new FirstAuth;  // its thread may outlive main
  return *first;
}

}  // namespace

orvane::errors::Result<void> SetupApp(framework::App& app) {
  std::string dir = TRY(app.AppDataDir());
  settings::AppSettings loaded = settings::LoadSettings(dir);
  app.State().Manage(std::make_shared<AppState>(NewAppState(std::move(loaded))));
  TRY(tray::BuildTray(app, [&app] { audit::StartAuditOnce(app); }));
  background().Arm(app);
  return {};
}

void OnMainWindowEvent(framework::App& app, std::string_view window, gtk::WindowEvent event, bool* prevent_close) {
  if (event != gtk::WindowEvent::kCloseRequested) return;
  (void)app.HideWindow(window);  // a window that stays shown is no harm
  *prevent_close = true;
}

void StopServe(framework::App& app) {
  background().Stop();
  if (auto state = app.State().Get<AppState>()) StopSidecar(*state->proxy_state);
}

void OnRunEvent(framework::App& app, gtk::RunEvent event) {
  if (event != gtk::RunEvent::kExitRequested && event != gtk::RunEvent::kExit) return;
  // No quillet of ours outlives the program, and none starts after this.
  EndShortRuns();
  StopServe(app);
}

void Run(int argc, char** argv, const pages::PageTable& page) {
  gtk::PrepareEnvironment();
  gtk::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") {
      options.automation = true;
    } else {
      std::fprintf(stderr, "orvane-desktop: unknown argument %s (the only one is --automation)\n", argv[i]);
      std::exit(2);
    }
  }
  // An update cut off in an earlier run is settled before quillet runs.
  if (auto recovered = updater::RecoverInstall(orvane::fsutil::Dir(orvane::platform::ExecutablePath())); !recovered)
    LogToStderr("[updater] " + recovered.error().Message());
  firstAuth().Start();
  static const manifest::DesktopManifest kManifest = buildManifest(page);

  // The bridge lives as long as the process: its worker may still be in a
  // command when the program ends.
  static std::unique_ptr<bridge::Bridge> commands;
  gtk::Hooks hooks;
  hooks.setup = [](framework::App& app) {
    commands = std::make_unique<bridge::Bridge>(app);
    return SetupApp(app);
  };
  hooks.window_event = OnMainWindowEvent;
  hooks.command = [](std::string name, nlohmann::json args, std::shared_ptr<framework::Reply> reply) {
    if (!commands) {
      reply->Reject("the desktop is starting");
      return true;
    }
    if (name == "check_auth") reply = background().Watch(std::move(reply));
    if (firstAuth().Offer(name, reply)) return true;
    return commands->Offer(std::move(name), std::move(args), std::move(reply));
  };
  hooks.page_loaded = [](framework::App&) { background().PageLoaded(); };
  hooks.run_event = [](framework::App& app, gtk::RunEvent event) {
    // The page's calls still queued start nothing once the exit begins.
    if (commands && event == gtk::RunEvent::kExitRequested) commands->Close();
    OnRunEvent(app, event);
  };
  hooks.stop_serve = StopServe;
  gtk::Run(kManifest, std::move(hooks), options, argc, argv);
}

}  // namespace desktop::app
