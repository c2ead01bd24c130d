// What the program and its module in WebKit's web process say to each
// other: names alone, so that the module needs nothing else of the program.
#pragma once

#include <string_view>

namespace desktop::gtk {

// The page script's function that the module calls with (call id, envelope
// value) to settle one call.
inline constexpr std::string_view kAnswerFunction = "__orvaneAnswer";

// The message that hands a large envelope to the page, parameters (call id,
// the envelope's length in bytes) and one sealed memory file holding the
// envelope followed by a NUL. Its reply carries nothing when the page has
// it, or the reason as a string when it has not; a web process without the
// module leaves the message unhandled.
inline constexpr std::string_view kAnswerMessage = "orvane-answer";

// Where, beside the program, WebKit finds the module, and its file's name.
inline constexpr std::string_view kExtensionFolder = "orvane-web-extension";
inline constexpr std::string_view kExtensionFile = "orvane-web-extension.so";

}  // namespace desktop::gtk
