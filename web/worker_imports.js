// The calls charweld.wasm makes to its worker (web/browser_system.cpp), as a library of
// emscripten's: each hands its call on to the files the worker keeps (`files`, given to the
// program's module by web/worker.js), the program's memory copied in or out here.
mergeInto(LibraryManager.library, {
  worker_create_file: function () {
    return Module["files"].create();
  },
  worker_file_size: function (file) {
    return Module["files"].size(file);
  },
  worker_read_file: function (file, offset, into, count) {
    var got = Module["files"].read(file, offset, count);
    if (got === null)
      return -1;
    HEAPU8.set(got, into);
    return got.length;
  },
  worker_write_file: function (file, offset, from, count) {
    return Module["files"].write(file, offset, HEAPU8.slice(from, from + count));
  },
  worker_copy_file: function (from, offset, to, toOffset, count) {
    return Module["files"].copy(from, offset, to, toOffset, count);
  },
  worker_cut_file: function (file, length) {
    Module["files"].cut(file, length);
  },
  worker_console_output: function (from, count) {
    Module["files"].console(HEAPU8.slice(from, from + count));
  },
});
