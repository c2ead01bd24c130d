#include "apps/desktop/shell/gtk/page_script.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "pkg/strfmt/strfmt.h"

namespace desktop::gtk {

std::string PageScript(std::string_view origin, std::string_view token) {
  // The values go in as JSON literals, never as raw text.
  const std::string origin_json = nlohmann::json(origin).dump();
  const std::string token_json = nlohmann::json(token).dump();
  const std::string held_json = nlohmann::json(kHeldAnswerPath).dump();
  return R"JS((function () {
  "use strict";
  var origin = )JS" + origin_json + R"JS(;
  var token = )JS" + token_json + R"JS(;
  var heldPath = )JS" + held_json + R"JS(;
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
    }).then(function (text) {
      var answer = JSON.parse(text);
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

  // A large answer waits in the desktop until fetched, once.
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
  return !id.empty() && id.size() <= kMaxCallId && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.';
  });
}

std::string ValueEnvelope(std::string json) {
  if (json.empty()) json = "null";
  // A valid JSON text has bytes outside ASCII only in its strings, where an
  // escape means the same character.
  if (std::any_of(json.begin(), json.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    std::string ascii;
    ascii.reserve(json.size() + json.size() / 8);
    char escape[16];
    for (size_t i = 0; i < json.size();) {
      if (static_cast<unsigned char>(json[i]) < 0x80) {
        ascii += json[i++];
        continue;
      }
      unsigned cp = 0;
      const size_t n = orvane::strfmt::DecodeUTF8(json, i, &cp);
      if (n == 0) cp = 0xFFFD;
      i += n > 0 ? n : 1;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
      } else {
        std::snprintf(escape, sizeof escape, "\\u%04x", cp);
      }
      ascii += escape;
    }
    json = std::move(ascii);
  }
  json.insert(0, R"({"ok":true,"value":)");
  json += '}';
  return json;
}

std::string ErrorEnvelope(std::string_view text) {
  return nlohmann::json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string HeldEnvelope(std::string_view id) {
  return R"({"ok":true,"held":)" + nlohmann::json(id).dump() + "}";
}

}  // namespace desktop::gtk
