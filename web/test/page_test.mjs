// The page in a real browser: Debian's chromium, headless, driven through its DevTools protocol.
// Fonts of every size where the pieces change go through the file input; each download is
// compared byte for byte with the README's rule and with what the command line makes of the
// same font, the log with the program's lines, the hex view with the bytes and their pieces.
// No request may leave the page. Run from the file system and from a server on loopback.
//
// Usage: node page_test.mjs PAGE_DIR CHARWELD ARTEFACT_DIR
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, truncateSync, writeFileSync, openSync, closeSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { pathToFileURL } from "node:url";

import puppeteer from "puppeteer-core";

const [pageDir, charweld, artefacts] = process.argv.slice(2).map((path) => resolve(path));
mkdirSync(artefacts, { recursive: true });

// The README's rule: keep 80, insert "ational" CR LF 0x1A, keep 38, drop 102, copy from 220 on.
const insertedPiece = Buffer.from([0x61, 0x74, 0x69, 0x6f, 0x6e, 0x61, 0x6c, 0x0d, 0x0a, 0x1a]);
function reference(source) {
  return Buffer.concat([source.subarray(0, 80), insertedPiece, source.subarray(80, 118), source.subarray(220)]);
}

const banner = "CHARWELD     Rev 1.1\n";
const report = (message, address) => `\n${message} in line No line number in module CHARWELD at address 1C0D:${address}\n`;

// Fonts made here: every size where a piece begins or ends, and a large one; bytes of every
// value, and different from one font to the next.
const sizes = [0, 79, 80, 118, 219, 220, 221, 300000];
const work = mkdtempSync(join(tmpdir(), "charweld-page-"));
const fonts = sizes.map((size) => {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; ++i)
    bytes[i] = (i * 131 + size * 7 + (i >> 8)) & 0xff;
  const name = `size${size}.fnt`;
  writeFileSync(join(work, name), bytes);
  return { name, bytes, log: `${banner}Mending Font file  ${name.toUpperCase()}  ==>  ${name.toUpperCase()}\n` };
});
// A name with a blank is two words to the command line: refused before any file is touched.
const twoWords = { name: "two words.fnt", bytes: Buffer.from("a font"), log: banner + report("Bad file name", "0010") };
writeFileSync(join(work, twoWords.name), twoWords.bytes);
// A source of 2^31 bytes (sparse on the disk) passes the furthest position the format allows.
const huge = {
  name: "huge.fnt",
  size: 2 ** 31,
  log: `${banner}Mending Font file  HUGE.FNT  ==>  HUGE.FNT\n${report("Bad record number", "0140")}`,
};
closeSync(openSync(join(work, huge.name), "w"));
truncateSync(join(work, huge.name), huge.size);
const everyFont = [...fonts, twoWords, huge];

// The command line on the same fonts, each mended in place in a directory of its own, as the page
// mends them: `charweld NAME NAME`.
function commandLine(font) {
  const directory = mkdtempSync(join(work, "cli-"));
  writeFileSync(join(directory, font.name), font.bytes);
  const run = spawnSync(charweld, [font.name, font.name], { cwd: directory, timeout: 20000 });
  assert.equal(run.status, 255, `charweld ${font.name}: status ${run.status} ${run.signal ?? ""}`);
  return { log: run.stdout.toString().replace(/\r\n/g, "\n"), bytes: readFileSync(join(directory, font.name)) };
}

function chromiumFlags(profile) {
  const flags = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`,
  ];
  if (process.getuid?.() === 0)
    flags.push("--no-sandbox");
  return flags;
}

// A static server of the page's directory on loopback, for the second way of opening it.
function serve(directory) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://x").pathname;
    const file = join(directory, path === "/" ? "index.html" : path);
    if (!file.startsWith(directory) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": file.endsWith(".html") ? "text/html" : "application/octet-stream" });
    response.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

// Clicks a download link and gives the bytes once the browser has written the file.
function downloader(session, directory) {
  const waiting = new Map(); // by the file's name: what the completion resolves
  const started = new Map(); // by the download's id
  session.on("Browser.downloadWillBegin", (event) => started.set(event.guid, waiting.get(event.suggestedFilename)));
  session.on("Browser.downloadProgress", (event) => {
    if (event.state === "completed")
      started.get(event.guid)?.();
  });
  return async (link, name) => {
    rmSync(join(directory, name), { force: true });
    const done = new Promise((resolve) => waiting.set(name, resolve));
    await link.click();
    await done;
    return readFileSync(join(directory, name));
  };
}

let browser;
let server;
before(async () => {
  server = await serve(pageDir);
  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags(mkdtempSync(join(work, "profile-"))),
    protocolTimeout: 60000,
  });
});
after(async () => {
  await browser?.close();
  server?.close();
  rmSync(work, { recursive: true, force: true });
});

const origins = {
  "from the file system": () => pathToFileURL(join(pageDir, "index.html")).href,
  "from a server": () => `http://127.0.0.1:${server.address().port}/`,
};

test("the command line writes the same lines and the same bytes as the page is held to", () => {
  for (const font of [...fonts, twoWords]) {
    const run = commandLine(font);
    assert.equal(run.log, font.log, font.name);
    const expected = font === twoWords ? font.bytes : reference(font.bytes);
    assert.ok(run.bytes.equals(expected), `${font.name}: the command line's mend differs from the rule`);
  }
});

