// The page: hands each font picked or dropped to the worker that runs charweld, one after the
// other, and shows each result on a line of its own: the mended font's download, or in plain
// words why there is none, with the program's lines and the first bytes before and after on
// demand. `prologue` and `failureNumbers` come from the build (src/mend/prologue.h and
// src/base/failure.h), in the script before this one.
"use strict";

const shown = 160; // the first bytes shown of each font, as the worker gives them

const input = document.getElementById("fonts");
const summary = document.getElementById("summary");
const summaryHeading = document.getElementById("summary-heading");
const status = document.getElementById("status");
const progress = document.getElementById("progress");
const folders = document.getElementById("folders");
const renamed = document.getElementById("renamed");
const results = document.getElementById("results");
const zipButton = document.getElementById("zip");
const clearButton = document.getElementById("clear");
const overlay = document.getElementById("drop-overlay");

function element(name, properties = {}, children = []) {
  const made = Object.assign(document.createElement(name), properties);
  made.append(...children);
  return made;
}
const hidden = (text) => element("span", { className: "visually-hidden", textContent: text });

// ---- the worker ----

// The worker that runs the program. One that stops (an error it did not catch, or the browser
// ending it) is started anew: the message it was at is answered with its error, and the new
// one is asked the rest again. So is one whose program failed in the middle of a run, which
// may have lost its state.
class Mender {
  constructor() {
    const source = document.getElementById("worker-source").textContent;
    this.script = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
    this.waiting = new Map(); // message number: { message, resolve }, in the order asked
    this.next = 1;
    this.start();
  }
  start() {
    this.worker = new Worker(this.script);
    const wasm = Uint8Array.from(atob(document.getElementById("wasm").textContent.trim()), (c) => c.charCodeAt(0));
    this.worker.postMessage({ wasm }, [wasm.buffer]);
    this.worker.onmessage = ({ data }) => {
      this.waiting.get(data.id)?.resolve(data);
      this.waiting.delete(data.id);
      if (data.error)
        this.restart();
    };
    this.worker.onerror = (event) => {
      event.preventDefault();
      this.restart(`its worker stopped: ${event.message || "an error"}`);
    };
    this.worker.onmessageerror = () => this.restart("its worker's answer could not be read");
  }
  // Ends the worker, in the middle of a mend too, and starts a new one; gives what the old one
  // was asked and did not answer, in the order asked.
  renew() {
    this.worker.terminate();
    const waiting = [...this.waiting.values()];
    this.waiting.clear();
    this.start();
    return waiting;
  }
  restart(error = null) {
    const waiting = this.renew();
    if (error !== null && waiting.length > 0)
      waiting.shift().resolve({ error });
    for (const asked of waiting)
      this.post(asked);
  }
  // Stops the worker, in the middle of a mend too: every font asked is answered as stopped, and
  // a new worker takes what comes next.
  stop() {
    for (const asked of this.renew())
      asked.resolve({ stopped: true });
  }
  post(asked) {
    const id = this.next++;
    this.waiting.set(id, asked);
    this.worker.postMessage({ id, ...asked.message });
  }
  ask(message) {
    return new Promise((resolve) => this.post({ message, resolve }));
  }
}

const mender = new Mender();

// ---- what a result says ----

// The name the program is given: the font's own where it is a plain DOS name, which the
// program takes as it stands, and FONT.FNT for any other. In the browser a name is only the
// download's name: every font is mended, whatever its name, and its download keeps it.
const plainDosName = /^[A-Za-z0-9_-]{1,8}(\.[A-Za-z0-9_-]{1,3})?$/;
const programName = (name) => (plainDosName.test(name) ? name : "FONT.FNT");

// The failure a report of the program's lines names, as its number, and the report's line.
function failureIn(lines) {
  for (const line of lines.split("\n"))
    for (const [message, number] of failureNumbers)
      if (line.startsWith(`${message} in `))
        return { number, line };
  return null;
}

const plainWords = new Map([
  [7, "The browser gave the program too little memory for it."],
  [14, "The browser gave the program too little memory for it."],
  [63, "It is larger than the format allows (2 GiB)."],
]);

// A sentence of words that may end in a stop of their own (the browser's often do).
const sentence = (words) => (/[.!?…]$/.test(words) ? words : `${words}.`);

