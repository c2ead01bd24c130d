// The page's 19 commands: which names the shell answers, how each reads its
// arguments, and the threads that answer them: one for each part of the
// state that commands read or change, each in the order its calls came.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/framework/framework.h"
#include "pkg/errors/errors.h"

namespace desktop::bridge {

using framework::App;
using framework::Reply;

// A command's answer: the JSON text of its value, or the error whose text
// the page gets.
using CommandResult = orvane::errors::Result<std::string>;

// True when the name is one of the 19 commands, byte for byte.
bool IsCommand(std::string_view name);
// What a command reads or changes. The calls of one lane are answered one
// after the other, in the order they came; calls of different lanes never
// wait for each other. kNone: the command only reads or sets the shell's own
// state in memory (get_latest_scan, set_update_available).
enum class Lane { kNone, kSignIn, kServers, kClients, kStats, kProxy, kSettings, kDesktop };
inline constexpr size_t kLanes = 8;
// The command's lane; kNone for a name that is not one of the 19.
Lane LaneOf(std::string_view name);
// True for the commands that run no program and touch no file
// (get_latest_scan, get_settings, set_update_available).
bool IsQuick(std::string_view name);

// Reads the command's arguments (`args`: the page's JSON object) and runs
// it to its end on the calling thread; nullopt when the name is not one of
// the 19. Any thread but the framework's: a command may wait for quillet.
std::optional<CommandResult> DispatchCommand(App& app, std::string_view name, const nlohmann::json& args);

// The framework's command handler. The calls of each lane are answered one
// after the other, in the order they came, by a thread of that lane, so the
// window, the tray and the other lanes go on while a command waits for
// quillet. A quick command is answered at once, on the framework's thread,
// when no earlier call of its lane is pending or under way.
class Bridge {
 public:
  explicit Bridge(App& app);
  // Waits for the calls under way to end; the calls still pending are
  // answered "the desktop is closing" instead of being run.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The framework's thread. False, with the reply untouched, when the name
  // is not one of the 19 (the framework answers such a call itself);
  // otherwise the reply is sent exactly once, at once or later.
  bool Offer(std::string name, nlohmann::json args, std::shared_ptr<Reply> reply);

  // At the program's end: the calls still pending, and every call offered
  // after this, are answered "the desktop is closing" instead of being run;
  // the calls under way go on. Any thread.
  void Close();

 private:
  struct Call {
    std::string name;
    nlohmann::json args;
    std::shared_ptr<Reply> reply;
  };
  struct Queue {
    std::condition_variable_any ready;
    std::deque<Call> pending;
    bool running = false;  // the lane's thread is answering a call
  };
  void serve(Queue& queue, std::stop_token stop);
  void answer(const Call& call);

  App& app_;
  std::mutex mu_;
  std::array<Queue, kLanes> lanes_;
  bool closed_ = false;  // Close has been called
  // Last: started once everything above exists. Index 0 (kNone) has none.
  std::array<std::jthread, kLanes> workers_;
};

}  // namespace desktop::bridge
