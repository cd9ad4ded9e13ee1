// The worker that runs charweld, one font at a time, off the page's thread, and makes the zip
// of every mended font. Emscripten's module of the program (charweldProgram) and fflate stand
// before this script in the worker's source.
//
// It keeps the files the program sees: the font the user picked (a File, read a slice at a
// time) and what the mend writes (a list of pieces: bytes the program wrote, and slices of the
// font for a tail the host copies), so that while the program runs, memory stays near the few
// pieces in play. Once the mend is done, the mended font is read into bytes of its own, since
// its download must not depend on the picked file staying as it was, and those are read back
// whole before they are offered, since the browser may not have kept them; they go into a blob
// as they are read, no more than `heldAtMost` of them (and the piece that passes it) held in
// the worker's memory. The zip holds more: each font whole, one at a time, since it is read
// back whole before it goes in, and what the zip has made of them, up to `heldAtMost` likewise.
"use strict";

const reader = new FileReaderSync();
const shown = 160; // the first bytes the page shows of each font
const block = 4 << 20; // bytes read at a time from a blob
const heldAtMost = 64 << 20; // bytes kept in arrays before they go into a blob

const read = (blob) => new Uint8Array(reader.readAsArrayBuffer(blob));

// The bytes of a blob made here, in pieces, as the browser gives them back: in one read where
// it is small, streamed where it is not (never sliced); whether it gave them all.
async function readBack(blob, take = () => {}) {
  try {
    if (blob.size <= block) {
      const bytes = read(blob);
      take(bytes);
      return bytes.length === blob.size;
    }
    let got = 0;
    const pieces = blob.stream().getReader();
    for (let piece; !(piece = await pieces.read()).done;) {
      got += piece.value.length;
      take(piece.value);
    }
    return got === blob.size;
  } catch {
    return false;
  }
}

// The browser keeps what a page makes into blobs in its memory, and moves them to its disk a
// while after; a blob made while its memory is full (in Chromium 156, past about 500 MiB not yet
// moved, or 2 GiB with no disk to move them to) is made all the same, but its bytes are gone:
// it reads as NotReadableError, and so does its download. So a blob is offered only once it
// has been read back whole, and one refused is made again after a pause, a few times, for
// the browser to have moved what it holds.
const pauses = [100, 200, 400, 800, 1600, 3200]; // milliseconds
const pause = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

// Whether the browser kept all of a blob: its last byte reads only then.
function lastByteReads(blob) {
  try {
    read(blob.slice(blob.size - 1));
    return true;
  } catch {
    return false;
  }
}

// A blob of `parts` that the browser keeps, made again after each pause until it does; null
// when it never does.
async function kept(parts, keeps) {
  for (let tries = 0; ; ++tries) {
    const blob = new Blob(parts, { type: "application/octet-stream" });
    if (await keeps(blob))
      return blob;
    if (tries === pauses.length)
      return null;
    await pause(pauses[tries]);
  }
}

// Pieces of bytes gathered into one blob, without holding more than `heldAtMost` of them in
// the worker's own memory. Once the browser has refused to keep them, the rest is not
// gathered, and `blob()` gives null.
class Gathered {
  constructor() {
    this.parts = [];
    this.held = 0;
    this.size = 0;
    this.refused = false;
  }
  // Whether the pieces are still kept.
  async add(bytes) {
    if (this.refused)
      return false;
    this.parts.push(bytes);
    this.held += bytes.length;
    this.size += bytes.length;
    if (this.held >= heldAtMost) {
      const blob = await kept(this.parts, lastByteReads);
      this.parts = blob ? [blob] : [];
      this.held = 0;
      this.refused = blob === null;
    }
    return !this.refused;
  }
  async blob() {
    return this.refused ? null : kept(this.parts, (blob) => readBack(blob));
  }
}

