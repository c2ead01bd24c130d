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
    async open(pagePath, replies, options) {
      const opened = await openPage(env.browser, env.server, pagePath, replies, options);
      after(() => opened.context.close());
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
