// Debian's chromium, headless, for the page's test and its benchmark: no network of its own, a
// profile of its own, and the sandbox off only where it cannot work (as root).
import { mkdtempSync } from "node:fs";
import { join } from "node:path";

import puppeteer from "puppeteer-core";

export function launchChromium(executable, directory) {
  const flags = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${mkdtempSync(join(directory, "profile-"))}`,
  ];
  if (process.getuid?.() === 0)
    flags.push("--no-sandbox");
  return puppeteer.launch({ executablePath: executable, headless: true, args: flags, protocolTimeout: 120000 });
}
