// The page's 19 commands: which names the shell answers, how each reads its
// arguments, and the one thread that answers them in the order they came.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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
// True for the commands that only read or set the shell's own state in
// memory (get_latest_scan, get_settings, set_update_available): they run no
// program and touch no file.
bool IsQuick(std::string_view name);

// Reads the command's arguments (`args`: the page's JSON object) and runs
// it to its end on the calling thread; nullopt when the name is not one of
// the 19. Any thread but the framework's: a command may wait for quillet.
std::optional<CommandResult> DispatchCommand(App& app, std::string_view name, const nlohmann::json& args);

// The framework's command handler. The calls it takes are answered one
// after the other, in the order they came, by a thread of its own, so the
// window and the tray go on while a command waits for quillet. A quick
// command that comes while no other call is pending or under way is
// answered at once, on the framework's thread.
class Bridge {
 public:
  explicit Bridge(App& app);
  // Waits for the call under way to end; the calls still pending are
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
  // the call under way goes on. Any thread.
  void Close();

 private:
  struct Call {
    std::string name;
    nlohmann::json args;
    std::shared_ptr<Reply> reply;
  };
  void serve(std::stop_token stop);
  void answer(const Call& call);

  App& app_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<Call> pending_;
  bool running_ = false;  // the worker is answering a call
  bool closed_ = false;   // Close has been called
  std::jthread worker_;  // last: started once everything above exists
};

}  // namespace desktop::bridge
