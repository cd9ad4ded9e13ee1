// The one file-system magic number charweld asks for, which the WebAssembly C library lacks.
#pragma once

#define TMPFS_MAGIC 0x01021994