for (const [way, address] of Object.entries(origins)) {
  describe(`the page opened ${way}`, () => {
    let page;
    const requests = [];
    const downloads = mkdtempSync(join(work, "downloads-"));
    let sections;
    let longestStall = 0;
    let session;
    let download;

    before(async () => {
      page = await browser.newPage();
      await page.setViewport({ width: 1280, height: 900 });
      page.on("request", (request) => requests.push(request.url()));
      session = await browser.target().createCDPSession();
      await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads, eventsEnabled: true });
      download = downloader(session, downloads);

      await page.goto(address(), { waitUntil: "load" });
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
      const input = await page.$("#fonts");
      await input.uploadFile(...everyFont.map((font) => join(work, font.name)));
      await page.waitForFunction((count) => document.querySelectorAll("#results .font").length === count,
        { timeout: 60000 }, everyFont.length);
      // The last section is complete once its hex view is there.
      await page.waitForFunction((count) => document.querySelectorAll("#results .font .side").length === count,
        { timeout: 60000 }, everyFont.length);
      longestStall = await page.evaluate(() => window.stall);
      sections = await page.$$("#results .font");
    });
    after(async () => {
      await session?.detach();
      await page?.close();
    });

    test("the log holds the program's lines for every font, in order", async () => {
      const log = await page.$eval("#log", (element) => element.textContent);
      assert.equal(log, everyFont.map((font) => font.log).join(""));
    });

    test("every download holds exactly the mended bytes, under the font's name", async () => {
      for (const [index, font] of fonts.entries()) {
        const link = await sections[index].$("a[download]");
        assert.ok(link, `${font.name}: no download link`);
        assert.equal(await link.evaluate((a) => a.download), font.name);
        const got = await download(link, font.name);
        const expected = reference(font.bytes);
        assert.equal(got.length, expected.length, `${font.name}: size`);
        assert.ok(got.equals(expected), `${font.name}: first difference at ${got.findIndex((b, i) => b !== expected[i])}`);
      }
    });

    test("a font the program refuses gets no download", async () => {
      for (const index of [fonts.length, fonts.length + 1]) {
        assert.equal(await sections[index].$("a[download]"), null, everyFont[index].name);
        assert.match(await sections[index].evaluate((s) => s.textContent), /Not mended/);
      }
    });

    test("the hex view shows the first 160 bytes before and after, by piece", async () => {
      for (const [index, font] of fonts.entries()) {
        const tables = await sections[index].$$eval("table.hex", (all) =>
          all.map((table) => [...table.querySelectorAll("td:not(.offset):not(.text)")]
            .filter((cell) => cell.textContent !== "" && cell.className !== "")
            .map((cell) => [cell.textContent, cell.className])));
        const mended = reference(font.bytes);
        const keptHead = Math.min(80, font.bytes.length);
        const expectations = [
          [font.bytes, (i) => (i >= 118 && i < 220 ? "dropped" : "kept")],
          [mended, (i) => (i >= keptHead && i < keptHead + 10 ? "inserted" : "kept")],
        ];
        assert.equal(tables.length, 2, font.name);
        expectations.forEach(([bytes, piece], side) => {
          const shown = [...bytes.subarray(0, 160)].map((b, i) => [b.toString(16).padStart(2, "0"), piece(i)]);
          assert.deepEqual(tables[side], shown, `${font.name}, ${side ? "after" : "before"}`);
        });
      }
      const view = await page.$("#results");
      await view.screenshot({ path: join(artefacts, `hex-view-${way.split(" ").pop()}.png`) });
    });

    test("the program's memory stays small for a font of 2 GiB", async () => {
      const memory = Number(await sections[everyFont.indexOf(huge)].evaluate((s) => s.dataset.programMemory));
      assert.ok(memory > 0 && memory <= 32 * 2 ** 20, `the program's memory grew to ${memory} bytes`);
    });

    test("a font dropped on the page is mended like one picked", async () => {
      const font = fonts.find((f) => f.bytes.length === 221);
      const count = sections.length;
      await page.$eval("#drop", (zone, name, bytes) => {
        const dropped = new DataTransfer();
        dropped.items.add(new File([new Uint8Array(bytes)], name));
        zone.dispatchEvent(new DragEvent("drop", { dataTransfer: dropped, bubbles: true, cancelable: true }));
      }, font.name, [...font.bytes]);
      await page.waitForFunction((n) => document.querySelectorAll("#results .font .side").length === n, {}, count + 1);
      const log = await page.$eval("#log", (element) => element.textContent);
      assert.ok(log.endsWith(font.log), log.slice(-200));
      const link = await page.$("#results .font:last-child a[download]");
      assert.equal(await link.evaluate((a) => a.download), font.name);
      assert.ok((await download(link, font.name)).equals(reference(font.bytes)));
    });

    test("the page's thread never stalls while fonts are mended", () => {
      assert.ok(longestStall < 500, `the page stood still for ${longestStall} ms`);
    });

    test("no request goes anywhere but the page itself", () => {
      const page = address();
      const own = (url) => url === page || url.startsWith(`blob:${new URL(page).origin === "null" ? "null" : new URL(page).origin}/`);
      const others = requests.filter((url) => !own(url));
      assert.deepEqual(others, []);
      assert.ok(requests.includes(page));
    });
  });
}
