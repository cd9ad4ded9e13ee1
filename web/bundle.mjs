// Puts the page together as one file: index.html with its style and scripts inside, the
// worker's script (fflate, emscripten's module of the program, worker.js) and the program
// (WebAssembly, in base64) too, so that it opens from the file system as well as from any
// server, and asks for nothing else.
// Usage: node bundle.mjs SOURCE_DIR PROGRAM.js PROGRAM.wasm LAYOUT.js FFLATE_DIR OUTPUT.html
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [source, program, wasm, layout, fflate, output] = process.argv.slice(2);
const read = (path) => readFileSync(path, "utf8");
const inline = (text) => {
  if (/<\/script|<\/style|<!--/i.test(text))
    throw new Error("a script or style that would end its element early");
  return text;
};
// fflate goes out with its licence, as the licence asks.
const fflateVersion = JSON.parse(read(join(fflate, "package.json"))).version;
const fflateNotice = `/*! fflate ${fflateVersion}, which writes the zip:\n${read(join(fflate, "LICENSE")).trim()}\n*/`;
const workerSource = [fflateNotice, read(join(fflate, "umd", "index.js")), read(program), read(join(source, "worker.js"))];

const parts = {
  '<link rel="stylesheet" href="style.css">': `<style>\n${inline(read(join(source, "style.css")))}</style>`,
  '<script src="page.js"></script>': `<script>\n${inline(read(join(source, "page.js")))}</script>`,
  "<!-- charweld:layout -->": `<script>\n${inline(read(layout))}</script>`,
  "<!-- charweld:worker -->":
    `<script type="text/x-charweld-worker" id="worker-source">\n${inline(workerSource.join("\n"))}\n</script>`,
  "<!-- charweld:wasm -->":
    `<script type="application/x-charweld-wasm" id="wasm">\n${readFileSync(wasm).toString("base64")}\n</script>`,
};
let page = read(join(source, "index.html"));
for (const [marker, text] of Object.entries(parts)) {
  if (!page.includes(marker))
    throw new Error(`index.html lacks ${marker}`);
  page = page.replace(marker, () => text);
}
writeFileSync(output, page);
