// The worker that runs charweld, one font at a time, off the page's thread. It keeps the files
// the program sees: the font the user picked (a File, read a slice at a time) and what the mend
// writes (a list of pieces: bytes the program wrote, and slices of the font for a tail the host
// copies). So memory stays near the few pieces in play, whatever the font's size.
"use strict";

let program = null; // the instance's exports
const files = new Map(); // number: { parts: [Blob or Uint8Array], size }
let nextFile = 1;
let console_ = []; // the console bytes of the run in progress
const reader = new FileReaderSync();

function bytes() {
  return new Uint8Array(program.memory.buffer); // anew each time: memory may have grown
}

function blobOf(file) {
  if (file.parts.length !== 1 || !(file.parts[0] instanceof Blob))
    file.parts = [new Blob(file.parts)];
  return file.parts[0];
}

function newFile(parts, size) {
  const number = nextFile++;
  files.set(number, { parts, size });
  return number;
}

// Bytes are only ever added at a file's end here (the mend writes in order); a write elsewhere
// is refused as the browser's failure.
function append(file, offset, part) {
  if (offset !== file.size)
    return -1;
  file.parts.push(part);
  file.size += part.size ?? part.length;
  return part.size ?? part.length;
}

const imports = {
  worker: {
    create_file: () => newFile([], 0),
    file_size: (file) => files.get(file).size,
    read_file(number, offset, into, count) {
      const file = files.get(number);
      const end = Math.min(file.size, offset + count);
      if (end <= offset)
        return 0;
      try {
        const got = new Uint8Array(reader.readAsArrayBuffer(blobOf(file).slice(offset, end)));
        bytes().set(got, into);
        return got.length;
      } catch {
        return -1; // the file changed or went away since it was picked
      }
    },
    write_file: (file, offset, from, count) =>
      append(files.get(file), offset, bytes().slice(from, from + count)),
    copy_file(from, offset, to, toOffset, count) {
      const source = files.get(from);
      const end = Math.min(source.size, offset + count);
      if (end <= offset)
        return 0;
      return append(files.get(to), toOffset, blobOf(source).slice(offset, end));
    },
    cut_file(number, length) {
      const file = files.get(number);
      file.parts = length === 0 ? [] : [blobOf(file).slice(0, length)];
      file.size = Math.min(file.size, length);
    },
    console_output: (from, count) => console_.push(bytes().slice(from, from + count)),
  },
  env: {
    emscripten_notify_memory_growth() {},
    // No signal reaches the page's program: there is no break key in a worker.
    __call_sighandler() {},
  },
  wasi_snapshot_preview1: {
    // The page gives the program no environment (it asks only for TERM, and has no terminal).
    environ_sizes_get(count, size) {
      bytes().fill(0, count, count + 4);
      bytes().fill(0, size, size + 4);
      return 0;
    },
    environ_get: () => 0,
    proc_exit(status) {
      throw new Error(`charweld stopped (${status})`);
    },
  },
};

async function start(wasm) {
  const { instance } = await WebAssembly.instantiate(wasm, imports);
  program = instance.exports;
  program._initialize();
}

function mend(font) {
  files.clear();
  console_ = [];
  const source = newFile([font], font.size);
  const name = new TextEncoder().encode(font.name + "\0");
  const at = program.malloc(name.length);
  bytes().set(name, at);
  let named;
  try {
    named = program.charweld_mend(source, at);
  } finally {
    program.free(at);
  }
  const mended = named !== source && files.has(named) ? blobOf(files.get(named)) : null;
  files.clear();
  return { console: new Blob(console_), mended, memory: program.memory.buffer.byteLength };
}

let ready = null;
onmessage = async ({ data }) => {
  if (data.wasm) {
    ready = start(data.wasm);
    return;
  }
  try {
    await ready;
    postMessage({ id: data.id, ...mend(data.font) });
  } catch (error) {
    postMessage({ id: data.id, error: String(error) });
  }
};
