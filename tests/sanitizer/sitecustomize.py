"""Start-up of every interpreter in the sanitizer round of the tests
(scripts/test-sanitized.sh puts this folder first on PYTHONPATH).

There, malloc and free are the AddressSanitizer's. A ctypes wrapper that frees
memory a C library returned through libc's own `free`, looked up in
CDLL("libc.so.6") as the bank-data package does, would hand that memory to the
wrong allocator and crash. Asked for the C library, ctypes gets the process's
global namespace instead, where `free` is the sanitizer's."""
import ctypes.util

_find_library = ctypes.util.find_library


def _find_library_for_sanitizers(name):
    return None if name == "c" else _find_library(name)


ctypes.util.find_library = _find_library_for_sanitizers