// The files of one run, as browser_system.cpp asks for them (through worker_imports.js). The
// font's first block is read once, in one call of the browser's, and the program's reads and
// copies within it are served from there; a copy past it is a slice of the font.
class Files {
  constructor(font) {
    this.files = new Map(); // number: { parts: [Blob or Uint8Array], size }
    this.next = 1;
    this.output = []; // the console's bytes
    this.font = font;
    this.first = undefined; // the font's first block, once read (null: it could not be)
    this.unreadable = null; // the browser's error, once a read of the font has failed
    this.source = this.create([font], font.size);
  }
  create(parts = [], size = 0) {
    const number = this.next++;
    this.files.set(number, { parts, size });
    return number;
  }
  size(number) {
    return this.files.get(number).size;
  }
  blobOf(number) {
    const file = this.files.get(number);
    if (file.parts.length !== 1 || !(file.parts[0] instanceof Blob))
      file.parts = [new Blob(file.parts)];
    return file.parts[0];
  }
  // A read of the font that fails is the program's failure to read (-1: EIO) and the page's
  // sign that the font is lost; no download may follow.
  reading(what) {
    try {
      return what();
    } catch (error) {
      this.unreadable ??= error.name;
      return null;
    }
  }
  // A file deleted before it was first looked at says it is empty, and an empty slice of it
  // reads without a look at the disk: such a font is read whole, which looks.
  firstBlock() {
    if (this.first === undefined)
      this.first = this.reading(() => read(this.font.size === 0 ? this.font : this.font.slice(0, block)));
    return this.first;
  }
  read(number, offset, count) {
    const end = Math.min(this.size(number), offset + count);
    if (number === this.source) {
      const first = this.firstBlock();
      if (first === null)
        return null;
      if (end <= first.length)
        return first.slice(offset, Math.max(offset, end));
    }
    if (end <= offset)
      return new Uint8Array(0);
    return this.reading(() => read(this.blobOf(number).slice(offset, end)));
  }
  // Bytes are only ever added at a file's end here (the mend writes in order); a write
  // elsewhere is refused as the browser's failure.
  append(number, offset, part, size) {
    const file = this.files.get(number);
    if (offset !== file.size)
      return -1;
    file.parts.push(part);
    file.size += size;
    return size;
  }
  write(number, offset, bytes) {
    return this.append(number, offset, bytes, bytes.length);
  }
  copy(from, offset, to, toOffset, count) {
    const end = Math.min(this.size(from), offset + count);
    if (end <= offset)
      return 0;
    const first = from === this.source ? this.firstBlock() : undefined;
    if (first === null)
      return -1;
    const part = first && end <= first.length ? first.slice(offset, end) : this.blobOf(from).slice(offset, end);
    return this.append(to, toOffset, part, end - offset);
  }
  cut(number, length) {
    const file = this.files.get(number);
    file.parts = length === 0 ? [] : [this.blobOf(number).slice(0, length)];
    file.size = Math.min(file.size, length);
  }
  console(bytes) {
    this.output.push(bytes);
  }
  // The mended font in bytes of its own, those of slices of the font read through, and read
  // back whole: a blob; null when the font could not be read, and "refused" when the browser
  // did not keep the mended bytes.
  async own(number) {
    const { parts } = this.files.get(number);
    const gathered = new Gathered();
    if (parts.every((part) => part instanceof Uint8Array)) {
      for (const part of parts)
        await gathered.add(part);
    } else {
      // Slices of the font, and of the few bytes the program wrote: a slice of a blob held in
      // memory is a copy, which counts against what the browser keeps for the page.
      const font = this.blobOf(number);
      for (let at = 0; at < font.size && !gathered.refused; at += block) {
        const bytes = this.reading(() => read(font.slice(at, at + block)));
        if (bytes === null)
          return null;
        await gathered.add(bytes);
      }
    }
    return (await gathered.blob()) ?? "refused";
  }
  // The first bytes of a file, as far as they could be read.
  firstBytes(number) {
    const bytes = [];
    for (const part of this.files.get(number).parts) {
      if (bytes.length >= shown)
        break;
      const more = part instanceof Uint8Array ? part : number === this.source ? this.firstBlock() : this.reading(() => read(part.slice(0, shown)));
      bytes.push(...(more ?? new Uint8Array(0)).subarray(0, shown - bytes.length));
    }
    return new Uint8Array(bytes);
  }
}

