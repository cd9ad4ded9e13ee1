// The calls charweld.wasm imports from its worker (worker.js, module "worker"), named here so
// that emscripten knows them; no JavaScript is made from this file.
mergeInto(LibraryManager.library, {
  create_file() {},
  file_size() {},
  read_file() {},
  write_file() {},
  copy_file() {},
  cut_file() {},
  console_output() {},
});
