// The framework services that the page may call by "plugin:op" name, once
// its capability grants them: what each does, as a table. The GTK layer
// carries the calls here and does, through Host, the few things only it can.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/framework/framework.h"
#include "apps/desktop/shell/manifest/manifest.h"
#include "apps/desktop/shell/updater/updater.h"

namespace desktop::services {

// What the services need of the GTK layer.
class Host {
 public:
  virtual ~Host() = default;
  // Main thread: puts the text on the clipboard.
  virtual void WriteClipboard(const std::string& text) = 0;
  // Main thread: answers the reply, later, with the clipboard's text as a
  // JSON string, or null when it holds none.
  virtual void ReadClipboard(std::shared_ptr<framework::Reply> reply) = 0;
  // Any thread: ends the program with the code on the main loop; with
  // `restart`, this program starts anew once the exit events have run.
  virtual void ExitSoon(int code, bool restart) = 0;
  // Any thread: ends the program and starts `program` in its place.
  virtual void RestartInto(const std::string& program) = 0;
  // Any thread: stops quillet serve (the shell's hook).
  virtual void StopServe() = 0;
};

class Services {
 public:
  Services(const manifest::DesktopManifest& manifest, Host& host);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Main thread. Answers one granted service call exactly once, at once or
  // later from a thread of its own; a name the table lacks is answered
  // "not supported: NAME".
  void Call(const std::string& op, const nlohmann::json& args, const std::shared_ptr<framework::Reply>& reply);

  // For the end of the program: ends the work the services do on threads of
  // their own that must not be cut off (an update's download, whose file is
  // removed). Returns once it has ended. Any thread.
  void Stop() { updater_.Stop(); }

 private:
  struct Entry;
  const manifest::DesktopManifest& manifest_;
  Host& host_;
  updater::Service updater_;
  uint64_t next_listener_ = 1;
};

}  // namespace desktop::services
