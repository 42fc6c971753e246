// Test-only module: a GcPause open across Python code, on a thread that the
// finalizing interpreter ends there. Python 3.11 ends a daemon thread that
// asks for the GIL back with pthread_exit(), an unwind that runs ~GcPause on
// a thread without a thread state. Plain C API: pybind11's dispatcher would
// release Python objects of its own on that unwind.
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "modules/common/gc_pause.hpp"

namespace {

std::mutex g_mutex;
std::condition_variable g_left_changed;
bool g_left = false;

// Marks the call as left once everything opened after it has ended.
struct Left {
  Left() = default;
  Left(const Left&) = delete;
  Left& operator=(const Left&) = delete;
  ~Left() {
    std::lock_guard lock(g_mutex);
    g_left = true;
    g_left_changed.notify_all();
  }
};

// call_in_gc_pause(f): f() with the collector paused.
PyObject* call_in_gc_pause(PyObject*, PyObject* callable) {
  Left left;
  kestrum::py_api::GcPause pause;
  return PyObject_CallNoArgs(callable);
}

// wait_left(seconds): waits, without the GIL, until a call of
// call_in_gc_pause has been left, at most `seconds`; whether it was.
PyObject* wait_left(PyObject*, PyObject* seconds) {
  const double bound = PyFloat_AsDouble(seconds);
  if (bound == -1.0 && PyErr_Occurred()) return nullptr;
  bool left = false;
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock lock(g_mutex);
    left = g_left_changed.wait_for(lock, std::chrono::duration<double>(bound), [] { return g_left; });
  }
  PyEval_RestoreThread(state);
  return PyBool_FromLong(left);
}

PyMethodDef g_methods[] = {
    {"call_in_gc_pause", call_in_gc_pause, METH_O, "Calls f() with the cyclic collector paused."},
    {"wait_left", wait_left, METH_O, "Waits without the GIL until a call_in_gc_pause call is left."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_kestrum_gc_pause", nullptr, -1, g_methods, nullptr, nullptr, nullptr,
                        nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__kestrum_gc_pause() { return PyModule_Create(&g_module); }
