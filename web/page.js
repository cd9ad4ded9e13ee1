// The page: hands each font picked or dropped to the worker that runs charweld, shows the
// program's lines, offers the mended font for download and shows its first bytes beside the
// font's, coloured by what the mend did with them.
"use strict";

// The rewrite, as the README tells it: keep 80 bytes, insert 10, keep 38, drop 102, copy the
// rest. Only the colours of the hex view come from this; the bytes come from the program.
const head = 80, inserted = 10, middle = 38, dropped = 102;
const shown = 160;

const log = document.getElementById("log");
const results = document.getElementById("results");

function startWorker() {
  const source = document.getElementById("worker-source").textContent;
  const worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
  const wasm = Uint8Array.from(atob(document.getElementById("wasm").textContent.trim()), (c) => c.charCodeAt(0));
  worker.postMessage({ wasm }, [wasm.buffer]);
  return worker;
}

const worker = startWorker();
const waiting = new Map(); // message number: what to do with the answer
let nextMessage = 1;
worker.onmessage = ({ data }) => {
  waiting.get(data.id)(data);
  waiting.delete(data.id);
};

function mendInWorker(font) {
  return new Promise((resolve) => {
    const id = nextMessage++;
    waiting.set(id, resolve);
    worker.postMessage({ id, font });
  });
}

// What the mend did with each of the first bytes: of the source, and of the mended file.
function sourcePieces(offset) {
  return offset >= head + middle && offset < head + middle + dropped ? "dropped" : "kept";
}
function mendedPieces(sourceSize) {
  const kept = Math.min(head, sourceSize);
  return (offset) => (offset >= kept && offset < kept + inserted ? "inserted" : "kept");
}

function element(name, properties = {}, children = []) {
  const made = Object.assign(document.createElement(name), properties);
  made.append(...children);
  return made;
}

// Sixteen bytes a row: the offset, the bytes in hex, and the printable ones as text.
function hexTable(caption, bytes, pieceOf) {
  const table = element("table", { className: "hex" }, [element("caption", { textContent: caption })]);
  for (let row = 0; row < bytes.length; row += 16) {
    const line = element("tr", {}, [element("td", { className: "offset", textContent: String(row).padStart(7, "0") })]);
    let text = "";
    for (let offset = row; offset < row + 16; ++offset) {
      if (offset >= bytes.length) {
        line.append(element("td"));
        continue;
      }
      const value = bytes[offset];
      line.append(element("td", { className: pieceOf(offset), textContent: value.toString(16).padStart(2, "0") }));
      text += value >= 0x20 && value < 0x7f ? String.fromCharCode(value) : ".";
    }
    line.append(element("td", { className: "text", textContent: `>${text}<` }));
    table.append(line);
  }
  if (bytes.length === 0)
    table.append(element("tr", {}, [element("td", { textContent: "(no bytes)" })]));
  return table;
}

async function firstBytes(blob) {
  return new Uint8Array(await blob.slice(0, shown).arrayBuffer());
}

async function show(font, answer) {
  const section = element("section", { className: "font" }, [element("h3", { textContent: font.name })]);
  section.dataset.programMemory = answer.memory; // what the program's memory grew to
  results.append(section);
  if (answer.error) {
    log.textContent += `${font.name}: the page could not run charweld (${answer.error})\n`;
    return;
  }
  // The console's lines end in CR LF; the log shows them as lines.
  log.textContent += (await answer.console.text()).replace(/\r\n/g, "\n");
  const side = element("div", { className: "side" }, [
    hexTable(`${font.name}, bytes 0 to ${shown - 1}`, await firstBytes(font), sourcePieces),
  ]);
  if (answer.mended) {
    const link = element("a", {
      href: URL.createObjectURL(answer.mended),
      download: font.name,
      textContent: `Download the mended ${font.name} (${answer.mended.size} bytes)`,
    });
    section.append(link);
    side.append(hexTable(`mended ${font.name}`, await firstBytes(answer.mended), mendedPieces(font.size)));
  } else {
    section.append(element("p", { className: "failed", textContent: "Not mended: the log tells why." }));
  }
  section.append(side);
}

// One font after another, in the order given, so that the log reads as the runs went.
let queue = Promise.resolve();
function mendAll(fonts) {
  for (const font of fonts)
    queue = queue.then(async () => show(font, await mendInWorker(font)));
  return queue;
}

const input = document.getElementById("fonts");
input.addEventListener("change", () => {
  mendAll([...input.files]);
  input.value = ""; // the same font picked again is mended again
});

const drop = document.getElementById("drop");
drop.addEventListener("click", () => input.click());
drop.addEventListener("keydown", (event) => {
  if (event.key === "Enter" || event.key === " ")
    input.click();
});
drop.addEventListener("dragover", (event) => {
  event.preventDefault();
  drop.classList.add("over");
});
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  mendAll([...event.dataTransfer.files]);
});
