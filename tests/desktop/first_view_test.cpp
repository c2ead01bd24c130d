// The real orvane-desktop over the real page, with the stand-in quillet: the
// first view that the page's document carries, from the frame that first
// shows it, is what the page then renders in its place, and what is done
// on it before the page is in is carried over to the page's render.
#include <string>

#include <gtest/gtest.h>

#include "tests/desktop/session.h"
#include "tests/support/shared.h"
#include "tests/desktop/x11.h"

namespace desktop::e2e {
namespace {

using nlohmann::json;

const std::string kEnter = "\xEE\x80\x87";  // U+E007
const std::string kSignedOut = R"({"authenticated":false})" "\n";

class FirstView {
 public:
  explicit FirstView(DesktopSession& s) : s_(s) {}

  // Starts the page again in the theme with check_auth's whoami held, and
  // once the drawn loading view shows, sets a watch on the root that, as
  // the drawn sign-in view goes in (before it is drawn), notes in
  // window.__first whether its font's faces are in and the page has not
  // rendered yet, then does `act` (script over the view) on it; then lets
  // whoami answer and waits for the page's render.
  void Start(const std::string& theme, const std::string& act) {
    s_.Quillet().Hold("whoami");
    ASSERT_TRUE(s_.Reload("localStorage.setItem('orvane-theme-mode', args[0])", json::array({theme})));
    ASSERT_NE(s_.Find("[data-testid=view-loading]"), "") << s_.Log();
    s_.Eval("new MutationObserver((records, watch) => {"
         "  const root = document.getElementById('root');"
         "  const view = root.querySelector('[data-testid=view-sign-in]');"
         "  if (!view) return;"
         "  watch.disconnect();"
         "  const faces = [...document.fonts].filter((f) => f.family.replace(/['\"]/g, '') === 'DM Sans');"
         "  window.__first = {fontsIn: faces.length > 0 && faces.every((f) => f.status === 'loaded'),"
         "    rendered: Object.keys(root).some((k) => k.startsWith('__reactContainer'))};"
         "  (" + act + ")(view);"
         "}).observe(document.getElementById('root'), {childList: true})");
    s_.Quillet().Release("whoami");
    ASSERT_TRUE(s_.Mounted()) << s_.Log();
  }

  json First() { return s_.Eval("window.__first"); }

