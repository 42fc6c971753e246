/* The interpreter's flag behind gc.isenabled(), for the boundary's hold of
 * the cyclic collector (collector.hpp), which sets it at every entry and
 * park point: a plain store there, where PyGC_Enable and PyGC_Disable would
 * look the interpreter up anew each time, a cost a cheap call notices. They
 * do nothing else: each sets this flag and returns what it held. Its place
 * is known only to CPython's internal headers, which compile as C alone.
 * If it breaks: PyGC_Enable and PyGC_Disable in collector.hpp. */
#define Py_BUILD_CORE_MODULE 1
#include <Python.h>
#include <internal/pycore_interp.h>

int* kestrum_private_collector_flag(void) { return &PyInterpreterState_Get()->gc.enabled; }