// What to do about a font the browser would not keep for the page.
const fewerAtOnce = "Mend it with the charweld command, or mend fewer fonts at once: clear the results and pick it again, alone or with fewer.";

// Why a font was not mended, in words a user understands.
function whyNotMended(answer, failure) {
  if (answer.error)
    return sentence(`The page could not mend it: ${answer.error}`);
  if (answer.unreadable)
    return "It could not be read: the file was changed, moved or deleted after it was picked. Pick it again to mend it.";
  if (answer.refused) {
    return `The program mended it, but the browser would not keep the mended font (${answer.mendedSize} bytes) for this ` +
      `page beside what it holds already, so there is no download. ${fewerAtOnce}`;
  }
  return plainWords.get(failure?.number) ?? "The program could not mend it.";
}

const sameBytes = (a, b) => a.length === b.length && a.every((value, i) => value === b[i]);

// A font whose inserted piece already stands after its head has most likely been mended once.
function mendedBefore(bytes) {
  const at = prologue.head;
  return sameBytes(bytes.subarray(at, at + prologue.inserted.length), prologue.inserted);
}

// Every font begins with the block the mend rebuilds; a file shorter than that is most likely
// none, and the mend gives only the pieces it has.
const firstBlock = prologue.head + prologue.middle + prologue.dropped;

// ---- the hex view ----

// What the mend did with each of the first bytes: of the source, and of the mended file.
function sourcePieces(offset) {
  const dropped = prologue.head + prologue.middle;
  return offset >= dropped && offset < dropped + prologue.dropped ? "dropped" : "kept";
}
function mendedPieces(sourceSize) {
  const inserted = Math.min(prologue.head, sourceSize);
  return (offset) => (offset >= inserted && offset < inserted + prologue.inserted.length ? "inserted" : "kept");
}

const hex = (value, digits) => value.toString(16).padStart(digits, "0");

// Sixteen bytes a row under their offsets in hex, and the printable ones as text; inserted
// bytes are marked as insertions and dropped ones as deletions, not by colour alone.
function hexView(caption, bytes, pieceOf) {
  const columns = Array.from({ length: 16 }, (_, column) => element("th", { scope: "col", textContent: hex(column, 1) }));
  const head = element("tr", {}, [
    element("th", { scope: "col", textContent: "offset" }), ...columns, element("th", { scope: "col", textContent: "text" }),
  ]);
  const body = element("tbody");
  for (let row = 0; row < bytes.length; row += 16) {
    const line = element("tr", {}, [element("th", { scope: "row", textContent: hex(row, 4) })]);
    let text = "";
    for (let offset = row; offset < row + 16; ++offset) {
      if (offset >= bytes.length) {
        line.append(element("td"));
        continue;
      }
      const value = hex(bytes[offset], 2);
      const piece = pieceOf(offset);
      const mark = { inserted: "ins", dropped: "del" }[piece];
      line.append(element("td", { className: piece }, [mark ? element(mark, { textContent: value }) : value]));
      text += bytes[offset] >= 0x20 && bytes[offset] < 0x7f ? String.fromCharCode(bytes[offset]) : ".";
    }
    line.append(element("td", { className: "text", textContent: text }));
    body.append(line);
  }
  if (bytes.length === 0)
    body.append(element("tr", {}, [element("td", { colSpan: 18, textContent: "(no bytes)" })]));
  const table = element("table", { className: "hex" }, [element("caption", { textContent: caption }), element("thead", {}, [head]), body]);
  // Scrolled on its own on a narrow screen, not the page with it; by the keyboard too.
  const view = element("div", { className: "hex-view", tabIndex: 0 }, [table]);
  view.setAttribute("role", "region");
  view.setAttribute("aria-label", caption);
  // Where it is cut, a line above it says so: a table cut at the edge looks whole.
  const hint = element("p", { className: "scroll-hint", textContent: "Scroll sideways for the whole table →" });
  hint.setAttribute("aria-hidden", "true"); // a screen reader reads the table whole
  const box = element("div", { className: "hex-box" }, [hint, view]);
  cutViews.observe(view);
  return box;
}

