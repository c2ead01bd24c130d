#include "apps/desktop/shell/gtk/page_script.h"

#include <nlohmann/json.hpp>

namespace desktop::gtk {

std::string PageScript(std::string_view origin, std::string_view token) {
  // The values go in as JSON literals, never as raw text.
  const std::string origin_json = nlohmann::json(origin).dump();
  const std::string token_json = nlohmann::json(token).dump();
  return R"JS((function () {
  "use strict";
  var origin = )JS" + origin_json + R"JS(;
  var token = )JS" + token_json + R"JS(;
  if (window.top !== window || location.protocol + "//" + location.host !== origin || window.orvane) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvane;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var listeners = new Map();  // event -> Map(id -> handler)

  function invoke(command, args) {
    if (args === undefined) args = {};
    var message;
    try {
      message = JSON.stringify({ token: token, command: String(command), args: args });
    } catch (e) {
      return Promise.reject(new Error("invalid args for command " + command + ": " + e.message));
    }
    return post(message).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value === undefined ? null : answer.value;
      throw new Error(answer.error);
    });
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
})();
)JS";
}

}  // namespace desktop::gtk
