// Drives headless Chromium for the end-to-end tests: one JSON command per line on stdin, one JSON answer per
// line on stdout. The test decides what to do; this only carries it out on one page.
"use strict";
const readline = require("readline");
const { chromium } = require("playwright-core");

(async () => {
  const profile = require("fs").mkdtempSync(require("path").join(require("os").tmpdir(), "quillora-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
  });
  const page = context.pages()[0] || (await context.newPage());
  const answer = (o) => process.stdout.write(JSON.stringify(o) + "\n");
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    const cmd = JSON.parse(line);
    try {
      switch (cmd.op) {
        case "goto":
          await page.goto(cmd.url, { waitUntil: "load" });
          answer({ ok: true, url: page.url() });
          break;
        case "fill":
          await page.fill(cmd.sel, cmd.text);
          answer({ ok: true });
          break;
        case "click":
          await page.click(cmd.sel);
          answer({ ok: true });
          break;
        case "eval":
          answer({ ok: true, value: await page.evaluate(cmd.js) });
          break;
        case "waitFor":
          await page.waitForFunction(cmd.js, null, { timeout: cmd.timeout || 10000, polling: 100 });
          answer({ ok: true, url: page.url() });
          break;
        case "quit":
          answer({ ok: true });
          await context.close();
          process.exit(0);
      }
    } catch (e) {
      answer({ ok: false, error: String(e) });
    }
  }
})().catch((e) => {
  process.stdout.write(JSON.stringify({ ok: false, error: String(e) }) + "\n");
  process.exit(1);
});
