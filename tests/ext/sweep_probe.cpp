// Test-only module for the exit tests: tells a profile hook whether the
// Python code that is starting was called by the library's native code, and
// where from; and checks, as the process ends, that every thread the
// interpreter ended inside the library parked there, at a park point of the
// step it was stopped at, and how long the exit's waits took.
//
// Plain C API: its frames must not be the library's, and it is called at
// every Python call a swept thread makes.
#include <Python.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/exit_gate.hpp"

namespace {

struct Range {
  uintptr_t begin, end, base;
  std::string name;  // the file's name, without its folder
};

// The code of the library's shared objects (its extension modules and the
// core), as loaded when `watch` ran.
std::vector<Range> g_library;
std::string g_folder;

int add_objects(dl_phdr_info* info, size_t, void*) {
  std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  if (name.empty() || name.substr(0, g_folder.size()) != g_folder) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
      g_library.push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz,
                           info->dlpi_addr, std::string(name.substr(g_folder.size()))});
  }
  return 0;
}

const Range* in_library(uintptr_t address) {
  for (const Range& r : g_library)
    if (address >= r.begin && address < r.end) return &r;
  return nullptr;
}

// watch(folder): the library is what is loaded from `folder` (ending in "/").
PyObject* watch(PyObject*, PyObject* arg) {
  const char* folder = PyUnicode_AsUTF8(arg);
  if (folder == nullptr) return nullptr;
  g_folder = folder;
  g_library.clear();
  dl_iterate_phdr(add_objects, nullptr);
  return PyLong_FromSize_t(g_library.size());
}

// library_path(depth): None when no frame of the library is on this
// thread's native stack; else the return addresses of its innermost `depth`
// frames there, innermost first, each as "<file>+<offset>" (the same in
// every process of one build). Python code that starts with the library's
// frames on the stack was called by the library.
PyObject* library_path(PyObject*, PyObject* arg) {
  const long depth = PyLong_AsLong(arg);
  if (depth == -1 && PyErr_Occurred()) return nullptr;
  void* frames[512];
  const int n = backtrace(frames, 512);
  PyObject* path = nullptr;
  Py_ssize_t found = 0;
  for (int i = 0; i < n && found < depth; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    const Range* r = in_library(address);
    if (r == nullptr) continue;
    if (path == nullptr && (path = PyTuple_New(depth)) == nullptr) return nullptr;
    char offset[32];
    snprintf(offset, sizeof offset, "+%zx", static_cast<size_t>(address - r->base));
    PyObject* where = PyUnicode_FromFormat("%s%s", r->name.c_str(), offset);
    if (where == nullptr) {
      Py_DECREF(path);
      return nullptr;
    }
    PyTuple_SET_ITEM(path, found++, where);
  }
  if (path == nullptr) Py_RETURN_NONE;
  if (found < depth && _PyTuple_Resize(&path, found) != 0) return nullptr;
  return path;
}

int g_expected = -1;
// What each swept thread was stopped at, by its system id: the place a
// thread parked past its park points is named by.
std::map<long, std::string> g_places;

// As the process exits, after the interpreter and the library's exit hook:
// the threads the interpreter ended inside the library have parked by now,
// all of them, each at a park point of the step it was stopped at rather
// than at the last guard of its call. A thread ends within milliseconds of
// the interpreter's end; the wait is for a loaded machine.
void check_parked() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (kestrum::exit_gate::parked_count() < g_expected && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const int parked = kestrum::exit_gate::parked_count();
  std::string report;
  if (parked != g_expected)
    report += "parked " + std::to_string(parked) + " of " + std::to_string(g_expected) + " threads\n";
  for (long id : kestrum::exit_gate::testing::past_park_points()) {
    auto place = g_places.find(id);
    report +=
        "parked past its park point: " + (place == g_places.end() ? "thread " + std::to_string(id) : place->second) +
        "\n";
  }
  if (report.empty()) return;
  (void)!write(2, report.data(), report.size());
  _exit(5);
}

// expect_parked(n, places): checks at the process's exit that n threads
// parked, none past its park point; places maps each swept thread's native
// id to the text that names where it was stopped.
PyObject* expect_parked(PyObject*, PyObject* args) {
  long n = 0;
  PyObject* places = nullptr;
  if (!PyArg_ParseTuple(args, "lO!", &n, &PyDict_Type, &places)) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(places, &pos, &key, &value)) {
    const long id = PyLong_AsLong(key);
    const char* text = PyUnicode_AsUTF8(value);
    if ((id == -1 && PyErr_Occurred()) || text == nullptr) return nullptr;
    g_places[id] = text;
  }
  if (g_expected < 0 && atexit(check_parked) != 0) return PyErr_NoMemory();
  g_expected = static_cast<int>(n);
  Py_RETURN_NONE;
}

long long g_longest_wait_ms = 0;

// As the process exits, after the library's exit hook: the exit's waits (for
// threads inside native work, for the bank-data package) took no longer than
// expected. A thread inside work of short steps is waited for one step.
void check_waits() {
  const long long waited = (kestrum::exit_gate::kExitWait - kestrum::exit_gate::exit_wait_left()).count();
  if (waited <= g_longest_wait_ms) return;
  char report[96];
  const int n = snprintf(report, sizeof report, "the exit waited %lld ms, more than %lld\n", waited, g_longest_wait_ms);
  (void)!write(2, report, static_cast<size_t>(n));
  _exit(6);
}

// expect_exit_waits_within(ms): checks at the process's exit that its waits
// took ms at most in all.
PyObject* expect_exit_waits_within(PyObject*, PyObject* arg) {
  const long long ms = PyLong_AsLongLong(arg);
  if (ms == -1 && PyErr_Occurred()) return nullptr;
  static bool registered = false;
  if (!registered && atexit(check_waits) != 0) return PyErr_NoMemory();
  registered = true;
  g_longest_wait_ms = ms;
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"watch", watch, METH_O, nullptr},
    {"library_path", library_path, METH_O, nullptr},
    {"expect_parked", expect_parked, METH_VARARGS, nullptr},
    {"expect_exit_waits_within", expect_exit_waits_within, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_kestrum_sweep", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__kestrum_sweep() { return PyModule_Create(&kModule); }
