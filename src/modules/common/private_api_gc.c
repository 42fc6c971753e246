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
#include <internal/pycore_runtime.h>

int* kestrum_private_collector_flag(void) { return &PyInterpreterState_Get()->gc.enabled; }

/* Read without the GIL, by a thread back from native work (collector.hpp:
 * let_collection_catch_up), as a hint: whether a collection is running, how
 * many have ended, and whether it falls behind: the objects made since it
 * began outnumber those freed (the interpreter's count of the youngest
 * generation, which it sets to 0 as a collection begins) by more than the
 * threshold that starts the next. That count is also read with the GIL, as
 * a thread takes it back and gives it up, for what the thread made. If it
 * breaks: gc.callbacks tell whether a collection runs, and threads wait,
 * bounded, whenever one does. */
const void* kestrum_private_collector_state(void) { return &PyInterpreterState_Get()->gc; }

int kestrum_private_collecting(const void* state) {
  const struct _gc_runtime_state* gc = state;
  return __atomic_load_n(&gc->collecting, __ATOMIC_RELAXED);
}

long long kestrum_private_collections(const void* state) {
  const struct _gc_runtime_state* gc = state;
  long long ended = 0;
  for (int i = 0; i < NUM_GENERATIONS; ++i)
    ended += __atomic_load_n(&gc->generation_stats[i].collections, __ATOMIC_RELAXED);
  return ended;
}

int kestrum_private_collection_behind(const void* state) {
  const struct _gc_runtime_state* gc = state;
  return __atomic_load_n(&gc->generations[0].count, __ATOMIC_RELAXED) >
         __atomic_load_n(&gc->generations[0].threshold, __ATOMIC_RELAXED);
}

long long kestrum_private_young_count(const void* state) {
  const struct _gc_runtime_state* gc = state;
  return __atomic_load_n(&gc->generations[0].count, __ATOMIC_RELAXED);
}

/* How often the GIL went to a thread other than the one that held it last:
 * read with the GIL, as a thread takes it back and gives it up, to tell
 * whether another thread ran in between. The runtime holds the GIL up to
 * 3.11, the interpreter from 3.12 on. */
unsigned long kestrum_private_gil_switches(void) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyInterpreterState_Get()->ceval.gil->switch_number;
#else
  return _PyRuntime.ceval.gil.switch_number;
#endif
}