let program = null;
let files = null;

async function start(wasm) {
  // The files of the run in progress, as the program's calls find them.
  const forwarded = {};
  for (const call of ["create", "size", "read", "write", "copy", "cut", "console"])
    forwarded[call] = (...args) => files[call](...args);
  program = await charweldProgram({ wasmBinary: wasm, files: forwarded });
}

// Mends `font` as `charweld NAME NAME` mends a file under its own name, NAME being the name the
// page gives the program. The program's run is over before the mended font is read back.
async function mend(font, name) {
  const run = new Files(font);
  files = run;
  const named = program.ccall("charweld_mend", "number", ["number", "string"], [run.source, name]);
  files = null;
  const decoder = new TextDecoder();
  const output = run.output.map((bytes) => decoder.decode(bytes, { stream: true })).join("") + decoder.decode();
  const before = run.firstBytes(run.source);
  const made = named !== run.source && named > 0 && !run.unreadable;
  const owned = made ? await run.own(named) : null;
  const mended = owned instanceof Blob ? owned : null;
  const after = mended ? run.firstBytes(named) : new Uint8Array(0);
  return {
    output,
    before,
    // A font that could not be read at every step is lost: what the program made of it is not
    // the user's font.
    mended: run.unreadable ? null : mended,
    after: run.unreadable ? new Uint8Array(0) : after,
    unreadable: run.unreadable,
    refused: !run.unreadable && owned === "refused",
    mendedSize: made ? run.size(named) : 0,
    sourceSize: font.size,
    memory: program.HEAPU8.length,
  };
}

// The zip of the mended fonts, each under its name, deflated. A font whose bytes the browser
// no longer gives back is left out (its index in `leftOut`), not the zip with it: each is read
// back whole before it goes in. `zip` is null when the browser did not keep the zip itself.
async function zip(fonts) {
  const gathered = new Gathered();
  let made = [];
  let failed = null;
  const archive = new fflate.Zip((error, bytes) => {
    if (error)
      failed = error;
    else
      made.push(bytes);
  });
  // What the archive has made so far, gathered.
  async function gather() {
    const bytes = made;
    made = [];
    for (const piece of bytes)
      await gathered.add(piece);
  }
  const leftOut = [];
  for (const [index, { name, blob }] of fonts.entries()) {
    if (gathered.refused)
      break;
    const pieces = [];
    if (!(await readBack(blob, (piece) => pieces.push(piece)))) {
      leftOut.push(index);
      continue;
    }
    const member = new fflate.ZipDeflate(name, { level: 6 });
    archive.add(member);
    if (pieces.length === 0)
      member.push(new Uint8Array(0), true);
    for (const [i, piece] of pieces.entries()) {
      member.push(piece, i === pieces.length - 1);
      await gather();
    }
  }
  archive.end();
  if (failed)
    throw failed;
  await gather();
  return { zip: await gathered.blob(), size: gathered.size, leftOut };
}

// One message at a time, in the order they came: a mend or a zip waits for the browser, and
// the next must not begin meanwhile.
let ready = null;
let inLine = Promise.resolve();
async function answer(data) {
  try {
    await ready;
    if (data.zip)
      postMessage({ id: data.id, ...(await zip(data.zip)) });
    else
      postMessage({ id: data.id, ...(await mend(data.font, data.name)) });
  } catch (error) {
    postMessage({ id: data.id, error: String(error) });
  }
}
onmessage = ({ data }) => {
  if (data.wasm)
    ready = start(data.wasm);
  else
    inLine = inLine.then(() => answer(data));
};
