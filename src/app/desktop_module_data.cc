// The desktop module's bytes, built into the executable's read-only data. Pages of it are read
// only when the desktop mode copies the module out, so a tool worker never touches them.
#ifndef DZ_DESKTOP_MODULE_PATH
#error "DZ_DESKTOP_MODULE_PATH must name the module file to embed"
#endif

__asm__(
    ".section .rodata.dz_desktop_module,\"a\"\n"
    ".balign 4096\n"
    ".globl dz_desktop_module_start\n"
    "dz_desktop_module_start:\n"
    ".incbin \"" DZ_DESKTOP_MODULE_PATH
    "\"\n"
    ".globl dz_desktop_module_end\n"
    "dz_desktop_module_end:\n"
    ".previous\n");
