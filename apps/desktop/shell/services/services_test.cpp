/*
 * Drives the service table through one list of calls, comparing each answer and what the host was
 * asked to do with the expected texts. One Services object and one recording host serve the whole
 * list, so listener ids carry over between cases while the host's record is cleared before each.
 * The chosen calls are all answered on the calling thread: the one shell:open case is refused
 * before a thread would start.
 */
#include "apps/desktop/shell/services/services.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/shell/framework/framework_testing.h"

namespace desktop::services {
namespace {

using framework::RecordingReply;
using nlohmann::json;

// Records what the services asked of the GTK layer, in order.
class RecordingHost : public Host {
 public:
  void WriteClipboard(const std::string& text) override { calls.push_back("write clipboard " + text); }
  // Answers at once, where the real host may answer later; the value is JSON text, so the quotes
  // belong to it.
  void ReadClipboard(std::shared_ptr<framework::Reply> reply) override {
    calls.push_back("read clipboard");
    reply->Resolve("\"on the clipboard\"");
  }
  void ExitSoon(int code, bool restart) override {
    calls.push_back((restart ? "restart " : "exit ") + std::to_string(code));
  }
  void RestartInto(const std::string& program) override { calls.push_back("restart into " + program); }
  void StopServe() override { calls.push_back("stop serve"); }

  // One line per request, in the order made, so a case can check the order as well as the content.
  std::vector<std::string> calls;
};

// One call and what it gives: "value JSON" or "error TEXT", and what the host
// was asked meanwhile.
struct Case {
  // `answer` starts with "value " or "error ", which keeps a resolved text from passing for a
  // rejection with the same words.
  std::string op;
  json args;
  std::string answer;
  std::vector<std::string> host;
};

TEST(Services, EachNameReachesItsHandlerWithItsArguments) {
  // Declared before the services, as is the host, because Services keeps references to both and
  // must be destroyed first.
  manifest::DesktopManifest manifest;
  manifest.product_name = "Product";
  manifest.version = "9.8.7";
  manifest.identifier = "dev.example.product";
  RecordingHost host;
  Services services(manifest, host);
  // The common start of a refused exit code. The text "1" is refused by its kind although it reads
  // as a number, while -2147483648, the lowest 32-bit value, reaches the host unchanged.
  const std::string exit_code = "invalid args `code` for command `process:exit`: ";
  // In order: the listeners' ids count on from one call to the next.
  const Case cases[] = {
      {"app:version", json::object(), "value \"9.8.7\"", {}},
      {"app:name", json::object(), "value \"Product\"", {}},
      {"app:identifier", json::object(), "value \"dev.example.product\"", {}},
      {"event:listen", {{"event", "scan"}}, "value 1", {}},
      {"event:listen", {{"event", "scan"}}, "value 2", {}},
      {"event:listen", json::object(),
       "error invalid args `event` for command `event:listen`: command event:listen missing required key event", {}},
      {"event:unlisten", {{"event", "scan"}}, "value null", {}},
      {"shell:execute", {{"program", "sh"}}, "error shell:execute: no program may be run", {}},
      {"shell:spawn", {{"program", "sh"}}, "error shell:spawn: no program may be run", {}},
      {"shell:open", {{"url", "file:///etc/passwd"}}, "error shell:open: the address is not allowed: file:///etc/passwd",
       {}},
      {"clipboard:write_text", {{"text", "code-123"}}, "value null", {"write clipboard code-123"}},
      {"clipboard:read_text", json::object(), "value \"on the clipboard\"", {"read clipboard"}},
      {"process:exit", {{"code", "1"}}, "error " + exit_code + "invalid type: string \"1\", expected i32", {}},
      {"process:exit", {{"code", 3}}, "value null", {"exit 3"}},
      {"process:exit", json::object(), "value null", {"exit 0"}},
      {"process:exit", {{"code", -2147483648LL}}, "value null", {"exit -2147483648"}},
      {"process:restart", json::object(), "value null", {"restart 0"}},
      {"notification:notify", json::object(), "error not supported: notification:notify", {}},
      // Arguments that are not one object, for any name.
      {"process:exit", json::array(), "error invalid args for command `process:exit`: invalid type: sequence, expected a map",
       {}},
      {"process:restart", nullptr, "error invalid args for command `process:restart`: invalid type: null, expected a map",
       {}},
      {"app:version", "notanobject",
       "error invalid args for command `app:version`: invalid type: string \"notanobject\", expected a map", {}},
      {"clipboard:write_text", 5, "error invalid args for command `clipboard:write_text`: invalid type: integer `5`, expected a map",
       {}},
      {"notification:notify", json::array(), "error invalid args for command `notification:notify`: invalid type: sequence, expected a map", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args.dump());
    // Without this, a case expecting no host call would see those of the cases before it.
    host.calls.clear();
    auto reply = std::make_shared<RecordingReply>();
    services.Call(c.op, c.args, reply);
    auto answer = reply->Wait();
    // The outer value tells whether an answer came at all, the inner one whether it was resolved
    // or rejected; the next line reads both, so a missing answer has to stop the test here.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer ? "value " + **answer : "error " + answer->error(), c.answer);
    // A handler that rejects and then runs on to resolve would give 2.
    EXPECT_EQ(reply->Answers(), 1);
    EXPECT_EQ(host.calls, c.host);
  }
}

}  // namespace
}  // namespace desktop::services
