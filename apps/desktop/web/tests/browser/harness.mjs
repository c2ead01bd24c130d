// The browser tests' harness: a test file's server and browser around its
// tests, over the page driver that the benchmarks use too.
import { after, before } from "node:test";
import { launch, openPage, startServer } from "../../driver/page.mjs";

export { BUILD, configured, emptyStats, launch, makeScan, ONBOARDED, openPage, signedIn, signedOut, startServer } from "../../driver/page.mjs";

// A test file's server and browser: started before its tests and closed
// after them. open takes openPage's other arguments and closes the page's
// context after the test that opened it.
export function pageTests() {
  const env = {
    server: null,
    browser: null,
    async open(pagePath, replies, options = {}) {
      const opened = await openPage(env.browser, env.server, pagePath, replies, options);
      after(() => opened.context.close());
      // The page's render has taken the drawn first view's place, so that a
      // test reads and presses the page's own elements, never drawn ones
      // about to be replaced. A test that holds the page's scripts back
      // (options.setup) waits for what it needs itself.
      if (!options.setup) await opened.page.waitForFunction(() => Object.keys(document.getElementById("root") ?? {}).some((k) => k.startsWith("__reactContainer")));
      return opened;
    },
  };
  before(async () => {
    env.server = await startServer();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}