 private:
  DesktopSession& s_;
};

// The runs of `quillet auth start` so far.
int SignInsStarted(desktop::testing::QuilletStub& q) {
  int n = 0;
  for (const auto& call : q.Calls())
    if (call.size() >= 2 && call[0] == "auth" && call[1] == "start") ++n;
  return n;
}

class FirstFrame : public ::testing::TestWithParam<std::string> {};

TEST_P(FirstFrame, TheDrawnSignInViewIsDrawnWithItsFontAsThePagesOwnRender) {
  DesktopSession s(SessionOptions{.program = ORVANE_DESKTOP_FULL_BIN, .stub = [](auto& q) { q.On("whoami", kSignedOut); }});
  s.Quillet().Release("audit");
  FirstView v(s);
  ASSERT_NE(s.Find("[data-testid=sign-in-screen]"), "") << s.Log();
  ASSERT_TRUE(s.Mounted());

  v.Start(GetParam(), "() => undefined");
  const json first = v.First();
  EXPECT_EQ(first, json({{"fontsIn", true}, {"rendered", false}})) << "as the drawn sign-in view went in";

  // The drawn view, put back in the render's place, on the window's own
  // pictures.
  s.Eval("document.fonts.ready");
  s.Drawn();
  const std::string own = s.Screenshot();
  ASSERT_FALSE(own.empty());
  s.Eval("document.getElementById('root').replaceChildren("
         "document.getElementById('first-view-sign-in-' + args[0]).content.cloneNode(true))",
         json::array({GetParam()}));
  s.Drawn();
  EXPECT_TRUE(own == s.Screenshot()) << "the drawn sign-in view differs from the page's own";
}

INSTANTIATE_TEST_SUITE_P(BothThemes, FirstFrame, ::testing::Values("light", "dark"));

// What is done on the drawn Sign In before the page is in: as many clicks
// on the page's own button start one sign-in, a press on its arrow icon is
// its click, and the keyboard focus stays on it, where Enter starts one.
TEST(FirstView, ClicksAndFocusOnTheDrawnSignInCarryOverToThePagesOwn) {
  DesktopSession s(SessionOptions{.program = ORVANE_DESKTOP_FULL_BIN, .stub = [](auto& q) { q.On("whoami", kSignedOut); }});
  auto& q = s.Quillet();
  q.Release("audit");
  q.Script("auth",
           R"(if [ "$2" = poll ]; then echo '{"status":"pending","message":""}'; exit 0; fi
echo '{"device_code":"dc","user_code":"WXYZ-1234","verification_uri":"https://platform.orvane.dev/device","interval":5}'; exit 0)");
  FirstView v(s);
  ASSERT_NE(s.Find("[data-testid=sign-in-screen]"), "") << s.Log();
  ASSERT_TRUE(SetInputFocus("Orvane"));

  struct Case {
    std::string what, act;
    bool enter;
  } cases[] = {
      {"three click()s", "(view) => { const b = view.querySelector('button'); b.click(); b.click(); b.click(); }", false},
      {"a press on the arrow icon",
       "(view) => view.querySelector('button svg').dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}))", false},
      {"the focus, then Enter", "(view) => view.querySelector('button').focus()", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = SignInsStarted(q);
    v.Start("light", c.act);
    EXPECT_EQ(v.First().value("rendered", true), false) << "the page rendered before the drawn view went in";
    if (c.enter) {
      EXPECT_EQ(s.Eval("document.activeElement.tagName + ' ' + document.activeElement.textContent"), json("BUTTON Sign In"));
      ASSERT_TRUE(s.PressKey(kEnter));
    }
    ASSERT_NE(s.Find("[data-testid=user-code]"), "") << s.Log();
    EXPECT_EQ(SignInsStarted(q) - before, 1);
  }
}

// Signed in, a reload (a start signed in last time) shows the main layout
// as the page last drew it, with the scan, before the page has rendered,
// and that copy is drawn as the page's own render that replaces it.
TEST(FirstView, SignedInTheLastMainLayoutShowsBeforeThePageAsItsOwnRender) {
  DesktopSession s(SessionOptions{.program = ORVANE_DESKTOP_FULL_BIN, .stub = [](auto& q) {
                                    q.On("whoami", R"({"authenticated":true,"email":"dev@example.com","org_id":"org-1","org_name":"Example"})" "\n");
                                  }});
  s.Quillet().On("audit", orvane::testutil::LargeScan(2));
  s.Quillet().Release("audit");
  ASSERT_NE(s.Find("[data-testid=client-card-cursor]"), "") << s.Log();
  ASSERT_TRUE(WaitUntil([&] { return s.Eval("(localStorage.getItem('orvane-last-screen') ?? '').includes('client-card-cursor')") == json(true); }))
      << "no copy of the main layout kept";

  s.Quillet().Hold("whoami");
  ASSERT_TRUE(s.Reload());
  ASSERT_NE(s.Find("[data-testid=client-card-cursor]"), "") << s.Log();
  EXPECT_EQ(s.Eval("Object.keys(document.getElementById('root')).some((k) => k.startsWith('__reactContainer'))"), json(false))
      << "the page rendered before check_auth answered";
  s.Eval("document.fonts.ready");
  s.Drawn();
  const std::string copy = s.Screenshot();
  ASSERT_FALSE(copy.empty());
  s.Quillet().Release("whoami");
  ASSERT_TRUE(s.Mounted()) << s.Log();
  ASSERT_NE(s.Find("[data-testid=client-card-cursor]"), "") << s.Log();
  s.Drawn();
  EXPECT_TRUE(copy == s.Screenshot()) << "the copy differs from the page's own main layout";
}

}  // namespace
}  // namespace desktop::e2e
