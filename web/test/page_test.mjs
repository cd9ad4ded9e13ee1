// The page in a real browser: Debian's chromium, headless, driven through its DevTools protocol.
// Fonts of every size where the pieces change, with names the command line refuses, go through
// the file input; each download is compared byte for byte with the README's rule (and the rule
// with what the command line makes of the same fonts), the zip's members through Python's
// zipfile. Files deleted or changed after the pick, a worker that stops, results the browser
// does not keep, a dropped folder, names no system unpacks as they stand, hundreds of fonts, a
// phone's screen, the dark scheme, the keyboard alone, screen readers and axe-core's checks
// meet the page too. No request may leave it. Screenshots go into ARTEFACT_DIR.
//
// Usage: node page_test.mjs PAGE CHARWELD CHROMIUM ARTEFACT_DIR
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import {
  closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, truncateSync, utimesSync, writeFileSync,
} from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

import { launchChromium } from "./chromium.mjs";

const [pagePath, charweld, chromium, artefacts] = process.argv.slice(2).map((path) => resolve(path));
mkdirSync(artefacts, { recursive: true });
const here = dirname(fileURLToPath(import.meta.url));
// CHARWELD_TIMEOUT_FACTOR scales every deadline here for slow builds: the tests', the waits'
// and the downloads'.
const factor = Number(process.env.CHARWELD_TIMEOUT_FACTOR ?? 1);
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// The README's rule: keep 80, insert "ational" CR LF 0x1A, keep 38, drop 102, copy from 220 on.
const insertedPiece = Buffer.from([0x61, 0x74, 0x69, 0x6f, 0x6e, 0x61, 0x6c, 0x0d, 0x0a, 0x1a]);
function reference(source) {
  return Buffer.concat([source.subarray(0, 80), insertedPiece, source.subarray(80, 118), source.subarray(220)]);
}

const banner = "CHARWELD     Rev 1.1\n";
const progress = (name) => `${banner}Mending Font file  ${name}  ==>  ${name}\n`;
const report = (message, address) => `${message} in line No line number in module CHARWELD at address 1C0D:${address}`;

const work = mkdtempSync(join(tmpdir(), "charweld-page-"));
// A font of its own bytes (every value, different from one font to the next) in `directory`.
function makeFont(name, size, directory = work, seed = size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; ++i)
    bytes[i] = (i * 131 + seed * 7 + (i >> 8)) & 0xff;
  writeFileSync(join(directory, name), bytes);
  return { name, path: join(directory, name), bytes };
}

// Every size where a piece begins or ends, and a large one: the program's lines name them as
// they are, plain DOS names raised to upper case.
const sized = [0, 79, 80, 118, 219, 220, 221, 300000].map((size) => {
  const font = makeFont(`s${size}.fnt`, size);
  return { ...font, lines: progress(font.name.toUpperCase()) };
});
// Names the command line refuses or shapes, or that are no DOS names: in the page each is
// mended under FONT.FNT, and its download keeps its own name.
const named = ["font (1).fnt", "two words.fnt", "a,b.fnt", "ab[1].fnt", `${"n".repeat(200)}.fnt`].map((name, i) => ({
  ...makeFont(name, 500 + i),
  lines: progress("FONT.FNT"),
}));
// A font mended once already: the inserted piece stands at offset 80. It is mended again, with
// a warning.
const again = makeFont("AGAIN.FNT", 0);
again.bytes = reference(makeFont("AGAIN.FNT", 400).bytes);
writeFileSync(again.path, again.bytes);
again.lines = progress("AGAIN.FNT");
// A source of 2^31 bytes (sparse on the disk) passes the furthest position the format allows.
const huge = { name: "huge.fnt", path: join(work, "huge.fnt"), lines: `${progress("HUGE.FNT")}\n${report("Bad record number", "0140")}\n` };
closeSync(openSync(huge.path, "w"));
truncateSync(huge.path, 2 ** 31);
const mendable = [...sized, ...named, again];
// Warned: the font mended before, and every file shorter than the 220 bytes a font begins with.
const warnedOf = (font) => font === again || font.bytes.length < 220;
const everyFont = [...mendable, huge];

// A static server of the page's directory on loopback, for the second way of opening it.
function serve(directory) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://x").pathname;
    const file = join(directory, path);
    if (!file.startsWith(directory) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": file.endsWith(".html") ? "text/html" : "application/octet-stream" });
    response.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

let browser;
let server;
before(async () => {
  server = await serve(dirname(pagePath));
  browser = await launchChromium(chromium, work);
  await catchDownloads();
});
after(async () => {
  await browser?.close();
  server?.close();
  rmSync(work, { recursive: true, force: true });
});

const fromFiles = () => pathToFileURL(pagePath).href;
const origins = {
  "from the file system": fromFiles,
  "from a server": () => `http://127.0.0.1:${server.address().port}/${basename(pagePath)}`,
};

const downloadDeadline = 60000 * factor;

// The browser's downloads, one at a time, into a directory of their own: `download(action)`
// does the action and gives the name and the bytes of the download it starts.
let download;
async function catchDownloads() {
  const session = await browser.target().createCDPSession();
  const directory = mkdtempSync(join(work, "downloads-"));
  await session.send("Browser.setDownloadBehavior", { behavior: "allowAndName", downloadPath: directory, eventsEnabled: true });
  let expected = null;
  const names = new Map();
  session.on("Browser.downloadWillBegin", (event) => names.set(event.guid, event.suggestedFilename));
  session.on("Browser.downloadProgress", (event) => {
    if (event.state === "completed")
      expected?.resolve({ name: names.get(event.guid), bytes: readFileSync(join(directory, event.guid)) });
    else if (event.state === "canceled")
      expected?.reject(new Error(`the download of ${names.get(event.guid)} was cancelled at ${event.receivedBytes} bytes`));
    if (event.state !== "inProgress")
      expected = null;
  });
  // Chromium loses a download started the moment the one before it has ended, once there have
  // been ten: each waits a little after the last.
  let ended = 0;
  download = async (action) => {
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, ended + 300 - performance.now())));
    const done = new Promise((resolve, reject) => {
      expected = { resolve, reject };
      // A download that never starts or ends is a red test, not a stalled run.
      setTimeout(() => reject(new Error("no download ended within its deadline")), downloadDeadline).unref();
    });
    await action();
    try {
      return await done;
    } finally {
      ended = performance.now();
    }
  };
}