const cutViews = new ResizeObserver((entries) => {
  for (const { target } of entries)
    target.parentElement.classList.toggle("cut", target.scrollWidth > target.clientWidth + 1);
});

// The words of the hex views' marks, beside them, each in the colour and the mark it names.
function legend() {
  const sample = (name, text, className) => element(name, { className: `sample ${className}`, textContent: text });
  return element("p", { className: "legend" }, [
    "Bytes ", sample("span", "kept", "kept"), " are shaded green, ", sample("ins", "inserted", "inserted"),
    " ones yellow and underlined, ", sample("del", "dropped", "dropped"), " ones red and struck through.",
  ]);
}

// ---- what the page tells ----

// The status region is polite and not atomic: what is added to it is heard alone. It is told
// the start, each font not mended and the end; the count as fonts are done is shown beside it,
// not announced.
function announce(text) {
  status.replaceChildren(text);
}
function tell(text) {
  status.append(element("span", { textContent: ` ${text}` }));
}

// ---- the results ----

const shownResults = []; // { name, mended (Blob or null), url, warned, item, link }
let total = 0;
let done = 0;
let busy = false; // mending
let zipping = false;
let zipURL = null;
let run = 0; // counted up by each clearing: an answer of an earlier run is not shown
const plural = (count, one, more = `${one}s`) => `${count} ${count === 1 ? one : more}`;

function count(test) {
  return shownResults.filter(test).length;
}

function endOfRun() {
  const mended = count((result) => result.mended);
  return `${done} of ${plural(total, "font")} done: ${mended} mended, ${shownResults.length - mended} not mended, ` +
    `${count((result) => result.warned)} warned.`;
}

// Both buttons keep the focus while they cannot be used: they are marked so, not disabled.
function usable(button, yes) {
  button.setAttribute("aria-disabled", String(!yes));
}

function updateSummary() {
  const anything = shownResults.length > 0 || folders.childElementCount > 0;
  summary.hidden = summaryHeading.hidden = !anything && !busy;
  progress.textContent = busy ? `${done} of ${plural(total, "font")} done…` : "";
  usable(zipButton, !busy && !zipping && count((result) => result.mended) > 0);
  usable(clearButton, !zipping && (busy || anything));
  clearButton.textContent = busy ? "Stop and clear the results" : "Clear the results";
}

function show(font, answer) {
  // The console's lines end in CR LF; the page shows them as lines.
  const lines = (answer.output ?? "").replace(/\r\n/g, "\n");
  const failure = failureIn(lines);
  const mended = answer.mended ?? null;
  const again = mended !== null && mendedBefore(answer.before);
  const short = mended !== null && answer.sourceSize < firstBlock;
  const warned = again || short;
  const outcome = mended ? (warned ? "Mended, with a warning" : "Mended") : "Not mended";
  const line = element("p", { className: "line" }, [
    element("span", { className: "badge", textContent: outcome }), " ", element("span", { className: "name", textContent: font.name }),
  ]);
  const item = element("li", { className: `font ${mended ? (warned ? "warned" : "mended") : "failed"}` }, [line]);
  item.dataset.programMemory = answer.memory ?? 0; // what the program's memory grew to
  const result = { name: font.name, mended, url: null, warned, item, link: null };
  if (mended) {
    result.url = URL.createObjectURL(mended);
    result.link = element("a", { href: result.url, download: font.name }, [
      "Download", hidden(` the mended ${font.name}`), ` (${mended.size} bytes)`,
    ]);
    line.append(" ", result.link);
  }
  if (short) {
    item.append(element("p", {
      className: "why",
      textContent: `It is only ${plural(answer.sourceSize, "byte")}, shorter than the ${firstBlock} bytes every font of this ` +
        `format begins with, so it is most likely no font: the download holds the ${plural(mended.size, "byte")} the mend ` +
        "makes of it. Do not put it in the place of a font you need.",
    }));
  }
  if (again) {
    item.append(element("p", {
      className: "why",
      textContent: "It looks mended already: the 10 bytes the mend inserts stand at byte 80. The download is " +
        "mended once more; if the font you picked was whole, keep that one.",
    }));
  }
  if (!mended) {
    const why = element("p", { className: "why", textContent: whyNotMended(answer, failure) });
    if (failure)
      why.append(" ", element("span", { className: "said" }, ["The program's line: ", element("code", { textContent: failure.line })]));
    item.append(why);
    tell(`${font.name}: not mended.`);
  }
  const details = element("details", {}, [
    element("summary", {}, ["Details", hidden(` of ${font.name}`)]),
    element("pre", { className: "lines", textContent: lines || "(no lines)" }),
  ]);
  // The hex views are made when they are first asked for: a page of hundreds of results stays small.
  if (mended) {
    details.addEventListener("toggle", () => {
      if (!details.open || details.querySelector(".side"))
        return;
      details.append(legend(), element("div", { className: "side" }, [
        hexView(`${font.name} as picked, bytes 0 to ${shown - 1}`, answer.before, sourcePieces),
        hexView(`mended ${font.name}, bytes 0 to ${shown - 1}`, answer.after, mendedPieces(answer.sourceSize)),
      ]));
    });
  }
  item.append(details);
  results.append(item);
  shownResults.push(result);
}

