// Puts the page together as one file: index.html with its style, its script, the worker's
// script and the program (WebAssembly, in base64) inside, so that it opens from the file
// system as well as from any server, and asks for nothing else.
// Usage: node bundle.mjs SOURCE_DIR PROGRAM.wasm OUTPUT.html
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [source, wasm, output] = process.argv.slice(2);
const read = (name) => readFileSync(join(source, name), "utf8");
const inline = (text) => {
  if (text.includes("</script") || text.includes("</style"))
    throw new Error("a script or style that would end its element early");
  return text;
};
const parts = {
  '<link rel="stylesheet" href="style.css">': `<style>\n${inline(read("style.css"))}</style>`,
  '<script src="page.js"></script>': `<script>\n${inline(read("page.js"))}</script>`,
  "<!-- charweld:worker -->": `<script type="text/x-charweld-worker" id="worker-source">\n${inline(read("worker.js"))}</script>`,
  "<!-- charweld:wasm -->": `<script type="application/x-charweld-wasm" id="wasm">\n${readFileSync(wasm).toString("base64")}\n</script>`,
};
let page = read("index.html");
for (const [marker, text] of Object.entries(parts)) {
  if (!page.includes(marker))
    throw new Error(`index.html lacks ${marker}`);
  page = page.replace(marker, () => text);
}
writeFileSync(output, page);