// A page of its own, with what it asked for and the errors it met.
async function openPage(address = fromFiles(), viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage();
  page.setDefaultTimeout(30000 * factor); // puppeteer's own, where a wait names none
  await page.setViewport(viewport);
  const requests = [];
  page.on("request", (request) => requests.push(request.url()));
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(address, { waitUntil: "load" });
  await page.bringToFront(); // keys and the file chooser go to the page in front
  return { page, requests, errors, download };
}

// Picks the files and waits until the page has mended them all.
async function pick(page, paths, timeout = 60000 * factor) {
  const before = await page.$$eval("#results > li", (items) => items.length);
  await (await page.$("#fonts")).uploadFile(...paths);
  await page.waitForFunction((count) => document.querySelectorAll("#results > li").length === count &&
    /fonts? done:/.test(document.getElementById("status").textContent), { timeout }, before + paths.length);
}

// What each result shows: its class, badge, plain words, program's lines and download link.
function results(page) {
  return page.$$eval("#results > li", (items) => items.map((item) => ({
    outcome: item.className.replace("font ", ""),
    badge: item.querySelector(".badge").textContent,
    name: item.querySelector(".name").textContent,
    why: item.querySelector(".why")?.textContent ?? null,
    lines: item.querySelector("pre.lines").textContent,
    download: item.querySelector("a[download]")?.download ?? null,
  })));
}

async function downloadOf(page, download, index) {
  const link = await page.$(`#results > li:nth-child(${index + 1}) a[download]`);
  return download(() => link.click());
}

function assertBytes(got, expected, what) {
  assert.equal(got.length, expected.length, `${what}: size`);
  assert.ok(got.equals(expected), `${what}: first difference at ${got.findIndex((b, i) => b !== expected[i])}`);
}

const status = (page) => page.$eval("#status", (element) => element.textContent);

// What a screen reader is told: the status region's words at each of its changes, gathered in
// the page's window.told from now on.
function recordStatus(page) {
  return page.evaluate(() => {
    window.told = [];
    const region = document.getElementById("status");
    new MutationObserver(() => window.told.push(region.textContent)).observe(region, { childList: true, characterData: true, subtree: true });
  });
}

async function openAllDetails(page) {
  await page.$$eval("#results details", (all) => all.forEach((details) => (details.open = true)));
  await page.waitForFunction(() => [...document.querySelectorAll("#results .mended details, #results .warned details")]
    .every((details) => details.querySelector(".side")));
}

// The members of a zip as Python's zipfile reads them; unpacked into `extract` too, if given.
function zipMembers(bytes, extract = null) {
  const path = join(mkdtempSync(join(work, "zip-")), "fonts.zip");
  writeFileSync(path, bytes);
  const options = extract ? ["--extract", extract] : [];
  const { members } = JSON.parse(execFileSync("python3", [join(here, "read_zip.py"), path, ...options], { maxBuffer: 1 << 30 }));
  return members.map(([name, hex]) => [name, Buffer.from(hex, "hex")]);
}