// A result whose bytes the browser no longer gives back: its download goes, and it says so.
function takeBack(result) {
  URL.revokeObjectURL(result.url);
  result.link.remove();
  result.mended = null;
  result.url = null;
  result.warned = false;
  result.item.className = "font failed";
  result.item.querySelector(".badge").textContent = "Not mended";
  result.item.querySelector(".line").after(element("p", {
    className: "why",
    textContent: `The browser no longer gives this page the mended font back, so there is no download. ${fewerAtOnce}`,
  }));
}

// One font after the other, in the order given, with a few asked ahead so that the worker
// never waits for the page.
const queue = [];
const askedAhead = 8;
async function mendQueued() {
  const mine = run;
  busy = true;
  updateSummary();
  const asked = [];
  while (queue.length > 0 || asked.length > 0) {
    while (asked.length < askedAhead && queue.length > 0) {
      const font = queue.shift();
      asked.push({ font, answer: mender.ask({ font, name: programName(font.name) }) });
    }
    const { font, answer } = asked.shift();
    const got = await answer;
    if (mine !== run)
      return; // stopped and cleared
    show(font, got);
    ++done;
    updateSummary();
  }
  busy = false;
  updateSummary();
  announce(endOfRun());
}

function mendAll(fonts) {
  if (fonts.length === 0)
    return;
  total += fonts.length;
  queue.push(...fonts);
  if (!busy) {
    announce(`Mending ${plural(fonts.length, "font")}…`);
    mendQueued();
  } else {
    tell(`${plural(fonts.length, "more font")} to mend.`);
    updateSummary();
  }
}

// ---- the zip ----

// Names that no system may hold as they stand: Windows keeps these for its devices, whatever
// the extension, in any case.
const devices = /^(con|prn|aux|nul|conin\$|conout\$|com[0-9¹²³]|lpt[0-9¹²³])$/i;
const longestName = 255; // bytes of UTF-8 that Linux, and units that Windows and macOS, allow

// A name that Windows, macOS and Linux each unpack as it stands: no separator (\ or /), none of
// : * ? " < > |, no control character of ASCII nor DEL, no run of dots, no dot or blank at its
// end (Windows drops them), no device's name, not empty and not too long.
function safeName(name) {
  let safe = name.replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, "_").replace(/[. ]+$/, "").replace(/\.{2,}/g, "_");
  if (devices.test(safe.split(".")[0].trimEnd()))
    safe = `_${safe}`;
  return safe === "" ? "font" : fitted(safe, "");
}

// `name` with `suffix` before its extension, shortened where need be to the longest name.
function fitted(name, suffix) {
  const dot = name.lastIndexOf(".");
  let [stem, extension] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  const bytes = (text) => new TextEncoder().encode(text).length;
  while (stem.length > 1 && bytes(stem + suffix + extension) > longestName)
    stem = [...stem].slice(0, -1).join("");
  return stem + suffix + extension;
}

// Each font's name in the zip: safe, and told apart from the others as the systems that
// unpack them tell names apart, regardless of case and of the form of accented letters.
function zipNames(names) {
  const taken = new Set();
  const key = (name) => name.normalize("NFC").toLowerCase();
  return names.map((name) => {
    const safe = safeName(name);
    let candidate = safe;
    for (let n = 2; taken.has(key(candidate)); ++n)
      candidate = fitted(safe, ` (${n})`);
    taken.add(key(candidate));
    return candidate;
  });
}

