// The page's benchmark: how long it takes, from the pick to the last result, to mend 300 fonts
// of 2 KB and one of 50 MiB, and to zip the 300; the median of five runs of each, in a fresh
// page each time. The figures are for docs/performance.md; nothing here is a limit.
//
// Usage: node page_bench.mjs PAGE CHROMIUM
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

import { launchChromium } from "./chromium.mjs";

const [pagePath, chromium] = process.argv.slice(2).map((path) => resolve(path));
const work = mkdtempSync(join(tmpdir(), "charweld-page-bench-"));
const runs = 5;

function fonts(count, size) {
  const directory = mkdtempSync(join(work, "fonts-"));
  return Array.from({ length: count }, (_, i) => {
    const path = join(directory, `F${i}.FNT`);
    writeFileSync(path, Buffer.alloc(size, i & 0xff));
    return path;
  });
}

const browser = await launchChromium(chromium, work);
const session = await browser.target().createCDPSession();
await session.send("Browser.setDownloadBehavior", { behavior: "deny" });

// Milliseconds from `start` until the status line matches `done`.
async function timed(page, start, done) {
  const begun = performance.now();
  await start();
  await page.waitForFunction((pattern) => new RegExp(pattern).test(document.getElementById("status").textContent),
    { timeout: 300000, polling: 10 }, done);
  return performance.now() - begun;
}

const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
const cases = [["300 fonts of 2 KB", fonts(300, 2048)], ["1 font of 50 MiB", fonts(1, 50 << 20)]];
for (const [what, paths] of cases) {
  const mend = [];
  const zip = [];
  for (let run = 0; run < runs; ++run) {
    const page = await browser.newPage();
    await page.goto(pathToFileURL(pagePath).href);
    const input = await page.$("#fonts");
    mend.push(await timed(page, () => input.uploadFile(...paths), `${paths.length} of ${paths.length} fonts? done:`));
    zip.push(await timed(page, () => page.click("#zip"), "is downloading"));
    await page.close();
  }
  console.log(`${what}: mended in ${Math.round(median(mend))} ms, zipped in ${Math.round(median(zip))} ms (median of ${runs})`);
}
await browser.close();
rmSync(work, { recursive: true, force: true });
