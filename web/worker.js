// The worker that runs charweld, one font at a time, off the page's thread, and makes the zip
// of every mended font. Emscripten's module of the program (charweldProgram) and fflate stand
// before this script in the worker's source.
//
// It keeps the files the program sees: the font the user picked (a File, read a slice at a
// time) and what the mend writes (a list of pieces: bytes the program wrote, and slices of the
// font for a tail the host copies), so that memory stays near the few pieces in play. Once the
// mend is done, the mended font is read into bytes of its own: its download must not depend
// on the picked file staying as it was.
"use strict";

const reader = new FileReaderSync();
const shown = 160; // the first bytes the page shows of each font
const block = 4 << 20; // bytes read at a time from a blob
const heldAtMost = 64 << 20; // bytes kept in arrays before they go into a blob

// Pieces of bytes gathered into one blob, without holding more than `heldAtMost` of them in
// the worker's own memory: the browser keeps a blob where it likes, on its disk if need be.
class Gathered {
  constructor() {
    this.parts = [];
    this.held = 0;
  }
  add(bytes) {
    this.parts.push(bytes);
    this.held += bytes.length;
    if (this.held >= heldAtMost) {
      this.parts = [new Blob(this.parts)];
      this.held = 0;
    }
  }
  blob() {
    return new Blob(this.parts, { type: "application/octet-stream" });
  }
}

const read = (blob) => new Uint8Array(reader.readAsArrayBuffer(blob));

// Reads a blob a block at a time; the browser's error when the file behind it changed or went
// away since it was picked.
function readBlocks(blob, take) {
  for (let at = 0; at < blob.size; at += block)
    take(read(blob.slice(at, at + block)));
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
  // The mended font in bytes of its own, those of slices of the font read through; null when
  // the font could not be read.
  own(number) {
    const { parts } = this.files.get(number);
    if (parts.every((part) => part instanceof Uint8Array))
      return new Blob(parts, { type: "application/octet-stream" });
    const gathered = new Gathered();
    return this.reading(() => {
      readBlocks(this.blobOf(number), (bytes) => gathered.add(bytes));
      return gathered.blob();
    });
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
// page gives the program.
function mend(font, name) {
  files = new Files(font);
  const named = program.ccall("charweld_mend", "number", ["number", "string"], [files.source, name]);
  const decoder = new TextDecoder();
  const output = files.output.map((bytes) => decoder.decode(bytes, { stream: true })).join("") + decoder.decode();
  const before = files.firstBytes(files.source);
  const mended = named !== files.source && named > 0 && !files.unreadable ? files.own(named) : null;
  const after = mended ? files.firstBytes(named) : new Uint8Array(0);
  const answer = {
    output,
    before,
    // A font that could not be read at every step is lost: what the program made of it is not
    // the user's font.
    mended: files.unreadable ? null : mended,
    after: files.unreadable ? new Uint8Array(0) : after,
    unreadable: files.unreadable,
    sourceSize: font.size,
    memory: program.HEAPU8.length,
  };
  files = null;
  return answer;
}

// The zip of the mended fonts, each under its name, deflated.
function zip(fonts) {
  const gathered = new Gathered();
  let failed = null;
  const archive = new fflate.Zip((error, bytes) => {
    if (error)
      failed = error;
    else
      gathered.add(bytes);
  });
  for (const { name, blob } of fonts) {
    const member = new fflate.ZipDeflate(name, { level: 6 });
    archive.add(member);
    let left = blob.size;
    readBlocks(blob, (bytes) => member.push(bytes, (left -= bytes.length) === 0));
    if (blob.size === 0)
      member.push(new Uint8Array(0), true);
  }
  archive.end();
  if (failed)
    throw failed;
  return gathered.blob();
}

let ready = null;
onmessage = async ({ data }) => {
  if (data.wasm) {
    ready = start(data.wasm);
    return;
  }
  try {
    await ready;
    if (data.zip)
      postMessage({ id: data.id, zip: zip(data.zip) });
    else
      postMessage({ id: data.id, ...mend(data.font, data.name) });
  } catch (error) {
    postMessage({ id: data.id, error: String(error) });
  }
};
