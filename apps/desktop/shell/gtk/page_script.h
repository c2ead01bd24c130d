// The script that gives the window's page its one way to the desktop,
// window.orvane (its contract is in the README), run before the page's own
// script in pages of our origin only.
#pragma once

#include <string>
#include <string_view>

namespace desktop::gtk {

// The name of the page's message handler.
inline constexpr std::string_view kMessageHandler = "orvane";
// The function that the desktop calls with (event, payload JSON text) to
// hand an event to the page's listeners.
inline constexpr std::string_view kDeliverFunction = "__orvaneDeliver";
// The function that the desktop calls with (call id, envelope) to answer
// one call of the page: each message carries the id under which its
// invoke waits, a text of at most kMaxCallId characters of [0-9a-z.].
inline constexpr std::string_view kAnswerFunction = "__orvaneAnswer";
inline constexpr size_t kMaxCallId = 40;
// True when the text is such an id.
bool IsCallId(std::string_view id);
// Where, under our origin, the page fetches an answer held for it: the path
// followed by the answer's id.
inline constexpr std::string_view kHeldAnswerPath = "/.answer/";

// The script, holding `token`: every message it sends carries it, and the
// desktop answers no message without it (a frame of another origin, which
// the script never runs in, cannot know it). The ids of its calls begin
// with a random mark of their document, so that an answer meant for a
// document that has gone never settles a call of the next.
std::string PageScript(std::string_view origin, std::string_view token);

// The text that the script's invoke reads for a value: {"ok":true,"value":V}
// around the value's JSON text, made where that text lies, with every
// character outside ASCII written as its \u escape, so that the page's script
// engine holds the text in one byte a character, not two.
std::string ValueEnvelope(std::string json);

// The text that the script's invoke reads for a failure: {"ok":false,
// "error":TEXT}, bytes of the text that are not valid UTF-8 replaced.
std::string ErrorEnvelope(std::string_view text);

// The text that tells the script's invoke to fetch its answer, an envelope
// as above, from kHeldAnswerPath followed by `id`.
std::string HeldEnvelope(std::string_view id);

}  // namespace desktop::gtk
