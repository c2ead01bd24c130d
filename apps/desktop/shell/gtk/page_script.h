// The script that gives the window's page its one way to the desktop,
// window.orvane (its contract is in the README), run before the page's own
// script in pages of our origin only.
#pragma once

#include <string>
#include <string_view>

#include "apps/desktop/shell/gtk/extension_message.h"

namespace desktop::gtk {

// The name of the page's message handler.
inline constexpr std::string_view kMessageHandler = "orvane";
// The function that the desktop calls with (event, payload JSON text) to
// hand an event to the page's listeners.
inline constexpr std::string_view kDeliverFunction = "__orvaneDeliver";
// kAnswerFunction (extension_message.h) is the function that the desktop
// calls with (call id, envelope) to answer one call of the page: each
// message carries the id under which its invoke waits, a text of at most
// kMaxCallId characters of [0-9a-z.].
inline constexpr size_t kMaxCallId = 40;
// True when the text is such an id.
bool IsCallId(std::string_view id);
// Where, under our origin, the page fetches an answer held for it: the path
// followed by the answer's id.
inline constexpr std::string_view kHeldAnswerPath = "/.answer/";

// The property of the page's window that takes a large answer: the desktop
// runs a script that is one JSON literal assigned to it (see AnswerScript),
// and the script's setter settles the call the literal names.
inline constexpr std::string_view kAnswerSlot = "__orvaneAnswerSlot";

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

// True when the envelope, run as the value of a script, is data the page's
// script engine reads exactly as its JSON.parse would: one valid JSON text
// (as the records' reader judges it), in ASCII (as ValueEnvelope writes it),
// with no key that could be `__proto__`, which a script's object literal
// takes as the object's prototype where JSON.parse keeps it as a key. The
// engine reads such a script with its JSON reader, not its compiler.
bool ReadsAsJSON(std::string_view envelope);

// The script that hands an envelope that ReadsAsJSON to the call `call_id`
// through kAnswerSlot: `var SLOT = {"id":ID,"answer":ENVELOPE};`, made where
// the envelope lies. The script's own value is undefined, so nothing of the
// answer comes back to this process.
std::string AnswerScript(std::string_view call_id, std::string envelope);

// The text that tells the script's invoke to fetch its answer, an envelope
// as above, from kHeldAnswerPath followed by `id`.
std::string HeldEnvelope(std::string_view id);

}  // namespace desktop::gtk
