// libxml2 sets up its globals (among them the mutex of its dictionaries)
// lazily, on the first document, parser or dictionary of the process, and
// that set-up is not safe when several threads make their first ones at
// once. It is done here once, as the library loads: before any caller's
// thread can reach libxml2, and ahead of the library's other start-up code.
#include <libxml/parser.h>

namespace kestrum::xml {
namespace {

__attribute__((constructor(101))) void set_up_libxml2() { xmlInitParser(); }

}  // namespace
}  // namespace kestrum::xml
