// The operating system's answers about the user and this program, in the
// forms the rest of the program expects.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace orvane::platform {

// The user's home directory: HOME when set and not empty, else the password
// database's entry for this user.
errors::Result<std::string> HomeDir();

// The roaming application-data folder: APPDATA when set and not empty, else
// XDG_CONFIG_HOME when it is an absolute path, else ~/.config; "" when none
// of these can be named.
std::string RoamingAppDataDir();

// The machine's host name; "" when the system does not give one.
std::string Hostname();

// The absolute path of the running executable; "" when unknown.
std::string ExecutablePath();

// The absolute path of the program that process `pid` runs, when the
// process belongs to this user (the effective user id); "" otherwise or
// when unknown. A program whose file has since been removed or replaced
// gives the path it was started from.
std::string ProcessProgram(unsigned pid);

// Opens the URL with the handler the desktop has registered for its scheme
// (the user's browser for http and https), never through a shell; returns
// once the handler has started. Fails when there is no handler or it cannot
// start.
errors::Result<void> OpenURL(const std::string& url);

// Shows the file selected in the user's file manager (the session bus's
// org.freedesktop.FileManager1), or else opens the folder that holds it with
// the folder's handler; never the file itself. Only an absolute path to a
// regular file is shown. Returns once the request has been handed over.
errors::Result<void> ShowFile(const std::string& path);

}  // namespace orvane::platform