// The page's worker of the moment: one that stopped has been replaced.
async function currentWorker(page) {
  for (let tries = 0; tries < 100 * factor; ++tries) {
    const worker = page.workers().at(-1);
    if (worker)
      return worker;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail("the page has no worker");
}

test("the command line writes the same lines and the same bytes as the page is held to", () => {
  for (const font of sized) {
    const directory = mkdtempSync(join(work, "cli-"));
    writeFileSync(join(directory, font.name), font.bytes);
    const run = spawnSync(charweld, [font.name, font.name], { cwd: directory, timeout: 20000 * factor });
    assert.equal(run.status, 255, `charweld ${font.name}: status ${run.status} ${run.signal ?? ""}`);
    assert.equal(run.stdout.toString().replace(/\r\n/g, "\n"), font.lines, font.name);
    assertBytes(readFileSync(join(directory, font.name)), reference(font.bytes), `the command line's ${font.name}`);
  }
});

for (const [way, address] of Object.entries(origins)) {
  describe(`the page opened ${way}`, () => {
    let opened;
    let page;
    let longestStall = 0;

    before(async () => {
      opened = await openPage(address());
      page = opened.page;
      // The page's own thread keeps ticking while the fonts are mended: nothing freezes it.
      await page.evaluate(() => {
        window.stall = 0;
        let last = performance.now();
        setInterval(() => {
          const now = performance.now();
          window.stall = Math.max(window.stall, now - last);
          last = now;
        }, 10);
      });
      await pick(page, everyFont.map((font) => font.path));
      longestStall = await page.evaluate(() => window.stall);
    });
    after(() => page?.close());

    test("every font is told: its outcome, the program's lines and a summary", async () => {
      const shown = await results(page);
      assert.deepEqual(shown.map((result) => result.name), everyFont.map((font) => font.name));
      assert.deepEqual(shown.map((result) => result.lines), everyFont.map((font) => font.lines));
      assert.deepEqual(shown.map((result) => result.outcome),
        everyFont.map((font) => (font === huge ? "failed" : warnedOf(font) ? "warned" : "mended")));
      assert.equal(await status(page), `${everyFont.length} of ${everyFont.length} fonts done: ${mendable.length} mended, ` +
        `1 not mended, ${mendable.filter(warnedOf).length} warned.`);
    });

    test("every mended font downloads with exactly the mended bytes, under its own name", async () => {
      for (const [index, font] of mendable.entries()) {
        const got = await downloadOf(page, opened.download, index);
        assert.equal(got.name, font.name);
        assertBytes(got.bytes, reference(font.bytes), font.name);
      }
    });

    test("a font mended before is mended again, with a warning", async () => {
      const [result] = (await results(page)).filter((r) => r.name === again.name);
      assert.equal(result.badge, "Mended, with a warning");
      assert.match(result.why, /looks mended already: the 10 bytes the mend inserts stand at byte 80/);
      assert.equal(result.download, again.name);
    });

    test("a file shorter than a font's first 220 bytes is mended, with a warning", async () => {
      const shown = await results(page);
      for (const font of sized.filter((f) => f.bytes.length < 220)) {
        const result = shown.find((r) => r.name === font.name);
        assert.equal(result.badge, "Mended, with a warning", font.name);
        const size = font.bytes.length;
        assert.equal(result.why, `It is only ${size} ${size === 1 ? "byte" : "bytes"}, shorter than the 220 bytes every font of this ` +
          `format begins with, so it is most likely no font: the download holds the ${reference(font.bytes).length} bytes ` +
          "the mend makes of it. Do not put it in the place of a font you need.", font.name);
        assert.equal(result.download, font.name);
      }
      for (const font of sized.filter((f) => f.bytes.length >= 220))
        assert.equal(shown.find((r) => r.name === font.name).why, null, font.name);
    });

    test("a font past the format's limit is told so in plain words, with no download and no bytes painted", async () => {
      const [result] = (await results(page)).filter((r) => r.name === huge.name);
      assert.equal(result.download, null);
      assert.equal(result.why, `It is larger than the format allows (2 GiB). The program's line: ${report("Bad record number", "0140")}`);
      const item = await page.$("#results > li.failed");
      await item.$eval("details", (details) => (details.open = true));
      assert.equal(await item.$$eval(".dropped, .inserted, table", (all) => all.length), 0);
      // The program reads a font through its worker a block at a time, not whole.
      const memory = Number(await item.evaluate((element) => element.dataset.programMemory));
      assert.ok(memory > 0 && memory <= 32 * 2 ** 20, `the program's memory grew to ${memory} bytes`);
    });

    test("the hex views show the first 160 bytes before and after, by piece, marked beyond colour", async () => {
      await openAllDetails(page);
      for (const [index, font] of sized.entries()) {
        const tables = await page.$$eval(`#results > li:nth-child(${index + 1}) table.hex`, (all) =>
          all.map((table) => [...table.querySelectorAll("tbody td:not(.text)")]
            .filter((cell) => cell.textContent !== "" && cell.colSpan === 1)
            .map((cell) => [cell.textContent, cell.className, cell.firstElementChild?.localName ?? null])));
        const keptHead = Math.min(80, font.bytes.length);
        const expectations = [
          [font.bytes, (i) => (i >= 118 && i < 220 ? "dropped" : "kept")],
          [reference(font.bytes), (i) => (i >= keptHead && i < keptHead + 10 ? "inserted" : "kept")],
        ];
        assert.equal(tables.length, 2, font.name);
        expectations.forEach(([bytes, piece], side) => {
          const marks = { kept: null, inserted: "ins", dropped: "del" };
          const shown = [...bytes.subarray(0, 160)].map((b, i) => [b.toString(16).padStart(2, "0"), piece(i), marks[piece(i)]]);
          assert.deepEqual(tables[side], shown, `${font.name}, ${side ? "after" : "before"}`);
        });
      }
      // Offsets in hex, in header cells.
      const offsets = await page.$$eval("#results > li:nth-child(8) table.hex tbody th[scope=row]", (all) => all.map((th) => th.textContent));
      assert.deepEqual(offsets.slice(0, 11), ["0000", "0010", "0020", "0030", "0040", "0050", "0060", "0070", "0080", "0090", "0000"]);
      await page.screenshot({ path: join(artefacts, `results-${way.split(" ").pop()}.png`), fullPage: true });
    });

    test("a font dropped anywhere on the page is mended like one picked, and the zip holds every mended font", async () => {
      const font = sized.find((f) => f.bytes.length === 221);
      await page.$eval("main", (target, name, bytes) => {
        const dropped = new DataTransfer();
        dropped.items.add(new File([new Uint8Array(bytes)], name));
        target.dispatchEvent(new DragEvent("drop", { dataTransfer: dropped, bubbles: true, cancelable: true }));
      }, font.name, [...font.bytes]);
      await page.waitForFunction((n) => document.querySelectorAll("#results > li").length === n &&
        /done:/.test(document.getElementById("status").textContent), {}, everyFont.length + 1);
      const shown = await results(page);
      assert.equal(shown.at(-1).lines, font.lines);
      assertBytes((await downloadOf(page, opened.download, everyFont.length)).bytes, reference(font.bytes), "dropped");

      const zip = await opened.download(() => page.click("#zip"));
      assert.equal(zip.name, "mended-fonts.zip");
      const expected = [...mendable, font].map((f) => [f.name, reference(f.bytes)]);
      expected.at(-1)[0] = "s221 (2).fnt"; // a second font of the same name gets a name of its own
      const members = zipMembers(zip.bytes);
      assert.deepEqual(members.map(([name]) => name), expected.map(([name]) => name));
      members.forEach(([name, bytes], i) => assertBytes(bytes, expected[i][1], `${name} in the zip`));
    });

    test("the page's thread never stalls while fonts are mended", () => {
      assert.ok(longestStall < 500, `the page stood still for ${longestStall} ms`);
      assert.deepEqual(opened.errors, []);
    });

    test("no request goes anywhere but the page itself", () => {
      const own = address();
      const origin = new URL(own).origin;
      const others = opened.requests.filter((url) => url !== own && !url.startsWith(`blob:${origin}/`));
      assert.deepEqual(others, []);
      assert.ok(opened.requests.includes(own));
    });
  });
}

describe("fonts that change under the page", () => {
  let opened;
  let page;
  const lost = mkdtempSync(join(work, "lost-"));

  before(async () => {
    opened = await openPage();
    page = opened.page;
  });
  after(() => page?.close());

  test("a font deleted or changed after the pick is told in plain words, and the others are mended", async () => {
    const fonts = [
      makeFont("first.fnt", 600, lost),
      makeFont("deleted.fnt", 700, lost),
      makeFont("changed.fnt", 800, lost),
      makeFont("gone.fnt", 0, lost), // empty: the browser sees nothing of it until it reads it whole
      makeFont("last.fnt", 900, lost),
    ];
    // The worker waits at its next step while the files change; the page has them picked by then.
    const worker = await currentWorker(page);
    await worker.client.send("Debugger.enable");
    const paused = new Promise((resolve) => worker.client.once("Debugger.paused", resolve));
    await worker.client.send("Debugger.pause");
    await (await page.$("#fonts")).uploadFile(...fonts.map((font) => font.path));
    await paused;
    rmSync(fonts[1].path);
    writeFileSync(fonts[2].path, Buffer.alloc(800, 0x55));
    utimesSync(fonts[2].path, new Date(2001, 1, 1), new Date(2001, 1, 1));
    rmSync(fonts[3].path);
    await worker.client.send("Debugger.resume");
    await worker.client.send("Debugger.disable");
    await page.waitForFunction(() => /done:/.test(document.getElementById("status").textContent), { timeout: 30000 * factor });

    const shown = await results(page);
    assert.deepEqual(shown.map((result) => result.outcome), ["mended", "failed", "failed", "failed", "mended"]);
    for (const index of [1, 2, 3]) {
      assert.equal(shown[index].download, null, fonts[index].name);
      assert.match(shown[index].why, /^It could not be read: the file was changed, moved or deleted after it was picked/, fonts[index].name);
    }
    for (const index of [0, 4])
      assertBytes((await downloadOf(page, opened.download, index)).bytes, reference(fonts[index].bytes), fonts[index].name);
    assert.equal(await status(page), "5 of 5 fonts done: 2 mended, 3 not mended, 0 warned.");
  });

  test("a worker that stops is told for its font, and the next font is mended by a new one", async () => {
    // Twice: the new worker starts with nothing of what the one before it was asked.
    for (const round of [0, 1]) {
      const fonts = [makeFont(`stopped${round}.fnt`, 300 + 2 * round, lost), makeFont(`next${round}.fnt`, 301 + 2 * round, lost)];
      // The worker's next message meets an error it does not catch.
      const worker = await currentWorker(page);
      await worker.evaluate(() => {
        const handler = self.onmessage;
        self.onmessage = () => {
          self.onmessage = handler;
          throw new Error("the test stops the worker");
        };
      });
      const count = (await results(page)).length;
      await pick(page, fonts.map((font) => font.path));
      const shown = (await results(page)).slice(count);
      assert.equal(shown[0].outcome, "failed", fonts[0].name);
      assert.match(shown[0].why, /^The page could not mend it: its worker stopped: .*the test stops the worker/);
      assert.equal(shown[1].outcome, "mended", fonts[1].name);
      assertBytes((await downloadOf(page, opened.download, count + 1)).bytes, reference(fonts[1].bytes), fonts[1].name);
    }
  });

  test("the download of a large mend outlives its source", async () => {
    const font = makeFont("large.fnt", 50 << 20, lost);
    await pick(page, [font.path]);
    writeFileSync(font.path, Buffer.alloc(10, 1)); // changed, then gone
    rmSync(font.path);
    const index = (await results(page)).length - 1;
    assertBytes((await downloadOf(page, opened.download, index)).bytes, reference(font.bytes), font.name);
  });
});

test("300 fonts of 2 KB are mended and zipped, each folded to a line", { timeout: 120000 * factor }, async (t) => {
  const directory = mkdtempSync(join(work, "many-"));
  const fonts = Array.from({ length: 300 }, (_, i) => makeFont(`F${String(i).padStart(3, "0")}.FNT`, 2048, directory, i));
  const { page, download } = await openPage();
  await recordStatus(page);
  const start = performance.now();
  await pick(page, fonts.map((font) => font.path), 90000 * factor);
  // A figure for the record, not a limit: the benchmark measures it.
  t.diagnostic(`300 fonts in ${Math.round(performance.now() - start)} ms`);
  assert.equal(await status(page), "300 of 300 fonts done: 300 mended, 0 not mended, 0 warned.");
  // The start and the end, not every count.
  assert.deepEqual(await page.evaluate(() => window.told), ["Mending 300 fonts…", "300 of 300 fonts done: 300 mended, 0 not mended, 0 warned."]);
  // Folded: a handful of elements a font, no hex view until it is asked for.
  const elements = await page.$$eval("#results *", (all) => all.length);
  assert.ok(elements <= 300 * 12, `${elements} elements for 300 results`);
  assert.equal(await page.$$eval("#results table", (all) => all.length), 0);
  const zip = await download(() => page.click("#zip"));
  const members = zipMembers(zip.bytes);
  assert.deepEqual(members.map(([name]) => name), fonts.map((font) => font.name));
  members.forEach(([name, bytes], i) => assertBytes(bytes, reference(fonts[i].bytes), `${name} in the zip`));
  await page.close();
});

describe("the page as every user meets it", () => {
  const fonts = [sized[6], again, huge];
  // No violation of axe-core's rules (WCAG 2 A and AA and its best practices).
  async function assertAccessible(page, what) {
    if (!(await page.evaluate(() => typeof axe !== "undefined")))
      await page.evaluate(axeSource);
    const violations = await page.evaluate(async () => (await axe.run(document, { resultTypes: ["violations"] })).violations
      .map((v) => `${v.id}: ${v.help} (${v.nodes.map((node) => node.target.join(" ")).join(", ")})`));
    assert.deepEqual(violations, [], what);
  }

  for (const scheme of ["light", "dark"]) {
    test(`axe-core finds no violation before and after results, in the ${scheme} scheme`, async () => {
      const { page } = await openPage();
      await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
      await assertAccessible(page, "before results");
      await pick(page, fonts.map((font) => font.path));
      await openAllDetails(page);
      await assertAccessible(page, "after results");
      // A screen reader hears the summary, not the program's lines.
      assert.equal(await page.$eval("#status", (element) => element.getAttribute("role")), "status");
      assert.equal(await page.$$eval("[aria-live]", (all) => all.length), 0);
      // The legend stands with the hex views it explains, and says what they show: each
      // sample in the colour and the mark it names, readable at the enhanced level (7:1).
      const legends = await page.$$eval(".legend", (all) => all.map((legend) => [legend.textContent, legend.parentElement.localName,
        legend.nextElementSibling?.className]));
      assert.deepEqual(legends, [sized[6], again].map(() => [
        "Bytes kept are shaded green, inserted ones yellow and underlined, dropped ones red and struck through.", "details", "side",
      ]));
      const samples = await page.$eval(".legend", (legend) => [...legend.querySelectorAll(".sample")].map((sample) => {
        const style = getComputedStyle(sample);
        const [r, g, b] = style.backgroundColor.match(/\d+/g).map(Number);
        const [max, min] = [Math.max(r, g, b), Math.min(r, g, b)];
        const hue = max === min ? 0 : max === r ? (60 * (g - b) / (max - min) + 360) % 360 : max === g ? 60 * (b - r) / (max - min) + 120
          : 60 * (r - g) / (max - min) + 240;
        return [sample.textContent, sample.localName, Math.round(hue), style.textDecorationLine];
      }));
      const [kept, inserted, dropped] = samples;
      assert.deepEqual(samples.map(([word, mark, , line]) => [word, mark, line]),
        [["kept", "span", "none"], ["inserted", "ins", "underline"], ["dropped", "del", "line-through"]]);
      assert.ok(kept[2] >= 90 && kept[2] <= 150, `kept: hue ${kept[2]}, not green`);
      assert.ok(inserted[2] >= 40 && inserted[2] <= 65, `inserted: hue ${inserted[2]}, not yellow`);
      assert.ok(dropped[2] <= 15 || dropped[2] >= 345, `dropped: hue ${dropped[2]}, not red`);
      const enhanced = await page.evaluate(async () => (await axe.run(".legend", { runOnly: ["color-contrast-enhanced"] }))
        .violations.flatMap((v) => v.nodes.map((node) => node.failureSummary)));
      assert.deepEqual(enhanced, [], "the legend at 7:1");
      // Dark means dark: a dark background under light text.
      const [background, text] = await page.evaluate(() => {
        const luminance = (colour) => {
          const [r, g, b] = colour.match(/\d+/g).map(Number).map((c) => c / 255)
            .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const style = getComputedStyle(document.body);
        return [luminance(style.backgroundColor), luminance(style.color)];
      });
      if (scheme === "dark")
        assert.ok(background < 0.05 && text > 0.6, `background ${background}, text ${text}`);
      else
        assert.ok(background > 0.8 && text < 0.05, `background ${background}, text ${text}`);
      await page.screenshot({ path: join(artefacts, `page-${scheme}.png`), fullPage: true });
      await page.close();
    });
  }

  test("on a phone the page does not pan sideways, and its picker is a thumb's size", async () => {
    const { page } = await openPage(fromFiles(), { width: 390, height: 844, isMobile: true, hasTouch: true });
    // A finger, not a mouse: puppeteer's own call knows neither feature.
    const session = await page.createCDPSession();
    await session.send("Emulation.setEmulatedMedia", {
      features: [{ name: "pointer", value: "coarse" }, { name: "hover", value: "none" }],
    });
    const picker = await page.$eval("label[for=fonts]", (label) => label.getBoundingClientRect().height);
    assert.ok(picker >= 44, `the picker is ${picker} px tall`);
    assert.equal(await page.$eval(".drop-hint", (hint) => getComputedStyle(hint).display), "none");
    await pick(page, fonts.map((font) => font.path));
    await openAllDetails(page);
    const [width, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(width <= inner, `the page is ${width} px wide in a window of ${inner}`);
    // The downloads and the details lines are a thumb's size too.
    const heights = await page.$$eval("#results a[download], #results summary", (all) => all.map((target) => target.getBoundingClientRect().height));
    assert.ok(heights.length === 5 && heights.every((height) => height >= 44), `the targets are ${heights} px tall`);
    // Each hex view is cut at this width, and says that it scrolls.
    const views = await page.$$eval(".hex-box", (all) => all.map((box) => {
      const view = box.querySelector(".hex-view");
      return [view.scrollWidth > view.clientWidth, box.querySelector(".scroll-hint").checkVisibility()];
    }));
    assert.deepEqual(views, [[true, true], [true, true], [true, true], [true, true]]);
    await page.screenshot({ path: join(artefacts, "page-phone.png"), fullPage: true });
    // Where it is not cut, it says nothing of scrolling.
    await page.setViewport({ width: 1280, height: 900 });
    await page.waitForFunction(() => [...document.querySelectorAll(".scroll-hint")].every((hint) => !hint.checkVisibility()));
    await page.close();
  });

  test("the keyboard alone reaches every control and download: Tab, Enter and Space", async () => {
    const { page, download } = await openPage(fromFiles(), { width: 1280, height: 500 });
    await pick(page, fonts.map((font) => font.path));
    const focused = () => page.evaluate(() => {
      const at = document.activeElement;
      const item = at.closest("li")?.querySelector(".name").textContent;
      return `${at.localName}${at.id ? `#${at.id}` : ""}${item ? ` of ${item}` : ""}`;
    });
    const path = [];
    await page.evaluate(() => document.activeElement.blur());
    for (let i = 0; i < 8; ++i) {
      await page.keyboard.press("Tab");
      path.push(await focused());
    }
    assert.deepEqual(path, [
      "input#fonts", "button#zip", "button#clear",
      `a of ${sized[6].name}`, `summary of ${sized[6].name}`, `a of ${again.name}`, `summary of ${again.name}`, `summary of ${huge.name}`,
    ]);

    // The picker opens on Enter and on Space, and Space scrolls nothing.
    for (const key of ["Space", "Enter"]) {
      await page.focus("#fonts");
      const scrolled = await page.evaluate(() => window.scrollY);
      const chooser = page.waitForFileChooser({ timeout: 5000 * factor });
      await page.keyboard.press(key);
      await (await chooser.catch((error) => assert.fail(`${key} on the picker: ${error.message}`))).cancel();
      assert.equal(await page.evaluate(() => window.scrollY), scrolled, key);
    }
    // Enter on a download link downloads the mended font.
    await page.focus("#results > li:first-child a");
    const got = await download(() => page.keyboard.press("Enter"));
    assertBytes(got.bytes, reference(sized[6].bytes), "downloaded by the keyboard");
    // Enter and Space open and close the details; once open, the hex views take the focus too.
    await page.focus("#results > li:first-child summary");
    const open = () => page.$eval("#results > li:first-child details", (details) => details.open);
    await page.keyboard.press("Enter");
    assert.equal(await open(), true);
    await page.keyboard.press("Space");
    assert.equal(await open(), false);
    await page.keyboard.press("Space");
    await page.waitForSelector("#results > li:first-child .hex-view");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.className), "hex-view");
    // The zip, then the clearing, each by a key.
    await page.focus("#zip");
    const zip = await download(() => page.keyboard.press("Enter"));
    assert.deepEqual(zipMembers(zip.bytes).map(([name]) => name), [sized[6].name, again.name]);
    await page.waitForFunction(() => /is downloading/.test(document.getElementById("status").textContent));
    assert.equal(await focused(), "button#zip", "the focus after the zip");
    await page.focus("#clear");
    await page.keyboard.press("Space");
    assert.equal(await page.$$eval("#results > li", (all) => all.length), 0);
    assert.equal(await focused(), "input#fonts");
    await page.close();
  });
});

describe("results the browser does not keep", () => {
  // Chromium keeps what a page makes into blobs up to a limit (memory, then its disk); a blob
  // past it is made all the same, but reads fail with NotReadableError, and so does its
  // download. Through the DevTools protocol, the worker's own FileReaderSync is made to refuse
  // reads of blobs of the sizes chosen, so many times each, with the browser's own error: the
  // worker's code is the page's as it ships. A source's reads are of its own size, never
  // one of these: a mended font is 92 bytes shorter.
  async function refuseReads(page, refusals) {
    await (await currentWorker(page)).evaluate((refusals) => {
      self.refusals = new Map(refusals);
      if (self.realRead)
        return;
      self.realRead = FileReaderSync.prototype.readAsArrayBuffer;
      FileReaderSync.prototype.readAsArrayBuffer = function (blob) {
        const left = self.refusals.get(blob.size) ?? 0;
        if (left > 0) {
          self.refusals.set(blob.size, left - 1);
          throw new DOMException("The requested file could not be read, typically due to permission problems that have " +
            "occurred after a reference to a file was acquired.", "NotReadableError");
        }
        return self.realRead.call(this, blob);
      };
    }, refusals);
  }
  const always = 1e9;
  const lost = mkdtempSync(join(work, "kept-"));

  test("a mended font the browser does not keep is told, with what to do; one kept late is offered; the zip leaves out only a lost one",
    async () => {
      const fonts = ["first.fnt", "refused.fnt", "late.fnt", "zipless.fnt"].map((name, i) => makeFont(name, 3000 + 100 * i, lost));
      const mendedSize = (font) => font.bytes.length - 92;
      const { page, download } = await openPage();
      // Refused for good; refused twice, then kept once the browser has had a pause.
      await refuseReads(page, [[mendedSize(fonts[1]), always], [mendedSize(fonts[2]), 2]]);
      await pick(page, fonts.map((font) => font.path));
      const shown = await results(page);
      assert.deepEqual(shown.map((result) => result.outcome), ["mended", "failed", "mended", "mended"]);
      assert.equal(shown[1].download, null);
      assert.equal(shown[1].why, `The program mended it, but the browser would not keep the mended font (${mendedSize(fonts[1])} ` +
        "bytes) for this page beside what it holds already, so there is no download. Mend it with the charweld command, or " +
        "mend fewer fonts at once: clear the results and pick it again, alone or with fewer.");
      assert.equal(await status(page), "4 of 4 fonts done: 3 mended, 1 not mended, 0 warned.");
      for (const index of [0, 2, 3])
        assertBytes((await downloadOf(page, download, index)).bytes, reference(fonts[index].bytes), fonts[index].name);

      // A font whose bytes are gone by the time of the zip is left out of it, and only it.
      await refuseReads(page, [[mendedSize(fonts[3]), always]]);
      const zip = await download(() => page.click("#zip"));
      const members = zipMembers(zip.bytes);
      assert.deepEqual(members.map(([name]) => name), [fonts[0].name, fonts[2].name]);
      members.forEach(([name, bytes], i) => assertBytes(bytes, reference(fonts[[0, 2][i]].bytes), `${name} in the zip`));
      assert.equal(await status(page), "4 of 4 fonts done: 2 mended, 2 not mended, 0 warned. The zip of 2 fonts, mended-fonts.zip " +
        `(${zip.bytes.length} bytes), is downloading. 1 font the browser no longer gave back is left out: zipless.fnt.`);
      const [, , , taken] = await results(page);
      assert.equal(taken.download, null);
      assert.match(taken.why, /^The browser no longer gives this page the mended font back, so there is no download\. Mend it with/);
      // With every font it offered taken back, the zip button offers nothing more.
      await refuseReads(page, [[mendedSize(fonts[0]), always], [mendedSize(fonts[2]), always]]);
      await download(() => page.click("#zip"));
      assert.equal(await page.$eval("#zip", (button) => button.getAttribute("aria-disabled")), "true");
      await page.close();
    });

  test("two mended fonts of 320 MiB made at once are both offered, and download whole", { timeout: 120000 * factor }, async () => {
    // Faster than Chromium moves blobs to its disk: the second is refused at first, and kept
    // once the browser has moved the first (measured: without the pauses it is lost).
    const fonts = ["big1.fnt", "big2.fnt"].map((name) => {
      const path = join(lost, name);
      closeSync(openSync(path, "w"));
      truncateSync(path, 320 << 20);
      return { name, path };
    });
    const { page, download } = await openPage();
    await pick(page, fonts.map((font) => font.path), 100000 * factor);
    assert.deepEqual((await results(page)).map((result) => result.outcome), ["mended", "mended"]);
    const expected = reference(Buffer.alloc(320 << 20));
    for (const index of [0, 1])
      assertBytes((await downloadOf(page, download, index)).bytes, expected, fonts[index].name);
    await page.close();
    fonts.forEach((font) => rmSync(font.path));
  });
});

describe("a dropped folder", () => {
  const folder = join(mkdtempSync(join(work, "drop-")), "FONTS");
  mkdirSync(join(folder, "sub", "deeper"), { recursive: true });
  const inside = [makeFont("A.FNT", 610, folder), makeFont("B.fnt", 620, join(folder, "sub")), makeFont("C.FNT", 630, join(folder, "sub", "deeper"))];
  writeFileSync(join(folder, "readme.txt"), "not a font\n");
  const noFonts = join(dirname(folder), "NOTES");
  mkdirSync(noFonts);
  writeFileSync(join(noFonts, "notes.txt"), "none\n");
  const loose = makeFont("loose.fnt", 640, dirname(folder));

  // A drop as the user's is: through the DevTools protocol, the browser's own drag of files
  // and folders from the system, onto the page.
  async function drop(page, paths) {
    const session = await page.createCDPSession();
    const data = { items: [], files: paths, dragOperationsMask: 1 };
    for (const type of ["dragEnter", "dragOver", "drop"])
      await session.send("Input.dispatchDragEvent", { type, x: 200, y: 200, data });
  }
  const folderLines = (page) => page.$$eval("#folders > li", (all) => all.map((item) => item.textContent));
  async function dropped(page, paths, count) {
    await drop(page, paths);
    await page.waitForFunction((n) => document.querySelectorAll("#results > li").length === n &&
      /done:/.test(document.getElementById("status").textContent), { timeout: 30000 * factor }, count);
    return results(page);
  }
  const told = [
    "The folder FONTS: 3 font files (.fnt) in it are mended below; 1 other file in it is left alone.",
    "The folder NOTES holds no font file (.fnt), so nothing in it is mended; 1 other file in it is left alone.",
  ];

  // From the file system, Chromium lets the page look inside by the folder's handle, from a
  // server by its entry as well; the page is tested by the second alone there.
  for (const [way, address, handles] of [["from the file system", fromFiles, true], ["from a server, by its entry", () => origins["from a server"](), false]]) {
    test(`${way}: the fonts in a folder and its folders are mended, and what else it holds is told`, async () => {
      const { page, download } = await openPage(address());
      if (!handles)
        await page.evaluate(() => delete DataTransferItem.prototype.getAsFileSystemHandle);
      await recordStatus(page);
      const shown = await dropped(page, [folder, noFonts, loose.path], 4);
      assert.deepEqual(shown.map((result) => [result.name, result.outcome]),
        [["A.FNT", "mended"], ["B.fnt", "mended"], ["C.FNT", "mended"], ["loose.fnt", "mended"]]);
      for (const [index, font] of [...inside, loose].entries())
        assertBytes((await downloadOf(page, download, index)).bytes, reference(font.bytes), font.name);
      assert.deepEqual(await folderLines(page), told);
      // A screen reader hears the folder of which nothing is mended, after the start.
      assert.match(await page.evaluate(() => window.told.join("|")), new RegExp(`^Mending 4 fonts… ${told[1].replace(/[.()]/g, "\\$&")}\\|`));
      await page.close();
    });
  }

  test("where the browser lets the page look inside no folder, it says the page takes font files", async () => {
    // Chromium gives a page opened from the file system no folder's entries
    // (EncodingError); without the folder's handle it cannot look inside.
    const { page } = await openPage();
    await page.evaluate(() => delete DataTransferItem.prototype.getAsFileSystemHandle);
    const shown = await dropped(page, [folder, loose.path], 1);
    assert.deepEqual(shown.map((result) => result.name), ["loose.fnt"]);
    const words = "FONTS is a folder, and this browser does not let the page look inside it: the page takes font files. " +
      "Open the folder and pick or drop the fonts in it.";
    assert.deepEqual(await folderLines(page), [words]);
    assert.doesNotMatch((await results(page))[0].why ?? "", /changed, moved or deleted/);
    await page.close();
  });
});

test("every name in the zip unpacks as itself on Windows, macOS and Linux, and the page says which changed", async () => {
  // Picked as the file system holds them (a Linux name may hold all but / and NUL); written
  // from the rules a zip's names keep, not from the page's code.
  const table = [
    ["..\\evil.fnt", "__evil.fnt"],
    ["a:b.fnt", "a_b.fnt"],
    ["x*?.fnt", "x__.fnt"],
    ['q"<>|.fnt', "q____.fnt"],
    ["new\nline.fnt", "new_line.fnt"],
    ["\u0001ctl\u007f.fnt", "_ctl_.fnt"],
    ["CON.FNT", "_CON.FNT"],
    ["con.tar.fnt", "_con.tar.fnt"],
    ["Lpt9 .fnt", "_Lpt9 .fnt"],
    ["aux", "_aux"],
    ["COM10.FNT", "COM10.FNT"],
    ["trail.fnt ", "trail.fnt"],
    ["dots.fnt...", "dots.fnt"],
    ["...", "font"],
    ["a..b.fnt", "a_b (2).fnt"],
    ["A_B.FNT", "A_B (3).FNT"],
    ["caf\u00e9.fnt", "caf\u00e9.fnt"],
    ["cafe\u0301.fnt", "cafe\u0301 (2).fnt"],
    // 254 bytes each: the second, the same regardless of case, is shortened to fit its " (2)".
    [`${"\u00e9".repeat(125)}.fnt`, `${"\u00e9".repeat(125)}.fnt`],
    [`${"\u00c9".repeat(125)}.fnt`, `${"\u00c9".repeat(123)} (2).fnt`],
  ];
  const directory = mkdtempSync(join(work, "names-"));
  const fonts = table.map(([name], i) => {
    mkdirSync(join(directory, String(i)));
    return makeFont(name, 700 + i, join(directory, String(i)));
  });
  const { page, download } = await openPage();
  await pick(page, fonts.map((font) => font.path));
  const zip = await download(() => page.click("#zip"));
  const unpacked = mkdtempSync(join(work, "unpacked-"));
  const members = zipMembers(zip.bytes, unpacked);
  assert.deepEqual(members.map(([name]) => name), table.map(([, member]) => member));
  members.forEach(([name, bytes], i) => assertBytes(bytes, reference(fonts[i].bytes), `${JSON.stringify(name)} in the zip`));
  // Each unpacks on Linux as itself, and keeps the rules that Windows and macOS set.
  assert.deepEqual(readdirSync(unpacked).sort(), table.map(([, member]) => member).sort());
  for (const [, name] of table) {
    assert.doesNotMatch(name, /[\\/:*?"<>|\u0000-\u001f\u007f]|\.\.|[. ]$/, name);
    assert.doesNotMatch(name.split(".")[0].trimEnd(), /^(con|prn|aux|nul|com[0-9]|lpt[0-9])$/i, name);
    assert.ok(Buffer.byteLength(name) <= 255, name);
  }
  // The page lists every name it changed, and says how many in the status.
  const changed = table.filter(([from, to]) => from !== to);
  const listed = await page.$$eval("#renamed li", (all) => all.map((item) => [...item.querySelectorAll("code")].map((code) => code.textContent)));
  assert.deepEqual(listed, changed.map(([from, to]) => [JSON.stringify(from).slice(1, -1), to]));
  assert.match(await status(page), new RegExp(`${changed.length} names are changed in it, as listed below the buttons\\.$`));
  await page.close();
});

test("the status region is there before its first words, and is told the start, each font not mended and the end", async () => {
  const { page } = await openPage();
  // In the accessibility tree from the start, empty, polite and not atomic: what is added to
  // it is heard alone.
  const session = await page.createCDPSession();
  const { root } = await session.send("DOM.getDocument");
  const { nodeId } = await session.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#status" });
  const { nodes: [node] } = await session.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
  const property = (name) => node.properties?.find((p) => p.name === name)?.value.value;
  assert.equal(node.ignored, false);
  assert.equal(node.role.value, "status");
  assert.deepEqual([property("live"), property("atomic")], ["polite", false]);
  assert.equal(await status(page), "");
  await recordStatus(page);
  const fonts = [sized[6], sized[7], huge, again];
  await pick(page, fonts.map((font) => font.path));
  const end = "4 of 4 fonts done: 3 mended, 1 not mended, 1 warned.";
  assert.deepEqual(await page.evaluate(() => window.told), ["Mending 4 fonts…", "Mending 4 fonts… huge.fnt: not mended.", end]);
  await page.close();
});

test("a long mend is stopped by the clearing, and the next fonts are mended at once", { timeout: 60000 * factor }, async () => {
  const directory = mkdtempSync(join(work, "stop-"));
  const long = join(directory, "long.fnt"); // sparse: its copy takes seconds, not its disk
  closeSync(openSync(long, "w"));
  truncateSync(long, (2 ** 31) - 2 ** 24);
  const after = makeFont("after.fnt", 900, directory);
  const { page } = await openPage();
  await (await page.$("#fonts")).uploadFile(long, sized[6].path);
  await page.waitForFunction(() => document.getElementById("clear").textContent === "Stop and clear the results");
  assert.equal(await page.$eval("#clear", (button) => button.getAttribute("aria-disabled")), "false");
  // The worker in the middle of the long font's copy is ended, not waited for.
  const mending = await currentWorker(page);
  const ended = new Promise((resolve) => page.on("workerdestroyed", (worker) => worker === mending && resolve()));
  await page.click("#clear");
  await ended;
  assert.equal(await status(page), "Stopped: the fonts not mended yet are left, and the results are cleared.");
  assert.equal(await page.$$eval("#results > li", (all) => all.length), 0);
  await pick(page, [after.path]);
  const shown = await results(page);
  assert.deepEqual(shown.map((result) => [result.name, result.outcome]), [["after.fnt", "mended"]]);
  assert.equal(await status(page), "1 of 1 font done: 1 mended, 0 not mended, 0 warned.");
  await page.close();
  rmSync(long);
});
