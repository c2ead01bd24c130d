/*
 * Builds both ends of a page call: the script that posts a message and waits, and the texts that
 * settle the wait. An invoke leaves its resolver in `calls` under the call's id; an envelope then
 * reaches it as text through the answer function or as an object through the slot's setter, and
 * either may name a held answer to fetch instead of carrying a value. On the desktop's side a
 * value is wrapped by ValueEnvelope first, since ReadsAsJSON accepts only ASCII, and AnswerScript
 * takes just what has passed that test.
 */
#include "apps/desktop/shell/gtk/page_script.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "pkg/contract/record_table.h"
#include "pkg/strfmt/strfmt.h"

namespace desktop::gtk {

std::string PageScript(std::string_view origin, std::string_view token) {
  // The values go in as JSON literals, never as raw text.
  const std::string origin_json = nlohmann::json(origin).dump();
  const std::string token_json = nlohmann::json(token).dump();
  const std::string held_json = nlohmann::json(kHeldAnswerPath).dump();
  const std::string slot_json = nlohmann::json(kAnswerSlot).dump();
  // The script leaves at once in a sub-frame, on another origin or where window.orvane already
  // exists, so running it twice changes nothing. It binds postMessage and fetch up front, so a
  // page that later replaces them does not alter the bridge. Each route that settles a call
  // deletes it from `calls` first, so a late or repeated answer finds nothing and is ignored.
  // listen stores its handler only once the desktop has returned an id; an event delivered before
  // that does not reach the new handler.
  return R"JS((function () {
  "use strict";
  var origin = )JS" + origin_json + R"JS(;
  var token = )JS" + token_json + R"JS(;
  var heldPath = )JS" + held_json + R"JS(;
  var slotName = )JS" + slot_json + R"JS(;
  if (window.top !== window || location.protocol + "//" + location.host !== origin || window.orvane) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvane;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var fetchHeld = window.fetch.bind(window);
  var listeners = new Map();  // event -> Map(id -> handler)
  // The calls waiting for their answers, by id: the document's mark, then
  // the call's number.
  var calls = new Map();
  var mark = Array.prototype.map.call(crypto.getRandomValues(new Uint32Array(4)), function (n) {
    return n.toString(36);
  }).join("");
  var numbered = 0;

  function invoke(command, args) {
    if (args === undefined) args = {};
    var id = mark + "." + (++numbered).toString(36);
    var message;
    try {
      message = JSON.stringify({ token: token, id: id, command: String(command), args: args });
    } catch (e) {
      return Promise.reject(new Error("invalid args for command " + command + ": " + e.message));
    }
    return new Promise(function (resolve, reject) {
      calls.set(id, resolve);
      // The message's own reply carries nothing but a refusal of the
      // message itself; the answer comes through answer() below.
      Promise.resolve(post(message)).then(null, function (e) {
        if (!calls.delete(id)) return;
        reject(new Error(e && typeof e.message === "string" ? e.message : String(e)));
      });
    }).then(function (answer) {
      // The text of an envelope, or the envelope itself from the slot.
      if (typeof answer === "string") answer = JSON.parse(answer);
      if (answer.ok && typeof answer.held === "string") return fetchAnswer(answer.held);
      return read(answer);
    });
  }

  function answer(id, text) {
    var resolve = calls.get(id);
    if (!resolve) return;
    calls.delete(id);
    resolve(text);
  }

  // A large answer comes as the value of a script that sets the slot.
  function answerFromSlot(slot) {
    var resolve = slot !== null && typeof slot === "object" && typeof slot.id === "string" && calls.get(slot.id);
    if (!resolve) return;
    calls.delete(slot.id);
    resolve(slot.answer !== null && typeof slot.answer === "object" ? slot.answer : { ok: false, error: "the desktop's answer was lost" });
  }

  // Or it waits in the desktop until fetched, once.
  function fetchAnswer(id) {
    return fetchHeld(origin + heldPath + encodeURIComponent(id), { cache: "no-store" }).then(
      function (response) {
        if (!response.ok) throw new Error("the desktop's answer was lost");
        return response.text();
      },
      function () {
        throw new Error("the desktop's answer was lost");
      }
    ).then(function (text) {
      return read(JSON.parse(text));
    });
  }

  function read(answer) {
    if (answer.ok) return answer.value === undefined ? null : answer.value;
    throw new Error(answer.error);
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject(new Error("listen: the handler is not a function"));
    return invoke("event:listen", { event: String(event) }).then(function (id) {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    });
  }

  function unlisten(event, id) {
    return invoke("event:unlisten", { event: String(event), id: Number(id) }).then(function () {
      var byId = listeners.get(event);
      if (byId) byId.delete(id);
      return null;
    });
  }

  function deliver(event, payloadText) {
    var byId = listeners.get(event);
    if (!byId) return;
    var payload = JSON.parse(payloadText);
    byId.forEach(function (handler) {
      try {
        handler(payload);
      } catch (e) {
        console.error("[bridge] listener of " + event + " failed:", e);
      }
    });
  }

  Object.defineProperty(window, slotName, {
    set: answerFromSlot, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "orvane", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, ")JS" + std::string(kDeliverFunction) + R"JS(", {
    value: deliver, writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, ")JS" + std::string(kAnswerFunction) + R"JS(", {
    value: answer, writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}

bool IsCallId(std::string_view id) {
  // The script's mark is four 32-bit numbers in base 36, at most 7 characters each; with the dot
  // that makes 29, which leaves 11 of the 40 for the call's number.
  return !id.empty() && id.size() <= kMaxCallId && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.';
  });
}

namespace {

constexpr std::string_view kValueHead = R"({"ok":true,"value":)";

bool isASCII(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Where the first byte outside ASCII lies at `from` or after; the size when
// there is none. Eight bytes at a time: answers run to tens of MiB.
size_t nextNonASCII(std::string_view s, size_t from) {
  size_t i = from;
  for (uint64_t word; i + 8 <= s.size(); i += 8) {
    // Copied rather than read through a cast pointer, because `i` may lie at an address that is
    // not aligned for a 64-bit word.
    std::memcpy(&word, s.data() + i, sizeof word);
    // The mask keeps the top bit of each byte, so byte order does not matter. It tells only that
    // one of the eight is outside ASCII; the loop below finds which.
    if (word & 0x8080808080808080u) break;
  }
  while (i < s.size() && isASCII(s[i])) ++i;
  return i;
}

// Where the run of ASCII that ends at `end` begins.
size_t runStart(std::string_view s, size_t end) {
  size_t i = end;
  // The test for 8 comes before the subtraction, as the unsigned index would wrap below zero.
  for (uint64_t word; i >= 8; i -= 8) {
    std::memcpy(&word, s.data() + i - 8, sizeof word);
    if (word & 0x8080808080808080u) break;
  }
  while (i > 0 && isASCII(s[i - 1])) --i;
  return i;
}

// The \u escape of the code point (two for one past U+FFFF), its length.
size_t escapeOf(unsigned cp, char (&out)[16]) {
  int len;
  if (cp >= 0x10000) {
    cp -= 0x10000;
    len = std::snprintf(out, sizeof out, "\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
  } else {
    len = std::snprintf(out, sizeof out, "\\u%04x", cp);
  }
  return static_cast<size_t>(len);
}

}  // namespace

std::string ValueEnvelope(std::string json) {
  // Empty text is not valid JSON and would leave the envelope without a value.
  if (json.empty()) json = "null";
  // A valid JSON text has bytes outside ASCII only in its strings, where an
  // escape means the same character. What the escapes add, and whether the
  // text is UTF-8 throughout.
  size_t grows = 0;
  bool utf8 = true;
  for (size_t at = nextNonASCII(json, 0); at < json.size(); at = nextNonASCII(json, at)) {
    unsigned cp = 0;
    const size_t n = orvane::strfmt::DecodeUTF8(json, at, &cp);
    if (n == 0) {
      utf8 = false;
      break;
    }
    // A two-byte character grows by 4, a three-byte one by 3 and a four-byte one by 8. An escape
    // is longer than the bytes it replaces, which the backward pass below depends on.
    grows += (cp >= 0x10000 ? 12 : 6) - n;
    at += n;
  }
  char escape[16];
  if (!utf8) {
    // Bytes that are not UTF-8 stand as the replacement character.
    std::string ascii;
    // The extra eighth is only an estimate; the string grows further if the escapes need it.
    ascii.reserve(kValueHead.size() + json.size() + json.size() / 8 + 1);
    ascii += kValueHead;
    for (size_t at = 0; at < json.size();) {
      const size_t run = nextNonASCII(json, at);
      ascii.append(json, at, run - at);
      if ((at = run) == json.size()) break;
      unsigned cp = 0;
      const size_t n = orvane::strfmt::DecodeUTF8(json, at, &cp);
      at += n > 0 ? n : 1;
      ascii.append(escape, escapeOf(n > 0 ? cp : 0xFFFD, escape));
    }
    ascii += '}';
    return ascii;
  }
  // Made where the text lies, from its end back, so that the text of tens
  // of MiB takes no second buffer: each part moves to where it ends up, at
  // or past where it is, before anything in front of it is written.
  size_t read = json.size();
  // The head is 19 bytes, so a quoted two-byte character, 4 bytes that grow by 4, needs 19 + 4 + 4
  // + 1 = 28. The count must be exact, because the text is laid down from the far end.
  json.resize(kValueHead.size() + json.size() + grows + 1);
  char* const d = json.data();
  // `write` marks where the finished tail begins and `read` where the unread text ends. When
  // `read` reaches 0, `write` has come down to the head's length.
  size_t write = json.size() - 1;
  d[write] = '}';
  while (read > 0) {
    const size_t start = runStart(std::string_view(d, read), read);
    write -= read - start;
    // Source and target overlap when a run moves by less than its own length, so memcpy would not
    // do.
    std::memmove(d + write, d + start, read - start);
    if ((read = start) == 0) break;
    // Steps back over continuation bytes to the one that starts the character: from E2 80 94 it
    // passes 94 and 80 and stops at E2.
    size_t lead = read - 1;
    while (lead > 0 && (static_cast<unsigned char>(d[lead]) & 0xC0) == 0x80) --lead;
    unsigned cp = 0;
    (void)orvane::strfmt::DecodeUTF8(std::string_view(d, read), lead, &cp);
    const size_t len = escapeOf(cp, escape);
    write -= len;
    // The character was decoded before this, since its escape may cover the bytes it came from.
    std::memcpy(d + write, escape, len);
    read = lead;
  }
  // The head goes in last: until the loop ends, its place still holds the beginning of the value.
  std::memcpy(d, kValueHead.data(), kValueHead.size());
  return json;
}

std::string ErrorEnvelope(std::string_view text) {
  // The replace handler matters because the default one throws on invalid UTF-8. Other characters
  // outside ASCII stay as they are, so such an envelope does not pass ReadsAsJSON.
  return nlohmann::json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ReadsAsJSON(std::string_view envelope) {
  if (nextNonASCII(envelope, 0) != envelope.size()) return false;
  // A key spelt out, or any of its letters written as an escape.
  for (std::string_view risky : {"__proto__", "\\u005", "\\u006", "\\u007"})
    if (envelope.find(risky) != std::string_view::npos) return false;
  // The whole text must be a single value: anything after it would run as code once AnswerScript
  // had placed it in a script.
  return orvane::contract::CheckText(envelope).has_value();
}

std::string AnswerScript(std::string_view call_id, std::string envelope) {
  const std::string head = "var " + std::string(kAnswerSlot) + " = {\"id\":" + nlohmann::json(call_id).dump() + ",\"answer\":";
  // The envelope goes in unquoted, as program text, so it must have passed ReadsAsJSON before this
  // call.
  envelope.insert(0, head);
  envelope += "};";
  return envelope;
}

std::string HeldEnvelope(std::string_view id) {
  // `held` stands beside `ok`, where ValueEnvelope puts `value`, so a value that has a key named
  // `held` is not mistaken for this.
  return R"({"ok":true,"held":)" + nlohmann::json(id).dump() + "}";
}

}  // namespace desktop::gtk