function download(url, name) {
  const link = element("a", { href: url, download: name, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
}

// The zip's bytes are let go once its download has surely begun, so that they count no more
// against what the browser keeps for the page.
function releaseZip() {
  if (zipURL)
    URL.revokeObjectURL(zipURL);
  zipURL = null;
}

// The names the zip gives differently from the fonts', said below the buttons.
function showRenamed(pairs) {
  renamed.replaceChildren();
  renamed.hidden = pairs.length === 0;
  if (pairs.length === 0)
    return;
  renamed.append(
    element("p", { textContent: `In mended-fonts.zip, ${plural(pairs.length, "name is", "names are")} changed, so that Windows, ` +
      "macOS and Linux each unpack every font under the name it has there:" }),
    element("ul", {}, pairs.map(([from, to]) => element("li", {}, [
      element("code", { textContent: JSON.stringify(from).slice(1, -1) }), " as ", element("code", { textContent: to }),
    ]))),
  );
}

zipButton.addEventListener("click", async () => {
  if (zipButton.getAttribute("aria-disabled") === "true")
    return;
  const offered = shownResults.filter((result) => result.mended);
  const names = zipNames(offered.map((result) => result.name));
  zipping = true;
  updateSummary();
  releaseZip();
  announce(`Making the zip of ${plural(offered.length, "mended font")}…`);
  const answer = await mender.ask({ zip: offered.map((result, i) => ({ name: names[i], blob: result.mended })) });
  zipping = false;
  // Nothing stops the zip: the clearing, which alone stops the worker, is unusable meanwhile.
  if (answer.error) {
    updateSummary();
    announce(sentence(`The zip could not be made: ${answer.error}`));
    return;
  }
  const leftOut = new Set(answer.leftOut);
  for (const index of leftOut)
    takeBack(offered[index]);
  updateSummary(); // the fonts taken back count as mended no more: with none left, none is zipped
  const zipped = offered.length - leftOut.size;
  const left = leftOut.size === 0 ? "" : ` ${plural(leftOut.size, "font")} the browser no longer gave back ` +
    `${leftOut.size === 1 ? "is" : "are"} left out: ${[...leftOut].map((i) => offered[i].name).join(", ")}.`;
  if (!answer.zip) {
    announce(`${endOfRun()} The zip of ${plural(zipped, "font")} is more than the browser keeps for this page ` +
      `(it stopped at ${answer.size} bytes), so there is none: download the fonts one by one, or mend fewer at once.${left}`);
    return;
  }
  zipURL = URL.createObjectURL(answer.zip);
  download(zipURL, "mended-fonts.zip");
  const url = zipURL;
  setTimeout(() => url === zipURL && releaseZip(), 40000);
  const pairs = offered.map((result, i) => [result.name, names[i]]).filter(([from, to], i) => from !== to && !leftOut.has(i));
  showRenamed(pairs);
  const changed = pairs.length === 0 ? "" : ` ${plural(pairs.length, "name is", "names are")} changed in it, as listed below the buttons.`;
  announce(`${endOfRun()} The zip of ${plural(zipped, "font")}, mended-fonts.zip (${answer.zip.size} bytes), is downloading.` +
    `${left}${changed}`);
});

clearButton.addEventListener("click", () => {
  if (clearButton.getAttribute("aria-disabled") === "true")
    return;
  const stopped = busy;
  if (busy) {
    ++run;
    queue.length = 0;
    mender.stop();
    busy = false;
  }
  for (const result of shownResults)
    if (result.url)
      URL.revokeObjectURL(result.url);
  releaseZip();
  shownResults.length = 0;
  results.replaceChildren();
  folders.replaceChildren();
  showRenamed([]);
  total = done = 0;
  updateSummary();
  announce(stopped ? "Stopped: the fonts not mended yet are left, and the results are cleared." : "The results are cleared.");
  input.focus();
});

input.addEventListener("change", () => {
  mendAll([...input.files]);
  input.value = ""; // the same font picked again is mended again
});

// ---- dropped files and folders ----

// What a drop carries, taken while the drop lasts: files, and folders with a way to look
// inside each (the browser's handle of it, which works from the file system too, and its
// entry, which works from a server).
function dropped(data) {
  const items = [...(data?.items ?? [])].filter((item) => item.kind === "file");
  if (items.length === 0)
    return [...(data?.files ?? [])].map((file) => ({ file }));
  return items.map((item) => {
    const entry = item.webkitGetAsEntry?.() ?? null;
    if (!entry?.isDirectory)
      return { file: item.getAsFile() };
    const handle = item.getAsFileSystemHandle?.() ?? null;
    handle?.catch(() => {}); // a refusal is met where it is awaited, by the next way in
    return { folder: entry.name, entry, handle };
  });
}

const isFont = /\.fnt$/i;

// Every file in a folder and the folders in it, by their paths; null when the browser does not
// let the page look inside.
async function filesIn({ entry, handle }) {
  async function byHandle(directory, path) {
    const found = [];
    for await (const child of directory.values()) {
      if (child.kind === "file")
        found.push({ path: `${path}${child.name}`, file: await child.getFile() });
      else
        found.push(...(await byHandle(child, `${path}${child.name}/`)));
    }
    return found;
  }
  async function byEntry(directory) {
    const found = [];
    const reader = directory.createReader();
    for (let some; (some = await new Promise((resolve, reject) => reader.readEntries(resolve, reject))).length > 0;) {
      for (const child of some) {
        if (child.isFile)
          found.push({ path: child.fullPath, file: await new Promise((resolve, reject) => child.file(resolve, reject)) });
        else
          found.push(...(await byEntry(child)));
      }
    }
    return found;
  }
  const ways = [() => byEntry(entry)];
  if (handle !== null)
    ways.unshift(async () => byHandle(await handle, ""));
  for (const way of ways) {
    try {
      return (await way()).sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    } catch {
      // the next way, or none
    }
  }
  return null;
}

// Shows what a folder held; gives the words a screen reader is to hear, if any: those of a
// folder of which nothing is mended.
function shownFolder(name, found) {
  let text;
  if (found === null) {
    text = `${name} is a folder, and this browser does not let the page look inside it: the page takes font files. ` +
      "Open the folder and pick or drop the fonts in it.";
  } else {
    const fonts = found.filter(({ path }) => isFont.test(path)).length;
    const others = found.length - fonts;
    const left = others === 0 ? "" : `; ${plural(others, "other file")} in it ${others === 1 ? "is" : "are"} left alone`;
    text = fonts === 0
      ? `The folder ${name} holds no font file (.fnt), so nothing in it is mended${left}.`
      : `The folder ${name}: ${plural(fonts, "font file")} (.fnt) in it ${fonts === 1 ? "is" : "are"} mended below${left}.`;
  }
  folders.append(element("li", { textContent: text }));
  return found === null || !found.some(({ path }) => isFont.test(path)) ? text : null;
}

// The folders' words are told after the start of the mend, which would take their place.
async function mendDropped(items) {
  const fonts = [];
  const told = [];
  for (const item of items) {
    if (item.file) {
      fonts.push(item.file);
      continue;
    }
    const found = await filesIn(item);
    told.push(shownFolder(item.folder, found));
    fonts.push(...(found ?? []).filter(({ path }) => isFont.test(path)).map(({ file }) => file));
  }
  updateSummary();
  mendAll(fonts);
  for (const words of told)
    if (words !== null)
      tell(words);
}

// The whole window takes dropped fonts.
const carriesFiles = (event) => event.dataTransfer?.types.includes("Files");
let dragDepth = 0;
window.addEventListener("dragenter", (event) => {
  if (!carriesFiles(event))
    return;
  ++dragDepth;
  overlay.hidden = false;
});
window.addEventListener("dragleave", () => {
  dragDepth = Math.max(0, dragDepth - 1);
  overlay.hidden = dragDepth > 0 ? overlay.hidden : true;
});
window.addEventListener("dragover", (event) => {
  if (carriesFiles(event))
    event.preventDefault();
});
window.addEventListener("drop", (event) => {
  event.preventDefault();
  dragDepth = 0;
  overlay.hidden = true;
  mendDropped(dropped(event.dataTransfer));
});

updateSummary();
